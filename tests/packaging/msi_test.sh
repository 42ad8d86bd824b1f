#!/usr/bin/env bash
# The Windows installer under Wine, as an administrator runs it:
#   hostile PORT, KEYSHARESFILE, ALLOWEDORIGINS  (values that would add an
#                 argument to a command line) fail the install with their
#                 message in the log, and nothing is written;
#   msiexec /i /qn ADDLOCAL=ALL KEYSHARESFILE=…  on a machine without any
#                 PKCS#11 module: the service runs, answers /health with the
#                 provisioned key and refuses to sign;
#   msiexec /i /qn KEYSHARESFILE=… LOGLEVEL=debug PORT=…  the programs, the
#                 README with the guides its links lead to, the Start menu
#                 entry, the Run value, config.json and the provisioned shares;
#                 no service (an optional feature, off by default);
#   repair, reinstall and change with other shares and origins (and PORT=1)
#                 change neither key-shares.json nor config.json, nor the port;
#   msiexec /i /qn ADDLOCAL=ALL (a rebuilt package, no PORT)  replaces the first
#                 one, keeps its port and adds the service, which runs and
#                 answers /health; a repair and a reinstall keep the port of
#                 the Run value and of the service;
#   msiexec /i /qn ADDLOCAL=ALL PORT=… (a higher version)  moves both;
#   msiexec /x /qn  removes programs, Run value, remembered port and service,
#                 and keeps %ProgramData%\velora-helper;
#   msiexec /i /qr  (interactive) starts the tray at its end;
#   msiexec /i /qn ADDLOCAL=ALL  (a first install with the service) registers
#                 and starts it.
# From the install without any module on, the card middleware is stood in
# for by the fake module, where the helper looks for the real one.
#
#   msi_test.sh MSI VERSION KEYS_EXE FAKE_MODULE MSI_INSTALL_EXE  (WINEPREFIX set; exit 77: skipped)
set -euo pipefail

msi=$1 version=$2 keys=$3 module=$4 msi_install=$5
. "$(dirname "$0")/../app/wine_lib.sh"
. "$(dirname "$0")/readme_lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ -f "$msi" ] || skip "no $msi: ./scripts/package builds it"
command -v msibuild >/dev/null || skip "no msibuild (Debian package msitools)"

c="$WINEPREFIX/drive_c"
app="$c/Program Files/Velora Helper"
data="$c/ProgramData/velora-helper"
middleware="$c/Program Files/Belgium Identity Card"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
product_key='HKLM\Software\Velora Helper'
service_key='HKLM\System\CurrentControlSet\Services\velora-helper'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
[ ! -e "$middleware" ] || skip "a card middleware is installed in this prefix"
for dll in "$c/windows/system32/beidpkcs11.dll" "$c/Program Files (x86)/Belgium Identity Card/beidpkcs11.dll" \
           "$c/windows/syswow64/beidpkcs11.dll"; do
  [ ! -e "$dll" ] || skip "a PKCS#11 module is installed in this prefix: $dll"
done
[ ! -e "$app" ] || skip "Velora Helper is installed in this prefix already"
# The Start menu entry stays in the prefix: no menu entries on the Linux desktop.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

