#!/bin/bash
# The man page and the bash completion against the command they describe.
#
#   docs_test.sh --arcfilter PATH --man PAGE --completion SCRIPT --exit-codes HEADER --groff GROFF
#
# Every subcommand and option that `arcfilter --help` and each subcommand's
# --help list must be in the man page (an item of the OPTIONS subsection that
# names the subcommand, or of "Global options") and offered by the completion,
# and neither may name one the command does not have; the man page's EXIT
# STATUS lists exactly the codes of cli/exit_codes.h. The completion is also
# run as bash runs it, on a table of command lines, and the page is rendered
# by groff, which must not warn. Each check prints "ok" or "FAIL" and what it
# found wrong; the script exits 1 when one fails.
set -u -o pipefail

usage() {
    echo "usage: $0 --arcfilter PATH --man PAGE --completion SCRIPT --exit-codes HEADER --groff GROFF" >&2
    exit 2
}

arcfilter='' man='' completion='' exit_codes_header='' groff=''
while (($# > 0)); do
    (($# >= 2)) || usage
    case $1 in
        --arcfilter) arcfilter=$2 ;;
        --man) man=$2 ;;
        --completion) completion=$2 ;;
        --exit-codes) exit_codes_header=$2 ;;
        --groff) groff=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for value in "$arcfilter" "$man" "$completion" "$exit_codes_header" "$groff"; do
    [[ -n $value ]] || usage
