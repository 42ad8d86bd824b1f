#!/usr/bin/env bash
# The key tool against the real helper, as a deployment uses them: the key
# that `velora-keys new` prints opens the helper's encrypted routes when the
# helper has nothing but the shares file (no key in its environment);
# `velora-keys check` names that key's fingerprint, or the helper's own error
# for a bad file.
#
#   keys_test.sh HELPER KEYS CALL FAKE_MODULE            (Linux)
#   keys_test.sh HELPER KEYS CALL FAKE_MODULE wine       (Windows programs; WINEPREFIX and DISPLAY set)
set -euo pipefail

helper=$1 keys=$2 call=$3 module=$4 runner=${5:-}
. "$(dirname "$0")/../app/wine_lib.sh"

fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$work/helper.out" ] || sed 's/^/helper: /' "$work/helper.out" >&2
  exit 1
}

work=$(mktemp -d)
helper_pid=
conf=
cleanup() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  if [ -n "$runner" ] && [ -n "$conf" ]; then
    rm -rf "$conf"
    [ ! -e "$work/saved" ] || mv "$work/saved" "$conf"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A path as the programs under test name it.
native() { if [ -n "$runner" ]; then winpath "$1"; else echo "$1"; fi; }
# Runs a program under test; Windows console output ends lines in CRLF.
run() { $runner "$@" | tr -d '\r'; }

# The helper's folder: on Linux the user's configuration folder, here a
# private one; on Windows the prefix's %ProgramData%\velora-helper (Wine sets
# ProgramData itself), whatever was there put aside until the end.
if [ -n "$runner" ]; then
  conf=$WINEPREFIX/drive_c/ProgramData/velora-helper
  [ ! -e "$conf" ] || mv "$conf" "$work/saved"
else
  export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
  conf=$work/config/velora-helper
fi
unset VELORA_HELPER_AES_KEY_B64
shares=$conf/key-shares.json

# new: the default place is the helper's own folder; the key is printed.
key=$(run "$keys" new 2>"$work/new.err") || fail "velora-keys new: $(cat "$work/new.err")"
[ -f "$shares" ] || fail "new wrote no $shares: $(cat "$work/new.err")"
[ "$(printf %s "$key" | base64 -d | wc -c)" = 32 ] || fail "the printed key is not base64 of 32 bytes: $key"
if [ -z "$runner" ]; then
  [ "$(stat -c %a "$shares")" = 600 ] || fail "mode $(stat -c %a "$shares"), want 600"
fi
python3 - "$shares" <<'PY' || fail "not three 32-byte shares: $(cat "$shares")"
import base64, json, sys
doc = json.load(open(sys.argv[1]))
assert sorted(doc) == ["share1", "share2", "share3"]
assert all(len(base64.b64decode(v, validate=True)) == 32 for v in doc.values())
PY

# A second new refuses to replace the file (and so the web application's key).
! run "$keys" new >/dev/null 2>"$work/again.err" || fail "a second new replaced the shares"
grep -q "exists (--force replaces it)" "$work/again.err" || fail "second new: $(cat "$work/again.err")"

# check: SHA-256 of the key, never the key.
want=$(printf %s "$key" | base64 -d | sha256sum | cut -d' ' -f1)
got=$(run "$keys" check "$(native "$shares")") || fail "check failed"
[ "$got" = "$want" ] || fail "check says $got, want $want"
got=$(run "$keys" check) || fail "check of the helper's own file failed"
[ "$got" = "$want" ] || fail "check (default file) says $got, want $want"

# A bad file: the helper's own message.
printf '{"share1": "AAAA", "share2": "AAAA", "share3": "AAAA"}' >"$work/bad.json"
! run "$keys" check "$(native "$work/bad.json")" >/dev/null 2>"$work/bad.err" || fail "check accepted a bad file"
grep -qF "velora-keys: key shares unavailable: $(native "$work/bad.json"): share1 is 3 bytes, want 32" \
  "$work/bad.err" || fail "check of a bad file: $(cat "$work/bad.err")"

# origins: only the listed sites' pages may call the helper; what is not an
# origin is refused and leaves the file as it was.
config=$conf/config.json
! run "$keys" origins "https://app.example.be/login" >/dev/null 2>"$work/origins.err" ||
  fail "origins took a URL with a path"
grep -q "is not an origin" "$work/origins.err" || fail "origins with a path: $(cat "$work/origins.err")"
[ ! -e "$config" ] || fail "a refused origins command wrote $config"
printf '{"log_level": "debug"}' >"$config"
run "$keys" origins "https://App.Example.be/, http://localhost:8080" 2>"$work/origins.err" ||
  fail "velora-keys origins: $(cat "$work/origins.err")"
