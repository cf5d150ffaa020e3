# The many-clients run of bench/run, sourced by it inside its network namespace (it uses
# die, note, calc, human, wait_exit, pids, tmp, runs and the program paths of bench/run).
# N clients start together, each making one transfer of its own file of one kind: a
# download into /dev/null, a download into a file, or an upload. Our server with our own
# clients (bench_clients) in the plain protocol and in the extended one, N plain 64 KiB
# copies, and N curl clients against vsftpd where both are installed; interleaved, run
# by run.

clients_port=15002
ftp_port=2121
clients_copy_port=20000

# The sources: one random file per client, none holding the end marker.
clients_make_sources() {
  local i try found
  for ((i = 0; i < clients_max; i++)); do
    for try in 1 2 3; do
      head -c "$client_bytes" /dev/urandom >"$mc/src/c$i.bin"
      read -r _ found < <("$scan_bin" "$mc/src/c$i.bin") || die "cannot scan $mc/src/c$i.bin"
      [ "$found" = 0 ] && break
    done
    [ "$found" = 0 ] || die "random data kept holding the end marker"
    chmod 0644 "$mc/src/c$i.bin"
    ln "$mc/src/c$i.bin" "$mc/srv/c$i.bin"
    ln "$mc/src/c$i.bin" "$mc/ftp/c$i.bin"
  done
}

# Waits up to 5 s for a listener on port while pid runs.
clients_await_listener() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Our server, sessions in processes of their own, as many at once as the run has clients.
clients_start_server() {
  local user pass max=$((clients_max < 2 ? 2 : clients_max))
  user=bench$(tr -dc 'a-z0-9' </dev/urandom | head -c 6 || true)
  pass=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
  clients_login=("$user" "$pass")
  # Every client logs in at the same moment: none is turned away early.
  printf 'PORT_NO=%s\nPASSWORD_FILE=passwd\nMAX_CLIENTS=%s\nMAX_UNAUTHENTICATED=%s\n' \
    "$clients_port" "$max" "$max" >"$mc/srv/config"
  (umask 077 && printf '%s %s s\n' "$user" "$pass" >"$mc/srv/passwd")
  : >"$mc/srv/empty"
  # In a session of its own, so that its CPU counts its login checker too, which the
  # system adopts and the server never collects.
  (cd "$mc/srv" && exec setsid "$server_bin") >"$mc/server.log" 2>"$mc/server.err" &
  clients_server_pid=$!
  pids+=("$clients_server_pid")
  clients_await_listener "$clients_port" "$clients_server_pid" ||
    die "the many-clients server did not listen: $(tail -3 "$mc/server.err")"
}

# vsftpd on loopback, anonymous download and upload, configured in the scratch directory
# only; false when it is not installed or does not start here.
clients_start_ftp() {
  command -v vsftpd >/dev/null && command -v curl >/dev/null && id ftp >/dev/null 2>&1 || return 1
  mkdir -p "$mc/ftp/up" "$mc/ftp-empty"
  chmod 0755 "$mc/ftp" "$mc/ftp-empty"
  chown ftp "$mc/ftp/up" 2>/dev/null || return 1
  cat >"$mc/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root=$mc/ftp
write_enable=YES
anon_upload_enable=YES
anon_umask=022
allow_writeable_chroot=YES
secure_chroot_dir=$mc/ftp-empty
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=/dev/null
max_clients=0
max_per_ip=0
EOF
  vsftpd "$mc/vsftpd.conf" >"$mc/vsftpd.log" 2>&1 &
  clients_ftp_pid=$!
  pids+=("$clients_ftp_pid")
  clients_await_listener "$ftp_port" "$clients_ftp_pid" && return 0
  note "vsftpd did not start here ($(tail -1 "$mc/vsftpd.log")); vsftpd+curl not measured"
  kill -TERM "$clients_ftp_pid" 2>/dev/null || true
  return 1
}

# The largest peak RSS (KiB) among the server's sessions, which must number n.
clients_session_peak() {
  local n=$1 pid peak=0 hwm sessions=0
  for pid in $(ps -o pid= --ppid "$clients_server_pid"); do
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$hwm" ] || continue
    sessions=$((sessions + 1))
    [ "$hwm" -gt "$peak" ] && peak=$hwm
  done
  [ "$sessions" = "$n" ] || die "fsrv: $sessions server sessions for $n clients"
  echo "$peak"
}

