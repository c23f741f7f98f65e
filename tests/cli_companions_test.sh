#!/usr/bin/env bash
# cli_companions_test.sh BIN_DIR SOURCE_DIR - the companion commands in
# BIN_DIR (vexmcat, unvexm, vexmgrep, vexmdiff, vexmcmp, vexmless, vexmmore)
# and vexm -dcf, driven with the real grep, diff, cmp and less.
#
# Three folders hold files of the same names: in vx/ some are vexm files, in
# gz/ the same ones are gzip files, and in plain/ every file is its data as
# it is. Each case of a table runs its command in vx/, and, where installed,
# gzip's counterpart in gz/ and the plain tool in plain/, with the same
# arguments: standard output and exit status must be the same. Names with
# spaces, a newline and a leading dash, plain files among compressed ones, a
# damaged and a missing file are among the arguments. The zsh and fish
# completions must load where those shells are installed.
set -u
BIN=$(realpath "$1")
SRC=$(realpath "$2")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
export TMPDIR=$T
passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
skip() { echo "skipped: $*"; skipped=$((skipped + 1)); }
has() { command -v "$1" >/dev/null; }
# holds LABEL COMMAND...: COMMAND succeeds.
holds() {
  local label=$1
  shift
  if "$@"; then pass; else fail "$label"; fi
}
has gzip || echo "no gzip: the cases compare with grep, diff and cmp alone"

# ---- The files ---------------------------------------------------------------
NL=$'new\nline.log'
COMPRESSED=(app.log.1 "with space.log" "$NL" -dash.log empty.log sub/deep.log)
mkdir -p plain/sub
{ echo "start"; for i in 1 2 3 4 5 6; do echo "line $i: error $i"; echo "line $i: fine"; done; } >plain/app.log
seq 1 2000 | sed 's/^\(.*7.*\)$/\1 error/' >plain/app.log.1
printf 'Error in a name with a space\nwarn\n' >"plain/with space.log"
printf 'error below a newline\n' >"plain/$NL"
printf 'a.b error\naxb\n' >plain/-dash.log
: >plain/empty.log
: >plain/zero.log
printf 'deep error\n' >plain/sub/deep.log
printf 'deep plain error\n' >plain/sub/plain.log
cp plain/app.log.1 plain/copy.log
for tool in vx gz; do
  cp -R plain "$tool"
  for name in "${COMPRESSED[@]}"; do
    if [[ $tool == vx ]]; then
      "$BIN/vexm" -qc -- "plain/$name" >"$tool/$name"
    elif has gzip; then
      gzip -c -- "plain/$name" >"$tool/$name"
    fi
  done
done
# A damaged file of each kind: its first half. It has no plain form.
for tool in vx gz; do
  size=$(wc -c <"$tool/app.log.1")
  head -c $((size / 2)) "$tool/app.log.1" >"$tool/broken.log"
done
if has gzip; then
  for name in "${COMPRESSED[@]}" broken.log; do ln -s -- "${name##*/}" "gz/$name.gz"; done
fi
# Plain data whose first two bytes can begin a vexm file.
printf 'A\0B\0' >vx/wide.log

# check LABEL WANT_STATUS WANT_OUTPUT STATUS OUTPUT
check() {
  if [[ $4 != "$2" ]]; then
    fail "$1: exit status $4, want $2"
  elif ! cmp -s "$5" "$3"; then
    fail "$1: output differs:"$'\n'"$(diff "$3" "$5" | head -20)"
  else
    pass
  fi
}

# zdiff and zcmp tell a gzip file by its name: by_suffix TOOL ARGS runs TOOL
# with each argument that names a gzip file of gz/ as its .gz link.
by_suffix() {
  local tool=$1 arg args=()
  shift
  for arg; do
    if [[ -e $arg.gz ]]; then args+=("$arg.gz"); else args+=("$arg"); fi
  done
  "$tool" "${args[@]}"
}

