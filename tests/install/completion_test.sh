#!/bin/sh
# completion_test.sh SOURCE_DIR BUILD_DIR PROGRAM...
# Sources the Bash completion in a bare bash (no bash-completion, no rc
# files) with the built programs first on PATH, and checks what it offers
# for a table of command lines: options from each program's --help, the bus
# options' values, kvimage's commands and their operands (the card: among
# its files), kvmkcard's kinds, and file names by extension. The words come
# as bash gives them, broken at ':'. Every program has the completion.
set -eu
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
shift 2
command -v bash >/dev/null || { echo "bash is not installed: the completion is not checked"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/files/pics"
cd "$work/files"
touch card.mcr DEX.GME other.mem save.mcs notes.txt kvimage-backup-20261231-010203.frames

# One case a line: the expected completions (sorted, joined by blanks; "-"
# for none) | the command line, the last word being the one completed ('' for
# an empty word). Only the programs that were built are asked about.
cat >"$work/cases" <<'EOF'
-lpt|kvsave -l
-con|kvload -c
1 2 3|kvsave -lpt ''
1 2 3 4 5 6 7 8|kvlist -con ''
A B C D|kvtime -tap ''
1 10|kvsave -del 1
--force --help --version|kvsave --
--force --help --no-backup --version --yes|kvload --
-polls|kvpad -p
-vib|kvpad -v
-|kvpad -polls ''
--help --version -con -del -h -lpt -tap|kvlist ''
-|kvpad -shock 12 ''
check convert|kvimage c
check convert delete export icons import list repair restore-frames undelete|kvimage ''
card: DEX.GME card.mcr pics/ other.mem|kvimage list ''
card: DEX.GME card.mcr pics/ other.mem|kvimage convert ''
card: DEX.GME card.mcr pics/ other.mem|kvimage convert card.mcr ''
card: DEX.GME card.mcr pics/ other.mem|kvimage check card.mcr ''
card: card.mcr|kvimage delete ca
1A 1B 1C 1D|kvimage delete card:1
1 10 11 12 13 14 15|kvimage delete card: 1
1 10 11 12 13 14 15|kvimage undelete card:1B 1
pics/ save.mcs|kvimage import card: ''
card:|kvimage restore-frames ''
kvimage-backup-20261231-010203.frames pics/|kvimage restore-frames card: ''
1 2 3|kvimage list card: -lpt ''
A B C D|kvimage delete card: 6 -tap ''
mcx raw gme vgs vmp|kvimage convert card.mcr out.gme --format ''
mcb mcs mcx pda ps1 psv raw|kvimage export card.mcr 1 out.psv --format ''
pics/ save.mcs|kvimage import card.mcr ''
1 10 11 12 13 14 15|kvimage export card.mcr 1
pics/ save.mcs|kvimage export card.mcr 6 ''
pics/|kvimage icons card.mcr ''
--json|kvimage --j
--all|kvimage --a
bios info set-clock|kvpocket ''
set-clock|kvpocket s
now|kvpocket set-clock --time ''
--dry-run|kvpocket set-clock --d
DEX.GME card.mcr kvimage-backup-20261231-010203.frames notes.txt other.mem pics/ save.mcs|kvpocket bios ''
-|kvpocket bios out.bin ''
badsum blank|kvmkcard b
-|kvmkcard random ''
DEX.GME card.mcr pics/ other.mem|kvmkcard demo ''
DEX.GME card.mcr pics/ other.mem|kvmkcard random 7 ''
--force|kvmkcard --f
--help --listen --open --port --version -h|kvweb -
--listen|kvweb --l
pics/|kvweb ''
-|kvweb --port ''
-|kvweb --listen ''
pics/|kvweb --open --port 8080 ''
EOF

failed=0
while IFS='|' read -r expected line; do
  program=${line%% *}
  case " $* " in *" $program "*) ;; *) continue ;; esac
  got=$(PATH="$build/bin:$PATH" bash --norc --noprofile -c '
    . "$1"
    eval "typed=($2)"
    # As bash gives them: the line as typed, its words broken at each run
    # of ":" ("card:1B" is "card" ":" "1B"), the cursor at the end.
    COMP_WORDBREAKS=" =:" # among the breaks bash has by default
    COMP_LINE="${typed[*]}"
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    for word in "${typed[@]}"; do
      [ -n "$word" ] || COMP_WORDS+=("")
      while [ -n "$word" ]; do
        if [[ $word =~ ^(:+)(.*)$ || $word =~ ^([^:]+)(.*)$ ]]; then
          COMP_WORDS+=("${BASH_REMATCH[1]}")
          word=${BASH_REMATCH[2]}
        fi
      done
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _korvane_complete
    # A directory is offered as itself; bash adds the slash (-o filenames).
    for word in "${COMPREPLY[@]}"; do
      if [ -d "$word" ]; then echo "$word/"; else echo "$word"; fi
    done | sort -u | tr "\n" " " | sed "s/ $//"
  ' completion "$source_dir/completion/korvane.bash" "$line")
  [ -n "$got" ] || got=-
  if [ "$got" != "$(echo "$expected" | tr ' ' '\n' | sort -u | tr '\n' ' ' | sed 's/ $//')" ]; then
    echo "FAILED: '$line' offers '$got', not '$expected'" >&2
    failed=1
  fi
done <"$work/cases"

# Every program is completed, by its name and by a path to it.
for program in "$@"; do
  PATH="$build/bin:$PATH" bash --norc --noprofile -c '. "$1"; complete -p "$2"' completion \
    "$source_dir/completion/korvane.bash" "$program" | grep -q _korvane_complete ||
    { echo "FAILED: no completion for $program" >&2; failed=1; }
done
got=$(bash --norc --noprofile -c '. "$1"; COMP_WORDS=("$2" -l); COMP_CWORD=1; _korvane_complete; echo "${COMPREPLY[*]}"' \
  completion "$source_dir/completion/korvane.bash" "$build/bin/kvsave")
[ "$got" = -lpt ] || { echo "FAILED: $build/bin/kvsave -l offers '$got'" >&2; failed=1; }

[ "$failed" = 0 ] && echo "the completion offers what each program takes"
exit "$failed"