# CPU seconds that pid and the children it collected have used, from /proc/PID/stat.
clients_tree_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13 + $14 + $15) / hz }' \
    "/proc/$1/stat"
}

# Waits up to 10 s until the server pid has collected every session of its own.
clients_await_reaped() {
  local i
  for ((i = 0; i < 1000; i++)); do
    [ -z "$(ps -o pid= --ppid "$1")" ] && return 0
    sleep 0.01
  done
  note "the sessions of $1 did not all end within 10 s; its CPU figure is short"
}

# One timed step: method (with its kind, "ours_null") at n clients, the driver given
# after cpu and open. It waits until every client is set to go, the disks are synced and
# the machine has paused, starts them all, and records every client's completion time,
# the wall time, and the CPU time of the clients (bench_rusage of the driver and all it
# started) and of the server: cpu names a function that prints the CPU seconds the
# method's server has used so far, once the sessions under way have ended ("-": no
# server). open, unless "-", runs with method and n once every client is done, while
# their sessions are still open. The step's files are in $step_dir; its records go to
# $step_dir/results; each client moves $step_bytes, the pause is $step_pause seconds and
# the clients get $step_limit seconds.
clients_step() {
  local method=$1 n=$2 cpu=$3 open=$4 line driver_pid key value s0=0 s1=0
  shift 4
  coproc clients_driver { exec "$rusage_bin" "$step_dir/driver.rep" "$@" 2>"$step_dir/client.log"; }
  driver_pid=$clients_driver_PID
  # Stopped with the run when it stops before the step's end.
  pids+=("$driver_pid")
  local from=${clients_driver[0]} to=${clients_driver[1]}
  read -r -t 60 line <&"$from" && [ "$line" = ready ] ||
    die "$method at $n clients: the clients did not get ready ($(tail -2 "$step_dir/client.log"))"
  [ "$step_bytes" -lt $((16 << 20)) ] || sync
  sleep "$step_pause"
  [ "$cpu" = - ] || s0=$("$cpu" "$method")
  echo go >&"$to"
  while read -r -t "$step_limit" key value <&"$from"; do
    case $key in
      client) echo "$n $round $method client ${value#* }" >>"$step_dir/results" ;;
      wall) echo "$n $round $method wall $value" >>"$step_dir/results" ;;
      done) break ;;
    esac
  done
  [ "$key" = done ] || die "$method at $n clients: the clients did not end ($(tail -2 "$step_dir/client.log"))"
  [ "$open" = - ] || "$open" "$method" "$n"
  echo quit >&"$to"
  wait "$driver_pid" || die "$method at $n clients: a client failed ($(tail -2 "$step_dir/client.log"))"
  [ "$cpu" = - ] || s1=$("$cpu" "$method")
  echo "$n $round $method cpu $(awk '{ print $2 }' "$step_dir/driver.rep") $(calc "$s1 - $s0")" \
    >>"$step_dir/results"
}

# The CPU of our server (its login checker included) or of vsftpd, with every session it
# has collected, once it has collected those of the step.
clients_server_cpu() {
  if [[ $1 == ftp_* ]]; then
    clients_await_reaped "$clients_ftp_pid"
    clients_tree_cpu "$clients_ftp_pid"
    return 0
  fi
  clients_await_reaped "$clients_server_pid"
  http_session_cpu "$clients_server_pid"
}

# The largest peak of our server's sessions while the n of the step are open.
clients_record_rss() { echo "$2 $round $1 rss $(clients_session_peak "$2")" >>"$mc/results"; }

