#!/usr/bin/env bash
# The tray application as a user meets it, under Wine on an X display: the
# icon shows up in Wine's system tray, a right-click opens its menu, and the
# menu's items do what they say (About shows the box, Open log starts the
# system's Notepad on the log file, Quit ends the program with status 0).
# Screenshots of the menu and the About box go to the artifacts folder.
#
#   tray_x11_test.sh HELPER_EXE FAKE_MODULE ARTIFACT_DIR    (WINEPREFIX set)
set -euo pipefail

exe=$1 module=$2 artifacts=$3
if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null || ! command -v import >/dev/null; then
  echo "skipped: needs an X display, xdotool and import"
  exit 77
fi
. "$(dirname "$0")/wine_lib.sh"
mkdir -p "$artifacts"

fail() {
  echo "FAIL: $*" >&2
  import -window root "$artifacts/tray-failure.png" 2>/dev/null || true
  exit 1
}

# visible PATTERN: the first visible window whose name matches; fails if none.
visible() {
  local w
  w=$(xdotool search --onlyvisible --name "$1" | head -n 1) || true
  [ -n "$w" ] && echo "$w"
}
windowgone() { ! visible "$1"; }
# A popup menu is a nameless window, taller than a tooltip and smaller than
# the screen.
menuopen() {
  local w WINDOW X Y WIDTH HEIGHT SCREEN
  for w in $(xdotool search --onlyvisible --name '.*'); do
    [ -z "$(xdotool getwindowname "$w")" ] || continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$HEIGHT" -lt 60 ] || [ "$HEIGHT" -ge 400 ] || [ "$WIDTH" -ge 400 ] || return 0
  done
  return 1
}

# choose ITEM SHOT CHECK...: a right-click on the icon, slow enough that Wine
# sees both halves, then item ITEM of the five chosen with the keys (Down
# passes over the grayed status line too, so item N is N+1 presses away)
# until CHECK holds. A menu that opened before it took keys is closed and
# the choice made again, at most three times. SHOT, when not empty, names a
# screenshot of the open menu.
choose() {
  local item=$1 shot=$2 attempt i
  shift 2
  local keys=()
  for ((i = 0; i <= item; i++)); do keys+=(Down); done
  for attempt in 1 2 3; do
    xdotool mousemove "$iconX" "$iconY" mousedown 3 sleep 0.2 mouseup 3
    waitfor 10 menuopen || continue
    [ -z "$shot" ] || import -window root "$artifacts/$shot"
    xdotool key "${keys[@]}" Return
    waitfor 15 "$@" && return 0
    ! menuopen || xdotool key Escape
  done
  fail "choosing item $item of the menu: $* never held"
}

port=$(free_port)
# The user's own folder, never the machine's: the log names card serial numbers.
localappdata=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
[ -n "$localappdata" ] || fail "no LOCALAPPDATA in the prefix"
log=$(winepath -u "$localappdata\\velora-helper\\logs\\velora-helper.log" 2>/dev/null)
machinelog="$WINEPREFIX/drive_c/ProgramData/velora-helper/logs/velora-helper.log"
rm -f "$log" "$machinelog"

# With a key, as installed: the menu has no line asking for one.
VELORA_HELPER_AES_KEY_B64=$(head -c 32 /dev/urandom | base64) FAKEP11_PRESET=card wine "$exe" --port "$port" --module-path "$(winpath "$module")" >"$artifacts/tray-helper.out" 2>&1 &
helper=$!
trap 'kill $helper 2>/dev/null || true; pkill -f "notepad.exe.*velora-helper.log" || true' EXIT

waitfor 60 curl -sf "http://127.0.0.1:$port/health" || fail "the helper does not answer"
waitfor 30 grep -q "status changed: Card present" "$log" || fail "no card status in the log"
[ ! -e "$machinelog" ] || fail "a log in the machine's folder, readable by every user"
waitfor 30 visible "Wine System Tray" || fail "no system tray window"
eval "$(xdotool getwindowgeometry --shell "$(visible "Wine System Tray")")"
# Ours is the only icon: the first cell of the tray.
iconX=$((X + 10)) iconY=$((Y + HEIGHT / 2))

# About (item 4): the box, then OK by the keyboard once the box has the focus.
choose 4 tray-menu.png visible "^Velora Helper$"
import -window root "$artifacts/tray-about.png"
closeabout() {
  local WINDOW X Y WIDTH HEIGHT SCREEN box
  box=$(visible "^Velora Helper$") || return 0
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove $((X + 20)) $((Y + 20)) click 1 key Return
  waitfor 5 windowgone "^Velora Helper$"
}
waitfor 20 closeabout || fail "the About box did not close"

# Open log (item 1): Notepad from the system folder, on the log file.
notepad='C:\\windows\\system32\\notepad.exe C:\\users\\[^\\]*\\AppData\\Local\\velora-helper\\logs\\velora-helper.log'
choose 1 "" pgrep -f "$notepad"
waitfor 20 visible "velora-helper.log - Notepad" || fail "no Notepad window on the log"
pkill -f "notepad.exe.*velora-helper.log"
waitfor 20 windowgone "velora-helper.log - Notepad" || fail "Notepad did not go"

# Quit (item 5): the program ends with status 0 and stops serving.
ended() { ! kill -0 "$helper" 2>/dev/null; }
choose 5 "" ended
status=0
wait "$helper" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after Quit"
! curl -sf "http://127.0.0.1:$port/health" >/dev/null || fail "still serving after Quit"
echo "tray: icon, menu, About, Open log and Quit work; screenshots in $artifacts"
