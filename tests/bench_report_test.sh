#!/usr/bin/env bash
# Checks how bench/report.awk judges the targets of a targets file against records whose
# ratios are known: each case one target line and the verdict line it must print, and
# targets files it must refuse.
# Usage: bench_report_test.sh SOURCE_DIR
# Exit status: 0 passed, 1 failed.
set -uo pipefail

report=$1/bench/report.awk
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-report-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# One size, one run: ours_down_file moves 10^6 bytes in 1 s and raw_file in 2 s, so their
# throughput ratio is 2; their CPU is 0.5 + 0.5 against 0.25 + 0.75 s (ratio 1), the
# sending sides' 0.5 against 0.25 (ratio 2); ours peaks at 4 MiB sending, 9 MiB receiving.
cat >"$work/size.rec" <<'EOF'
1000000 1 ours_down_file 1 0.5 0.5 4096 9216 1000000
1000000 1 raw_file 2 0.25 0.75 100 100 1000000
EOF
# Many clients, one run, 4 and 16 clients of 10^6 bytes: ext_null takes 1 s at both
# counts, ftp_null 1 s at 4 and 2 s at 16 (ratios 1 and 2); ext_null's clients at 16
# end at 0.5, 0.5, 0.5 and 1 s (worst over median 2); a session peaked at 3000 KiB.
cat >"$work/clients.rec" <<'EOF'
4 1 ext_null wall 1
4 1 ext_null client 1
4 1 ftp_null wall 1
4 1 ftp_null client 1
16 1 ext_null wall 1
16 1 ext_null client 0.5
16 1 ext_null client 0.5
16 1 ext_null client 0.5
16 1 ext_null client 1
16 1 ext_null rss 3000
16 1 ftp_null wall 2
16 1 ftp_null client 2
EOF
# The HTTP run, one run, 4 clients of 10^6 bytes: ours takes 1 s to nginx's 2 s into
# /dev/null (throughput ratio 2) with 0.5 s of server CPU to nginx's 0.25 (ratio 2); ours
# also made downloads into a file, which nginx did not (the run says why).
cat >"$work/http.rec" <<'EOF'
4 1 ours_null wall 1
4 1 ours_null client 1
4 1 ours_null cpu 0.1 0.5
4 1 nginx_null wall 2
4 1 nginx_null client 2
4 1 nginx_null cpu 0.1 0.25
4 1 ours_file wall 1
4 1 ours_file client 1
4 1 ours_file cpu 0.1 0.5
EOF

# Runs the report of a part on its records with the one target line given (its fields
# joined by tabs); prints what it wrote, and fails when it failed.
run_report() {
  local part=$1
  shift
  (IFS=$'\t'; printf '%s\n' "$*") >"$work/targets.tsv"
  awk -v part="$part" -v targets="$work/targets.tsv" -v size=1000000 -v runs=1 -v human=x -v slow=x \
    -v tls_path=x -v list="4 16" -v bytes=1000000 -v why_nginx="nginx is not installed" \
    -v why_tls="not measured (--no-tls)" -f "$report" "$work/$part.rec" 2>&1
}

