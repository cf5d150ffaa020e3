# The HTTP run of bench/run, sourced by it inside its network namespace after
# bench/clients.bash (it uses die, note, calc, cpu_of, human, wait_exit, pids, tmp, runs,
# records and the program paths of bench/run, and clients_step, clients_check and
# clients_await_listener). N curl clients start together, each making one transfer of its
# own file of one kind (a download into /dev/null, a download into a file, an upload by
# PUT), against our server's HTTP port and against Debian's nginx serving the same
# directory (sendfile on, PUT through its DAV module, the same account through auth_basic
# from a htpasswd file of the same hash); plain, then over TLS with the same certificate;
# our step and nginx's in turn, every file that arrives compared with its source.

http_service_port=15010
http_ours_port=15080
http_nginx_port=15081

# The sources, one random file per client, in the directory both servers serve.
http_make_sources() {
  local i
  for ((i = 0; i < http_max; i++)); do
    head -c "$http_bytes" /dev/urandom >"$hp/src/c$i.bin"
    chmod 0644 "$hp/src/c$i.bin"
    ln "$hp/src/c$i.bin" "$hp/srv/c$i.bin"
  done
}

# One account for both servers: our password file and nginx's htpasswd hold the same
# SHA-512 crypt hash, so that a check costs both the same; curl reads the password from a
# netrc file.
http_make_account() {
  local user pass hash
  user=bench$(tr -dc 'a-z0-9' </dev/urandom | head -c 6 || true)
  pass=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
  hash=$(printf '%s\n' "$pass" | openssl passwd -6 -stdin) || die "openssl passwd failed"
  (umask 077 && printf '%s %s s\n' "$user" "$hash" >"$hp/srv/passwd")
  (umask 077 && printf '%s:%s\n' "$user" "$hash" >"$hp/nginx/htpasswd")
  (umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$pass" >"$hp/netrc")
}

# The processes of the session sid and how much CPU they have used (seconds, with the
# children they collected): every process a server started, those it collected and
# those it left to the system (our login checker) alike. Each process's own time comes
# from cpu_of, its main thread's to the nanosecond: nginx's workers are a dozen processes
# of one thread each, whose times in clock ticks would each be up to a tick short.
http_session_pids() { ps -o pid= -s "$1" || true; }
http_session_cpu() {
  local pid own collected total=0
  for pid in $(http_session_pids "$1"); do
    own=$(cpu_of "$pid" 2>/dev/null) || own=0
    collected=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.6f", ($14 + $15) / hz }' \
      "/proc/$pid/stat" 2>/dev/null) || collected=0
    total=$(calc "$total + ${own:-0} + ${collected:-0}")
  done
  echo "$total"
}

# Waits up to 10 s until the session sid is back to the processes it had at rest (a
# server whose sessions of the last step have all ended and been collected).
http_await_rest() {
  local sid=$1 want=$2 i
  for ((i = 0; i < 1000; i++)); do
    [ "$(http_session_pids "$sid" | wc -l)" -le "$want" ] && return 0
    sleep 0.01
  done
  note "the processes of $sid did not end within 10 s; its CPU figure is short"
}

# Stops a server by its PID.
http_stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait_exit "$1" 5 || note "server $1 did not stop within 5 s; killed"
}

# Starts a server (the command given) in a session of its own, in the served directory,
# and waits until it listens on port; sets http_pid and http_rest (its processes at rest
# once a download has been made through it). False, saying why in http_why, when it does
# not listen on port within 5 s; it may still run then.
http_start() {
  local name=$1 port=$2 log=$3
  shift 3
  (cd "$hp/srv" && exec setsid "$@") >"$log" 2>&1 &
  http_pid=$!
  pids+=("$http_pid")
  if ! clients_await_listener "$port" "$http_pid"; then
    http_why="$name did not listen on port $port ($(tail -1 "$log"))"
    return 1
  fi
  [ "$(ps -o sid= -p "$http_pid" | tr -d ' ')" = "$http_pid" ] || die "$name is not in a session of its own"
  http_curl "$port" "c0.bin" -o /dev/null || die "$name: a first download failed ($(tail -2 "$log"))"
  http_rest=$(http_session_pids "$http_pid" | wc -l)
}

