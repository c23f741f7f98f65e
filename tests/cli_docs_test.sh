#!/usr/bin/env bash
# cli_docs_test.sh VEXM SOURCE_DIR - the command line's help, version, man
# page, bash, zsh and fish completions and README name the same options, and
# the help, man page and README each companion command.
set -u
if [ $# -ne 2 ]; then
  echo "usage: $0 VEXM SOURCE_DIR" >&2
  exit 1
fi
VEXM=$1
SRC=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# options: the option tokens of the text on standard input, one a line,
# sorted: -x and --long-name, a long one without its =VALUE. Groups (-dc),
# attached values (-oFILE), '-' and '--' are no option names; the levels
# -0 to -8 count as one, and the -N of 'vexm e' is a placeholder.
options() {
  tr -c 'A-Za-z0-9_=-' '\n' |
    grep -E '^(--[a-z][a-z0-9-]*(=.*)?|-[A-Za-z0-9])$' |
    sed -e 's/=.*//' -e 's/^-[0-9]$/-0...-8/' |
    grep -vxF -- '-N' |
    sort -u
}

# Roff to plain text, as far as option names go: \- is a dash, and font,
# no-break and glue escapes go.
# Example lines of other programs (tar, find) name their options, not vexm's,
# and the companions' section names those of grep, diff and cmp.
roff_text() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f([A-Z][A-Z]//g' -e 's/\\[&%c]//g' "$1" |
    awk '/^\.SH/ { companions = /^\.SH COMPANION COMMANDS/ }
         /^\.EX/ { example = 1; next } /^\.EE/ { example = 0; next }
         !companions && (!example || /^vexm /)'
}

# same_options NAME FILE: the options in FILE are those of --help.
same_options() {
  [ -s "$2" ] || { fail "$1 names no options"; return; }
  comm -23 "$T/help.opts" "$2" | while read -r o; do echo "FAIL: $o is in --help but not in $1"; done
  comm -13 "$T/help.opts" "$2" | while read -r o; do echo "FAIL: $o is in $1 but not in --help"; done
  cmp -s "$T/help.opts" "$2" || failed=1
}

# --help and -h: the same text on standard output, nothing on standard error.
"$VEXM" --help >"$T/help" 2>"$T/help.err"
rc=$?
[ "$rc" -eq 0 ] || fail "--help: exit code $rc, want 0"
[ -s "$T/help.err" ] && fail "--help wrote to standard error: $(head -c 300 "$T/help.err")"
"$VEXM" -h >"$T/h" 2>/dev/null || fail "-h: exit code $?, want 0"
cmp -s "$T/help" "$T/h" || fail "-h and --help print different texts"
options <"$T/help" >"$T/help.opts"
[ -s "$T/help.opts" ] || fail "--help names no options"

# --version and -V: exactly 'vexm VERSION' of the project.
version=${VEXM_TEST_VERSION:?the project version, as tests/CMakeLists.txt sets it}
printf 'vexm %s\n' "$version" >"$T/version.want"
for flag in --version -V; do
  "$VEXM" "$flag" >"$T/version" 2>"$T/version.err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$flag: exit code $rc, want 0"
  cmp -s "$T/version" "$T/version.want" || fail "$flag printed '$(head -c 100 "$T/version")', want 'vexm $version'"
  [ -s "$T/version.err" ] && fail "$flag wrote to standard error"
done

# The man page: the same options, and the version in its title line.
MAN=$SRC/doc/vexm.1
if [ -f "$MAN" ]; then
  roff_text "$MAN" | options >"$T/man.opts"
  same_options doc/vexm.1 "$T/man.opts"
  grep -qE "^\.TH VEXM 1 .*\"vexm $version\"" "$MAN" || fail "doc/vexm.1: the .TH line does not name vexm $version"
else
  fail "no $MAN"
fi

# The bash completion: what it offers for an option after the first
# argument, asked as bash asks it.
COMPLETION=$SRC/doc/vexm.bash
if [ -f "$COMPLETION" ]; then
  # shellcheck disable=SC2016
  bash -c 'source "$1" || exit 1
           [ "$(complete -p vexm 2>/dev/null)" = "complete -F _vexm vexm" ] || echo "NOT-REGISTERED"
           COMP_WORDS=(vexm -z -) COMP_CWORD=2
           _vexm && printf "%s\n" "${COMPREPLY[@]}"' bash "$COMPLETION" >"$T/bash.out" 2>"$T/bash.err" ||
    fail "doc/vexm.bash: sourcing it or completing failed: $(head -c 300 "$T/bash.err")"
  grep -qx NOT-REGISTERED "$T/bash.out" && fail "doc/vexm.bash does not register _vexm for vexm"
  grep -vx NOT-REGISTERED "$T/bash.out" | options >"$T/bash.opts"
  same_options doc/vexm.bash "$T/bash.opts"
else
  fail "no $COMPLETION"
fi

# The zsh completion: the options of its _arguments lines, those that
# begin with a quote or a brace.
ZSH_COMPLETION=$SRC/doc/_vexm
if [ -f "$ZSH_COMPLETION" ]; then
  grep -E "^[[:space:]]+['\"{]" "$ZSH_COMPLETION" | options >"$T/zsh.opts"
  same_options doc/_vexm "$T/zsh.opts"
else
  fail "no $ZSH_COMPLETION"
fi

# The fish completion, asked as fish asks it where fish is installed.
FISH_COMPLETION=$SRC/doc/vexm.fish
if [ ! -f "$FISH_COMPLETION" ]; then
  fail "no $FISH_COMPLETION"
elif command -v fish >/dev/null; then
  # shellcheck disable=SC2016
  fish -c 'source $argv[1]; or exit 1; complete -C "vexm -"' "$FISH_COMPLETION" 2>"$T/fish.err" |
    cut -f1 | options >"$T/fish.opts"
  [ -s "$T/fish.err" ] && fail "doc/vexm.fish: $(head -c 300 "$T/fish.err")"
  same_options doc/vexm.fish "$T/fish.opts"
else
  echo "skipped the fish completion's options: no fish"
fi

# Every companion command in the help, the man page's name line and
# companions' section, and the README's Use section.
sed -n '/^## Use$/,/^## /p' "$SRC/README.md" >"$T/use"
for command in vexmcat unvexm vexmgrep vexmdiff vexmcmp vexmless vexmmore; do
  grep -qw "$command" "$T/help" || fail "--help does not name $command"
  sed -n '/^\.SH NAME/,/^\.SH/p' "$MAN" | grep -qw "$command" || fail "doc/vexm.1's NAME does not name $command"
  sed -n '/^\.SH COMPANION COMMANDS/,/^\.SH [^C]/p' "$MAN" | grep -qw "$command" ||
    fail "doc/vexm.1's COMPANION COMMANDS does not describe $command"
  grep -qw "$command" "$T/use" || fail "README.md's Use section does not name $command"
done

# The README's Use section: every long option.
if [ -s "$T/use" ]; then
  grep -E '^--' "$T/help.opts" | while read -r o; do
    grep -qE -- "$o([^a-z0-9-]|$)" "$T/use" || echo "FAIL: README.md's Use section does not mention $o"
  done | grep . && failed=1
else
  fail "README.md has no '## Use' section"
fi

exit "$failed"