work=$(mktemp -d)
# Wine ends its services when no other Windows process is left: a process
# that waits on a pipe held open by this script keeps the session alive.
fifo=$work/keeper
mkfifo "$fifo"
wine cmd /c "set /p x=" <"$fifo" >/dev/null 2>&1 &
keeper=$!
exec 4>"$fifo"
# Every other Windows program runs without the pipe's write end: one that
# stays (Wine's installer service does) would keep the keeper waiting.
wine() { command wine "$@" 4>&-; }
cleanup() {
  wine taskkill /f /im velora-helper.exe >/dev/null 2>&1 || true
  for m in "$work/higher.msi" "$work/rebuilt.msi" "$msi"; do
    [ ! -f "$m" ] || wine msiexec /x "$(winpath "$m")" /qn >/dev/null 2>&1 || true
  done
  wine sc delete velora-helper >/dev/null 2>&1 || true
  rm -rf "$middleware" "$data"
  exec 4>&-
  wait "$keeper" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
msiexec() {  # msiexec ARGS...: wine's msiexec, its log kept for a failure
  local status=0
  wine msiexec "$@" /l*v "$(winpath "$work/msiexec.log")" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] && return 0
  # Wine's msiexec writes its log in UTF-16 or not at all: the end of it, as text, if any.
  echo "--- msiexec log (last lines)" >&2
  iconv -f UTF-16LE -t UTF-8 "$work/msiexec.log" 2>/dev/null | tr -d '\r' | tail -n 25 >&2 ||
    tr -d '\r\0' <"$work/msiexec.log" 2>/dev/null | tail -n 25 >&2 || true
  fail "msiexec $*: exit $status ($(grep -a -m3 -iE 'error|failed' "$work/msiexec.log" | tr -d '\r\0'))"
}
sc_state() { wine sc query velora-helper 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $3; exit }'; }
state_is() { [ "$(sc_state)" = "$1" ]; }
# The product codes registered under the name Velora Helper.
products() {
  local k
  for k in $(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r' | grep '^HKEY'); do
    wine reg query "$k" /v DisplayName 2>/dev/null | tr -d '\r' | grep -q 'REG_SZ *Velora Helper$' && echo "${k##*\\}"
  done
  return 0
}
# Wine resolves ProgramMenuFolder to the user's Start menu even for a
# per-machine install; Windows to the common one.
shortcut() {
  local p
  for p in "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" "$c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"; do
    [ ! -f "$p/Velora Helper.lnk" ] || echo "$p/Velora Helper.lnk"
  done
  return 0
}
reg_value() {  # reg_value KEY NAME: the REG_SZ value, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -F'REG_SZ' 'NF > 1 { sub(/^ +/, "", $2); print $2 }'
}
run_value() { reg_value "$run_key" "Velora Helper"; }
# The port each place names that the package writes it to, "-" where there is
# none: the Run value, the Start menu entry, the service's command line (from
# its registry key: Wine's sc has no qc) and the port the package remembers.
installed_ports() {
  local lnk run shortcut='' service
  lnk=$(shortcut)
  run=$(run_value | sed -n 's/.* -port "\([0-9]*\)"$/\1/p')
  [ -z "$lnk" ] || shortcut=$(tr -d '\0' <"$lnk" | grep -ao -- '-port "[0-9]*"' | tr -dc 0-9)
  service=$(reg_value "$service_key" ImagePath | sed -n 's/.*velora-helper-service\.exe"\{0,1\} -port "\([0-9]*\)"$/\1/p')
  echo "${run:--} ${shortcut:--} ${service:--} $(reg_value "$product_key" Port | grep . || echo -)"
}

port=$(free_port)

# Shares made beforehand, as an administrator would for the whole fleet.
key=$(wine "$keys" new --out "$(winpath "$work/key-shares.json")" 2>/dev/null | tr -d '\r')
[ -n "$key" ] || fail "velora-keys new printed no key"
fingerprint=$(printf %s "$key" | base64 -d | sha256sum | cut -d' ' -f1)

# ---- Hostile properties: refused before anything is written ------------------------
# Each handed over as Windows' msiexec does (Wine's drops the quotes), with the
# service feature asked for, and the message the log must show. A valid PORT
# beside a hostile path shows that the bounds 1 and 65535 pass.
port_refused="PORT must be a port number from 1 to 65535"
shares_refused="KEYSHARESFILE must be the path of a file"
origins_refused="ALLOWEDORIGINS must be web origins"
while IFS='|' read -r properties refused; do
  got=$(wine "$msi_install" "$(winpath "$msi")" "ADDLOCAL=ALL $properties" "$(winpath "$work/refused.log")" 2>/dev/null |
        tr -d '\r') || true
  [ "$got" = 1603 ] || fail "$properties: the install gave $got, not 1603 (failed)"
  tr -d '\0\r' <"$work/refused.log" >"$work/refused.txt"
  grep -qF "$refused" "$work/refused.txt" || fail "$properties: no \"$refused\" in the log"
  [ "$refused" = "$port_refused" ] || ! grep -qF "$port_refused" "$work/refused.txt" || fail "$properties: PORT refused"
  [ ! -e "$app" ] && [ ! -e "$data" ] || fail "$properties: files were written: $(ls -R "$app" "$data" 2>&1)"
done <<CASES
PORT="17654 -module-path C:\\Users\\Public\\x.dll"|$port_refused
PORT=0|$port_refused
PORT=65536|$port_refused
PORT=080|$port_refused
PORT=+80|$port_refused
PORT=""|$port_refused
PORT=65535 KEYSHARESFILE="$(winpath "$work/key-shares.json")"" --force"|$shares_refused
PORT=1 KEYSHARESFILE="$(winpath "$work")\\"|$shares_refused
ALLOWEDORIGINS="https://app.example.be"" --out C:\\Windows\\x"|$origins_refused
CASES
[ -z "$(run_value)" ] || fail "a refused install wrote the Run value: $(run_value)"
! wine sc query velora-helper >/dev/null 2>&1 || fail "a refused install registered the service"
[ -z "$(products)" ] || fail "a refused install registered the product: $(products)"

# ---- A machine without the card middleware: a first install with the service -----
# No PKCS#11 module where the helper looks for one. The service starts as the
# tray does: the packaged config.json says "card_source": "auto", so it reads
# over PC/SC and refuses to sign, with the provisioned key; both files come
# from the machine's folder, which Wine's LocalSystem environment does not name.
bare_port=$(free_port)
msiexec /i "$(winpath "$msi")" /qn ADDLOCAL=ALL KEYSHARESFILE="$(winpath "$work/key-shares.json")" PORT="$bare_port"
waitfor 60 state_is 4 || fail "without a module the service is not RUNNING: $(wine sc query velora-helper | tr -d '\r')"
waitfor 30 curl -sf "http://127.0.0.1:$bare_port/health" || fail "without a module the service does not answer /health"
got=$(wine "$app/velora-call.exe" --port "$bare_port" --key-b64 "$key" /enc/sign op=auth tbs_b64=aGVsbG8= digest_alg=SHA256 \
      2>&1 | tr -d '\r') || true
[[ $got == *'"signing needs the eID middleware or OpenSC"'* ]] || fail "signing without a module: $got"
msiexec /x "$(winpath "$msi")" /qn
! wine sc query velora-helper >/dev/null 2>&1 || fail "the service is left after uninstall"
# What the uninstall keeps goes too: the next install is a first one.
rm -rf "$data"

mkdir -p "$middleware"
cp "$module" "$middleware/beidpkcs11.dll"

# ---- First install: the default features -----------------------------------------
msiexec /i "$(winpath "$msi")" /qn KEYSHARESFILE="$(winpath "$work/key-shares.json")" LOGLEVEL=debug PORT="$port" \
  ALLOWEDORIGINS="https://app.example.be, HTTP://LOCALHOST:8080/"
for f in velora-helper.exe velora-keys.exe velora-call.exe README.md LICENSE.txt; do
  [ -f "$app/$f" ] || fail "missing Program Files\\Velora Helper\\$f"
done
out=$(readme_links_resolve "$app") || fail "$out"
[ ! -e "$app/velora-helper-service.exe" ] || fail "the service feature was installed by default"
[ -n "$(shortcut)" ] || fail "no Start menu entry"
[ "$(products | wc -l)" = 1 ] || fail "not one product registered: $(products)"
first=$(products)
[ "$(run_value)" = "\"C:\\Program Files\\Velora Helper\\velora-helper.exe\" -port \"$port\"" ] ||
  fail "Run value: $(run_value)"
[ "$(installed_ports)" = "$port $port - $port" ] || fail "after the install with PORT=$port: ports $(installed_ports)"
got=$(wine "$app/velora-helper.exe" --version 2>/dev/null | tr -d '\r')
[ "$got" = "velora-helper $version" ] || fail "installed --version: $got"
grep -q '"debug"' "$data/config.json" || fail "LOGLEVEL=debug gave config.json: $(cat "$data/config.json")"
got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["allowed_origins"])' "$data/config.json") ||
  fail "ALLOWEDORIGINS gave config.json: $(cat "$data/config.json")"
