#!/usr/bin/env bash
# Several hosts serving one tree for real: GlusterFS (glusterd in the foreground, one
# volume, one FUSE mount per host, each its own client with its own caches and lock
# owner), a server on each host, each host a network namespace of its own with its own
# address on a bridge, HAProxy in TCP mode in front, the real client beside them. Every
# byte that arrives is compared with what was sent.
#   several_hosts_test.sh BUILD_DIR
# Skipped (77) with its reason where root, FUSE, namespaces, GlusterFS or HAProxy are
# missing (scripts/install-deps cluster installs the packages). FSRV_HOSTS_DEBUG=1 traces
# every command and keeps the scratch directory; FSRV_HOSTS_GLUSTER_OPTIONS replaces the
# volume options (support/gluster_hosts.bash), to see what each does.
set -euo pipefail
build=$(cd "$1" && pwd)
server_bin=$build/server/server
client_bin=$build/client/client
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${FSRV_HOSTS_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, FUSE mounts, glusterd)"
  for tool in glusterd gluster glusterfs haproxy ip tc unshare mountpoint; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps cluster)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  # Private network, mount and process namespaces: the bridge, the mounts and every
  # process of the test are its own, and go with it whatever happens.
  unshare -n -m -p -f --mount-proc --propagation private true 2>/dev/null ||
    skip "no namespaces to be had"
  export FSRV_HOSTS_INSIDE=1
  exec unshare -n -m -p -f --mount-proc --propagation private "$0" "$@"
fi

