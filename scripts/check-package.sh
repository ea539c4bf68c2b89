#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and checks them without installing them.
# Each Debian package (amd64, arm64): control fields, architecture, file list,
# version and date filled in, lintian (any error or warning fails), the unpacked
# binary printing the banner, answering an echo request and failing on a taken
# port (the arm64 one under qemu-user), and the manual page rendering without
# warnings. Each tarball of the static program (x86_64, aarch64): its files, a
# position-independent program with no interpreter and no shared library that
# passes the start-up test (and on x86_64 the README's examples, and its install
# steps, after which man finds the manual page with no MANPATH), run in
# a chroot that holds nothing but the unpacked folder (the arm64 one under a
# static qemu-user placed beside it): the banner, an echo, a taken port, and a
# service name for PORT that is unknown until the root has an /etc/services.
# The Windows ZIP: its files, an .exe that needs only DLLs Windows itself has
# and is relocatable with a non-executable stack, answering an echo request and
# failing on a taken port under Wine. Exits non-zero at the first failure.
# Runs as root (chroot).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail() {
  echo "check-package.sh: $*" >&2
  exit 1
}

for tool in python3 curl readelf qemu-aarch64 qemu-aarch64-static x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/deps.sh installs it)"
done
((EUID == 0)) || fail "run as root: the static programs are checked in a chroot"

