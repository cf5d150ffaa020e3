#!/usr/bin/env bash
# Checks what users get installed: the Debian package's contents, the package installed
# into a scratch root with its maintainer scripts (and the server started from it) and
# into a chrooted system without systemd, a cmake --install set up as the guide says, the
# systemd units, the manual pages, and the package built by scripts/package as the guide
# builds it (then checked by lintian, installed and used).
# Usage: packaging_test.sh deb_contents|deb_install|local_install|units|manpages BUILD_DIR CMAKE CPACK
#        packaging_test.sh debian_build BUILD_DIR CMAKE CPACK CXX
# (serve_installed and serve_installed_client are the parts of deb_install and
# debian_build that run in a network namespace, install_in_system the part of deb_install
# that runs in mount and process namespaces.)
# Exit status: 0 passed, 1 failed, 77 skipped (a tool or privilege this machine lacks).
set -uo pipefail

mode=$1
units="fsrv-server.service fsrv-announcer.service"
failures=0
with_client=no

pass() { echo "ok:   $*"; }
indent() { sed 's/^/      /'; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# same TEXT EXPECTED: true when equal; otherwise shows the difference (- expected, + got).
same() {
  [ "$1" = "$2" ] && return 0
  diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$1") | tail -n +3 | indent
  return 1
}
quietly() { "$@" >/dev/null; }
parsing_script() { [ -x "$1" ] && sh -n "$1"; }
# A client sends at most 29 characters of password, so a longer field never matches.
unusable_password() {
  local field
  field=$(cut -d' ' -f2 <<<"$1")
  [ ${#field} -gt 29 ]
}
quiet_success() { [ "$1" -eq 0 ] && [ -z "$2" ]; }
finish() {
  if [ "$failures" -eq 0 ]; then echo "$mode: all checks passed"; exit 0; fi
  echo "$mode: $failures check(s) failed"
  exit 1
}

# Builds the package into $work/deb and sets $deb to it.
build_package() {
  if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack -G DEB builds the package"
    finish
  fi
  deb=$(echo "$work"/deb/*.deb)
  pass "cpack -G DEB built $(basename "$deb")"
}

# unit_value UNIT_FILE KEY: the value of KEY= in the unit.
unit_value() { sed -n "s/^$2=//p" "$1"; }

manpages="man8/fsrv-server.8 man1/fsrv-client.1 man8/fsrv-announcer.8"

# In the C locale's order.
expected_files="-rwxr-xr-x ./usr/bin/fsrv-announcer
-rwxr-xr-x ./usr/bin/fsrv-client
-rwxr-xr-x ./usr/bin/fsrv-server
-rw-r--r-- ./usr/lib/systemd/system/fsrv-announcer.service
-rw-r--r-- ./usr/lib/systemd/system/fsrv-server.service
-rw-r--r-- ./usr/lib/sysusers.d/fsrv.conf
-rw-r--r-- ./usr/lib/tmpfiles.d/fsrv.conf
-rw-r--r-- ./usr/share/doc/fsrv/README.md
-rw-r--r-- ./usr/share/doc/fsrv/changelog.gz
-rw-r--r-- ./usr/share/doc/fsrv/copyright
-rw-r--r-- ./usr/share/doc/fsrv/docs/client.md
-rw-r--r-- ./usr/share/doc/fsrv/docs/deploy.md
-rw-r--r-- ./usr/share/doc/fsrv/docs/protocol.md
-rw-r--r-- ./usr/share/doc/fsrv/docs/security.md
-rw-r--r-- ./usr/share/fsrv/config
-rw-r--r-- ./usr/share/fsrv/passwd
-rw-r--r-- ./usr/share/man/man1/fsrv-client.1.gz
-rw-r--r-- ./usr/share/man/man8/fsrv-announcer.8.gz
-rw-r--r-- ./usr/share/man/man8/fsrv-server.8.gz"

# max_gzip FILE: compressed as gzip -9n makes it, as Debian wants its documentation: no
# name and no time stamp in the header, and the mark of the best compression.
max_gzip() { same "$(od -An -tx1 -N9 "$1" | tr -s ' ')" " 1f 8b 08 00 00 00 00 00 02"; }

deb_contents() {
  build_package
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | LC_ALL=C sort -k2)
  check "the package holds exactly the programs, units, samples, manual pages and documents" \
    same "$listing" "$expected_files"
  check "everything in the package belongs to root" \
    same "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')" ""

  check "the package is named fsrv" same "$(dpkg-deb -f "$deb" Package)" fsrv
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "      Depends: $depends"
  # postinst needs systemd-sysusers and systemd-tmpfiles; the programs run without systemd.
  local needed
  for needed in "systemd | systemd-standalone-sysusers | systemd-sysusers" \
    "systemd | systemd-standalone-tmpfiles | systemd-tmpfiles"; do
    check "it depends on $needed" grep -qF "$needed" <<<"$depends"
  done
  check "it does not depend on systemd alone" \
    same "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -E '^systemd( \(|$)')" ""
  check "it depends on the C library it links" grep -qw libc6 <<<"$depends"

  dpkg-deb -e "$deb" "$work/control"
  local script
  for script in postinst prerm postrm; do
    check "$script is an executable shell script that parses" parsing_script "$work/control/$script"
  done

  dpkg-deb -x "$deb" "$work/root"
  local line
  while IFS= read -r line; do
    check "sample password entry '${line%% *} ...' holds no usable password" unusable_password "$line"
  done <"$work/root/usr/share/fsrv/passwd"

  local doc=$work/root/usr/share/doc/fsrv page
  for page in $manpages; do
    check "${page#*/} is compressed with gzip -9n" max_gzip "$work/root/usr/share/man/$page.gz"
  done
  check "changelog.gz is compressed with gzip -9n" max_gzip "$doc/changelog.gz"
  gzip -dc "$doc/changelog.gz" >"$work/changelog"
  check "the changelog's latest entry is the package's version" \
    same "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" "$(dpkg-deb -f "$deb" Version)"
  check "the changelog's latest entry is by the package's maintainer" \
    same "$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)" "$(dpkg-deb -f "$deb" Maintainer)"
  check "the copyright file is in the machine-readable format" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
  finish
}

# Runs dpkg on the scratch root, maintainer scripts run outside a chroot with DPKG_ROOT.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; return 1; }
}

# Copies a host program and the libraries it loads into the scratch root, so that it
# runs there under chroot.
copy_into_root() {
  local file
  for file in "$1" $(ldd "$1" | grep -o '/[^ ]*'); do
    cp -L --parents "$file" "$root/"
  done
}

# send_login_request LETTER TEXT: one 50-byte 'u' or 'p' request on descriptor 3, written
# at once as the client writes it (the text, NUL, zero filler).
send_login_request() {
  { printf '%s %s' "$1" "$2"; head -c $((48 - ${#2})) /dev/zero; } |
    dd bs=50 count=1 iflag=fullblock status=none >&3
}

# start_in_root ROOT UID GID WORKDIR PROGRAM TRACE READY: starts an installed program in
# the scratch root as UID:GID in WORKDIR, sets $started to its PID, and waits (up to five
# seconds) until its trace shows READY.
start_in_root() {
  unshare --root="$1" --wd="$4" "$(command -v setpriv)" --reuid="$2" --regid="$3" --clear-groups \
    "$5" >"$6" 2>&1 &
  started=$!
  local tries=0
  while [ $tries -lt 100 ] && kill -0 "$started" 2>/dev/null && ! grep -qs "$7" "$6"; do
    sleep 0.05
    tries=$((tries + 1))
  done
}

# Run inside a private network namespace: starts the installed announcer and server in the
# scratch root ROOT as their units do (the server as UID:GID in WORKDIR, the announcer as
# an unprivileged user), with their traces in TRACES.announcer and TRACES.server; sets
# $pids to theirs.
start_installed_services() {
  local root=$1 workdir=$2 uid=$3 gid=$4 traces=$5
  ip link set lo up || exit 1
  pids=()
  start_in_root "$root" 65534 65534 / /usr/bin/fsrv-announcer "$traces.announcer" 'Announcing port'
  pids+=("$started")
  start_in_root "$root" "$uid" "$gid" "$workdir" /usr/bin/fsrv-server "$traces.server" 'Waiting for a new'
  pids+=("$started")
}

stop_installed_services() {
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
}

# serve_installed ROOT WORKDIR UID GID TRACES USER PASSWORD, in a private network
# namespace: with the installed services started, asks the announcer for the port, logs
# in to the server as USER with PASSWORD, quits, and stops both. Prints what came back.
serve_installed() {
  local user=$6 password=$7 reply
  start_installed_services "$@"
  if exec 4<>/dev/tcp/127.0.0.1/15000; then
    IFS= read -r -t 5 -N 2 reply <&4
    echo "announced: $reply"
    exec 4>&-
  fi
  if exec 3<>/dev/tcp/127.0.0.1/15001; then
    send_login_request u "$user"
    IFS= read -r -t 5 -d '' reply <&3
    echo "u: $reply"
    send_login_request p "$password"
    IFS= read -r -t 5 -d '' reply <&3
    echo "p: $reply"
    printf 'q<EOC>\0' >&3
    exec 3>&-
  fi
  sleep 0.1
  stop_installed_services
}

# serve_installed_client ROOT WORKDIR UID GID TRACES CLIENT_DIR INPUT, in a private
# network namespace: with the installed services started, runs the installed client in
# CLIENT_DIR on INPUT, without its fixed pauses (at most a minute; its output in
# TRACES.client), and stops both services. Prints the client's exit status.
serve_installed_client() {
  local root=$1 client_dir=$6 input=$7 status
  start_installed_services "$@"
  (cd "$client_dir" && timeout 60 "$root/usr/bin/fsrv-client" --no-wait 127.0.0.1) \
    <<<"$input" >"$5.client" 2>&1
  status=$?
  # The client is gone once it has sent its quit; the session may still be storing the
  # last upload, which a stop now would discard. The quit is served after it.
  local tries=0
  while [ $tries -lt 100 ] && ! grep -qF 'Message recieved: q<EOC>' "$5.server"; do
    sleep 0.05
    tries=$((tries + 1))
  done
  stop_installed_services
  echo "$status"
}

# Starts the installed announcer and server from the scratch root, and logs in as alice,
# whom the caller has added to the installed password file.
check_installed_services() {
  local uid=$1 gid=$2 traces=$work/trace
  if ! unshare -n true 2>/dev/null || ! command -v ip >/dev/null; then
    echo "      (no network namespace or no ip command here: the installed programs are not started)"
    return
  fi
  local program
  for program in fsrv-server fsrv-announcer; do copy_into_root "$root/usr/bin/$program"; done
  copy_into_root "$(command -v setpriv)"
  local workdir replies
  workdir=$(unit_value "$root/usr/lib/systemd/system/fsrv-server.service" WorkingDirectory)
  replies=$(unshare -n "$0" serve_installed "$root" "$workdir" "$uid" "$gid" "$traces" alice secret)
  grep -v '^$' "$traces.announcer" "$traces.server" | sed "s|^$traces.||; s/:/ | /" | indent
  check "the installed announcer announces port 01" grep -qx 'announced: 01' <<<"$replies"
  check "the installed server reads PORT_NO through /srv/fsrv/config" \
    grep -qF '.....Port No = 15001.....' "$traces.server"
  check "the installed server reads PASSWORD_FILE" \
    grep -qF '.....Password_File = /etc/fsrv/passwd.....' "$traces.server"
  check "the installed server, run as fsrv in /srv/fsrv, logs alice in from /etc/fsrv/passwd" \
    same "$(grep -v '^announced' <<<"$replies")" "u: <SUC>
p: <SUC>"
  if [ "$with_client" = yes ]; then check_installed_client "$uid" "$gid" "$workdir"; fi
}

# The installed client against the installed services: a special user downloads a
# served file and uploads one, and both arrive whole.
check_installed_client() {
  local uid=$1 gid=$2 workdir=$3 traces=$work/trace-client client_dir=$work/client
  local served=$root$workdir
  mkdir -p "$client_dir"
  echo 'carol opensesame s' >>"$root/etc/fsrv/passwd"
  head -c 100000 /dev/urandom >"$served/hello.bin"
  head -c 70000 /dev/urandom >"$client_dir/notes.bin"
  local status
  status=$(unshare -n "$0" serve_installed_client "$root" "$workdir" "$uid" "$gid" "$traces" \
    "$client_dir" $'carol\nopensesame\n2\nhello.bin\nq\n3\nnotes.bin\nq\n4')
  grep -E 'Received File|Sent File|rror|lost|Exiting' "$traces.client" | indent
  check "the installed client quits with status 0" same "$status" 0
  check "the installed client downloads a served file whole" \
    cmp -s "$served/hello.bin" "$client_dir/hello.bin"
  check "the installed client uploads a file whole" cmp -s "$client_dir/notes.bin" "$served/notes.bin"
  rm -f "$served/hello.bin" "$served/notes.bin"
}

# Setting up fsrv's user and files in a scratch root needs root and systemd's tools.
need_setup_tools() {
  [ "$(id -u)" -eq 0 ] || skip "setting up a scratch root needs root (ownership of fsrv's files)"
  command -v systemd-sysusers >/dev/null || skip "systemd-sysusers is not installed"
  command -v systemd-tmpfiles >/dev/null || skip "systemd-tmpfiles is not installed"
}

deb_install() {
  need_setup_tools
  build_package
  install_and_use
  install_without_systemd
  finish
}

# stub_package NAME VERSION [PROVIDES]: a dpkg status entry of an installed package (of
# no files, listed in $system's database).
stub_package() {
  touch "$system/var/lib/dpkg/info/$1.list"
  printf 'Package: %s\nStatus: install ok installed\nVersion: %s\nArchitecture: all\n' "$1" "$2"
  [ -z "${3:-}" ] || printf 'Provides: %s\n' "$3"
  printf 'Maintainer: nobody <nobody@localhost>\nDescription: stand-in\n\n'
}

# Run in private mount and process namespaces: SYSTEM gets the host's /usr beneath an
# overlay whose writes land in UPPER, /dev/null and a /proc of its own; dpkg then installs
# DEB there, chrooted, as on a machine of its own. Unmounts what it mounted.
install_in_system() {
  local system=$1 upper=$2 deb=$3 status=1
  mkdir -p "$upper/files" "$upper/work"
  if mount -t overlay overlay -o "lowerdir=/usr,upperdir=$upper/files,workdir=$upper/work" "$system/usr"; then
    if mount --bind /dev/null "$system/dev/null"; then
      if mount -t proc proc "$system/proc"; then
        env -i PATH=/usr/sbin:/usr/bin chroot "$system" dpkg -i "/tmp/$(basename "$deb")"
        status=$?
        umount "$system/proc"
      fi
      umount "$system/dev/null"
    fi
    umount "$system/usr"
  fi
  return $status
}

# The package installed where systemd is neither installed nor running: only the
# standalone sysusers and tmpfiles stand for it. dpkg must find the dependencies met, and
# postinst must still make the user and the directory and say that nothing was started.
install_without_systemd() {
  unshare --mount --pid --fork true 2>/dev/null ||
    { echo "      (no mount or process namespace here: no install without systemd)"; return; }
  local system=$work/system log=$work/system.log name dir
  mkdir -p "$system"/{usr,etc,dev,proc,run,tmp,srv,var/lib/dpkg/info,var/lib/dpkg/updates}
  for dir in bin sbin lib lib64; do [ -L "/$dir" ] && ln -s "usr/$dir" "$system/$dir"; done
  touch "$system/dev/null"
  cp "$deb" "$system/tmp/"
  # The host's versions of the libraries the package links, and no systemd.
  {
    for name in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -v systemd | sed 's/^ *//; s/[ (|].*//'); do
      stub_package "$name" "$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null | head -n 1)"
    done
    stub_package systemd-standalone-sysusers 252 "systemd-sysusers (= 252)"
    stub_package systemd-standalone-tmpfiles 252 "systemd-tmpfiles (= 252)"
  } >"$system/var/lib/dpkg/status"
  unshare --mount --pid --fork "$0" install_in_system "$system" "$work/system-usr" "$deb" >"$log" 2>&1
  local status=$?
  indent <"$log"
  check "dpkg installs the package where standalone sysusers and tmpfiles stand for systemd" \
    test $status -eq 0
  check "postinst made the fsrv user there" grep -q '^fsrv:' "$system/etc/passwd"
  check "postinst made the served directory there" test -d "$system/srv/fsrv"
  check "postinst says the services were not started, as systemd is not running" \
    grep -qF 'fsrv: fsrv-server and fsrv-announcer were not started: systemd is not running' "$log"
}

# Installs $deb into a fresh scratch root $root with its maintainer scripts, checks what
# they made, starts the installed programs, and then reinstalls and purges the package.
install_and_use() {
  root=$work/root
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  check "dpkg installs the package and runs its postinst" dpkg_root -i "$deb"
  check "postinst says the services were not started in a root of its own" \
    grep -qF "fsrv: fsrv-server and fsrv-announcer were not started: installed into $root," "$work/dpkg.log"

  local entry uid gid
  entry=$(grep '^fsrv:' "$root/etc/passwd")
  uid=$(cut -d: -f3 <<<"$entry")
  gid=$(cut -d: -f4 <<<"$entry")
  check "postinst created the system user fsrv, home /srv/fsrv, no login shell" \
    same "$(cut -d: -f6,7 <<<"$entry")" "/srv/fsrv:/usr/sbin/nologin"
  check "/srv/fsrv: sticky, owned by root, writable by group fsrv" \
    same "$(stat -c '%a %u %g' "$root/srv/fsrv")" "1775 0 $gid"
  check "/srv/fsrv/config links to /etc/fsrv/config" \
    same "$(readlink "$root/srv/fsrv/config")" /etc/fsrv/config
  check "/etc/fsrv/config is the sample" cmp -s "$root/etc/fsrv/config" "$root/usr/share/fsrv/config"
  check "/etc/fsrv/passwd is the sample" cmp -s "$root/etc/fsrv/passwd" "$root/usr/share/fsrv/passwd"
  check "/etc/fsrv/passwd is readable by root and group fsrv only" \
    same "$(stat -c '%a %u %g' "$root/etc/fsrv/passwd")" "640 0 $gid"
  local unit
  for unit in $units; do
    check "$unit is enabled" same "$(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit")" \
      "/usr/lib/systemd/system/$unit"
  done

  local server_unit=$root/usr/lib/systemd/system/fsrv-server.service
  check "the server unit's user is the one postinst made" same "$(unit_value "$server_unit" User)" fsrv
  check "the server unit's working directory is the served directory" \
    same "$(unit_value "$server_unit" WorkingDirectory)" /srv/fsrv
  check "the server unit may write only there" same "$(unit_value "$server_unit" ReadWritePaths)" /srv/fsrv
  for unit in $units; do
    check "$unit starts an installed program" \
      test -x "$root$(unit_value "$root/usr/lib/systemd/system/$unit" ExecStart)"
  done
  echo 'alice secret u' >>"$root/etc/fsrv/passwd"
  check_installed_services "$uid" "$gid"

  # An upgrade keeps the administrator's settings and a unit the administrator disabled.
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=fsrv DPKG_MAINTSCRIPT_NAME=postinst \
    deb-systemd-helper disable fsrv-announcer.service
  check "dpkg installs the package again over itself" dpkg_root -i "$deb"
  check "the reinstall keeps the edited password file" grep -qx 'alice secret u' "$root/etc/fsrv/passwd"
  check "the reinstall keeps the announcer disabled" \
    test ! -L "$root/etc/systemd/system/multi-user.target.wants/fsrv-announcer.service"
  check "the reinstall keeps the server enabled" \
    test -L "$root/etc/systemd/system/multi-user.target.wants/fsrv-server.service"

  echo 'uploaded by a client' >"$root/srv/fsrv/upload.txt"
  check "dpkg purges the package" dpkg_root --purge fsrv
  check "the purge removes the programs" test ! -e "$root/usr/bin/fsrv-server"
  check "the purge removes /etc/fsrv" test ! -e "$root/etc/fsrv"
  check "the purge removes the link to the settings" test ! -L "$root/srv/fsrv/config"
  check "the purge removes the enablement" \
    test ! -L "$root/etc/systemd/system/multi-user.target.wants/fsrv-server.service"
  check "the purge keeps served files" test -f "$root/srv/fsrv/upload.txt"
}

# Installs with cmake under /usr/local into the scratch root $root, so that the installed
# files must name each other under that prefix.
install_locally() {
  root=$work/root
  DESTDIR=$root "$cmake" --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install into a scratch root"; finish; }
  pass "cmake --install --prefix /usr/local into a scratch root"
}

# The set-up steps the guide gives after cmake --install, run on the scratch root: they
# find the files under /usr/local, and the settings are copied from there. (The layout
# they make is the package's, checked by deb_install.)
local_install() {
  need_setup_tools
  install_locally
  mkdir -p "$root/etc"
  check "systemd-sysusers finds the installed fsrv.conf" \
    systemd-sysusers --root="$root" fsrv.conf
  check "systemd-tmpfiles --create finds the installed fsrv.conf" \
    systemd-tmpfiles --root="$root" --create fsrv.conf
  check "the fsrv user is made" grep -q '^fsrv:' "$root/etc/passwd"
  check "/etc/fsrv/config comes from /usr/local/share/fsrv" \
    cmp -s "$root/etc/fsrv/config" "$root/usr/local/share/fsrv/config"
  check "/etc/fsrv/passwd comes from /usr/local/share/fsrv" \
    cmp -s "$root/etc/fsrv/passwd" "$root/usr/local/share/fsrv/passwd"
  finish
}

units() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  install_locally
  # The units pull in systemd's standard targets, which the scratch root lacks.
  mkdir -p "$root/usr/lib/systemd/system"
  local dir found=no
  for dir in /usr/lib/systemd/system /lib/systemd/system; do
    [ -e "$dir/multi-user.target" ] || continue
    cp -n "$dir"/*.target "$root/usr/lib/systemd/system/" && found=yes
  done
  [ $found = yes ] || skip "systemd's targets are not installed"

  local unit paths=()
  for unit in $units; do paths+=("/usr/local/lib/systemd/system/$unit"); done

  # Each unit's documentation is its program's manual page, which is installed beside it
  # (systemctl help shows it).
  local page
  for unit in $units; do
    page=$(unit_value "$root/usr/local/lib/systemd/system/$unit" Documentation)
    check "$unit documents itself by its program's manual page" same "$page" "man:${unit%.service}(8)"
    if command -v man >/dev/null && [[ $page =~ ^man:([a-z-]+)\(([0-9])\)$ ]]; then
      check "$unit's manual page is installed" \
        quietly man -M "$root/usr/local/share/man" -w "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}"
    fi
  done
  local out
  out=$(systemd-analyze verify --root="$root" --man=no "${paths[@]}" 2>&1)
  local status=$?
  [ -z "$out" ] || indent <<<"$out"
  check "systemd-analyze verify accepts both units, without a warning" quiet_success "$status" "$out"

  if systemd-analyze security --help 2>&1 | grep -q -- --offline; then
    for unit in "${paths[@]}"; do
      out=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 "$unit" 2>&1)
      status=$?
      echo "      $(grep 'Overall exposure' <<<"$out")"
      check "$(basename "$unit") keeps its exposure level at 2.0 or below" test $status -eq 0
    done
  fi
  finish
}

# The manual pages as built: they render without a warning (as lintian would have them),
# each documents every option its program's --help lists, and cmake --install puts them
# where man looks.
manpages() {
  command -v man >/dev/null || skip "man is not installed (man-db)"
  command -v groff >/dev/null || skip "groff is not installed (groff-base)"
  local page name out binary
  for page in $manpages; do
    name=${page#*/}
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
      "$build/packaging/man/$name" 2>&1 >/dev/null; groff -ww -z -man "$build/packaging/man/$name" 2>&1)
    [ -z "$out" ] || indent <<<"$out"
    check "$name renders without a warning" same "$out" ""
  done

  local options option missing
  for page in $manpages; do
    name=${page#*/}
    name=${name%.*}
    binary=$build/${name#fsrv-}/${name#fsrv-}
    if ! options=$(timeout 5 "$binary" --help); then
      fail "$name --help succeeds"
      continue
    fi
    missing=
    for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$options" | sort -u); do
      LC_ALL=C MANWIDTH=200 man -l "$build/packaging/man/${page#*/}" 2>/dev/null |
        grep -qF -- "$option" || missing="$missing $option"
    done
    check "the page of $name documents every option of its --help" same "$missing" ""
  done

  install_locally
  for page in $manpages; do
    name=${page#*/}
    check "cmake --install puts ${name%.*}(${name##*.}) where man finds it" \
      same "$(man -M "$root/usr/local/share/man" -w "${name##*.}" "${name%.*}" 2>&1)" \
      "$root/usr/local/share/man/$page.gz"
  done
  finish
}

# Builds the package with scripts/package, as the guide does, into $work/debian-build,
# and checks that the build is Debian's: every compile command carries the optimisation
# and hardening flags of dpkg-buildflags (every hardening feature on, CPPFLAGS among the
# compiler's flags as debhelper has them), warnings are shown but not errors. The package
# must satisfy lintian, even pedantic, carry the hardening, install, and work: the
# installed programs serve a download and an upload to the installed client.
debian_build() {
  command -v dpkg-buildflags >/dev/null || skip "dpkg-buildflags is not installed (dpkg-dev)"
  command -v lintian >/dev/null || skip "lintian is not installed"
  need_setup_tools
  { unshare -n true 2>/dev/null && command -v ip >/dev/null; } ||
    skip "no network namespace or no ip command here: the built programs cannot be run"
  local source debian_dir=$work/debian-build cxxflags cppflags
  source=$(cd "$(dirname "$0")/.." && pwd)
  # dpkg-buildflags maps the directory it runs in out of the debug information. (What
  # LDFLAGS brings, lintian finds in the programs.)
  buildflag() { (cd "$source" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
  cxxflags=$(buildflag CXXFLAGS) cppflags=$(buildflag CPPFLAGS)
  CMAKE=$cmake CPACK=$cpack "$source/scripts/package" --no-install "$debian_dir" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$work/build.log" 2>&1
  local status=$?
  grep -E '^(-- The CXX compiler|CXXFLAGS=|LDFLAGS=)' "$work/build.log" | indent
  if [ $status -ne 0 ]; then
    indent <"$work/build.log"
    fail "scripts/package builds the package with Debian's flags"
    finish
  fi
  local warnings
  warnings=$(grep -E -A3 'warning:' "$work/build.log")
  [ -z "$warnings" ] || indent <<<"$warnings"
  pass "the project builds with Debian's flags ($(grep -c 'warning:' "$work/build.log") compiler warnings)"

  # Every compile command carries Debian's flags, and no warning is made an error but
  # those Debian makes errors itself.
  local commands=$debian_dir/compile_commands.json flag total
  total=$(grep -c '"command"' "$commands")
  for flag in $cxxflags $cppflags; do
    check "all $total compile commands pass $flag" \
      same "$(grep '"command"' "$commands" | grep -cF -- " $flag ")" "$total"
  done
  check "no compile command makes warnings errors" \
    same "$(grep '"command"' "$commands" | grep -cE -- '-Werror( |$)')" 0

  deb=$(tail -n 1 "$work/build.log")
  check "scripts/package names the package it wrote" test -f "$deb"
  lintian --pedantic --display-info --fail-on error "$deb" >"$work/lintian.log" 2>&1
  status=$?
  local report
  report=$(grep -v 'running with root privileges' "$work/lintian.log")
  [ -z "$report" ] || indent <<<"$report"
  check "lintian finds no error in the package" test "$status" -eq 0
  check "lintian, even pedantic, finds the hardening in every program" \
    same "$(grep -- ' hardening-' <<<"$report")" ""

  with_client=yes
  install_and_use
  finish
}

case "$mode" in
  deb_contents | deb_install | local_install | units | manpages | debian_build)
    build=$2 cmake=$3 cpack=$4 cxx=${5:-c++}
    work=$(mktemp -d "${TMPDIR:-/tmp}/fsrv-packaging.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    "$mode"
    ;;
  serve_installed | serve_installed_client | install_in_system) shift; "$mode" "$@" ;;
  *) echo "packaging_test.sh: unknown check $mode" >&2; exit 2 ;;
esac
