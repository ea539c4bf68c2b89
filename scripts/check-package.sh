#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: control fields,
# file list, version and date filled in, lintian (any error or warning fails), the
# unpacked binary answering an echo request, and the manual page rendering without
# warnings. Exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail() {
  echo "check-package.sh: $*" >&2
  exit 1
}

for tool in python3 curl; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/deps.sh installs it)"
done

deb="$(bash scripts/package.sh)"
[[ -f "$deb" ]] || fail "package.sh printed no .deb path"
echo "package: $deb"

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

# --- control fields --------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == echo-server ]] || fail "Package is '$(field Package)'"
version="$(sed -n 's/^project(echo-server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"
[[ "$(field Version)" == "$version" ]] || fail "Version '$(field Version)' differs from the project version"
[[ "$(field Maintainer)" == "Tarrow-Glen Development <dev@tarrow-glen.invalid>" ]] ||
  fail "Maintainer is '$(field Maintainer)'"
[[ -n "$(field Description)" ]] || fail "Description is empty"
[[ -n "$(field Section)" && -n "$(field Priority)" ]] || fail "Section or Priority missing"
depends="$(field Depends)"
[[ -n "$depends" ]] || fail "Depends is empty: dpkg-shlibdeps did not run"
[[ "$depends" == *libc6* ]] || fail "Depends lacks libc6: '$depends'"
dpkg-deb -I "$deb"

# --- contents --------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
doc=usr/share/doc/echo-server
for f in usr/bin/echo-server usr/share/man/man1/echo-server.1.gz $doc/README.md $doc/copyright $doc/changelog.gz; do
  [[ -f "$root/$f" ]] || fail "/$f is not in the package"
done
[[ -x "$root/usr/bin/echo-server" ]] || fail "/usr/bin/echo-server is not executable"
gzip -t "$root/usr/share/man/man1/echo-server.1.gz" || fail "manual page is not valid gzip"

# The manual page and the changelog carry the project version and a release date.
th="$(zcat "$root/usr/share/man/man1/echo-server.1.gz" | grep '^\.TH ')"
[[ "$th" =~ ^\.TH\ ECHO-SERVER\ 1\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"echo-server\ ([^\"]*)\" ]] ||
  fail "manual page title line lacks a date or version: $th"
[[ "${BASH_REMATCH[1]}" == "$version" ]] || fail "manual page says version ${BASH_REMATCH[1]}, not $version"
entry="$(zcat "$root/$doc/changelog.gz" | head -n 1)"
[[ "$entry" == "echo-server ($version) "* ]] || fail "changelog's latest entry is not $version: $entry"

# --- Debian policy -----------------------------------------------------------------
# lintian exits non-zero on any error or warning; overridden tags are listed with O:.
lintian --fail-on error,warning --display-info --show-overrides --color never "$deb" >"$work/lintian" 2>&1 ||
  fail "lintian: $(cat "$work/lintian")"
echo "lintian: no error or warning"
cat "$work/lintian"

# --- the unpacked binary serves an echo ----------------------------------------------
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
PORT="$port" "$root/usr/bin/echo-server" >"$work/stdout" 2>"$work/stderr" &
server_pid=$!

reply=
for _ in $(seq 50); do
  if reply="$(curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/echo?pkg=check" 2>/dev/null)"; then
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || fail "server exited early: $(cat "$work/stderr")"
  sleep 0.1
done
[[ "$reply" == 200 ]] || fail "echo request got '$reply', expected 200"
grep -q '"method":"GET"' "$work/body" || fail "unexpected echo: $(cat "$work/body")"
grep -q '"query":{"pkg":"check"}' "$work/body" || fail "unexpected echo: $(cat "$work/body")"
grep -q "Listening On: http://127.0.0.1:$port" "$work/stdout" || fail "banner lacks the port: $(cat "$work/stdout")"
echo "echo from the unpacked binary on port $port: $(cat "$work/body")"

# A second instance on the same port must fail with status 1 and one error line.
status=0
PORT="$port" "$root/usr/bin/echo-server" >/dev/null 2>"$work/stderr2" || status=$?
[[ "$status" == 1 ]] || fail "second instance exited with $status, expected 1"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Echo server error: listen tcp 127\.0\.0\.1:'"$port"': bind: address already in use$' \
  "$work/stderr2" || fail "unexpected error line: $(cat "$work/stderr2")"

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=

# --- the manual page renders without warnings -------------------------------------------
command -v man >/dev/null || fail "man not found (scripts/deps.sh installs man-db)"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/echo-server.1.gz" \
  >"$work/man.out" 2>"$work/man.err"
[[ ! -s "$work/man.err" ]] || fail "man reports: $(cat "$work/man.err")"
grep -q '^NAME' "$work/man.out" || fail "manual page rendered without a NAME section"
echo "manual page: $(grep -c '' "$work/man.out") lines, no warnings"

echo "package check passed: $deb"
