#!/usr/bin/env bash
# cli_clients_test.sh VEXM FAULTS SOURCE_DIR [big-tar] - vexm under the
# programs and habits it meets: tar and pipes, globs, find and xargs over any
# names, links planted at output names, closed and vanishing standard output,
# exit statuses, -r, FIFOs, --rm, signals on several workers, a thread that
# cannot start, and the README's examples. FAULTS is a preload library that
# fails chosen system calls (see fault_shim.c). No preload library reaches a
# program linked static: VEXM_TEST_PRELOADABLE then names a dynamically
# linked build of the same program, which those cases run. With big-tar,
# only a tree of over 100 MB goes through tar and back.
set -u
VEXM=$(realpath "$1")
FAULTS=$(realpath "$2")
PRELOADABLE=$(realpath "${VEXM_TEST_PRELOADABLE:-$1}")
SRC=$(realpath "$3")
# The environment names the seeded noise helper (NOISE SEED BYTES).
NOISE=$(realpath "${VEXM_TEST_NOISE:?the path of vexm_test_noise, as tests/CMakeLists.txt sets it}")
T=$(mktemp -d)
trap 'chmod -R u+w "$T" 2>/dev/null; rm -rf "$T"' EXIT
chmod 755 "$T"
cd "$T" || exit 1
mkdir bin && ln -s "$VEXM" bin/vexm
# The companion commands beside the program, where the build folder has them.
for companion in vexmcat unvexm vexmgrep vexmdiff vexmcmp vexmless vexmmore; do
  [ -e "${VEXM%/*}/$companion" ] && ln -s "${VEXM%/*}/$companion" "bin/$companion"