python3 - "$config" <<'PY' || fail "origins wrote: $(cat "$config")"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc == {"log_level": "debug", "allowed_origins": ["https://app.example.be", "http://localhost:8080"]}, doc
PY

# The helper with the shares alone opens a request sealed with the printed
# key, and refuses one sealed with another key.
port=$(free_port)
if [ -n "$runner" ]; then
  # The tray mode (the helper's way on a Windows desktop).
  FAKEP11_PRESET=card $runner "$helper" -port "$port" -module-path "$(native "$module")" >"$work/helper.out" 2>&1 &
else
  # The service mode: no single-instance lock shared with other helpers on
  # this machine. Nothing listens on the notify socket; the helper says so
  # on standard error and serves all the same.
  FAKEP11_PRESET=card NOTIFY_SOCKET=$work/no-notify "$helper" -port "$port" -module-path "$module" \
    >"$work/helper.out" 2>&1 &
fi
helper_pid=$!
waitfor 60 curl -sf "http://127.0.0.1:$port/health" || fail "the helper does not answer"

out=$(run "$call" --port "$port" --key-b64 "$key" /enc/read/identity 2>"$work/call.err") ||
  fail "the printed key does not open the helper: $(cat "$work/call.err")"
case $out in *'"card_number"'*) ;; *) fail "identity reply: $out" ;; esac

other=$(head -c 32 /dev/urandom | base64)
! run "$call" --port "$port" --key-b64 "$other" /enc/read/identity >/dev/null 2>"$work/other.err" ||
  fail "another key opened the helper"
grep -q '"status":401' "$work/other.err" || fail "another key: $(cat "$work/other.err")"
grep -q "^velora-call: the key does not match the helper's" "$work/other.err" || fail "another key: $(cat "$work/other.err")"

# The origins the file names get in; any other page gets 403 and no CORS
# allowance, so its script cannot even read the refusal.
headers() { curl -s -D - -o "$work/body" -H "Origin: $1" "http://127.0.0.1:$port/health" | tr -d '\r'; }
h=$(headers https://app.example.be)
grep -q "^HTTP/1.1 200" <<<"$h" && grep -qi "^access-control-allow-origin: https://app.example.be$" <<<"$h" ||
  fail "a listed origin: $h"
h=$(headers https://evil.example)
grep -q "^HTTP/1.1 403" <<<"$h" || fail "another origin: $h"
! grep -qi "^access-control-allow-origin" <<<"$h" || fail "another origin was given CORS headers: $h"
grep -q '"error":"origin not allowed"' "$work/body" || fail "another origin: $(cat "$work/body")"
# The helper says once, at info level, which origin it refused.
h=$(headers https://evil.example)
if [ -z "$runner" ]; then
  n=$(grep -c 'origin not allowed: a page from "https://evil.example" was refused' "$work/helper.out" || true)
  [ "$n" = 1 ] || fail "the refused origin is logged $n times, want once: $(cat "$work/helper.out")"
fi

# What velora-call can know is wrong is refused before anything is sent: the
# port it would send to has nothing on it, and the answer is not that.
run "$call" --help >"$work/help.out" 2>&1 || fail "velora-call --help exits $?"
grep -q "velora-call \[--port N\]" "$work/help.out" || fail "--help: $(cat "$work/help.out")"
[ "$(run "$call" --version)" = "velora-call $(run "$helper" --version | sed 's/^velora-helper //')" ] ||
  fail "velora-call --version: $(run "$call" --version)"
nowhere=$(free_port)
for refused in "/enc/read/foo|unknown path /enc/read/foo" \
  "--key-b64 $(head -c 16 /dev/urandom | base64) /enc/read/identity|the key is 16 bytes, want 32" \
  "/enc/read/identity op=read:photo|/enc/read/identity is sealed with op=read:identity" \
  "/enc/sign tbs_b64=aGVsbG8=|/enc/sign needs op=auth"; do
  # shellcheck disable=SC2086  # the arguments are words
  ! run "$call" --port "$nowhere" --key-b64 "$key" ${refused%%|*} >/dev/null 2>"$work/refused.err" ||
    fail "velora-call ${refused%%|*} succeeded"
  grep -qF "velora-call: ${refused#*|}" "$work/refused.err" || fail "velora-call ${refused%%|*}: $(cat "$work/refused.err")"
done

# A helper that is not there: the question to ask, not the socket's error.
nowhere=$(free_port)
! run "$call" --port "$nowhere" /health >/dev/null 2>"$work/nowhere.err" || fail "velora-call reached port $nowhere"
grep -q "is the helper running on port $nowhere?" "$work/nowhere.err" || fail "no helper: $(cat "$work/nowhere.err")"
echo "velora-keys: new, check, origins and the helper on the shares alone agree"