done
absolute() { [[ $1 == /* ]] && printf '%s' "$1" || printf '%s/%s' "$PWD" "$1"; }
arcfilter=$(absolute "$arcfilter")
man=$(absolute "$man")
completion=$(absolute "$completion")
exit_codes_header=$(absolute "$exit_codes_header")

work=$(mktemp -d "${TMPDIR:-/tmp}/arcfilter-docs-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Sets are files of lines, sorted and without duplicates or empty lines.
set_of() { awk 'length($0) > 0' | LC_ALL=C sort -u; }
# minus A B: the lines of file A that are not in file B.
minus() { awk 'FILENAME == ARGV[1] { seen[$0] = 1; next } !($0 in seen)' "$2" "$1"; }
# A set as "{a, b}" for a message.
# same A B: whether files A and B hold the same set.
same() { [[ -z $(minus "$1" "$2") && -z $(minus "$2" "$1") ]]; }
shown() { awk 'BEGIN { printf "{" } { printf "%s%s", (NR > 1 ? ", " : ""), $0 } END { printf "}" }' "$1"; }

# A check that cannot go on: the data every check needs is missing.
fatal() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- the command's own help -------------------------------------------------

# help_text WORDS...: the output of `arcfilter WORDS... --help`.
help_text() {
    local out=$work/help.out err=$work/help.err status
    timeout 60 "$arcfilter" "$@" --help >"$out" 2>"$err"
    status=$?
    ((status == 0)) || fatal "arcfilter${*:+ $*} --help exited with $status: $(cat "$err")"
    cat "$out"
}

# help_section TITLE: the lines of CLI11's section "TITLE:", up to a blank line.
help_section() {
    awk -v title="$1:" 'inside && $0 ~ /^[ \t]*$/ { exit } inside { print } $0 == title { inside = 1 }'
}

# help_options WORDS...: the option names (short and long) the help lists.
# "  -o,--output TEXT Excludes: ..." names its option first; continuation
# lines are indented further and start with no dash.
help_options() {
    local names
    names=$(help_text "$@" | help_section Options | sed -nE 's/^  (-[^[:space:]]+).*/\1/p' | tr ',' '\n' | set_of) || exit 1
    grep -qx -- '--help' <<<"$names" ||
        fatal "read no options from arcfilter${*:+ $*} --help: {$(tr '\n' ' ' <<<"$names")}"
    printf '%s\n' "$names"
}

help_text >"$work/help.top" || exit 1
help_section Subcommands <"$work/help.top" | awk '{ print $1 }' >"$work/subcommands"
[[ -s $work/subcommands ]] || fatal "read no subcommands from arcfilter --help"
mapfile -t subcommands <"$work/subcommands"
set_of <"$work/subcommands" >"$work/subcommands.set"
help_options >"$work/options.global" || exit 1
for sub in "${subcommands[@]}"; do
    help_options "$sub" >"$work/options.$sub" || exit 1
done

# --- the man page --------------------------------------------------------------

# The page's lines with comments dropped and the escapes for dashes, fonts
# and spacing undone.
grep -v '^\.\\"' "$man" |
    sed -E 's/\\f(\(..|\[[^]]*\]|.)//g; s/\\-/-/g; s/\\~/ /g; s/\\ / /g; s/\\&//g; s/\\%//g; s/\\\|//g' >"$work/page"

# The page's structure, one record a line, fields separated by tabs:
#   section NAME / subsection SECTION NAME / tag SECTION SUBSECTION TAG
# where TAG is the line after a .TP. Text before the first .SS is under "".
awk '
function title(line) {
    line = substr(line, 4)
    gsub(/^[ \t]+|[ \t]+$/, "", line)
    gsub(/^"+|"+$/, "", line)
    return line
}
{ lines[NR] = $0 }
END {
    section = ""; subsection = ""
    for (i = 1; i <= NR; i++) {
        line = lines[i]
        if (line ~ /^\.SH/) {
            section = title(line); subsection = ""
            print "section\t" section
            print "subsection\t" section "\t"
        } else if (line ~ /^\.SS/) {
            subsection = title(line)
            print "subsection\t" section "\t" subsection
        } else if (line ~ /^\.TP/ && i < NR) {
            print "tag\t" section "\t" subsection "\t" lines[i + 1]
        }
    }
}' "$work/page" >"$work/structure"

# section_text NAME: the lines of section NAME, its .SH line included.
section_text() {
    awk -v name="$1" '
        /^\.SH/ { t = substr($0, 4); gsub(/^[ \t]+|[ \t]+$/, "", t); gsub(/^"+|"+$/, "", t); inside = (t == name) }
        inside' "$work/page"
}

# tags SECTION SUBSECTION: the tags of the items of that subsection.
tags() { awk -F '\t' -v s="$1" -v u="$2" '$1 == "tag" && $2 == s && $3 == u { print $4 }' "$work/structure"; }

# tag_options: the option names each tag on input shows (.BR -o ", " --output " OUT").
tag_options() {
    sed -E 's/^\.[^[:space:]]*[[:space:]]+//' | grep -oE '(^|[[:space:]"])--?[a-z][a-z0-9-]*' | sed -E 's/^[[:space:]"]//' |
        set_of
}

# tag_words: the one word of each tag (".B list" or "12"); a tag of more
# words or none is shown whole in angle brackets, which names no code or
# subcommand.
tag_words() { awk '{ n = NF; f = 1; if ($1 ~ /^\./) { n--; f = 2 } print (n == 1 ? $f : "<" $0 ">") }'; }

# heading_names HEADING WORD: whether the heading names WORD ("list, extract and scan: ...").
heading_names() {
    local word
    word=$(sed -E 's/[][\.^$*+?(){}|]/\\&/g' <<<"$2")
    grep -qE "(^|[[:space:],])$word([[:space:],:]|\$)" <<<"$1"
}

# --- the exit codes ----------------------------------------------------------------

# {name value} of the command's ExitCode enumeration, one a line; every
# value is a number.
exit_codes() {
    local body name value
    body=$(awk '{ s = s $0 "\n" }
        END {
            if (!match(s, /enum ExitCode[^{]*\{/)) exit 1
            rest = substr(s, RSTART + RLENGTH)
            end = index(rest, "};")
            if (!end) exit 1
            printf "%s", substr(rest, 1, end - 1)
        }' "$exit_codes_header") || { echo "no enum ExitCode in $exit_codes_header" >&2 && return 1; }
    while read -r name; do
        value=$(awk -v name="$name" 'BEGIN { RS = "\001" } {
                if (!match($0, "(^|[^[:alnum:]_])" name "[[:space:]]*=[[:space:]]*[^,]+,")) exit 1
                v = substr($0, RSTART, RLENGTH)
                sub(/^[^=]*=/, "", v); sub(/,$/, "", v); gsub(/^[[:space:]]+|[[:space:]]+$/, "", v)
                print v
            }' <<<"$body") || { echo "$name in $exit_codes_header has no value this test can read" >&2 && return 1; }
        if [[ ! $value =~ ^[0-9]+$ ]]; then
            echo "$name = $value in $exit_codes_header: a value this test cannot read" >&2
            return 1
        fi
        echo "$name $((10#$value))"
    done < <(sed -nE 's/^[[:space:]]*(kExit[[:alnum:]_]+).*/\1/p' <<<"$body")
}

# --- the completion -------------------------------------------------------------

# complete FOLDER WORDS...: COMPREPLY, one a line, for a command line whose
# last word is being completed, as bash computes it from the completion
# script; run in FOLDER. On a failure, the message is on standard error.
complete() {
    local folder=$1 script array='' word quoted status
    shift
    for word in "$@"; do
        printf -v quoted '%q' "$word"
        array+=" $quoted"
    done
    printf -v quoted '%q' "$completion"
    script="source $quoted || exit 97
[ \"\$(complete -p arcfilter)\" = 'complete -F _arcfilter arcfilter' ] || exit 98
COMP_WORDS=($array); COMP_CWORD=$(($# - 1)); COMPREPLY=()
_arcfilter || exit 99
printf '%s\n' \"\${COMPREPLY[@]}\"
"
    (cd "$folder" && timeout 60 bash --norc --noprofile -c "$script") >"$work/complete.out" 2>"$work/complete.err"
    status=$?
    case $status in
        0) ;;
        97) echo "the completion script cannot be sourced: $(cat "$work/complete.err")" >&2 ;;
        98) echo "the script does not register 'complete -F _arcfilter arcfilter': $(cat "$work/complete.err")" >&2 ;;
        99) echo "_arcfilter failed: $(cat "$work/complete.err")" >&2 ;;
        *) echo "completing '$*' exited with $status: $(cat "$work/complete.err")" >&2 ;;
    esac
    ((status == 0)) || return 1
    if [[ -s $work/complete.err ]]; then
        echo "completing '$*': $(cat "$work/complete.err")" >&2
        return 1
    fi
    set_of <"$work/complete.out"
}

# --- the checks -------------------------------------------------------------------

failed=0
# report NAME: "ok NAME", or "FAIL NAME" and each problem in $work/problems.
report() {
    if [[ -s $work/problems ]]; then
        echo "FAIL $1"
        sed 's/^/    /' "$work/problems"
        failed=1
    else
        echo "ok   $1"
    fi
    : >"$work/problems"
}
problem() { printf '%s\n' "$*" >>"$work/problems"; }
: >"$work/problems"

# The man page documents every subcommand.
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    awk -F '\t' -v s="$section" '$1 == "section" && $2 == s { found = 1 } END { exit !found }' "$work/structure" ||
        problem "the man page has no section $section"
done
tags COMMANDS "" | tag_words | set_of >"$work/commands"
synopsis=$(section_text SYNOPSIS)
for sub in "${subcommands[@]}"; do
    grep -qxF -- "$sub" "$work/commands" || problem "the man page's COMMANDS has no item for $sub"
    grep -qw -- "$sub" <<<"$synopsis" || problem "the man page's SYNOPSIS lacks $sub"
done
minus "$work/commands" "$work/subcommands.set" >"$work/extra"
[[ -s $work/extra ]] &&
    problem "the man page's COMMANDS describes subcommands arcfilter --help does not list: $(shown "$work/extra")"
report "the man page documents every subcommand"

# The man page documents every option: those of arcfilter --help as items
# of "Global options", each subcommand's as items of a subsection of OPTIONS
# whose heading names the subcommand (or of "Global options").
mapfile -t headings < <(awk -F '\t' '$1 == "subsection" && $2 == "OPTIONS" { print $3 }' "$work/structure")
documented() { tags OPTIONS "$1" | tag_options; }
if ! awk -F '\t' '$1 == "subsection" && $2 == "OPTIONS" && $3 == "Global options" { found = 1 } END { exit !found }' \
    "$work/structure"; then
    problem "the man page's OPTIONS has no subsection 'Global options'"
else
    documented "Global options" >"$work/documented.global"
    for name in $(minus "$work/options.global" "$work/documented.global"); do
        problem "$name (arcfilter --help) is not an item of 'Global options'"
    done
    for name in $(minus "$work/documented.global" "$work/options.global"); do
        problem "'Global options' documents $name, which arcfilter --help does not list"
    done
    for sub in "${subcommands[@]}"; do
        cp "$work/documented.global" "$work/mine"
        mine_headings=()
        for heading in "${headings[@]}"; do
            heading_names "$heading" "$sub" || continue
            mine_headings+=("$heading")
            documented "$heading" >>"$work/mine"
        done
        if ((${#mine_headings[@]} == 0)) && [[ -n $(minus "$work/options.$sub" "$work/options.global") ]]; then
            problem "no subsection of OPTIONS names $sub"
        fi
        set_of <"$work/mine" >"$work/mine.set"
        for name in $(minus "$work/options.$sub" "$work/mine.set"); do
            problem "$name ($sub --help) is not an item of a subsection of OPTIONS naming $sub"
        done
        for heading in "${mine_headings[@]}"; do
            for name in $(minus <(documented "$heading") "$work/options.$sub"); do
                problem "'$heading' documents $name, which $sub --help does not list"
            done
        done
    done
fi
report "the man page documents every option"

# The man page's EXIT STATUS lists exactly the codes of exit_codes.h.
if exit_codes >"$work/codes" 2>"$work/codes.err"; then
    [[ -s $work/codes ]] || problem "read no exit codes from $exit_codes_header"
    tags "EXIT STATUS" "" | tag_words | set_of >"$work/listed"
    while read -r name value; do
        grep -qxF -- "$value" "$work/listed" ||
            problem "$name = $value (exit_codes.h) is not an item of the man page's EXIT STATUS"
    done < <(LC_ALL=C sort "$work/codes")
    awk '{ print $2 }' "$work/codes" | set_of >"$work/values"
    while read -r word; do
        problem "EXIT STATUS lists $word, which exit_codes.h does not have"
    done < <(minus "$work/listed" "$work/values")
else
    problem "$(cat "$work/codes.err")"
fi
report "the man page lists every exit code"

# The completion offers every subcommand and option, and no other.
folder=$work/empty
mkdir "$folder"
# offers FROM WORDS...: check that completing WORDS offers exactly the set in
# $work/expected, which the help FROM lists.
offers() {
    local line from=$1
    shift
    line="$*"
    if ! complete "$folder" "$@" >"$work/offered" 2>"$work/complete.msg"; then
        problem "$(cat "$work/complete.msg")"
        return
    fi
    for name in $(minus "$work/expected" "$work/offered"); do
        problem "'$line<TAB>' does not offer $name"
    done
    for name in $(minus "$work/offered" "$work/expected"); do
        problem "'$line<TAB>' offers $name, which $from does not list"
    done
}
if complete "$folder" arcfilter "" >"$work/offered" 2>"$work/complete.msg"; then
    if ! same "$work/offered" "$work/subcommands.set"; then
        problem "'arcfilter <TAB>' offers $(shown "$work/offered"), the subcommands are $(shown "$work/subcommands")"
    fi
else
    problem "$(cat "$work/complete.msg")"
fi
cp "$work/options.global" "$work/expected"
offers "arcfilter --help" arcfilter -
for sub in "${subcommands[@]}"; do
    grep -- '^--' "$work/options.$sub" >"$work/expected"
    offers "$sub --help" arcfilter "$sub" --
    cp "$work/options.$sub" "$work/expected"
    offers "$sub --help" arcfilter "$sub" -
done
report "the completion offers every subcommand and option"

# The completion as bash runs it, in a folder with a file and a folder.
folder=$work/files
mkdir "$folder" "$folder/adir" && : >"$folder/a.7z" && : >"$folder/a b.cab"
files=$'a.7z\na b.cab\nadir'
# expect EXPECTED WORDS...: completing WORDS offers exactly the lines of EXPECTED.
expect() {
    printf '%s\n' "$1" | set_of >"$work/expected"
    shift
    if ! complete "$folder" "$@" >"$work/offered" 2>"$work/complete.msg"; then
        problem "'$*<TAB>': $(cat "$work/complete.msg")"
    elif ! same "$work/expected" "$work/offered"; then
        problem "'$*<TAB>' offers $(shown "$work/offered"), expected $(shown "$work/expected")"
    fi
}
expect extract arcfilter ex
expect --force arcfilter extract --fo
expect --json arcfilter list --j
expect $'--jobs\n--json' arcfilter scan --j
expect --verbose arcfilter --filter-library x.so scan --v
expect --version arcfilter --ver
expect "$files" arcfilter list a
expect "$files" arcfilter list a.7z a
expect "$files" arcfilter extract a
expect "" arcfilter extract a.7z "" # entry numbers
expect "$files" arcfilter extract a.7z 1 -o a
expect "$files" arcfilter extract a.7z 1 --output = a
expect adir arcfilter extract a.7z --all -d ""
expect adir arcfilter extract a.7z --all --directory a
expect "$files" arcfilter extract -d adir a # the archive, after -d's value
expect adir arcfilter scan ""
expect adir arcfilter scan --jobs 4 a
expect "" arcfilter scan adir ""
expect "$files" arcfilter scan --files-from a
expect "$files" arcfilter --filter-library a
expect $'1820\n1826\n1827' arcfilter list --file-id ""
expect "" arcfilter extract --jobs ""
expect "" arcfilter list -r --max-decoded-bytes "" # a number
expect adir arcfilter scan -r --max-decoded-bytes 5 a # the folder, after the value
expect "" arcfilter list -- - # after --, a file name
expect $'-h\n--help' arcfilter info -
report "the completion completes its table of command lines"

# groff renders the page without warnings.
timeout 60 "$groff" -man -ww -z "$man" >/dev/null 2>"$work/groff.err"
status=$?
((status == 0)) || problem "groff -man -ww -z exited with $status"
[[ -s $work/groff.err ]] && problem "groff warns: $(cat "$work/groff.err")"
report "groff renders the page without warnings"

exit $failed