done
export PATH=$T/bin:$PATH
mkdir spool && export TMPDIR=$T/spool
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS...: sets rc and err (standard output goes to the file out).
run() {
  "$VEXM" "$@" >out 2>err </dev/null
  rc=$?
  err=$(cat err)
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit code $rc, want $1 (stderr: $err)"; }
no_temp_files() { find "${2:-.}" -name '.vexm-*' | grep -q . && fail "$1: temporary file left behind"; }
restores() { "$VEXM" -dc "$1" 2>/dev/null | cmp -s - "$2"; }
stopped() { [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = T ]; }

# A tree of text and binary files, some names with spaces.
make_tree() {  # DIR MB
  mkdir -p "$1/sub/deeper" "$1/with space"
  local i
  for ((i = 0; i < $2; i++)); do
    seq $((i * 100000)) $((i * 100000 + 140000)) >"$1/sub/part$i.txt"
  done
  "$NOISE" 1 300000 >"$1/sub/deeper/random.bin"
  printf 'a file with a space\n' >"$1/with space/name one.txt"
  : >"$1/empty"
}

if [ "${4:-}" = big-tar ]; then
  # Over 100 MB through tar -I vexm: create, list, extract.
  make_tree big 110
  size=$(du -sm big | cut -f1)
  [ "$size" -gt 100 ] || fail "the big tree is only $size MB"
  tar -I vexm -cf big.tar.vx big || fail "tar -I vexm -c of $size MB"
  [ "$(tar -I vexm -tf big.tar.vx | wc -l)" -eq "$(find big | wc -l)" ] || fail "tar -I vexm -t of $size MB"
  mkdir x && tar -I vexm -xf big.tar.vx -C x && diff -r big x/big >/dev/null || fail "tar -I vexm -x of $size MB"
  echo "$failures failure(s)"
  exit $((failures > 0))
fi

make_tree tree 3

# ---- Filters: no arguments compresses standard input ----------------------
[ "$(echo hi | vexm | vexm -d)" = hi ] || fail "echo hi | vexm | vexm -d"
vexm -c tree/sub/part0.txt >part0.vx
vexm <tree/sub/part0.txt >part0.stdin.vx && cmp -s part0.vx part0.stdin.vx || fail "a regular file on standard input"
"$VEXM" </dev/null >out 2>err
rc=$?
expect_rc 1 "no arguments, standard input a device"
grep -qx 'Vexm {e|d} infile outfile' out || fail "no arguments, standard input a device: no usage line"

# Damage that a piped input's first bytes show is refused before anything is
# held back; a folder for held-back data that fails is named.
timeout 20 sh -c "cat /dev/zero | '$VEXM' -dc >/dev/null 2>'$T/err'"
rc=$?
err=$(cat err)
expect_rc 1 "cat /dev/zero | vexm -dc"
[ "$err" = "vexm: (stdin): compressed data is damaged or not from vexm" ] || fail "cat /dev/zero | vexm -dc: $err"
"$NOISE" 2 3000000 >noise
cat noise | TMPDIR=$T/nowhere "$VEXM" -c 2>err | cat >/dev/null
[ "$(cat err)" = "vexm: (stdin): cannot use a temporary file in $T/nowhere: No such file or directory" ] ||
  fail "a missing temporary folder: $(cat err)"

# A length-stated file from a pipe is restored as it arrives: it needs no
# temporary folder, and its output comes while its input pauses. (Its last
# two bytes occur nowhere else, so its end token cannot be read.)
"$NOISE" 4 1600000 | tr -d '\375\376\377' >stated
printf '\375\376\377' >>stated
vexm -c stated >stated.vx
[ "$(od -An -tu1 -N1 stated.vx | tr -d ' ')" = 0 ] && [ "$(stat -c %s stated.vx)" -gt 1100000 ] ||
  fail "the fixture is not a length-stated file of over 1 MiB"
cat stated.vx | TMPDIR=$T/nowhere vexm -dc 2>err | cmp -s - stated ||
  fail "cat stated.vx | TMPDIR=nowhere vexm -dc: $(cat err)"
mkfifo paused
vexm -dc <paused >stated.out 2>err &
reader=$!
exec 3>paused
half=$(($(stat -c %s stated.vx) / 2))
head -c $half stated.vx >&3
# The first half is in and the rest held back: wait for restored bytes to
# show, for a bounded while.
for ((i = 0; i < 300; i++)); do
  [ -s stated.out ] && break
  sleep 0.1
done
during=$(stat -c %s stated.out)
tail -c +$((half + 1)) stated.vx >&3
exec 3>&-
wait $reader || fail "a length-stated file from a FIFO that pauses: $(cat err)"
cmp -s stated.out stated || fail "a length-stated file from a FIFO that pauses: the output differs"
[ "$during" -gt 0 ] || fail "no byte of a length-stated file restored while its input paused"

# tar runs its compression program with no arguments, or with -d.
for program in vexm 'vexm -8' 'vexm -9' 'vexm -0'; do
  rm -rf x && mkdir x
  tar -I "$program" -cf t.tar.vx tree || fail "tar -I '$program' -c"
  [ "$(tar -I "$program" -tf t.tar.vx | sort)" = "$(find tree | sort | sed 's|$||')" ] ||
    [ "$(tar -I "$program" -tf t.tar.vx | sed 's|/$||' | sort)" = "$(find tree | sort)" ] ||
    fail "tar -I '$program' -t"
  tar -I "$program" -xf t.tar.vx -C x && diff -r tree x/tree >/dev/null || fail "tar -I '$program' -x"
done
[ "$(od -An -tu1 -N1 t.tar.vx | tr -d ' ')" = 1 ] || fail "tar -I 'vexm -0' did not write level 0"
tar -I 'vexm -9' -cf t9.tar.vx tree && [ "$(od -An -tu1 -N1 t9.tar.vx | tr -d ' ')" = 255 ] ||
  fail "tar -I 'vexm -9' did not write the strongest level"
rm -rf x && mkdir x
tar --use-compress-program=vexm -cf t.tar.vx tree && tar --use-compress-program=vexm -xf t.tar.vx -C x &&
  diff -r tree x/tree >/dev/null || fail "tar --use-compress-program=vexm"
no_temp_files "tar" spool

# ---- Names that begin with e or d are names -------------------------------
mkdir names && cd names || exit 1
printf 'id,value\n1,2\n' >export.csv && seq 1 500 >log.txt && printf 'summary\n' >summary.txt
cp summary.txt summary.orig
run export.csv log.txt summary.txt
expect_rc 0 "vexm export.csv log.txt summary.txt"
for f in export.csv log.txt summary.txt; do restores "$f.vx" "$f" || fail "glob: $f.vx"; done
cmp -s summary.txt summary.orig || fail "glob: summary.txt was overwritten"
printf 'docs\n' >docs.txt && cp ../part0.vx h.vx && printf 'x\n' >x.txt
run docs.txt h.vx x.txt
expect_rc 2 "vexm docs.txt h.vx x.txt (h.vx skipped)"
[ "$(cat x.txt)" = x ] && restores docs.txt.vx docs.txt && restores x.txt.vx x.txt || fail "vexm docs.txt h.vx x.txt"
rm -f ./*.vx
cp ../part0.vx h.vx
for f in encode dump d1 e1; do printf '%s\n' "$f" >"$f"; done
find e* d* -type f -exec vexm {} + 2>/dev/null
for f in encode dump d1 e1; do restores "$f.vx" "$f" || fail "find -exec vexm {} +: $f"; done
rm -f e*.vx d*.vx
printf '%s\0' d1 e1 dump encode | xargs -0 vexm
for f in d1 e1 dump encode; do restores "$f.vx" "$f" || fail "xargs vexm: $f"; done
# Exactly e or d is the format's command; where such a file exists too and
# the command names no new output, it runs not at all (cli_test.sh has more).
printf 'e\n' >e
run e
expect_rc 1 "'vexm e' with a file named e"
[ -s out ] && fail "'vexm e' with a file named e printed: $(cat out)"
cd .. || exit 1

# ---- Links at output names ------------------------------------------------
printf 'the victim\n' >victim && cp victim victim.orig
printf 'data\n' >lf && ln -s victim lf.vx
run lf
expect_rc 2 "a link at FILE.vx without -f"
[ -L lf.vx ] && cmp -s victim victim.orig || fail "a link at FILE.vx without -f was touched"
run -f lf
expect_rc 0 "a link at FILE.vx with -f"
[ ! -L lf.vx ] && restores lf.vx lf && cmp -s victim victim.orig || fail "-f wrote through the link at lf.vx"
ln -s victim ld && mv lf.vx ld.vx
run -d -f ld.vx
[ ! -L ld ] && cmp -s ld lf && cmp -s victim victim.orig || fail "-d -f wrote through the link at its output"
ln -s victim lo.vx
run -f -o lo.vx lf
[ ! -L lo.vx ] && restores lo.vx lf && cmp -s victim victim.orig || fail "-o wrote through a link"
ln -s victim le.vx
"$VEXM" e lf le.vx >/dev/null 2>&1
[ ! -L le.vx ] && restores le.vx lf && cmp -s victim victim.orig || fail "vexm e wrote through a link"

# A read-only output is replaced with -f only (root may write anything, so
# there the check runs as another user).
as_user() { "$@"; }
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
  setpriv --reuid=65534 --regid=65534 --clear-groups "$VEXM" -V >/dev/null 2>&1; then
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
fi
mkdir rodir && cp lf rodir/ro && printf 'old\n' >rodir/ro.vx && chmod 444 rodir/ro.vx
[ "$(id -u)" -eq 0 ] && chown -R 65534:65534 rodir
as_user "$VEXM" rodir/ro 2>/dev/null
[ $? -eq 2 ] && [ "$(cat rodir/ro.vx)" = old ] || fail "a read-only output was replaced without -f"
as_user "$VEXM" -f rodir/ro 2>err
[ $? -eq 0 ] && restores rodir/ro.vx rodir/ro || fail "-f did not replace a read-only output: $(cat err)"

# A link planted in a sticky world-writable folder by another user, pointing
# at a file of root's: root's run replaces the link, and root's file stays.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir -m 1777 sticky
  printf "root's file\n" >rootfile && cp rootfile rootfile.orig
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
    "printf 'report\n' >sticky/report && ln -s '$T/rootfile' sticky/report.vx" || fail "setpriv could not plant the link"
  run -f sticky/report
  expect_rc 0 "-f in a sticky folder"
  cmp -s rootfile rootfile.orig && [ "$(stat -c %U rootfile)" = root ] || fail "the planted link reached root's file"
  [ ! -L sticky/report.vx ] && restores sticky/report.vx sticky/report || fail "the planted link was not replaced"
else
  echo "skipped: the sticky-folder link test needs root and setpriv"
fi

# ---- Standard output closed, or closed by its reader ----------------------
seq 1 300000 >big && vexm big
for args in "-c big" "-dc big.vx"; do
  # shellcheck disable=SC2086
  "$VEXM" $args >&- 2>err
  rc=$?
  err=$(cat err)
  expect_rc 1 "vexm $args >&-"
  [ "$err" = "vexm: standard output: Bad file descriptor" ] || fail "vexm $args >&-: stderr $err"
done
echo hi | "$VEXM" >&- 2>/dev/null
[ $? -eq 1 ] || fail "a filter with standard output closed"
for args in "-dc big.vx" "-c big" "-c -T2 big" "-dc big.vx big.vx"; do
  # shellcheck disable=SC2086
  "$VEXM" $args 2>err | head -c 10 >/dev/null
  status=${PIPESTATUS[0]}
  [ "$status" -eq 141 ] || fail "vexm $args | head: status $status, want 141"
  [ -s err ] && fail "vexm $args | head: $(cat err)"
done
no_temp_files "| head" spool

# ---- Exit statuses: 0 fine, 1 an error, 2 warnings only -------------------
mkdir st && cd st || exit 1
seq 1 1000 >a && cp a b && vexm a && cp a.vx seen.vx && head -c 20 a.vx >cut.vx && mkfifo fifo
status_rows=(
  "0|b"
  "0|-d -c a.vx"
  "1|missing"
  "1|-d cut.vx"
  "1|-t cut.vx seen.vx"
  "1|--bogus"
  "2|a"
  "2|a.vx"
  "2|fifo"
  "2|-d a"
  "2|-d -f a.vx --rm -S .zz"
  "1|missing a"
)
for row in "${status_rows[@]}"; do
  IFS=' ' read -r -a args <<<"${row#*|}"
  run "${args[@]}"
  expect_rc "${row%%|*}" "vexm ${row#*|}"
done
cd .. || exit 1

# ---- -r -------------------------------------------------------------------
cp -r tree rtree && cp -r tree rtree.orig && ln -s ../victim rtree/outside && cp part0.vx rtree/sub/already.vx
run -r rtree
expect_rc 0 "-r compress"
[ -e rtree/outside.vx ] && fail "-r followed a link"
[ -e rtree/sub/already.vx.vx ] && fail "-r compressed a .vx file"
rm rtree/sub/already.vx
[ "$(find rtree -name '*.vx' | wc -l)" -eq "$(find rtree.orig -type f | wc -l)" ] || fail "-r missed files"
run -t -r rtree
expect_rc 0 "-t -r"
find rtree -type f ! -name '*.vx' -delete
run -d -r --rm rtree
expect_rc 0 "-d -r --rm"
diff -r rtree.orig rtree 2>&1 | grep -v outside | grep -q . && fail "-d -r did not restore the tree"
run rtree
expect_rc 2 "a folder without -r"

# ---- FIFOs and process substitutions, named with -c or -o -----------------
[ "$(vexm -c <(printf 'substituted\n') | vexm -d)" = substituted ] || fail "vexm -c <(cmd)"
vexm -o subst.vx <(printf 'substituted\n') && [ "$(vexm -dc subst.vx)" = substituted ] || fail "vexm -o FILE <(cmd)"
mkfifo pipe.in
(timeout 20 sh -c "printf 'through a fifo\\n' >pipe.in" &)
[ "$(timeout 20 "$VEXM" -c pipe.in | vexm -d)" = "through a fifo" ] || fail "vexm -c FIFO"
[ "$(vexm -c big | vexm -d -c <(cat) | head -c 6)" = "$(head -c 6 big)" ] || fail "vexm -d -c <(cat)"

# ---- --rm -----------------------------------------------------------------
mkdir rm && cd rm || exit 1
seq 1 5000 >a && cp a a.orig
# One job's output is another's input: refused before any work.
run -z -f --rm -T2 a a.vx
expect_rc 1 "--rm where one output is another's input"
[[ "$err" == *"a.vx: is both an output and an input of this run"* ]] || fail "crossed jobs: $err"
cmp -s a a.orig && [ ! -e a.vx ] || fail "crossed jobs: files touched"
run -f -T2 a ./a.vx
expect_rc 1 "crossed jobs by another spelling"
# Special files at the output name: refused without -f, never written into.
mkfifo f.vx && cp a f
timeout 20 "$VEXM" --rm f >out 2>err </dev/null
rc=$?
err=$(cat err)
expect_rc 2 "--rm with a FIFO at FILE.vx"
[ -p f.vx ] && [ -e f ] || fail "--rm with a FIFO at FILE.vx: files changed"
cp a g && ln -s /dev/null g.vx
run --rm g
expect_rc 2 "--rm with a link to /dev/null at FILE.vx"
[ -e g ] && [ -L g.vx ] || fail "--rm with a link to /dev/null at FILE.vx removed the input"
run -f --rm g
expect_rc 0 "-f --rm with a link to /dev/null at FILE.vx"
[ ! -e g ] && [ -f g.vx ] && [ ! -L g.vx ] && restores g.vx a || fail "-f --rm replaced the link with the output"
cp a n
for args in "-o /dev/null --rm n" "-c --rm n" "--rm -o - n"; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 1 "vexm $args"
  [ -e n ] || fail "vexm $args removed the input"
done
# Hard links: kept unless -f.
cp a h && ln h h2
run --rm h
expect_rc 2 "--rm of a file with another link"
[ -e h ] && [ ! -e h.vx ] || fail "--rm of a file with another link"
run --rm -f h
[ ! -e h ] && [ -e h2 ] && restores h.vx a || fail "--rm -f of a file with another link"
# The input replaced, or appended to, while it is read: kept. The run stops
# itself once it has the input open; the file is changed, and the run let go.
"$NOISE" 3 200000 >c.orig
for change in replace append; do
  cp c.orig c && rm -f c.vx
  VEXM_TEST_STOP_AT=c LD_PRELOAD=$FAULTS "$PRELOADABLE" --rm c 2>err &
  pid=$!
  for _ in $(seq 1 2000); do
    stopped $pid && break
    sleep 0.005
  done
  if [ $change = replace ]; then
    printf 'new\n' >c.new && mv c.new c
  else
    printf 'more\n' >>c
  fi
  kill -CONT $pid
  wait $pid
  rc=$?
  expect_rc 2 "--rm of an input that was changed ($change)"
  [ -e c ] || fail "--rm removed an input that was changed ($change)"
  [[ $(cat err) == *"kept: it was replaced or changed while it was read"* ]] ||
    fail "--rm of a changed input ($change): $(cat err)"
done
# Unchanged, the same run removes it.
VEXM_TEST_STOP_AT=c LD_PRELOAD=$FAULTS "$PRELOADABLE" -f --rm c &
pid=$!
for _ in $(seq 1 2000); do
  stopped $pid && break
  sleep 0.005
done
kill -CONT $pid
wait $pid
[ $? -eq 0 ] && [ ! -e c ] || fail "--rm of an unchanged input after a stop"
# A file that grows once vexm has read its size and last bytes ahead fails in
# both interfaces: a named output is never written, standard output is left
# without the file's end.
for form in named stdout format; do
  cp c.orig g && rm -f g.vx
  case $form in
    named) VEXM_TEST_STOP_AT_REWIND=g LD_PRELOAD=$FAULTS "$PRELOADABLE" g 2>err & ;;
    stdout) VEXM_TEST_STOP_AT_REWIND=g LD_PRELOAD=$FAULTS "$PRELOADABLE" -c g >g.vx 2>err & ;;
    format) VEXM_TEST_STOP_AT_REWIND=g LD_PRELOAD=$FAULTS "$PRELOADABLE" e g g.vx >out 2>err & ;;
  esac
  pid=$!
  for _ in $(seq 1 2000); do
    stopped $pid && break
    sleep 0.005
  done
  stopped $pid || fail "a growing input ($form): vexm never went back to the input's first byte"
  printf 'more\n' >>g
  kill -CONT $pid
  wait $pid
  rc=$?
  expect_rc "$([ $form = format ] && echo 2 || echo 1)" "a growing input ($form)"
  [ "$(cat err)" = "vexm: g: the input changed while it was compressed" ] || fail "a growing input ($form): $(cat err)"
  if [ $form = stdout ]; then
    "$VEXM" -t <g.vx 2>/dev/null && fail "a growing input ($form): the output restores"
  else
    [ -e g.vx ] && fail "a growing input ($form): an output file was left"
  fi
done
cd .. || exit 1

# ---- Signals during runs on several workers -------------------------------
# Many small files whose outputs exist already, so that temporary names come
# and go all the time (with unnamed files, a replaced output still takes a
# temporary name for its final rename); then a signal at a random moment.
mkdir sig && cd sig || exit 1
for i in $(seq 1 200); do seq "$i" $((i + 3000)) >"f$i"; done
vexm -T4 f* || fail "signal fixtures"
for fallback in 0 1; do
  for trial in $(seq 1 16); do
    # A shell starts background jobs with SIGINT ignored, and vexm keeps
    # ignored signals ignored; these two it takes.
    sig=HUP
    [ $((trial % 2)) -eq 0 ] && sig=TERM
    VEXM_TEST_NO_TMPFILE=$fallback LD_PRELOAD=$FAULTS "$PRELOADABLE" -T4 -f f* 2>/dev/null &
    pid=$!
    sleep "0.0$((RANDOM % 9 + 1))"
    kill -$sig $pid 2>/dev/null
    wait $pid
    no_temp_files "SIG$sig on -T4 (named files: $fallback, trial $trial)"
    find . -name '.vexm-*' -delete
    "$VEXM" -T4 -t f*.vx 2>/dev/null || fail "SIG$sig on -T4 left an incomplete output"
  done
done
# A thread that cannot be started: the run goes on with those it has.
rm -f ./*.vx
VEXM_TEST_THREADS=2 LD_PRELOAD=$FAULTS "$PRELOADABLE" -T4 f1 f2 f3 f4 f5 f6 >out 2>err
rc=$?
err=$(cat err)
expect_rc 0 "-T4 with threads refused"
[[ "$err" == *"cannot start worker thread"* ]] || fail "a refused thread is not reported: $err"
for i in 1 2 3 4 5 6; do restores "f$i.vx" "f$i" || fail "-T4 with threads refused: f$i"; done
[ -e f7.vx ] && fail "-T4 with threads refused: a file not asked for"
VEXM_TEST_THREADS=0 LD_PRELOAD=$FAULTS "$PRELOADABLE" -T4 -f f1 f2 >out 2>err
rc=$?
expect_rc 0 "-T4 with no thread at all"
restores f2.vx f2 || fail "-T4 with no thread at all: f2"
cd .. || exit 1

# ---- The README's examples, in order --------------------------------------
mkdir readme && cd readme || exit 1
seq 1 100000 >big.log && seq 5 9000 >other.log && make_tree dir 1
mkdir logs && printf 'an error\nfine\n' >logs/app.log && seq 1 500 | sed 's/7$/& error/' >logs/app.log.1
vexm -k logs/app.log.1
# ssh to a host runs its command here.
printf '#!/bin/sh\nshift\nexec sh -c "$*"\n' >"$T/bin/ssh" && chmod +x "$T/bin/ssh"
sed -n '/^## Use$/,/^## /p' "$SRC/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' >examples
[ -s examples ] || fail "no examples in the README's Use section"
while IFS= read -r line; do
  bash -c "$line" >/dev/null 2>err </dev/null || fail "README example '$line': $(cat err)"
done <examples
cd .. || exit 1

echo "$failures failure(s)"
exit $((failures > 0))
