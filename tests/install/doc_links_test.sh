#!/bin/sh
# doc_links_test.sh SOURCE_DIR
# Every link between the README and the pages in doc/ leads somewhere: the
# file exists, and a #name after it is a heading of that file (named as
# Markdown renderers name headings: lower case, punctuation dropped, blanks
# as dashes). Headings inside code blocks are no headings. The README's
# two set-up commands stay under the heading lines that .ci/run looks for.
set -eu
cd "$1"
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

anchors() {
  awk '/^```/ { fence = !fence; next } !fence && /^#+ / {
         sub(/^#+ /, ""); s = tolower($0); gsub(/[^a-z0-9_ -]/, "", s); gsub(/ /, "-", s); print s }' "$1"
}

for page in README.md doc/*.md; do
  dir=$(dirname "$page")
  # Every inline link target of the page, code blocks and code spans left out.
  targets=$(awk '/^```/ { fence = !fence; next } !fence { gsub(/`[^`]*`/, ""); print }' "$page" |
    grep -o '\](\([^)]*\))' | sed 's/^](//; s/)$//') || true
  for target in $targets; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=
    case $target in *'#'*) anchor=${target#*#} ;; esac
    if [ -z "$file" ]; then
      path=$page
    else
      path=$dir/$file
    fi
    [ -e "$path" ] || { fail "$page links to $target: there is no $path"; continue; }
    if [ -n "$anchor" ]; then
      anchors "$path" | grep -qx -- "$anchor" || fail "$page links to $target: $path has no heading '$anchor'"
    fi
  done
done

for heading in "the main job on the built-in simulated adapter" "build and pass the tests"; do
  command=$(sed -n "/^# $heading\$/{n;p;q}" README.md)
  case $command in
    *cmake\ -S\ .\ -B\ build*) ;;
    *) fail "README.md has no set-up command under '# $heading'" ;;
  esac
done

[ "$failed" = 0 ] && echo "every link of the README and doc/ leads to a file and heading"
exit "$failed"
