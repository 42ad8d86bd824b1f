# shellcheck shell=bash
# Shared by the tests of what the packages install. Sourced, not run.

# readme_links_resolve DIR: every relative link of the README installed in DIR
# (a Markdown [text](target), its #anchor aside; URLs and the README's own
# anchors are not files) names a file or folder installed under DIR. Else it
# prints what does not, and fails; a README without any relative link fails
# too, as the check would then show nothing.
readme_links_resolve() {
  local dir=$1 links link missing=
  links=$(grep -o '\]([^)]*)' "$dir/README.md" | sed 's/^](//; s/)$//; s/#.*//' | grep -v -e '^$' -e ':' | sort -u) ||
    true
  [ -n "$links" ] || { echo "no relative link in $dir/README.md"; return 1; }
  while read -r link; do
    [ -e "$dir/$link" ] || missing="$missing $link"
  done <<<"$links"
  [ -z "$missing" ] || { echo "$dir/README.md links to what is not installed beside it:$missing"; return 1; }
}
