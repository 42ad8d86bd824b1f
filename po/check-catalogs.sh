#!/usr/bin/env bash
# The catalogs' check, run by every build (src/i18n/CMakeLists.txt) and by
# ctest (i18n_catalogs_test): the texts in the sources, as xgettext finds them
# (tr/trn in C++ and the demo page's JavaScript, the data-i18n texts of its
# markup, Name/Comment in the desktop entry), must be those of po/velora-helper.pot, and each catalog must
# translate every one of them, none fuzzy. A new English text without its
# translations fails here, so the catalogs never drift from the code.
#
#   check-catalogs.sh SOURCE_DIR WORK_DIR            # check
#   check-catalogs.sh SOURCE_DIR WORK_DIR --update   # new .pot, msgmerge into each .po
set -euo pipefail
src=$1 work=$2 mode=${3:-check}
mkdir -p "$work"
cd "$src"
langs=$(grep -v '^#' po/LINGUAS)

common=(--from-code=UTF-8 --add-comments=TRANSLATORS: --add-location=file --sort-by-file
        --package-name="Velora Helper" --msgid-bugs-address="velora-helper@example.org")
keywords=(--keyword= --keyword=tr --keyword=trn:1,2)
find src tools -name '*.cpp' -o -name '*.hpp' | LC_ALL=C sort >"$work/cpp-files"
xgettext "${common[@]}" "${keywords[@]}" --language=C++ --files-from="$work/cpp-files" -o "$work/cpp.pot" \
  --force-po
xgettext "${common[@]}" "${keywords[@]}" --language=JavaScript -o "$work/js.pot" --force-po clients/js/demo/*.js
# The demo page's markup, as tr() calls under the page's own name.
mkdir -p "$work/html/clients/js/demo"
python3 po/html-texts.py clients/js/demo/index.html >"$work/html/clients/js/demo/index.html"
(cd "$work/html" && xgettext "${common[@]}" "${keywords[@]}" --language=JavaScript -o "$work/html.pot" --force-po \
  clients/js/demo/index.html)
xgettext "${common[@]}" --language=Desktop -o "$work/desktop.pot" --force-po packaging/linux/*.desktop.in
msgcat --use-first --sort-by-file -o "$work/velora-helper.pot" "$work/cpp.pot" "$work/js.pot" "$work/html.pot" \
  "$work/desktop.pot"

if [ "$mode" = --update ]; then
  cp "$work/velora-helper.pot" po/velora-helper.pot
  for l in $langs; do
    msgmerge --quiet --update --backup=none --sort-by-file "po/$l.po" po/velora-helper.pot
  done
  echo "po/velora-helper.pot written and merged; now translate what is new or fuzzy:"
  for l in $langs; do echo "  $l: $(LC_ALL=C msgfmt --statistics -o /dev/null "po/$l.po" 2>&1)"; done
  exit 0
fi

fail=0
# msgcmp's complaints, each with the text it is about (the msgid at that line).
explain() {
  local file line rest
  while IFS=: read -r file line rest; do
    if [[ "$line" =~ ^[0-9]+$ ]] && [ -f "$file" ]; then
      # The msgid whose entry holds that line.
      awk -v at="$line" '/^msgid / { text = "" } /^(msgid |")/ && !/^msgstr/ { text = text $0 " " }
                         NR == at { print "  " text; exit }' "$file" >&2
      echo "   $rest" >&2
    fi
  done <"$1"
}
# The same texts in the sources and in the committed template, both ways.
if ! msgcmp --use-untranslated po/velora-helper.pot "$work/velora-helper.pot" 2>"$work/msgcmp.log" ||
   ! msgcmp --use-untranslated "$work/velora-helper.pot" po/velora-helper.pot 2>>"$work/msgcmp.log"; then
  explain "$work/msgcmp.log"
  echo "po/velora-helper.pot is not the sources' texts: run the i18n-update-po target and translate" >&2
  fail=1
fi
for l in $langs; do
  # Untranslated and fuzzy entries count as missing here.
  if ! msgcmp "po/$l.po" "$work/velora-helper.pot" 2>"$work/msgcmp-$l.log"; then
    explain "$work/msgcmp-$l.log"
    echo "po/$l.po lacks translations" >&2
    fail=1
  fi
  stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "po/$l.po" 2>&1)
  if ! grep -Eq '^[0-9]+ translated messages?\.$' <<<"$stats"; then
    echo "po/$l.po: $stats (want every message translated, none fuzzy)" >&2
    fail=1
  fi
done
exit $fail