# One curl download or upload on port, with the run's account and, over TLS, trusting
# the run's certificate.
http_curl() {
  local port=$1 name=$2
  shift 2
  curl "${http_curl_options[@]}" "$http_scheme://127.0.0.1:$port/$name" "$@"
}

# Our server: its file service port, the HTTP port beside it, as many sessions at once as
# the run has clients; plain HTTP allowed by HTTP_PLAIN=1, or HTTPS with the certificate.
# False, saying why in http_why, when it does not serve HTTP.
http_start_ours() {
  local max=$((http_max + 1))
  printf 'PORT_NO=%s\nPASSWORD_FILE=passwd\nMAX_CLIENTS=%s\nMAX_UNAUTHENTICATED=%s\nHTTP_PORT=%s\n' \
    "$http_service_port" "$max" "$max" "$http_ours_port" >"$hp/srv/config"
  if [ "$http_scheme" = https ]; then
    printf 'TLS_CERT=%s\nTLS_KEY=%s\n' "$tmp/tls/cert.pem" "$tmp/tls/key.pem" >>"$hp/srv/config"
  else
    printf 'HTTP_PLAIN=1\n' >>"$hp/srv/config"
  fi
  http_start "our server" "$http_ours_port" "$hp/ours.log" "$server_bin" && return 0
  if ss -Hltn "sport = :$http_service_port" | grep -q .; then
    http_why="the server has no HTTP front end (it listened on PORT_NO, not on HTTP_PORT)"
  fi
  http_stop "$http_pid"
  return 1
}

# Debian's nginx with a configuration of the run's own (prefix, logs and temporary files
# in its scratch directory), in the foreground, its workers as many as the machine has
# processors (Debian's default), serving the same directory to the same account.
http_write_nginx_config() {
  local listen="127.0.0.1:$http_nginx_port" tls=""
  if [ "$http_scheme" = https ]; then
    listen="$listen ssl"
    tls="ssl_certificate $tmp/tls/cert.pem; ssl_certificate_key $tmp/tls/key.pem;"
  fi
  cat >"$hp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
user $(id -un) $(id -gn);
pid $hp/nginx/nginx.pid;
error_log $hp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  default_type application/octet-stream;
  access_log $hp/nginx/access.log;
  client_body_temp_path $hp/nginx/body;
  proxy_temp_path $hp/nginx/proxy;
  fastcgi_temp_path $hp/nginx/fastcgi;
  uwsgi_temp_path $hp/nginx/uwsgi;
  scgi_temp_path $hp/nginx/scgi;
  client_max_body_size 0;
  server {
    listen $listen;
    $tls
    root $hp/srv;
    auth_basic "fsrv";
    auth_basic_user_file $hp/nginx/htpasswd;
    location / {
      dav_methods PUT;
      dav_access user:rw group:r all:r;
    }
  }
}
EOF
}

# CPU seconds of the side of method (ours or nginx), once its sessions of the step have
# ended.
http_cpu() {
  if [[ $1 == *nginx_* ]]; then
    http_await_rest "$http_nginx_pid" "$http_nginx_rest"
    http_session_cpu "$http_nginx_pid"
  else
    http_await_rest "$http_ours_pid" "$http_ours_rest"
    http_session_cpu "$http_ours_pid"
  fi
}

# One step of a side (ours or nginx) at n clients of a kind; every file that arrived is
# compared with its source.
http_step() {
  local side=$1 n=$2 kind=$3 port=$http_ours_port url transfer arrives=""
  [ "$side" = ours ] || port=$http_nginx_port
  url=$http_scheme://127.0.0.1:$port
  case $kind in
    null) transfer=("$url/c%d.bin" -o /dev/null) ;;
    file) transfer=("$url/c%d.bin" -o "$hp/out/c%d.bin"); arrives=$hp/out/c%d.bin ;;
    up) transfer=(-T "$hp/src/c%d.bin" "$url/up%d.bin"); arrives=$hp/srv/up%d.bin ;;
  esac
  clients_step "$http_mode${side}_$kind" "$n" http_cpu - "$clients_bin" cmd "$n" curl "${http_curl_options[@]}" \
    "${transfer[@]}"
  clients_check "$http_mode$side $kind" "$n" "$arrives"
}

