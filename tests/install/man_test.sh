#!/bin/sh
# man_test.sh BUILD_DIR
# Installs the build into an empty prefix and checks its manual: every
# installed program has its page in section 1 and korvane.cfg its page in
# section 5; man renders each without a warning and lexgrog reads its NAME
# line; each page has the sections a user looks for; and each page names
# every option of its program in the table below, which the program's own
# --help must name too.
set -eu
build=$(cd "$1" && pwd)
for tool in man lexgrog; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: man-db): the manual is not checked"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# The options (and, for kvmkcard, the kinds of card) of every program.
options() {
  case $1 in
    kvsave) echo "-lpt -con -tap -del --force FILE -h --help --version" ;;
    kvload) echo "-lpt -con -tap -del --yes --force --no-backup FILE -h --help --version" ;;
    kvlist | kvtime) echo "-lpt -con -tap -del -h --help --version" ;;
    kvpad) echo "-lpt -con -tap -del -vib -shock -polls -h --help --version" ;;
    kvpocket) echo "info set-clock bios --time --yes -y --dry-run --force OUT KORVANE_PORT -h --help --version" ;;
    kvmkcard) echo "demo lister badsum relinked lostheader blank random untidy --force -h --help --version" ;;
    kvimage) echo "list check convert export import delete undelete icons --json --format --all -h --help --version" ;;
    kvweb) echo "--port --open --listen DIR -h --help --version" ;;
    korvane.cfg) echo "lpt con tap del" ;;
    *) return 1 ;;
  esac
}

cmake --install "$build" --prefix "$work/p" >/dev/null
man1=$work/p/share/man/man1
man5=$work/p/share/man/man5

# Wide lines: no option is broken or hyphenated at a line end.
render() { LC_ALL=C MANWIDTH=300 man --warnings -l "$1" 2>"$work/warnings"; }

check_page() { # PAGE NAME
  page=$1 name=$2
  text=$(render "$page")
  [ -s "$work/warnings" ] && fail "$page: man warns: $(cat "$work/warnings")"
  lexgrog "$page" >/dev/null 2>&1 || fail "$page: lexgrog finds no NAME line"
  for heading in NAME DESCRIPTION FILES ENVIRONMENT EXAMPLE; do
    echo "$text" | grep -q "^$heading" || fail "$page: no $heading section"
  done
  case $name in korvane.cfg) ;; *) echo "$text" | grep -q '^EXIT STATUS' || fail "$page: no EXIT STATUS section" ;; esac
  echo "$text" | grep -qw KORVANE_PORT || fail "$page: KORVANE_PORT is not named"
  words=$(options "$name") || { fail "$name: no options in this test's table; add its row"; return; }
  for word in $words; do
    echo "$text" | grep -qwF -e "$word" || fail "$page: does not name $word"
  done
}

for program in "$work"/p/bin/*; do
  name=$(basename "$program")
  page=$man1/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "$name has no man page (man/$name.1)"
    continue
  fi
  check_page "$page" "$name"
  help=$("$program" --help) || fail "$name --help failed"
  for word in $(options "$name" || true); do
    echo "$help" | grep -qwF -e "$word" || fail "$name --help does not name $word (is the table above out of date?)"
  done
done
for page in "$man1"/*; do
  name=$(basename "$page" .1.gz)
  [ -x "$work/p/bin/$name" ] || fail "$page is the page of no installed program"
done
if [ -f "$man5/korvane.cfg.5.gz" ]; then
  check_page "$man5/korvane.cfg.5.gz" korvane.cfg
else
  fail "korvane.cfg has no page in section 5"
fi
[ "$failed" = 0 ] && echo "every installed program has a page that names its options"
exit "$failed"