# compare REFERENCES COMMAND REFERENCE STDIN ARGS: COMMAND in vx/ against
# each reference named in REFERENCES (comma-separated): gzip (REFERENCE in
# gz/, where gzip's tools are installed) and plain (the plain tool, the
# command's name less vexm, in plain/). STDIN is a file of the folder, or -.
# A reference ending in :status is compared by exit status alone, one
# ending in :sorted by its sorted output.
compare() {
  local references=$1 command=$2 reference=$3 stdin=$4
  shift 4
  local label="$command $*" status want folder tool items item kind
  [[ $stdin == - ]] || label+=" <$stdin"
  [[ $stdin == - ]] && stdin=/dev/null
  (cd vx && "$BIN/$command" "$@" <"$stdin") >"$T/out.vx" 2>/dev/null
  status=$?
  IFS=, read -ra items <<<"$references"
  for item in "${items[@]}"; do
    kind=${item#*:}
    [[ $kind == "$item" ]] && kind=output
    case ${item%%:*} in
      gzip) folder=gz tool=$reference ;;
      plain) folder=plain tool=${command#vexm} ;;
    esac
    if ! has "$tool" || { [[ $folder == gz ]] && ! has gzip; }; then
      skip "$label against $tool: not installed"
      continue
    fi
    if [[ $tool == zdiff || $tool == zcmp ]]; then
      (cd "$T/$folder" && by_suffix "$tool" "$@" <"$stdin") >"$T/out.$folder" 2>/dev/null
    else
      (cd "$T/$folder" && "$tool" "$@" <"$stdin") >"$T/out.$folder" 2>/dev/null
    fi
    want=$?
    case $kind in
      status) check "$label (as $tool)" "$want" /dev/null "$status" /dev/null ;;
      sorted)
        sort "$T/out.$folder" >"$T/want.sorted"
        sort "$T/out.vx" >"$T/got.sorted"
        check "$label (as $tool)" "$want" "$T/want.sorted" "$status" "$T/got.sorted" ;;
      *) check "$label (as $tool)" "$want" "$T/out.$folder" "$status" "$T/out.vx" ;;
    esac
  done
}

# ---- The table ----------------------------------------------------------------
# references | command | gzip's command | standard input | arguments (shell words)
GOOD="app.log app.log.1 'with space.log' \$'new\\nline.log' empty.log"
while IFS='|' read -r references command reference stdin words; do
  [[ -z $references || $references == '#'* ]] && continue
  eval "args=($words)"
  compare "$references" "$command" "$reference" "$stdin" "${args[@]}"
done <<EOF
# grep's output formats over several files, one of them plain
gzip,plain|vexmgrep|zgrep|-|-c error $GOOD
gzip,plain|vexmgrep|zgrep|-|-l error $GOOD
gzip,plain|vexmgrep|zgrep|-|-L error $GOOD
gzip,plain|vexmgrep|zgrep|-|-H error app.log.1
gzip,plain|vexmgrep|zgrep|-|-h error $GOOD
gzip,plain|vexmgrep|zgrep|-|-q error $GOOD
gzip,plain|vexmgrep|zgrep|-|-q nothing-matches $GOOD
gzip,plain|vexmgrep|zgrep|-|nothing-matches $GOOD
gzip,plain|vexmgrep|zgrep|-|-n -i ERROR $GOOD
gzip,plain|vexmgrep|zgrep|-|-cv error $GOOD
gzip,plain|vexmgrep|zgrep|-|-e warn -e space -n $GOOD
gzip,plain|vexmgrep|zgrep|-|-E -c 'err(or)? [0-9]' $GOOD
gzip,plain|vexmgrep|zgrep|-|-F -o a.b -- -dash.log app.log
gzip,plain|vexmgrep|zgrep|-|-A1 -m2 error app.log.1
gzip|vexmgrep|zgrep|-|-A1 -m2 error app.log app.log.1
gzip,plain|vexmgrep|zgrep|-|error app.log.1
gzip,plain|vexmgrep|zgrep|app.log.1|-c error
gzip,plain|vexmgrep|zgrep|app.log.1|-H error -
plain:sorted|vexmgrep|zgrep|-|-r -c error sub
plain:sorted|vexmgrep|zgrep|-|-rl error sub app.log.1
# a damaged and a missing file among good ones: status 2 though others match
# (how much of a damaged file comes out before the damage differs)
gzip:status|vexmgrep|zgrep|-|-c error app.log broken.log app.log.1
gzip|vexmgrep|zgrep|-|-l error app.log missing.log app.log.1
plain|vexmgrep|zgrep|-|-q error broken.log app.log
gzip,plain|vexmgrep|zgrep|-|-q error missing.log
# diff and cmp, either argument compressed or plain
gzip,plain|vexmdiff|zdiff|-|app.log.1 'with space.log'
gzip,plain|vexmdiff|zdiff|-|app.log.1 copy.log
gzip,plain|vexmdiff|zdiff|-|app.log app.log.1
gzip,plain|vexmdiff|zdiff|-|-i \$'new\\nline.log' 'with space.log'
plain|vexmdiff|zdiff|-|-q app.log.1 app.log
plain|vexmdiff|zdiff|-|--label a --label b -u app.log.1 -dash.log
gzip,plain|vexmdiff|zdiff|app.log.1|- copy.log
gzip:status|vexmdiff|zdiff|-|broken.log copy.log
gzip|vexmdiff|zdiff|-|app.log missing.log
gzip:status,plain|vexmcmp|zcmp|-|app.log.1 'with space.log'
gzip:status,plain|vexmcmp|zcmp|-|app.log.1 copy.log
gzip:status,plain|vexmcmp|zcmp|-|-l \$'new\\nline.log' 'with space.log'
gzip:status,plain|vexmcmp|zcmp|-|-b app.log -dash.log
gzip:status,plain|vexmcmp|zcmp|-|-s app.log.1 app.log
gzip:status,plain|vexmcmp|zcmp|-|empty.log app.log
plain|vexmcmp|zcmp|-|app.log.1 app.log 5 6
gzip:status|vexmcmp|zcmp|-|broken.log copy.log
# paging: less writes what it reads where standard output is no terminal
gzip,plain|vexmless|zless|-|$GOOD
gzip,plain|vexmless|zless|app.log.1|
# vexmcat and vexm -dcf, plain data passed through as by zcat -f
gzip|vexmcat|zcat|-|app.log.1 'with space.log'
gzip|vexmcat|zcat|-|-f $GOOD zero.log
gzip:status|vexmcat|zcat|-|-f app.log broken.log
gzip|vexmcat|zcat|app.log|-f
gzip|vexmcat|zcat|app.log.1|-f -
gzip:status|vexmcat|zcat|-|app.log
EOF

