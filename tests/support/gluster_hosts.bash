# Several hosts on one machine, for the several-hosts test and bench/balanced: GlusterFS
# (glusterd in the foreground, its state, sockets and logs the caller's own), a bridge
# with the file system's address 10.36.0.1, each host a network namespace of its own
# with its address 10.36.0.1N on it, FUSE mounts, and servers on the hosts. Sourced
# inside private network, mount and process namespaces (unshare -n -m -p -f --mount-proc),
# by root; $work is the caller's scratch directory, fail() its way to give up.
#
# Every process started here is in pids or server_pid and every mount in mounts, for
# hosts_cleanup to stop by PID and undo.
pids=()
mounts=()
hosts=()
declare -A server_pid=()

# The processes pid runs (a server's sessions), children first.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}
# Sends the signal given to pid and what it runs (a shell's client), by their PIDs.
signal_all() {  # SIGNAL PID
  local p
  for p in $(descendants "$2") "$2"; do kill -"$1" "$p" 2>/dev/null || true; done
}
# Stops pid and what it runs, by their PIDs.
stop() {
  local p
  for p in $(descendants "$1") "$1"; do kill -KILL "$p" 2>/dev/null || true; done
  wait "$1" 2>/dev/null || true
}
hosts_cleanup() {
  local i h p
  for h in "${!server_pid[@]}"; do stop "${server_pid[$h]}"; done
  # The brick processes glusterd started, by the PIDs it wrote down for them.
  for p in $(cat /run/gluster/vols/*/*.pid 2>/dev/null); do stop "$p"; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}"
  done
  for p in "${pids[@]}"; do stop "$p"; done
  for h in "${hosts[@]}"; do ip netns del "$h" 2>/dev/null; done
}

# Waits, bounded, until the command given succeeds: a minute at least, as a loaded machine
# may take that long to start glusterd or a mount.
await() {
  local what=$1
  shift
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out waiting for $what"
}

addr_of() { echo "10.36.0.1${1#h}"; }

# The network and glusterd, with hosts h1 .. hN.
hosts_up() {  # N
  local n h
  mkdir -p "$work"/{run,lib,log} /var/lib/glusterd /var/log/glusterfs
  mount -t tmpfs none /run && mounts+=(/run)
  mount --bind "$work/lib" /var/lib/glusterd && mounts+=(/var/lib/glusterd)
  mount --bind "$work/log" /var/log/glusterfs && mounts+=(/var/log/glusterfs)
  ip link set lo up
  ip link add br0 type bridge
  ip addr add 10.36.0.1/24 dev br0
  ip link set br0 up
  for ((n = 1; n <= $1; n++)); do
    h=h$n
    hosts+=("$h")
    ip netns add "$h"
    ip link add "v$h" type veth peer name eth0 netns "$h"
    ip link set "v$h" master br0 up
    ip -n "$h" addr add "$(addr_of "$h")/24" dev eth0
    ip -n "$h" link set eth0 up
    ip -n "$h" link set lo up
  done
  glusterd -N &
  pids+=($!)
  await "glusterd" glusterd_answers
}
glusterd_answers() { gluster --mode=script volume list >/dev/null 2>&1; }

# The options docs/deploy.md gives for a tree that several servers serve: open-behind
# opens a file only at its first read, so that a file replaced after the open fails
# mid-stream; stat-prefetch answers lookups from its cache for a second, the replaced
# file's among them, so that each open of it is stale; ctime moves the times of a file
# renamed over another a moment after it is there; flush-behind lets a close end before
# the writes are in, so that a file renamed at once reads short elsewhere; reserve's check
# refuses every write for seconds once the brick looks full, room reserved ahead included.
gluster_options=${FSRV_HOSTS_GLUSTER_OPTIONS:-performance.open-behind=off performance.stat-prefetch=off features.ctime=off performance.flush-behind=off storage.reserve=0}

# A volume of one brick in the directory given, with those options, started.
volume_up() {  # NAME BRICK_DIR
  local option
  gluster --mode=script volume create "$1" 10.36.0.1:"$2" force >/dev/null
  for option in $gluster_options; do
    gluster --mode=script volume set "$1" "${option%%=*}" "${option#*=}" >/dev/null
  done
  gluster --mode=script volume start "$1" >/dev/null
}

# A FUSE mount of the volume, in the foreground (its PID is ours): each mount is a client
# of its own, with its own caches and lock owner, as a host's would be.
mount_volume() {  # VOLUME DIR
  mkdir -p "$2"
  glusterfs -N --volfile-server=10.36.0.1 --volfile-id="$1" "$2" &
  pids+=($!)
  await "the mount of $2" mountpoint -q "$2"
  mounts+=("$2")
}

# Whether the trace says "Waiting" more often than count times: the server is (again) ready.
waiting_more() {
  local n
  n=$(grep -c "Waiting for a new conection" "$1" 2>/dev/null || true)
  [ "${n:-0}" -gt "$2" ]
}

# The server $server_bin on host h in the directory given, its trace in $work/KEY.trace.
start_server() {  # HOST DIR KEY
  local before
  before=$(grep -c "Waiting for a new conection" "$work/$3.trace" 2>/dev/null || true)
  (cd "$2" && exec ip netns exec "$1" "$server_bin" >>"$work/$3.trace" 2>>"$work/$3.err") &
  server_pid[$3]=$!
  await "the server of $3" waiting_more "$work/$3.trace" "${before:-0}"
}