# Compares each of the first n clients' files that arrived at path ("%d" in it stands for
# the client's number; nothing for a download into /dev/null) with its source in
# $step_dir/src, and removes them.
clients_check() {
  local who=$1 n=$2 path=$3 i mark=%d file
  [ -n "$path" ] || return 0
  for ((i = 0; i < n; i++)); do
    file=${path//"$mark"/$i}
    cmp -s "$step_dir/src/c$i.bin" "$file" || die "$who: $file differs from $step_dir/src/c$i.bin"
    rm -f "$file"
  done
}

# Where each method's transfer of each kind arrives.
declare -A clients_arrives=(
  [ours_file]=out/c%d.bin [ours_up]=srv/up%d.bin [ext_file]=out/c%d.bin [ext_up]=srv/up%d.bin
  [raw_file]=out/raw%d.down [raw_up]=out/raw%d.up [ftp_file]=out/ftp%d.bin [ftp_up]=ftp/up/c%d.bin
)

clients_arrived() {
  local at=${clients_arrives[$1_$3]:-}
  clients_check "$1 $3" "$2" "${at:+$mc/$at}"
}

clients_ours() {
  clients_step "ours_$2" "$1" clients_server_cpu clients_record_rss "$clients_bin" fsrv "$2" "$clients_port" \
    "${clients_login[@]}" "$1" "$mc/src" "$mc/out"
  clients_arrived ours "$1" "$2"
}

clients_ext() {
  clients_step "ext_$2" "$1" clients_server_cpu clients_record_rss "$clients_bin" fsrv-ext "$2" "$clients_port" \
    "${clients_login[@]}" "$1" "$mc/src" "$mc/out"
  clients_arrived ext "$1" "$2"
}

clients_raw() {
  clients_step "raw_$2" "$1" - - "$clients_bin" raw "$2" "$copy_bin" "$clients_copy_port" "$1" "$mc/src" "$mc/out"
  clients_arrived raw "$1" "$2"
}

clients_ftp() {
  local url=ftp://127.0.0.1:$ftp_port transfer
  case $2 in
    null) transfer=("$url/c%d.bin" -o /dev/null) ;;
    file) transfer=("$url/c%d.bin" -o "$mc/out/ftp%d.bin") ;;
    up) transfer=(-T "$mc/src/c%d.bin" "$url/up/c%d.bin") ;;
  esac
  clients_step "ftp_$2" "$1" clients_server_cpu - "$clients_bin" cmd "$1" curl -q -sS --fail "${transfer[@]}"
  clients_arrived ftp "$1" "$2"
}

# The whole run: every client count and kind in every round, the methods in a turning
# order.
many_clients() {
  local n methods=(ours ext raw) k kind
  mc=$tmp/clients
  work=$mc
  step_dir=$mc
  step_bytes=$client_bytes
  mkdir -p "$mc/src" "$mc/srv" "$mc/out" "$mc/ftp"
  : >"$mc/results"
  clients_max=0
  for n in "${client_counts[@]}"; do [ "$n" -gt "$clients_max" ] && clients_max=$n; done
  step_pause=1
  [ "$client_bytes" -ge $((16 << 20)) ] || step_pause=0.02
  step_limit=$((120 + clients_max * client_bytes / 5000000))
  note "many clients: making $clients_max random files of $(human "$client_bytes")"
  clients_make_sources
  clients_start_server
  if clients_start_ftp; then methods+=(ftp); fi
  for ((round = 1; round <= runs; round++)); do
    for n in "${client_counts[@]}"; do
      note "many clients: $n at once, run $round of $runs"
      for kind in ${client_kinds//,/ }; do
        for ((k = 0; k < ${#methods[@]}; k++)); do
          "clients_${methods[(k + round - 1) % ${#methods[@]}]}" "$n" "$kind"
        done
      done
    done
  done
  kill -TERM "$clients_server_pid" 2>/dev/null || true
  wait_exit "$clients_server_pid" 5 || note "the many-clients server did not stop; killed"
  if [ -n "${clients_ftp_pid:-}" ]; then
    kill -TERM "$clients_ftp_pid" 2>/dev/null || true
    wait_exit "$clients_ftp_pid" 5 || true
  fi
  awk -v part=clients -v targets="$root/bench/targets.tsv" -v runs="$runs" -v list="${client_counts[*]}" \
    -v bytes="$client_bytes" -v human="$(human "$client_bytes")" -f "$root/bench/report.awk" "$mc/results" ||
    die "bench/report.awk failed"
  [ -z "$records" ] || sed 's/^/clients /' "$mc/results" >>"$records"
  rm -rf "$mc"
}
