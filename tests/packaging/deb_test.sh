#!/usr/bin/env bash
# The Debian package on this machine, as an administrator installs it:
# dpkg -i puts every file where the README says, the documentation that the
# README, the units and the manual pages point to is there, the programs run,
# a key provisioned for the whole machine serves a user who has none, and
# dpkg --purge leaves nothing behind. Installs into the real system, so it
# runs as root only, alone (RUN_SERIAL), and purges whatever happens.
#
#   deb_test.sh DEB VERSION FAKE_MODULE      (exit 77: skipped)
set -euo pipefail

deb=$1 version=$2 module=$3
. "$(dirname "$0")/../app/wine_lib.sh"  # waitfor, free_port
. "$(dirname "$0")/readme_lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (dpkg -i)"
command -v dpkg >/dev/null || skip "no dpkg"
[ -f "$deb" ] || skip "no $deb: ./scripts/package builds it"
if dpkg-query -W -f='${Status}' velora-helper 2>/dev/null | grep -q installed; then
  skip "velora-helper is installed on this machine already; left alone"
fi
[ ! -e /etc/velora-helper ] || skip "/etc/velora-helper exists (an administrator's files?); left alone"

# pkg_tool dpkg ARGS...: runs dpkg, waiting up to 5 minutes while another
# package tool (apt on this machine) holds dpkg's lock.
pkg_tool() {
  local deadline=$((SECONDS + 300)) out
  until out=$("$@" 2>&1); do
    case $out in
      *"dpkg frontend lock"* | *"lock-frontend"* | *"dpkg status database is locked"*)
        [ $SECONDS -lt $deadline ] || { echo "$out"; return 1; }
        sleep 1 ;;
      *) echo "$out"; return 1 ;;
    esac
  done
}

work=$(mktemp -d)
helper_pid=
# The system unit's account stays at purge, as system accounts do; one this
# test made goes with it.
had_user=$(getent passwd velora-helper >/dev/null && echo yes || echo no)
cleanup() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  rm -f /etc/velora-helper/key-shares.json
  pkg_tool dpkg --purge velora-helper >/dev/null 2>&1 || true
  if [ "$had_user" = no ] && getent passwd velora-helper >/dev/null; then
    userdel velora-helper 2>/dev/null || true
    groupdel velora-helper 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/helper.out" ] || sed 's/^/helper: /' "$work/helper.out" >&2
  exit 1
}

pkg_tool dpkg -i "$deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.out")"

[ "$(velora-helper --version)" = "velora-helper $version" ] || fail "velora-helper --version: $(velora-helper --version)"
for f in /usr/bin/velora-helper /usr/bin/velora-call /usr/bin/velora-keys \
         /usr/lib/systemd/user/velora-helper.service /usr/lib/systemd/system/velora-helper.service \
         /etc/xdg/autostart/velora-helper.desktop /etc/velora-helper/config.json \
         /usr/share/doc/velora-helper/README.md /usr/share/doc/velora-helper/copyright \
         /usr/share/doc/velora-helper/changelog.gz /usr/share/man/man1/velora-keys.1.gz; do
  [ -f "$f" ] || fail "missing $f"
done
# What points to the documentation leads to installed files: the README's
# links, the units' Documentation= and the guides the manual pages name.
out=$(readme_links_resolve /usr/share/doc/velora-helper) || fail "$out"
for unit in /usr/lib/systemd/system/velora-helper.service /usr/lib/systemd/user/velora-helper.service; do
  uris=$(sed -n 's/^Documentation=//p' "$unit")
  [[ $uris == *file://* ]] || fail "$unit's Documentation= names no file: $uris"
  for uri in $uris; do
    case $uri in
      file://*) f=${uri#file://} ;;
      man:*) f=$(echo "$uri" | sed 's|^man:\(.*\)(\([0-9]\))$|/usr/share/man/man\2/\1.\2.gz|') ;;
      *) fail "$unit's Documentation= names $uri, neither a file nor a manual page" ;;
    esac
    [ -f "$f" ] || fail "$unit's Documentation= names $uri, which is not installed"
  done
done
for page in velora-helper velora-keys velora-call; do
  guides=$(zcat "/usr/share/man/man1/$page.1.gz" | sed 's/\\%//g' | grep -o '/usr/share/doc/[^ ]*') ||
    fail "$page(1) names no guide"
  for f in $guides; do
    [ -f "$f" ] || fail "$page(1) names $f, which is not installed"
  done
done
dpkg-query -W -f='${Conffiles}\n' velora-helper | grep -q '^ /etc/velora-helper/config.json ' ||
  fail "config.json is not a conffile"
grep -qx 'Exec=/usr/bin/velora-helper' /etc/xdg/autostart/velora-helper.desktop || fail "autostart Exec"
for lang in nl fr de; do
  grep -q "^Comment\[$lang\]=." /etc/xdg/autostart/velora-helper.desktop || fail "autostart entry without Comment[$lang]"