[ -z "${FSRV_HOSTS_DEBUG:-}" ] || set -x
work=$(mktemp -d /tmp/fsrv-hosts.XXXXXX)
fail() {
  local h
  echo "FAILED: $*" >&2
  for h in "${hosts[@]}"; do
    [ -f "$work/$h.trace" ] && { echo "--- $h trace (last lines)" >&2; tail -n 15 "$work/$h.trace" >&2; }
  done
  exit 1
}
# shellcheck source=support/gluster_hosts.bash
. "$(dirname "$0")/support/gluster_hosts.bash"
cleanup() {
  set +e
  hosts_cleanup
  [ -n "${FSRV_HOSTS_DEBUG:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

hosts_up 3
# The big volume on the test's disk; the small one on a small tmpfs, to run out of room.
mkdir -p "$work"/bricks/{big,small}
mount -t tmpfs -o size=40m none "$work/bricks/small" && mounts+=("$work/bricks/small")
volume_up big "$work/bricks/big/b"
volume_up small "$work/bricks/small/b"

# One FUSE mount of each volume per host, and one for the test's own looks.
for h in "${hosts[@]}" check; do mount_volume big "$work/big-$h"; done
for h in h1 h2 check; do mount_volume small "$work/small-$h"; done

tree=$work/big-check
small=$work/small-check
user=alice
password=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
for t in "$tree" "$small"; do
  (umask 077 && printf '%s %s s\n' "$user" "$password" >"$t/passwd")
done
printf 'PORT_NO=15001\nPASSWORD_FILE=passwd\nMAX_CLIENTS=40\nMAX_UNAUTHENTICATED=40\nUPLOAD_RESUME_TIMEOUT=3600\n' >"$tree/config"
printf 'PORT_NO=15002\nPASSWORD_FILE=passwd\nMAX_CLIENTS=40\nMAX_UNAUTHENTICATED=40\n' >"$small/config"

# A server on host h, serving its own mount of volume (big or small).
serve() {  # HOST [VOLUME]
  start_server "$1" "$work/${2:-big}-$1" "$1${2:+-$2}"
}
for h in "${hosts[@]}"; do serve "$h"; done
for h in h1 h2; do serve "$h" small; done

cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 200
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend fsrv
  bind 10.36.0.1:15100
  default_backend hosts
backend hosts
  balance roundrobin
  server h1 10.36.0.11:15001
  server h2 10.36.0.12:15001
  server h3 10.36.0.13:15001
EOF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
await "haproxy" bash -c "exec 3<>/dev/tcp/10.36.0.1/15100" 2>/dev/null

export FSRV_USER=$user FSRV_PASSWORD=$password
# The real client to ADDRESS PORT, with the rest of the arguments given.
client() { "$client_bin" --port "$2" "$1" "${@:3}"; }
# Content of SIZE bytes without the plain protocol's end marker.
make_content() {
  (set +o pipefail && head -c $(($2 + $2 / 50 + 65536)) /dev/urandom | tr -d '<' | head -c "$2" >"$1")
}
same() { cmp -s "$1" "$2"; }
cd "$work"
mkdir -p local

echo "== an upload through one host is listed and downloaded through another at once, whole"
make_content local/whole 24000000
client "$(addr_of h1)" 15001 put local/whole whole 2>err.up &
up=$!
seen=0
for _ in $(seq 2000); do
  kill -0 "$up" 2>/dev/null || break
  if client "$(addr_of h2)" 15001 ls 2>/dev/null | grep -x whole >/dev/null; then
    client "$(addr_of h3)" 15001 get whole local/whole.got 2>err.get || fail "listed but not downloaded: $(cat err.get)"
    same local/whole local/whole.got || fail "a partial file was downloaded"
    seen=1
    break
  fi
done
wait "$up" || fail "the upload failed: $(cat err.up)"
client "$(addr_of h2)" 15001 ls | grep -x whole >/dev/null || fail "not listed after the upload"
client "$(addr_of h3)" 15001 get whole local/whole.got
same local/whole local/whole.got || fail "downloaded other bytes"
echo "listed while it went: $seen"

echo "== writers of one name through two hosts, readers through all, every read one whole version"
versions=()
for w in 1 2; do
  for k in 1 2 3 4 5 6; do
    make_content "local/v$w.$k" $((1000000 + w * 1000 + k))
    versions+=("$(sha256sum <"local/v$w.$k" | cut -d' ' -f1)")
  done
done
# Runs a client command until it goes through, bounded: every refusal has its reason, and
# none is one a shared tree must not cause.
until_done() {  # LOG ARGS...
  local log=$1
  shift
  for _ in $(seq 20); do
    if client "$@" 2>"$log.err"; then return 0; fi
    [ -s "$log.err" ] || { echo "a refusal without its reason" >>"$log"; return 1; }
    cat "$log.err" >>"$log"
  done
  echo "no retry got past: $(cat "$log.err")" >>"$log"
  return 1
}
writer() {  # W HOST
  for k in 1 2 3 4 5 6; do until_done "w$1.log" "$(addr_of "$2")" 15001 put "local/v$1.$k" contested || return 1; done
}
reader() {  # R ADDRESS PORT
  for k in $(seq 10); do
    until_done "r$1.log" "$2" "$3" get contested "local/r$1.got" || return 1
    printf '%s\n' "$(sha256sum <"local/r$1.got" | cut -d' ' -f1)" >>"r$1.sums"
  done
}
client "$(addr_of h1)" 15001 put local/v1.1 contested
: >w1.log; : >w2.log
writer 1 h1 & w1=$!
writer 2 h2 & w2=$!
readers=()
r=0
for where in "$(addr_of h3) 15001" "$(addr_of h1) 15001" "10.36.0.1 15100" "10.36.0.1 15100"; do
  r=$((r + 1)); : >"r$r.log"; : >"r$r.sums"
  # shellcheck disable=SC2086
  reader "$r" $where & readers+=($!)
done
status=0
for p in "$w1" "$w2" "${readers[@]}"; do wait "$p" || status=1; done
cat w*.log r*.log >contest.log
refusals=$(grep -c . contest.log || true)
echo "refusals that a retry got past: $refusals"
# Each shown, so that a run that fails later still tells what they were.
[ "$refusals" -eq 0 ] || sed 's/^/  /' contest.log
[ "$status" -eq 0 ] || fail "a transfer of the contested name never went through: $(cat contest.log)"
# A download refused "file changed while sent" is one a retry gets past (rarely, a
# replacement's times settle on another host just after its rename); none that says the
# tree failed, or that a file replaced was not there.
if grep -E "internal error|no such file|Input/output" contest.log; then
  fail "a refusal that a shared tree must not cause"
fi
for sum in $(cat r*.sums); do
  printf '%s\n' "${versions[@]}" | grep -x "$sum" >/dev/null || fail "a read that is no whole version"
done
client "$(addr_of h2)" 15001 get contested local/contested.got
same local/contested.got local/v1.6 || same local/contested.got local/v2.6 || fail "the last version is neither writer's last"

echo "== a host's server killed mid-upload and restarted: each sweep removes only its own leftovers"
make_content local/slow1 20000000
make_content local/slow2 20000000
# The hosts' links, both ways: the outer end of a host's link carries the uploads, its own
# end the downloads. Slow while a transfer is to be caught under way (20 MB take 20 s, so
# that a loaded machine still sees it before it ends), fast for one that is to finish.
link_rate() {  # RATE
  local h
  for h in h1 h2; do
    tc qdisc replace dev "v$h" root tbf rate "$1" burst 64kb latency 1s
    tc -n "$h" qdisc replace dev eth0 root tbf rate "$1" burst 64kb latency 1s
  done
}
link_rate 8mbit
client "$(addr_of h1)" 15001 --plain-protocol put local/slow1 killed 2>err.killed &
k1=$!
client "$(addr_of h2)" 15001 --plain-protocol put local/slow2 survives 2>err.survives &
k2=$!
part_of() { [ -n "$(find "$tree" -maxdepth 1 -name ".$1.part-*" -size +1M)" ]; }
await "both uploads under way" bash -c "$(declare -f part_of); tree=$tree; part_of killed && part_of survives"
# The other host's upload held where it is until the restarted server has swept: it is
# still under way then, however long the restart takes.
signal_all STOP "$k2"
stop "${server_pid[h1]}"
unset 'server_pid[h1]'
wait "$k1" && fail "the upload through the killed server was stored"
serve h1
grep -q "Removed the leftover upload file .killed.part-" h1.trace || fail "the killed server's leftover was not removed"
grep "Removed the leftover" h1.trace | grep survives >/dev/null && fail "another host's upload in progress was removed"
link_rate 100mbit
signal_all CONT "$k2"
wait "$k2" || fail "the other host's upload failed: $(cat err.survives)"
same local/slow2 "$tree/survives" || fail "the other host's upload arrived other"
[ -z "$(find "$tree" -maxdepth 1 -name '.killed.part-*')" ] || fail "a leftover stayed"
[ ! -e "$tree/killed" ] || fail "a killed upload was stored"

echo "== a cut upload and a cut download resumed through another host, verified"
link_rate 8mbit
client "$(addr_of h1)" 15001 --verify put local/slow1 resumed 2>err.cut &
c=$!
await "the upload under way" bash -c "[ -n \"\$(find '$tree' -maxdepth 1 -name '.resumed.part-*' -size +2M)\" ]"
stop "$c"
link_rate 100mbit
client "$(addr_of h2)" 15001 --verify --resume put local/slow1 resumed 2>err.resume ||
  fail "the resumed upload failed: $(cat err.resume)"
grep -q "Resuming the upload of resumed from byte" h2.trace || fail "the upload was not resumed"
same local/slow1 "$tree/resumed" || fail "the resumed upload arrived other"
link_rate 8mbit
client "$(addr_of h1)" 15001 get resumed local/cut 2>err.cut &
c=$!
await "the download under way" bash -c "[ \$(stat -c %s local/cut.part 2>/dev/null || echo 0) -gt 2000000 ]"
stop "$c"
link_rate 100mbit
client "$(addr_of h2)" 15001 --verify --resume get resumed local/cut 2>err.resume ||
  fail "the resumed download failed: $(cat err.resume)"
same local/slow1 local/cut || fail "the resumed download arrived other"
for h in h1 h2; do
  tc qdisc del dev "v$h" root
  tc -n "$h" qdisc del dev eth0 root
done

echo "== concurrent uploads into a small volume: each stored or refused before a byte"
make_content local/fit 6000000
# Slowed links, so that every upload is admitted before any has filled the disk.
for h in h1 h2; do tc qdisc add dev "v$h" root tbf rate 100mbit burst 64kb latency 1s; done
free=$(df --output=avail -B1 "$small" | tail -n 1)
many=$((free / 6000000 + 4))
ups=()
for i in $(seq "$many"); do
  h=h$((i % 2 + 1))
  client "$(addr_of "$h")" 15002 put local/fit "f$i" 2>"err.f$i" &
  ups+=($!)
done
stored=0 refused=0
for i in $(seq "$many"); do
  if wait "${ups[$((i - 1))]}"; then
    same local/fit "$small/f$i" || fail "f$i was stored other"
    stored=$((stored + 1))
  else
    grep -q "no space left on the server" "err.f$i" || fail "f$i refused otherwise: $(cat "err.f$i")"
    # Refused before a byte: at its request, not once its stream had begun.
    grep -q "^Refused - f$i of 6000000 bytes" h1-small.trace h2-small.trace ||
      fail "f$i began and ran out of room: $(grep -h "f$i" h1-small.trace h2-small.trace | tail -n 2)"
    [ ! -e "$small/f$i" ] || fail "f$i refused but stored"
    refused=$((refused + 1))
  fi
done
for h in h1 h2; do tc qdisc del dev "v$h" root; done
echo "stored $stored, refused $refused of $many"
if [ "$stored" -eq 0 ] || [ "$refused" -eq 0 ]; then fail "the volume should have room for some, not all"; fi
[ -z "$(find "$small" -maxdepth 1 -name '.*.part-*')" ] || fail "a temporary file stayed"

echo "PASSED"