# Both sides in one mode (plain or tls): the servers started, every round, client count
# and kind, the side that goes first taking turns step by step; then both stopped.
http_mode_run() {
  local mode=$1 n kind k turn=0 sides=()
  http_mode=${mode/plain/}
  http_scheme=http
  http_curl_options=(-q -sS --fail --http1.1 --netrc-file "$hp/netrc")
  if [ "$mode" = tls ]; then
    http_scheme=https
    http_curl_options+=(--cacert "$tmp/tls/cert.pem")
  fi
  http_ours_pid="" http_nginx_pid=""
  if [ -z "$http_why_ours" ]; then
    if http_start_ours; then
      http_ours_pid=$http_pid http_ours_rest=$http_rest
      sides+=(ours)
    else
      http_why_ours=$http_why
      note "$http_why_ours; our side not measured"
    fi
  fi
  if [ -z "$http_why_nginx" ]; then
    http_write_nginx_config
    if http_start nginx "$http_nginx_port" "$hp/nginx.log" nginx -p "$hp/nginx/" -c "$hp/nginx/nginx.conf" \
      -e "$hp/nginx/error.log"; then
      http_nginx_pid=$http_pid http_nginx_rest=$http_rest
      sides+=(nginx)
    else
      http_stop "$http_pid"
      http_why_nginx=$http_why
      note "$http_why_nginx; nginx not measured"
    fi
  fi
  if [ "${#sides[@]}" -gt 0 ]; then
    for ((round = 1; round <= runs; round++)); do
      for n in "${http_counts[@]}"; do
        note "HTTP ($mode): N=$n, run $round of $runs"
        for kind in null file up; do
          for ((k = 0; k < ${#sides[@]}; k++)); do
            http_step "${sides[(k + turn) % ${#sides[@]}]}" "$n" "$kind"
          done
          turn=$((turn + 1))
        done
      done
    done
  fi
  local pid
  for pid in $http_ours_pid $http_nginx_pid; do http_stop "$pid"; done
}

# The whole HTTP run: plain, then over TLS unless left out; then the report.
many_http() {
  local mode modes=(plain)
  hp=$tmp/http
  work=$hp
  step_dir=$hp
  step_bytes=$http_bytes
  step_pause=1
  [ "$http_bytes" -ge $((16 << 20)) ] || step_pause=0.02
  http_max=0
  for n in "${http_counts[@]}"; do [ "$n" -gt "$http_max" ] && http_max=$n; done
  step_limit=$((120 + http_max * http_bytes / 5000000))
  mkdir -p "$hp/src" "$hp/srv" "$hp/out" "$hp/nginx"
  : >"$hp/results"
  http_why_ours="" http_why_nginx="" http_why_tls=""
  command -v curl >/dev/null || die "needs curl for the HTTP run (Debian package curl)"
  command -v openssl >/dev/null || die "needs openssl for the HTTP run's account"
  command -v nginx >/dev/null || http_why_nginx="nginx is not installed (scripts/install-deps bench)"
  if [ "$tls_rows" = 1 ]; then modes+=(tls); else http_why_tls="not measured (--no-tls)"; fi
  note "HTTP: making $http_max random files of $(human "$http_bytes")"
  http_make_sources
  http_make_account
  for mode in "${modes[@]}"; do http_mode_run "$mode"; done
  awk -v part=http -v targets="$root/bench/targets.tsv" -v runs="$runs" -v list="${http_counts[*]}" \
    -v bytes="$http_bytes" -v human="$(human "$http_bytes")" -v why_ours="$http_why_ours" \
    -v why_nginx="$http_why_nginx" -v why_tls="$http_why_tls" -f "$root/bench/report.awk" "$hp/results" ||
    die "bench/report.awk failed"
  [ -z "$records" ] || sed 's/^/http /' "$hp/results" >>"$records"
  rm -rf "$hp"
}