done
got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("require_iat"))' /etc/velora-helper/config.json)
[ "$got" = True ] || fail "config.json does not require dated requests: $(cat /etc/velora-helper/config.json)"
got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("card_source"))' /etc/velora-helper/config.json)
[ "$got" = auto ] || fail "config.json does not choose the auto card source: $(cat /etc/velora-helper/config.json)"
# The system unit runs as an account the package made (sysusers.d, postinst),
# one that cannot log in.
unit=/usr/lib/systemd/system/velora-helper.service
user=$(sed -n 's/^User=//p' "$unit") group=$(sed -n 's/^Group=//p' "$unit")
[ -n "$user" ] && [ -n "$group" ] || fail "the system unit names no User= or Group="
entry=$(getent passwd "$user") || fail "the system unit's user $user does not exist after dpkg -i"
getent group "$group" >/dev/null || fail "the system unit's group $group does not exist after dpkg -i"
case ${entry##*:} in
  */nologin | */false) ;;
  *) fail "the service account can log in: $entry" ;;
esac
[ "$(echo "$entry" | cut -d: -f3)" -lt 1000 ] || fail "the service account is not a system account: $entry"
grep -qx 'ExecStart=/usr/bin/velora-helper' /usr/lib/systemd/user/velora-helper.service || fail "user unit ExecStart"
dpkg-query -W -f='${Recommends}' velora-helper | grep -q pcscd || fail "pcscd is not recommended"
dpkg-query -W -f='${Recommends}' velora-helper | grep -q opensc-pkcs11 || fail "opensc-pkcs11 is not recommended"
dpkg-query -W -f='${Depends}' velora-helper | grep -q libssl || fail "no computed library dependencies"
dpkg -L velora-helper | sort >"$work/files"

# A key for every user of the machine: a user without shares of their own
# (a fresh home) gets the machine's, through the installed programs.
key=$(velora-keys new --machine 2>"$work/new.err") || fail "velora-keys new --machine: $(cat "$work/new.err")"
[ "$(stat -c %a /etc/velora-helper/key-shares.json)" = 644 ] || fail "machine shares are not mode 644"
port=$(free_port)
env -u VELORA_HELPER_AES_KEY_B64 HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" FAKEP11_PRESET=card \
  NOTIFY_SOCKET="$work/no-notify" velora-helper -port "$port" -module-path "$module" >"$work/helper.out" 2>&1 &
helper_pid=$!
waitfor 60 curl -sf "http://127.0.0.1:$port/health" || fail "the installed helper does not answer"
velora-call --port "$port" --key-b64 "$key" /enc/read/identity >/dev/null 2>"$work/call.err" ||
  fail "the machine's key does not open the helper: $(cat "$work/call.err")"
kill "$helper_pid"
wait "$helper_pid" 2>/dev/null || true
helper_pid=

# A user's own config.json (velora-keys origins, as the README shows it)
# overrides the machine's only where it may: the machine's dated requests
# stay, and its list of origins bounds the user's.
velora-keys origins https://app.example.be --machine >/dev/null 2>"$work/origins.err" ||
  fail "velora-keys origins --machine: $(cat "$work/origins.err")"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" velora-keys origins https://app.example.be https://evil.example \
  >/dev/null 2>"$work/origins.err" || fail "velora-keys origins: $(cat "$work/origins.err")"
user_config=$work/home/.config/velora-helper/config.json
[ "$(python3 -c 'import json, sys; print(sorted(json.load(open(sys.argv[1]))))' "$user_config")" = "['allowed_origins']" ] ||
  fail "the user's config.json holds more than allowed_origins: $(cat "$user_config")"
port=$(free_port)
env -u VELORA_HELPER_AES_KEY_B64 HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" FAKEP11_PRESET=card \
  NOTIFY_SOCKET="$work/no-notify" velora-helper -port "$port" -module-path "$module" >"$work/helper.out" 2>&1 &
helper_pid=$!
waitfor 60 curl -sf "http://127.0.0.1:$port/health" || fail "the installed helper does not answer"
for i in 1 2; do
  got=$(velora-call --port "$port" --key-b64 "$key" /enc/read/identity iat=0 2>&1) &&
    fail "an undated request was served (try $i) with the machine's require_iat: $got"
  [[ $got == *'"missing iat"'* ]] || fail "an undated request got: $got"
done
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: https://app.example.be' "http://127.0.0.1:$port/health")" = 200 ] ||
  fail "an origin both files list is refused"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: https://evil.example' "http://127.0.0.1:$port/health")" = 403 ] ||
  fail "an origin only the user's file lists is let in"
for line in "config: require_iat true (/etc/velora-helper/config.json)" \
            "config: allowed_origins https://app.example.be ($user_config)" \
            "config: card_source auto (/etc/velora-helper/config.json)" \
            "config: $user_config: allowed_origins https://evil.example is left out: /etc/velora-helper/config.json does not allow it"; do
  grep -qF "$line" "$work/helper.out" || fail "the start log does not say: $line"
done
kill "$helper_pid"
wait "$helper_pid" 2>/dev/null || true
helper_pid=
rm /etc/velora-helper/key-shares.json

pkg_tool dpkg --purge velora-helper >"$work/purge.out" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.out")"
# Its files are gone, and so are the folders only it had; shared folders
# (/usr/bin, /etc/xdg/autostart) stay, of course.
while read -r f; do
  [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is left after dpkg --purge"
done <"$work/files"
for d in /etc/velora-helper /usr/share/doc/velora-helper; do
  [ ! -e "$d" ] || fail "$d is left after dpkg --purge: $(ls -A "$d")"
done
echo "deb: installs, serves with the machine's key and purges clean"
