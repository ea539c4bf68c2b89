# Sourced by the scripts that run the Windows build under Wine (Debian's wine64,
# installed without the wrappers in /usr/bin): where Wine is, a prefix inside the
# build tree, no debug chatter, and no offer to install Mono or Gecko.
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# start_wine: makes the prefix when it is missing and starts a wineserver that
# stays up, between programs too, until `"$WINESERVER" -k`; sets wine_started
# to true when it started one, false when one was up already. A new prefix
# takes a few seconds; its set-up messages are of no interest.
wine_started=false
start_wine() {
  local status=0
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -p 2>/dev/null || status=$?
  case $status in
    0) wine_started=true ;;
    2) wine_started=false ;; # a server for this prefix is up already
    *)
      echo "wineserver -p failed with status $status" >&2
      return 1
      ;;
  esac
  "$WINE" wineboot --init >/dev/null 2>&1
}