[ "$got" = "['https://app.example.be', 'http://localhost:8080']" ] || fail "ALLOWEDORIGINS gave allowed_origins $got"
# The packaged settings stay beside the origins: dated requests only.
got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("require_iat"))' "$data/config.json")
[ "$got" = True ] || fail "config.json does not require dated requests: $(cat "$data/config.json")"
got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("card_source"))' "$data/config.json")
[ "$got" = auto ] || fail "config.json does not choose the auto card source: $(cat "$data/config.json")"
[ -f "$data/key-shares.json" ] || fail "KEYSHARESFILE was not provisioned"
got=$(wine "$app/velora-keys.exe" check 2>&1 | tr -d '\r')
[ "$got" = "$fingerprint" ] || fail "the provisioned shares give $got, want $fingerprint"
! wine sc query velora-helper >/dev/null 2>&1 || fail "a service is registered without the Service feature"

# ---- Repair, reinstall and change provision nothing, and keep the port ---------
# Windows Installer lets a user without rights repair or change a per-machine
# product, elevated, with properties of their own: none of them may reach the
# commands run as SYSTEM. Another fleet's valid shares (so that a run would
# take them) and another origin, on each kind of maintenance run. Each keeps
# the port the install chose, without PORT or with another one: the web
# applications were told that port. (Wine's msiexec /f repairs no package,
# only a product code, which it does not implement: REINSTALL=ALL is what
# /f sets.)
wine "$keys" new --out "$(winpath "$work/attacker.json")" >/dev/null 2>&1 || fail "velora-keys new for the attacker"
hashes() { (cd "$data" && sha256sum key-shares.json config.json); }
before=$(hashes)
hostile=(KEYSHARESFILE="$(winpath "$work/attacker.json")" ALLOWEDORIGINS=https://evil.example)
msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=omus /qn "${hostile[@]}"
[ "$(hashes)" = "$before" ] || fail "a repair (omus) changed the files: $(hashes) $(cat "$data/config.json")"
[ "$(installed_ports)" = "$port $port - $port" ] || fail "after a repair (omus): ports $(installed_ports), want $port"
msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=amus /qn "${hostile[@]}" LOGLEVEL=info PORT=1
[ "$(hashes)" = "$before" ] || fail "a reinstall (amus) changed the files: $(hashes) $(cat "$data/config.json")"
[ "$(installed_ports)" = "$port $port - $port" ] || fail "after a reinstall with PORT=1: ports $(installed_ports), want $port"
msiexec /i "$(winpath "$msi")" ADDLOCAL=Helper /qn "${hostile[@]}" PORT=1
[ "$(hashes)" = "$before" ] || fail "a change (ADDLOCAL) changed the files: $(hashes) $(cat "$data/config.json")"
[ "$(installed_ports)" = "$port $port - $port" ] || fail "after a change with PORT=1: ports $(installed_ports), want $port"
got=$(wine "$app/velora-keys.exe" check 2>&1 | tr -d '\r')
[ "$got" = "$fingerprint" ] || fail "after the maintenance runs the shares give $got, want $fingerprint"
! wine sc query velora-helper >/dev/null 2>&1 || fail "a service is registered without the Service feature"

# ---- A rebuilt package of the same version, with the service ---------------------
# A new product and package code, as a package of another build carries (the
# codes of one version's packages are fixed, derived from it): the major
# upgrade must replace the installed product rather than install beside it.
# Without PORT it keeps the installed version's port.
new_guid() { python3 -c 'import uuid; print("{%s}" % str(uuid.uuid4()).upper())'; }
repackage() {  # repackage OUT VERSION PRODUCT_CODE: the package with that version and product code, a new package code
  cp "$msi" "$1"
  msibuild "$1" -q "UPDATE Property SET Value = '$2' WHERE Property = 'ProductVersion'" \
    -q "UPDATE Property SET Value = '$3' WHERE Property = 'ProductCode'" \
    -s "Velora Helper" "The Velora Helper authors" "x64;1033" "$(new_guid)" || fail "msibuild $1"
}
product=$(new_guid)
repackage "$work/rebuilt.msi" "$version" "$product"
msiexec /i "$(winpath "$work/rebuilt.msi")" /qn ADDLOCAL=ALL
[ "$(products)" = "$product" ] || fail "after the upgrade the products are: $(products | tr '\n' ' ')(first $first, new $product)"
[ -f "$app/velora-helper-service.exe" ] || fail "ADDLOCAL=ALL did not install the service's program"
[ "$(installed_ports)" = "$port $port $port $port" ] || fail "after an upgrade without PORT: ports $(installed_ports), want $port"
waitfor 60 state_is 4 || fail "the service is not RUNNING: $(wine sc query velora-helper | tr -d '\r')"
waitfor 30 curl -sf "http://127.0.0.1:$port/health" || fail "the service does not answer /health"
grep -q '"debug"' "$data/config.json" || fail "the upgrade replaced the configuration: $(cat "$data/config.json")"
# With the service: a repair and a reinstall (with PORT=1) leave it on its port.
for run in "REINSTALLMODE=omus" "REINSTALLMODE=amus PORT=1"; do
  # shellcheck disable=SC2086  # the run's properties are words
  msiexec /i "$(winpath "$work/rebuilt.msi")" REINSTALL=ALL $run /qn
  [ "$(installed_ports)" = "$port $port $port $port" ] || fail "after REINSTALL=ALL $run: ports $(installed_ports), want $port"
  waitfor 60 state_is 4 || fail "after REINSTALL=ALL $run the service is not RUNNING: $(wine sc query velora-helper | tr -d '\r')"
  waitfor 30 curl -sf "http://127.0.0.1:$port/health" || fail "after REINSTALL=ALL $run the service does not answer on $port"
done

# ---- A higher version with another PORT: the port moves ---------------------------
# The administrator's upgrade takes PORT, for the tray and the service alike.
moved=$(free_port)
higher=$(new_guid)
repackage "$work/higher.msi" "${version%.*}.$((${version##*.} + 1))" "$higher"
msiexec /i "$(winpath "$work/higher.msi")" /qn ADDLOCAL=ALL PORT="$moved"
[ "$(products)" = "$higher" ] || fail "after the upgrade to a higher version the products are: $(products | tr '\n' ' ')"
[ "$(installed_ports)" = "$moved $moved $moved $moved" ] || fail "after an upgrade with PORT=$moved: ports $(installed_ports)"
waitfor 60 state_is 4 || fail "after the upgrade the service is not RUNNING: $(wine sc query velora-helper | tr -d '\r')"
waitfor 30 curl -sf "http://127.0.0.1:$moved/health" || fail "after the upgrade the service does not answer on $moved"

# ---- Uninstall ---------------------------------------------------------------------
msiexec /x "$(winpath "$work/higher.msi")" /qn
[ ! -e "$app/velora-helper.exe" ] || fail "velora-helper.exe is left after uninstall"
[ ! -e "$app/velora-helper-service.exe" ] || fail "the service's program is left after uninstall"
[ -z "$(run_value)" ] || fail "the Run value is left after uninstall"
# A port left behind would be the next first install's.
[ -z "$(reg_value "$product_key" Port)" ] || fail "the remembered port is left after uninstall"
[ -z "$(shortcut)" ] || fail "the Start menu entry is left"
[ -z "$(products)" ] || fail "still registered: $(products)"
! wine sc query velora-helper >/dev/null 2>&1 || fail "the service is left after uninstall"
for p in "$port" "$moved"; do
  ! curl -sf "http://127.0.0.1:$p/health" >/dev/null || fail "still serving on $p after uninstall"
done
[ -f "$data/config.json" ] && [ -f "$data/key-shares.json" ] || fail "uninstall removed %ProgramData%\\velora-helper"

# ---- An interactive install starts the tray at its end ---------------------------
# /qr (reduced interface) is interactive; the silent installs above are not.
port2=$(free_port)
msiexec /i "$(winpath "$msi")" /qr PORT="$port2"
waitfor 30 curl -sf "http://127.0.0.1:$port2/health" || fail "no tray after an interactive install"
wine taskkill /f /im velora-helper.exe >/dev/null 2>&1 || true
msiexec /x "$(winpath "$msi")" /qn

# ---- A first install with the service ----------------------------------------------
port3=$(free_port)
msiexec /i "$(winpath "$msi")" /qn ADDLOCAL=ALL PORT="$port3"
[ -f "$app/velora-helper-service.exe" ] || fail "ADDLOCAL=ALL on a first install did not install the service's program"
waitfor 60 state_is 4 || fail "after a first install the service is not RUNNING: $(wine sc query velora-helper | tr -d '\r')"
waitfor 30 curl -sf "http://127.0.0.1:$port3/health" || fail "the service of a first install does not answer /health"
msiexec /x "$(winpath "$msi")" /qn
! wine sc query velora-helper >/dev/null 2>&1 || fail "the service is left after uninstall"
echo "msi: hostile properties refused, the service without any module, install, repair and change provision" \
  "nothing and keep the port, upgrades with the service keep it or move it, uninstall, tray after an interactive" \
  "install, first install with the service"
