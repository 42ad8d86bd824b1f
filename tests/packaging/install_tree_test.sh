#!/usr/bin/env bash
# `cmake --install` lays out the tree a package takes: programs, units,
# autostart entry, example configuration, documentation and manual pages,
# nothing else; the README's links lead to what is installed beside it.
#
#   install_tree_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/readme_lib.sh"
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
want="bin/velora-call
bin/velora-helper
bin/velora-keys
etc/velora-helper/config.json
etc/xdg/autostart/velora-helper.desktop
lib/systemd/system/velora-helper.service
lib/systemd/user/velora-helper.service
lib/sysusers.d/velora-helper.conf
share/doc/velora-helper/CHANGELOG.md
share/doc/velora-helper/README.md
share/doc/velora-helper/changelog.gz
share/doc/velora-helper/copyright
share/doc/velora-helper/docs/administrators.md
share/doc/velora-helper/docs/development.md
share/doc/velora-helper/docs/quickstart/index.html
share/doc/velora-helper/docs/quickstart/server.mjs
share/doc/velora-helper/docs/security.md
share/doc/velora-helper/docs/web-developers.md
share/man/man1/velora-call.1.gz
share/man/man1/velora-helper.1.gz
share/man/man1/velora-keys.1.gz"
if [ "$got" != "$want" ]; then
  diff <(echo "$want") <(echo "$got") >&2 || true
  echo "FAIL: the installed tree differs (< wanted, > installed)" >&2
  exit 1
fi
for f in bin/velora-helper bin/velora-call bin/velora-keys; do
  [ -x "$prefix/$f" ] || { echo "FAIL: $f is not executable" >&2; exit 1; }
done
out=$(readme_links_resolve "$prefix/share/doc/velora-helper") || { echo "FAIL: $out" >&2; exit 1; }
"$prefix/bin/velora-helper" --version | grep -qx "velora-helper [0-9.]*" || { echo "FAIL: --version" >&2; exit 1; }
echo "install tree: $(echo "$got" | wc -l) files where a package takes them"
