#!/usr/bin/env bash
# The man pages against the programs: every flag velora-helper -h lists,
# every key config.json takes, every command and option of velora-keys and
# velora-call --help, appears in its page.
#
#   man_test.sh SOURCE_DIR HELPER KEYS CALL
set -euo pipefail
src=$1 helper=$2 keys=$3 call=$4
man=$src/packaging/man
failed=0
# A page's text with groff's escapes of "-" undone.
page() { sed 's/\\-/-/g; s/\\(dq/"/g' "$man/$1"; }
expect() {  # expect PAGE WORD...
  local p=$1 text
  shift
  text=$(page "$p")
  for w in "$@"; do
    grep -qF -- "$w" <<<"$text" || { echo "FAIL: $p does not name $w" >&2; failed=1; }
  done
}

export LANGUAGE=en LC_ALL=C
# -h lines such as "  -card-source string".
mapfile -t flags < <("$helper" -h 2>&1 | sed -n 's/^  \(-[a-z-]*\) .*/\1/p')
[ ${#flags[@]} -ge 5 ] || { echo "FAIL: velora-helper -h listed ${flags[*]:-no flags}" >&2; exit 1; }
expect velora-helper.1 "${flags[@]}" -h --version
# The keys of config.json as the reader takes them: {"name", &variable}.
mapfile -t config_keys < <(sed -n '/^FileSettings readSettings/,/^}/p' "$src/src/config/config.cpp" |
  grep -o '{"[a-z_]*", &' | sed 's/{"\([a-z_]*\)".*/\1/')
[ ${#config_keys[@]} -ge 5 ] || { echo "FAIL: found config keys ${config_keys[*]:-none}" >&2; exit 1; }
expect velora-helper.1 "${config_keys[@]}"

mapfile -t commands < <("$keys" --help | sed -n 's/^  velora-keys \([a-z]*\).*/\1/p')
mapfile -t keys_options < <("$keys" --help | grep -o -- '--[a-z]*' | sort -u)
expect velora-keys.1 "${commands[@]/#/velora-keys }" "${keys_options[@]}" --help

mapfile -t call_options < <("$call" --help | grep -o -- '--[a-z0-9-]*' | sort -u)
expect velora-call.1 "${call_options[@]}" VELORA_HELPER_AES_KEY_B64
[ "$failed" = 0 ] && echo "man pages: every flag, configuration key and command is there"