# part | target fields (part weight measure row anchor op bound at label) | expected line
cases=$(cat <<'EOF'
size|size target rate ours_down_file raw_file >= 2.0 - faster|- PASS faster: 2.00x [2.00-2.00] (target >= 2.00x)
size|size target rate ours_down_file raw_file >= 2.01 - faster|- MISS faster: 2.00x [2.00-2.00] (target >= 2.01x)
size|size target rate raw_file ours_down_file <= 0.5 - slower|- PASS slower: 0.50x [0.50-0.50] (target <= 0.50x)
size|size target cpu ours_down_file raw_file <= 1.0 - cpu|- PASS cpu: 1.00x [1.00-1.00] (target <= 1.00x)
size|size target cpu ours_down_file raw_file <= 0.99 - cpu|- MISS cpu: 1.00x [1.00-1.00] (target <= 0.99x)
size|size target sendcpu ours_down_file raw_file <= 1.9 - sender|- MISS sender: 2.00x [2.00-2.00] (target <= 1.90x)
size|size target sendcpu ours_down_file raw_file < 2.1 - sender|- PASS sender: 2.00x [2.00-2.00] (target < 2.10x)
size|size target rate ours_up_file raw_file >= 0.9 - upload|- SKIP upload: not measured
size|size target peak service - < 8 - peaks|- MISS peaks: server 4.0, client 9.0 (target < 8 each)
size|size target peak service - < 10 - peaks|- PASS peaks: server 4.0, client 9.0 (target < 10 each)
clients|clients target rate ext_null ftp_null >= 2.0 16 ext/ftp|- PASS ext/ftp (target >= 2.00 at N=16): (N=4 1.00 [1.00-1.00]), N=16 2.00 [2.00-2.00]
clients|clients target rate ext_null ftp_null >= 2.0 - ext/ftp|- MISS ext/ftp (target >= 2.00 at every N): N=4 1.00 [1.00-1.00], N=16 2.00 [2.00-2.00]
clients|clients target rate ext_null ftp_null >= 1.0 64 ext/ftp|- PASS ext/ftp (target >= 1.00 at every N): N=4 1.00 [1.00-1.00], N=16 2.00 [2.00-2.00]
clients|clients target rate ext_file ftp_file >= 1.25 16 ext/ftp|- SKIP ext/ftp: vsftpd or curl not installed
clients|clients target spread ext_null - <= 1.5 16 spread|- MISS spread (target <= 1.50 at N=16): (N=4 1.00 [1.00-1.00]), N=16 2.00 [2.00-2.00]
clients|clients info spread ext_null - <= 2.0 - spread|- PASS spread (target <= 2.00 at every N): N=4 1.00 [1.00-1.00], N=16 2.00 [2.00-2.00]
clients|clients target peak session - < 8 - rss|- PASS rss (target < 8): N=16 n/a / 2.9
clients|clients target peak session - < 2 - rss|- MISS rss (target < 2): N=16 n/a / 2.9
http|http target rate ours_null nginx_null >= 2.0 - fsrv/nginx|- PASS fsrv/nginx (target >= 2.00 at every N): N=4 2.00 [2.00-2.00]
http|http target rate ours_null nginx_null >= 2.01 - fsrv/nginx|- MISS fsrv/nginx (target >= 2.01 at every N): N=4 2.00 [2.00-2.00]
http|http target servercpu ours_null nginx_null <= 2.0 - cpu|- PASS cpu (target <= 2.00 at every N): N=4 2.00 [2.00-2.00]
http|http target servercpu ours_null nginx_null <= 1.99 - cpu|- MISS cpu (target <= 1.99 at every N): N=4 2.00 [2.00-2.00]
http|http target rate ours_null nginx_null >= 2.0 - x|| download -> /dev/null | 4 | 0.00 [0.00-0.00] | 0.00 [0.00-0.00] | 2.00 [2.00-2.00] PASS (goal >= 2.00) | 134.22 [134.22-134.22] | 67.11 [67.11-67.11] | 2.00 [2.00-2.00] |
http|http target servercpu ours_null nginx_null <= 1.0 16 x|| download -> /dev/null | 4 | 0.00 [0.00-0.00] | 0.00 [0.00-0.00] | 2.00 [2.00-2.00] | 134.22 [134.22-134.22] | 67.11 [67.11-67.11] | 2.00 [2.00-2.00] (goal <= 1.00, judged at N=16) |
http|http target rate ours_file nginx_file >= 1.0 - file|- SKIP file: nginx is not installed
http|http target rate tlsours_null tlsnginx_null >= 1.0 - tls|- SKIP tls: not measured (--no-tls)
EOF
)

while IFS='|' read -r part fields expected; do
  # shellcheck disable=SC2086 # the fields are words
  got=$(run_report "$part" $fields) || { echo "FAIL: $fields: the report failed: $got"; failures=$((failures + 1)); continue; }
  if grep -qxF -- "$expected" <<<"$got"; then
    echo "ok:   $fields"
  else
    echo "FAIL: $fields: no line \"$expected\" in:"
    grep '^- ' <<<"$got" | sed 's/^/      /'
    failures=$((failures + 1))
  fi
done <<<"$cases"

# Targets files the report refuses, with the line at fault: fields | what it says
refusals=$(cat <<'EOF'
size target rate ours_down_file raw_file >= 2.0 -|not 9 fields separated by tabs
size goal rate ours_down_file raw_file >= 2.0 - x|weight goal is neither target nor info
size target speed ours_down_file raw_file >= 2.0 - x|unknown measure speed
size target rate ours_down_file raw_file => 2.0 - x|unknown op =>
size target rate ours_down_file raw_file >= two - x|the bound two is not a number
size target servercpu ours_down_file raw_file <= 1.0 - x|servercpu is for clients and http
EOF
)
while IFS='|' read -r fields says; do
  # shellcheck disable=SC2086 # the fields are words
  if got=$(run_report size $fields); then
    echo "FAIL: $fields: taken"
    failures=$((failures + 1))
  elif grep -qF -- "targets.tsv:1: $says" <<<"$got"; then
    echo "ok:   refused: $fields"
  else
    echo "FAIL: $fields: refused, but not with \"$says\": $got"
    failures=$((failures + 1))
  fi
done <<<"$refusals"

[ "$failures" -eq 0 ]