# vexm -dcf itself, and what it still refuses; -dc without -f is unchanged.
# expect WANT_STATUS WANT_OUTPUT COMMAND...: in vx/.
expect() {
  local want=$1 output=$2
  shift 2
  (cd vx && "$@") >"$T/out.vx" 2>"$T/err.vx"
  check "$*" "$want" "$output" $? "$T/out.vx"
}
cat plain/app.log plain/app.log.1 plain/zero.log >all.want
expect 0 all.want "$BIN/vexm" -dcf app.log app.log.1 zero.log
cp plain/app.log stdin.want
expect 0 stdin.want "$BIN/vexm" -dcf -- - <plain/app.log
expect 1 /dev/null "$BIN/vexm" -dc app.log
expect 1 /dev/null "$BIN/vexm" -dcf wide.log
grep -qx 'vexm: wide.log: compressed data is damaged or not from vexm' "$T/err.vx" ||
  fail "vexm -dcf wide.log: $(cat "$T/err.vx")"
expect 1 /dev/null "$BIN/vexm" -dcf broken.log
grep -qx 'vexm: broken.log: compressed data is damaged or not from vexm' "$T/err.vx" ||
  fail "vexm -dcf broken.log: $(cat "$T/err.vx")"
# -t and -d to a file still refuse plain data with -f.
expect 1 /dev/null "$BIN/vexm" -tf app.log
# unvexm restores beside the input and keeps it, as vexm -d does.
cp vx/app.log.1 restore.vx
"$BIN/unvexm" -q restore.vx
holds "unvexm restore.vx did not restore its data" cmp -s restore plain/app.log.1
holds "unvexm did not keep restore.vx" test -f restore.vx
# vexmmore pages as less does where standard output is no terminal.
expect 0 plain/app.log.1 "$BIN/vexmmore" app.log.1 </dev/null
# The one-file form of vexmdiff: FILE.vx against FILE.
cp vx/app.log.1 copy.log.vx && cp plain/app.log.1 copy.log
holds "vexmdiff copy.log.vx against the same copy.log" "$BIN/vexmdiff" copy.log.vx
cp plain/app.log copy.log
"$BIN/vexmdiff" copy.log.vx >/dev/null
holds "vexmdiff copy.log.vx against a different copy.log: exit status $?, want 1" test $? = 1

# ---- The completions ------------------------------------------------------------
if has zsh; then
  # shellcheck disable=SC2016
  loaded=$(zsh -f -c 'fpath=($1 $fpath); autoload -Uz compinit && compinit -u -d "$2/zcompdump" &&
    print -r -- $_comps[vexm] $_comps[vexmcat] $_comps[unvexm] $_services[vexmgrep] $_services[vexmdiff] \
      $_services[vexmcmp] $_services[vexmless] $_services[vexmmore]' zsh "$SRC/doc" "$T" 2>&1)
  holds "zsh: _vexm loads as: $loaded" test "$loaded" = "_vexm _vexm _vexm grep diff cmp less less"
else
  skip "the zsh completion: no zsh"
fi
if has fish; then
  # shellcheck disable=SC2016
  loaded=$(fish -c 'source $argv[1]; complete -C "vexmcat --dec"; complete -C "vexmgrep --coun"' \
    "$SRC/doc/vexm.fish" 2>&1 | cut -f1)
  holds "fish: vexm.fish completes as: $loaded" test "$loaded" = $'--decompress\n--count'
else
  skip "the fish completion: no fish"
fi

echo "$passed passed, $failed failed, $skipped skipped"
exit $((failed > 0))
