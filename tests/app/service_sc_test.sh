#!/usr/bin/env bash
# The service as an administrator handles it, with the commands the README
# gives: sc create, start, query and stop, under Wine. sc returns before the
# state changes, so the state is polled; its output has CRLF line ends.
#
#   service_sc_test.sh HELPER_EXE FAKE_MODULE    (WINEPREFIX set)
set -euo pipefail

exe=$1 module=$2
. "$(dirname "$0")/wine_lib.sh"

# Wine ends its services when no other Windows process is left: a process
# that waits on a pipe held open by this script keeps the session alive.
fifo=$(mktemp -u)
mkfifo "$fifo"
wine cmd /c "set /p x=" <"$fifo" >/dev/null 2>&1 &
keeper=$!
exec 4>"$fifo"
rm -f "$fifo"
cleanup() {
  wine sc stop velora-helper >/dev/null 2>&1 || true
  wine sc delete velora-helper >/dev/null 2>&1 || true
  exec 4>&-
  wait "$keeper" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  wine sc query velora-helper | tr -d '\r' >&2 || true
  exit 1
}

# field NAME: a value of sc query's output, CRs removed.
field() { wine sc query velora-helper | tr -d '\r' | awk -v k="$1" '$1 == k { print $3; exit }'; }
state_is() { [ "$(field STATE)" = "$1" ]; }

port=$(free_port)
wine sc delete velora-helper >/dev/null 2>&1 || true
wine sc create velora-helper binPath= "\"$(winpath "$exe")\" --port $port --module-path \"$(winpath "$module")\"" \
  >/dev/null || fail "sc create"
wine sc start velora-helper >/dev/null || fail "sc start"
waitfor 60 state_is 4 || fail "not RUNNING"
waitfor 30 curl -sf "http://127.0.0.1:$port/health" || fail "the service does not answer"

wine sc stop velora-helper >/dev/null || fail "sc stop"
waitfor 60 state_is 1 || fail "not STOPPED after sc stop"
[ "$(field WIN32_EXIT_CODE)" = 0 ] || fail "exit code $(field WIN32_EXIT_CODE) after a stop"
! curl -sf "http://127.0.0.1:$port/health" >/dev/null || fail "still serving after sc stop"
echo "service: sc create, start, query and stop work"
