#!/usr/bin/env bash
# The Linux tray in a real desktop tray: Debian's XFCE panel on a private X
# display and session bus. Its systray is the StatusNotifierWatcher: the
# helper's icon shows in it, a click opens the menu the panel builds from the
# helper's dbusmenu, and Quit from that menu ends the helper with status 0.
# Screenshots of the icon and of the open menu (in English, and in Dutch:
# tray-xfce-menu-nl.png) go to the artifacts folder.
#
#   tray_xfce_test.sh HELPER FAKE_MODULE ARTIFACT_DIR
set -euo pipefail

helper_bin=$1 module=$2 artifacts=$3
for tool in xfce4-panel Xvfb xdotool xwininfo import dbus-daemon busctl; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: needs $tool (xfce4-panel, xvfb, xdotool, x11-utils, imagemagick, dbus-daemon, systemd)"
    exit 77
  fi
done
. "$(dirname "$0")/wine_lib.sh"  # waitfor, free_port
mkdir -p "$artifacts"
rm -f "$artifacts"/tray-xfce-*.png

dir=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  import -window root "$artifacts/tray-xfce-failure.png" 2>/dev/null || true
  for f in "$dir"/helper.out "$log" "$dir"/panel.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

# A display, a session bus (whose services start xfconfd for the panel) and
# a home of their own.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
waitfor 10 test -s "$dir/display" || fail "Xvfb gave no display"
export DISPLAY=":$(head -n 1 "$dir/display")"
dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/bus" >"$dir/bus.out" \
  2>"$dir/bus.log"
pids+=("$(sed -n 2p "$dir/bus.out")")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_STATE_HOME="$dir/home/state" \
  XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/runtime"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
log="$XDG_STATE_HOME/velora-helper/logs/velora-helper.log"

xfce4-panel --disable-wm-check >"$dir/panel.log" 2>&1 &
pids+=($!)
watcher() { busctl --user list | grep -q '^org.kde.StatusNotifierWatcher '; }
waitfor 60 watcher || fail "the panel's systray did not become the StatusNotifierWatcher"

echo card >"$dir/card"
# One run in English, then one in Dutch (LANG) for the screenshot of the
# Dutch menu: tray-xfce-menu-nl.png.
run_helper() {  # run_helper LANG SUFFIX
  local lang=$1 suffix=$2
  rm -f "$log"  # so that the waits below read this run's lines
  LANGUAGE= LC_ALL= LC_MESSAGES= LANG=$lang FAKEP11_PRESET_FILE="$dir/card" "$helper_bin" -port "$(free_port)" \
    -module-path "$module" >"$dir/helper.out" 2>&1 &
  helper=$!
  pids+=($helper)
  waitfor 30 grep -q "tray: icon registered with the StatusNotifierWatcher" "$log" || fail "the icon was not registered ($lang)"
  waitfor 30 grep -q "status changed: Card present" "$log" || fail "no card status in the log ($lang)"
  # The systray's place in the panel: the socket window its plugin process is
  # given (the wrapper's fourth argument). Ours is its only icon.
  socket=$(ps -eo args= | awk '$1 ~ /wrapper-2.0$/ && $2 ~ /libsystray/ { print $4; exit }')
  [ -n "$socket" ] || fail "no systray plugin in the panel"
  # (xwininfo: xdotool counts the offset of an embedded window twice)
  geometry=$(xwininfo -id "$socket")
  X=$(awk '/Absolute upper-left X/ { print $4 }' <<<"$geometry")
  Y=$(awk '/Absolute upper-left Y/ { print $4 }' <<<"$geometry")
  WIDTH=$(awk '/Width:/ { print $2 }' <<<"$geometry")
  HEIGHT=$(awk '/Height:/ { print $2 }' <<<"$geometry")
  iconX=$((X + WIDTH / 2)) iconY=$((Y + HEIGHT / 2))
  # Drawn: the tray's cell holds more than its background colour.
  drawn() {
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$dir/cell.png"
    [ "$(convert "$dir/cell.png" -format %k info:)" -gt 8 ]
  }
  waitfor 30 drawn || fail "no icon drawn in the systray (${WIDTH}x${HEIGHT}+${X}+${Y}: $(convert "$dir/cell.png" -format %k info:) colours)"
  [ -n "$suffix" ] || import -window root -crop "800x40+0+0" "$artifacts/tray-xfce-icon.png"

  # The popup menu: a visible window of menu height (the panel's are lower, the
  # root window taller). The menu belongs to the systray's process, under its name.
  menuopen() {
    local w WINDOW X Y WIDTH HEIGHT SCREEN
    for w in $(xdotool search --onlyvisible --name '.*'); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      [ "$HEIGHT" -lt 100 ] || [ "$HEIGHT" -ge 500 ] || return 0
    done
    return 1
  }
  opened=0
  for attempt in 1 2 3; do
    xdotool mousemove "$iconX" "$iconY" sleep 0.2 mousedown 1 sleep 0.2 mouseup 1
    if waitfor 10 menuopen; then
      opened=1
      break
    fi
  done
  [ "$opened" = 1 ] || fail "a click on the icon opened no menu ($lang)"
  import -window root -crop "800x300+0+0" "$artifacts/tray-xfce-menu$suffix.png"
  # The labels the panel shows are the helper's own, from its dbusmenu.
  if [ "$lang" = nl_BE.UTF-8 ]; then
    busctl --user call "org.kde.StatusNotifierItem-$helper-1" /MenuBar com.canonical.dbusmenu GetLayout iias -- 0 -1 0 |
      grep -q '"Afsluiten"' || fail "the menu is not in Dutch"
  fi

  # Quit: the greyed lines are passed over, so it is the fifth item down.
  xdotool key Down Down Down Down Down Return
  ended() { ! kill -0 "$helper" 2>/dev/null; }
  waitfor 20 ended || fail "Quit from the panel's menu did not end the helper ($lang)"
  status=0
  wait "$helper" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after Quit ($lang)"
}
run_helper C.UTF-8 ""
run_helper nl_BE.UTF-8 -nl
echo "tray in the XFCE panel: icon, menu and Quit work, in English and Dutch; screenshots in $artifacts"