# In this order: the amd64 .deb, the x86_64 tarball, the arm64 .deb, the aarch64 tarball, the ZIP.
mapfile -t packages < <(bash scripts/package.sh release linux-arm64 windows-x64)
((${#packages[@]} == 5)) || fail "package.sh printed ${#packages[@]} paths, expected 5"
for p in "${packages[@]}"; do
  [[ -f "$p" ]] || fail "package.sh printed '$p', which is no file"
done

version="$(sed -n 's/^project(echo-server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"

work="$(mktemp -d)"
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The banner for the port text $1, byte for byte.
banner_for() {
  local rule="======================================================" bullet=$'\342\200\242'
  printf '%s\n' "$rule" "  "$'\360\237\223\241'" Tarrow-Glen Development HTTP Echo Server" "$rule" \
    "  $bullet Listening On: http://127.0.0.1:$1" "  $bullet Echo Endpoint: http://127.0.0.1:$1/echo" \
    "  $bullet CORS: Fully Permissive (Access-Control-Allow-Origin: *)" "$rule" \
    "  Ready for Halyard Lab live testing. Press Ctrl+C to stop."
}

# serve LABEL PORT_TEXT PORT PROGRAM...: starts PROGRAM with PORT=PORT_TEXT and
# expects the exact banner for PORT_TEXT and an echo of a GET on port PORT. The
# server keeps running ($server_pid) until stop_server.
serve() {
  local label=$1 port_text=$2 port=$3 reply=
  shift 3
  PORT="$port_text" "$@" >"$work/stdout" 2>"$work/stderr" &
  server_pid=$!
  for _ in $(seq 100); do
    if reply="$(curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/echo?pkg=check" 2>/dev/null)"; then
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || fail "$label: server exited early: $(cat "$work/stderr")"
    sleep 0.1
  done
  [[ "$reply" == 200 ]] || fail "$label: echo request got '$reply', expected 200"
  grep -q '"method":"GET"' "$work/body" || fail "$label: unexpected echo: $(cat "$work/body")"
  grep -q '"query":{"pkg":"check"}' "$work/body" || fail "$label: unexpected echo: $(cat "$work/body")"
  banner_for "$port_text" >"$work/banner"
  cmp -s "$work/banner" "$work/stdout" || fail "$label: the banner differs: $(cat "$work/stdout")"
  echo "$label: banner, and an echo on port $port: $(cat "$work/body")"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# expect_fatal LABEL PORT_TEXT ERROR_PATTERN PROGRAM...: PROGRAM started with
# PORT=PORT_TEXT must print the banner, then exit with status 1 and one dated
# error line matching ERROR_PATTERN (an extended regular expression).
expect_fatal() {
  local label=$1 port_text=$2 error_pattern=$3 status=0
  shift 3
  PORT="$port_text" "$@" >"$work/stdout2" 2>"$work/stderr2" || status=$?
  [[ "$status" == 1 ]] || fail "$label: exited with $status, expected 1: $(cat "$work/stderr2")"
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Echo server error: '"$error_pattern"'$' \
    "$work/stderr2" || fail "$label: unexpected error line: $(cat "$work/stderr2")"
  [[ "$(grep -c '' "$work/stderr2")" == 1 ]] || fail "$label: more than one error line: $(cat "$work/stderr2")"
  banner_for "$port_text" >"$work/banner"
  cmp -s "$work/banner" "$work/stdout2" || fail "$label: the banner differs: $(cat "$work/stdout2")"
  echo "$label: $(cat "$work/stderr2")"
}

# check_serves LABEL LISTEN_ERROR_PATTERN PROGRAM...: starts PROGRAM on a free port,
# expects the banner and an echo of a GET; then a second instance on the same port
# must fail with one error line matching LISTEN_ERROR_PATTERN ("<port>" for the port).
check_serves() {
  local label=$1 error_pattern=$2 port
  shift 2
  port="$(free_port)"
  serve "$label" "$port" "$port" "$@"
  expect_fatal "$label: a second instance on port $port" "$port" "${error_pattern//<port>/$port}" "$@"
  stop_server
}

# check_deb DEB ARCH [EMULATOR...]: the Debian package for ARCH; its binary runs
# through EMULATOR when given.
check_deb() {
  local deb=$1 arch=$2 root="$work/root-$2"
  shift 2
  echo "package: $deb"

  # --- control fields ------------------------------------------------------------
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ "$(field Package)" == echo-server ]] || fail "$deb: Package is '$(field Package)'"
  [[ "$(field Architecture)" == "$arch" ]] || fail "$deb: Architecture is '$(field Architecture)', not $arch"
  [[ "$(field Version)" == "$version" ]] || fail "$deb: Version '$(field Version)' differs from the project version"
  [[ "$(field Maintainer)" == "Tarrow-Glen Development <dev@tarrow-glen.invalid>" ]] ||
    fail "$deb: Maintainer is '$(field Maintainer)'"
  [[ -n "$(field Description)" ]] || fail "$deb: Description is empty"
  [[ -n "$(field Section)" && -n "$(field Priority)" ]] || fail "$deb: Section or Priority missing"
  local depends
  depends="$(field Depends)"
  [[ "$depends" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "$deb: Depends is not libc6 alone, with a version: '$depends'"
  dpkg-deb -I "$deb"

  # --- contents ------------------------------------------------------------------
  dpkg-deb -x "$deb" "$root"
  local doc=usr/share/doc/echo-server f
  for f in usr/bin/echo-server usr/share/man/man1/echo-server.1.gz $doc/README.md $doc/copyright $doc/changelog.gz; do
    [[ -f "$root/$f" ]] || fail "$deb: /$f is not in the package"
  done
  [[ -x "$root/usr/bin/echo-server" ]] || fail "$deb: /usr/bin/echo-server is not executable"
  local machine
  machine="$(LC_ALL=C readelf -h "$root/usr/bin/echo-server" | sed -n 's/^ *Machine: *//p')"
  case $arch in
    amd64) [[ "$machine" == *X86-64* ]] ;;
    arm64) [[ "$machine" == AArch64 ]] ;;
  esac || fail "$deb: /usr/bin/echo-server is built for '$machine'"
  gzip -t "$root/usr/share/man/man1/echo-server.1.gz" || fail "$deb: manual page is not valid gzip"

  # The manual page and the changelog carry the project version and a release date.
  local th entry
  th="$(zcat "$root/usr/share/man/man1/echo-server.1.gz" | grep '^\.TH ')"
  [[ "$th" =~ ^\.TH\ ECHO-SERVER\ 1\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"echo-server\ ([^\"]*)\" ]] ||
    fail "$deb: manual page title line lacks a date or version: $th"
  [[ "${BASH_REMATCH[1]}" == "$version" ]] || fail "$deb: manual page says version ${BASH_REMATCH[1]}, not $version"
  entry="$(zcat "$root/$doc/changelog.gz" | head -n 1)"
  [[ "$entry" == "echo-server ($version) "* ]] || fail "$deb: changelog's latest entry is not $version: $entry"

  # --- Debian policy ---------------------------------------------------------------
  # lintian exits non-zero on any error or warning; overridden tags are listed with O:.
  lintian --fail-on error,warning --display-info --show-overrides --color never "$deb" >"$work/lintian" 2>&1 ||
    fail "lintian: $(cat "$work/lintian")"
  echo "lintian ($arch): no error or warning"
  cat "$work/lintian"

  # --- the unpacked binary serves an echo --------------------------------------------
  check_serves "$arch binary" 'listen tcp 127\.0\.0\.1:<port>: bind: address already in use' \
    "$@" "$root/usr/bin/echo-server"

  # --- the manual page renders without warnings -----------------------------------------
  command -v man >/dev/null || fail "man not found (scripts/deps.sh installs man-db)"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/echo-server.1.gz" \
    >"$work/man.out" 2>"$work/man.err"
  [[ ! -s "$work/man.err" ]] || fail "$deb: man reports: $(cat "$work/man.err")"
  grep -q '^NAME' "$work/man.out" || fail "$deb: manual page rendered without a NAME section"
  echo "manual page ($arch): $(grep -c '' "$work/man.out") lines, no warnings"
  echo "package check passed: $deb"
}

# check_tarball TGZ MACHINE ELF_MACHINE [EMULATOR]: the static program for MACHINE
# (uname -m), readelf's name for it ELF_MACHINE; run through EMULATOR, a static
# program itself, when given.
check_tarball() {
  local tgz=$1 machine=$2 elf_machine=$3 emulator=${4:-} top root
  top="echo-server-$version-linux-$machine"
  root="$work/empty-$machine"
  echo "package: $tgz"
  [[ "$(basename "$tgz")" == "$top.tar.gz" ]] || fail "$tgz: expected the name $top.tar.gz"

  # --- contents: the program, its manual page and the two texts in one folder ---------
  local names want
  names="$(tar -tzf "$tgz" | grep -v '/$' | sort)" || fail "$tgz: not a gzip-compressed tar archive"
  want="$(printf '%s\n' "$top/echo-server" "$top/echo-server.1.gz" "$top/README.md" "$top/LICENSE" | sort)"
  [[ "$names" == "$want" ]] || fail "$tgz: files ${names//$'\n'/ }, expected ${want//$'\n'/ }"
  mkdir "$root"
  tar -xzf "$tgz" -C "$root"
  local program="$root/$top/echo-server"
  [[ -x "$program" ]] || fail "$tgz: echo-server is not executable"
  cmp -s "$root/$top/README.md" README.md || fail "$tgz: README.md differs from the repository's"
  cmp -s "$root/$top/LICENSE" LICENSE || fail "$tgz: LICENSE differs from the repository's"
  # The same manual page as the amd64 .deb's (checked above), byte for byte.
  cmp -s "$root/$top/echo-server.1.gz" "$work/root-amd64/usr/share/man/man1/echo-server.1.gz" ||
    fail "$tgz: the manual page differs from the .deb's"

  # --- the program: static, position-independent, read-only relocations ---------------
  LC_ALL=C readelf -hldW "$program" >"$work/elf" || fail "$tgz: echo-server is not an ELF file"
  grep -Eq "^ +Machine: +$elf_machine\$" "$work/elf" || fail "$tgz: echo-server is not built for $elf_machine"
  grep -Eq '^ +Type: +DYN ' "$work/elf" || fail "$tgz: echo-server is not position-independent"
  ! grep -q 'INTERP' "$work/elf" || fail "$tgz: echo-server names a program interpreter"
  ! grep -q '(NEEDED)' "$work/elf" || fail "$tgz: echo-server needs shared libraries: $(grep '(NEEDED)' "$work/elf")"
  grep -q '^ *GNU_RELRO ' "$work/elf" || fail "$tgz: echo-server has no read-only relocations (RELRO)"
  grep -Eq '\(FLAGS\) +BIND_NOW' "$work/elf" || fail "$tgz: echo-server does not bind at start-up (BIND_NOW)"
  grep -Eq '^ *GNU_STACK .* RW +0x' "$work/elf" || fail "$tgz: echo-server's stack is executable"
  echo "linux-$machine: $(wc -c <"$program") bytes; no interpreter, no shared library; PIE, RELRO, BIND_NOW"

  # --- the builds' start-up test, and on x86-64 the README's examples, against it -------
  # The dynamic program passes them in the test stages; the static one must too. The
  # README's install steps for the tarball are run here alone, on this file: the server
  # they start must answer, and then man must find the page they install.
  bash packages/echo-server/tests/startup_test.sh "$program" ${emulator:+"$emulator"} ||
    fail "$tgz: the start-up test fails against echo-server"
  if [[ -z "$emulator" ]]; then
    python3 packages/echo-server/tests/readme_examples_test.py --binary "$program" --readme README.md \
      --tarball "$tgz" || fail "$tgz: the README's examples or install steps fail against it"
  fi

  # --- in a root that holds nothing but the unpacked folder ----------------------------
  local run=(chroot "$root")
  if [[ -n "$emulator" ]]; then
    cp "$(command -v "$emulator")" "$root/"
    run+=("/$emulator")
  fi
  run+=("/$top/echo-server")
  local label="linux-$machine program in an empty root"
  check_serves "$label" 'listen tcp 127\.0\.0\.1:<port>: bind: address already in use' "${run[@]}"

  # A service name is looked up in /etc/services, as on any system: unknown until
  # the root has one.
  expect_fatal "$label, PORT=http-alt without /etc/services" http-alt \
    'listen tcp: lookup tcp/http-alt: unknown port' "${run[@]}"
  mkdir "$root/etc"
  printf 'http-alt\t8080/tcp\t\twebcache\t# WWW caching service\n' >"$root/etc/services"
  python3 -c 'import socket; socket.create_server(("127.0.0.1", 8080))' 2>/dev/null ||
    fail "$label: port 8080 (http-alt) is taken on this machine; the service-name check needs it"
  serve "$label, PORT=http-alt with /etc/services" http-alt 8080 "${run[@]}"
  stop_server
  echo "package check passed: $tgz"
}

# DLLs that every 64-bit Windows 10 or later has: the program may import these alone.
windows_dlls='^(kernel32|ntdll|msvcrt|ucrtbase|ws2_32|mswsock|advapi32|user32|shell32|ole32|bcrypt|dbghelp|api-ms-win-[a-z0-9-]+)\.dll$'

check_zip() {
  local zip=$1 dir="$work/zip" top
  echo "package: $zip"
  top="echo-server-$version-windows-x64"
  [[ "$(basename "$zip")" == "$top.zip" ]] || fail "$zip: expected the name $top.zip"

  # --- contents: the program and the two texts in one folder ---------------------------
  python3 - "$zip" "$top" <<'EOF' || fail "$zip: unexpected contents"
import sys, zipfile
names = sorted(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir())
want = sorted(f"{sys.argv[2]}/{n}" for n in ("echo-server.exe", "README.md", "LICENSE"))
if names != want:
    sys.exit(f"files {names}, expected {want}")
EOF
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$dir"
  cmp -s "$dir/$top/README.md" README.md || fail "$zip: README.md differs from the repository's"
  cmp -s "$dir/$top/LICENSE" LICENSE || fail "$zip: LICENSE differs from the repository's"
  local exe="$dir/$top/echo-server.exe"

  # --- the program: system DLLs only, hardened by the linker ---------------------------
  x86_64-w64-mingw32-objdump -p "$exe" >"$work/pe" || fail "$zip: echo-server.exe is not a PE file"
  grep -q '^Magic.*PE32+' "$work/pe" || fail "$zip: echo-server.exe is not a 64-bit program"
  local imports dll
  imports="$(sed -n 's/^\s*DLL Name: //p' "$work/pe")"
  [[ -n "$imports" ]] || fail "$zip: echo-server.exe imports no DLL at all?"
  for dll in $imports; do
    [[ "${dll,,}" =~ $windows_dlls ]] || fail "$zip: echo-server.exe needs $dll, which Windows does not have"
  done
  echo "windows-x64: imports $(echo $imports)"
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' "$work/pe" | grep -qw "$flag" ||
      fail "$zip: echo-server.exe lacks $flag"
  done
  echo "windows-x64: DllCharacteristics HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT"

  # --- under Wine it serves an echo --------------------------------------------------
  check_serves "windows-x64 program under Wine" 'listen tcp 127\.0\.0\.1:<port>: bind: .+' scripts/wine-run "$exe"
  echo "package check passed: $zip"
}

check_deb "${packages[0]}" amd64
check_deb "${packages[2]}" arm64 qemu-aarch64 -L /usr/aarch64-linux-gnu
check_tarball "${packages[1]}" x86_64 'Advanced Micro Devices X86-64'
check_tarball "${packages[3]}" aarch64 AArch64 qemu-aarch64-static
check_zip "${packages[4]}"
