#!/usr/bin/env bash
# cli_test.sh VEXM - the command line as a user meets it: messages, levels,
# exit codes, and that no failure loses or half-writes a file.
set -u
VEXM=$(realpath "$1")
# The environment names the seeded noise helper (NOISE SEED BYTES) and the
# version that vexm reports.
NOISE=$(realpath "${VEXM_TEST_NOISE:?the path of vexm_test_noise, as tests/CMakeLists.txt sets it}")
VERSION=${VEXM_TEST_VERSION:?the project version, as tests/CMakeLists.txt sets it}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

BANNER="vexm $VERSION - reduced-offset LZ file compressor"
USAGE1="Vexm {e|d} infile outfile"
USAGE2="Vex {e|d} infile outfile -m"
USAGE3="m - comp mode [1..8] fast->max"

# run ARGS...: sets out (stdout, carriage returns as newlines), err, rc.
run() {
  "$VEXM" "$@" >stdout 2>stderr
  rc=$?
  out=$(tr '\r' '\n' <stdout)
  err=$(cat stderr)
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit code $rc, want $1"; }
expect_out() { grep -qxF -- "$1" <<<"$out" || fail "$2: no line '$1' in: $out"; }
no_temp_files() { ls -A "${1:-.}" | grep -q '\.vexm-' && fail "$2: temporary file left behind"; }

printf 'hello hello hello hello, vexm\n' >small
"$NOISE" 1 70000 >random70k
seq 1 20000 >numbers

# Usage forms.
run
expect_rc 1 "no arguments"
[ "$out" = "$BANNER"$'\n'"$USAGE1"$'\n'"$USAGE3" ] || fail "no arguments: output $out"
for args in "x small small.vx" "" "e" "e small" "d small.vx"; do
  [ -z "$args" ] && continue
  # shellcheck disable=SC2086
  run $args
  expect_rc 1 "usage for '$args'"
  expect_out "$USAGE2" "usage for '$args'"
  expect_out "$USAGE3" "usage for '$args'"
done
run "" small small.vx
expect_rc 1 "empty command word"
expect_out "$USAGE2" "empty command word"

# Levels: the character after '-' picks the slot count shown in the mode line.
check_mode() {  # ARGS... -- WANT
  local want=${*: -1}
  run e small small.vx "${@:1:$#-1}"
  expect_rc 0 "level ${*:1:$#-1}"
  expect_out "mode [$want]" "level '${*:1:$#-1}'"
}
check_mode -0 1
check_mode -3 8
check_mode -7 128
check_mode -8 255
check_mode -9 255
check_mode - 1
check_mode -! 1
check_mode 6 64
check_mode -3 extra 64
run e small small.vx $'-\xe9'
expect_out "mode [1]" "level byte above 0x7f"

# A whole run: banner, mode, progress, time line, done; then restore.
run encode random70k r.vx -3
expect_rc 0 "encode"
[ "$(head -n1 <<<"$out")" = "$BANNER" ] || fail "banner first"
expect_out "mode [8]" "encode mode line"
grep -qE '^65535 -> [0-9]+$' <<<"$out" || fail "progress line after 65535 bytes: $out"
grep -qE '^70000 -> [0-9]+$' <<<"$out" || fail "final progress line: $out"
grep -qE '^encode in: [0-9]+ ms$' <<<"$out" || fail "time line: $out"
[ "$(tail -n1 <<<"$out")" = "done" ] || fail "done last"
run dump r.vx r.out
expect_rc 0 "dump decompresses"
expect_out "mode [8]" "decompression shows the file's level"
grep -qE '^70000 <- [0-9]+$' <<<"$out" || fail "decode progress: $out"
grep -qE '^decode in: [0-9]+ ms$' <<<"$out" || fail "decode time line"
cmp -s random70k r.out || fail "round trip through the command line"

# Output permissions: 0664 less the creation mask.
for mask in 022 002; do
  rm -f p.vx
  (umask $mask && "$VEXM" e small p.vx >/dev/null 2>&1)
  want=$(printf '%o' $((0664 & ~0$mask)))
  [ "$(stat -c %a p.vx)" = "$want" ] || fail "mode with umask $mask: $(stat -c %a p.vx), want $want"
done

# An existing output keeps its permission bits. A link at the output name is
# replaced by the output, and what it pointed to is left as it was.
printf 'old\n' >kept && chmod 600 kept
run e small kept
expect_rc 0 "existing output"
[ "$(stat -c %a kept)" = 600 ] || fail "replaced output lost its mode: $(stat -c %a kept)"
printf 'target\n' >target && ln -s target kept.link
run e small kept.link
expect_rc 0 "output at a link"
[ -L kept.link ] && fail "the link at the output name was written through"
[ "$(cat target)" = target ] || fail "the link's target changed"
"$VEXM" d kept.link restored >/dev/null 2>&1 && cmp -s small restored || fail "output at a link holds the data"

# A missing input: "f err" and "err", a reason on standard error, exit 2, no output.
run e missing m.vx
expect_rc 2 "missing input"
expect_out "f err" "missing input"
expect_out "err" "missing input"
[[ "$err" == "vexm: missing: No such file or directory" ]] || fail "missing input stderr: $err"
[ -e m.vx ] && fail "missing input created an output"

# Same file, also through a link: refused, the file untouched.
cp numbers same && cp numbers same.orig && ln -s same same.link && ln same same.hard
for target in same same.link same.hard ./same; do
  run e same "$target"
  expect_rc 2 "same file ($target)"
  [[ "$err" == *"same file"* ]] || fail "same file stderr ($target): $err"
  cmp -s same same.orig || fail "same file ($target) changed the input"
done

# Damaged input: exit 2, a reason, no output, an existing output untouched.
"$VEXM" e numbers n.vx >/dev/null
head -c 100 n.vx >cut.vx
printf 'keep me\n' >existing
for bad in cut.vx empty.vx; do
  : >empty.vx
  run d "$bad" existing
  expect_rc 2 "damaged $bad"
  [[ "$err" == "vexm: $bad: "* ]] || fail "damaged $bad stderr: $err"
  [ "$(cat existing)" = "keep me" ] || fail "damaged $bad replaced the existing output"
  no_temp_files . "damaged $bad"
done

# A full device: the write error is reported, never a success.
if [ -w /dev/full ]; then
  run e numbers /dev/full
  expect_rc 2 "/dev/full"
  [[ "$err" == "vexm: /dev/full: "* ]] || fail "/dev/full stderr: $err"
  run d n.vx /dev/full
  expect_rc 2 "/dev/full on decompression"
fi
# A device is written in place, not replaced.
run e numbers /dev/null
expect_rc 0 "/dev/null output"
[ -c /dev/null ] || fail "/dev/null replaced"

# An output directory that cannot be written.
run e numbers nodir/x.vx
expect_rc 2 "missing output directory"
expect_out "f err" "missing output directory"
if [ "$(id -u)" != 0 ]; then
  mkdir ro && chmod 555 ro
  run e numbers ro/x.vx
  expect_rc 2 "read-only directory"
  chmod 755 ro
fi

# Memory that cannot be had at start-up: a clear error, exit 2, no output.
(ulimit -v 60000 && "$VEXM" e numbers oom.vx >stdout 2>stderr)
rc=$?
if grep -q 'Sanitizer' stderr; then
  echo "skipped the memory-shortage check: a sanitizer runtime cannot start under ulimit -v"
else
  expect_rc 2 "memory shortage"
  grep -qF "vexm: numbers: Cannot allocate memory" stderr || fail "memory shortage stderr: $(cat stderr)"
  [ -e oom.vx ] && fail "memory shortage left an output"
fi

# Interrupted runs leave nothing behind and the old output untouched: the
# input never ends. Job control gives the run the signal dispositions of a
# command started by hand (a plain background job ignores SIGINT and SIGQUIT).
endless_run() {  # [IGNORED]: starts vexm on a never-ending input into `target`,
                 # with the signal IGNORED ignored from the start; sets pid
  rm -f fifo && mkfifo fifo
  head -c 20000000000 /dev/zero >fifo 2>/dev/null &
  feeder=$!
  printf 'keep me\n' >target
  set -m
  (trap '' "${1:-EXIT}" && exec "$VEXM" e fifo target >/dev/null 2>stderr) &
  pid=$!
  set +m
  sleep 0.5
}
end_run() {  # SIGNAL: sends it, waits, and cleans up the feeder; sets rc
  kill -s "$1" "$pid"
  { wait "$pid"; } 2>/dev/null
  rc=$?
  # This run's feeder only: other runs of this test may share the machine.
  kill "$feeder" 2>/dev/null
  { wait "$feeder"; } 2>/dev/null
  rm -f fifo
}
for sig in HUP INT QUIT TERM USR1 USR2 ALRM XCPU VTALRM PROF KILL; do
  endless_run
  end_run "$sig"
  [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig: exit code $rc"
  [ "$(cat target)" = "keep me" ] || fail "SIG$sig replaced the old output"
  no_temp_files . "SIG$sig"
done

# A signal ignored at start-up (nohup) stays ignored.
endless_run USR1
kill -s USR1 "$pid"
sleep 0.2
kill -0 "$pid" 2>/dev/null || fail "an ignored SIGUSR1 ended the run"
end_run TERM
no_temp_files . "SIGTERM after an ignored SIGUSR1"

# A failed write ends the run with its reason, exit 2, and nothing left:
# a reader that closes the pipe of the screen, the output FIFO, a size limit.
"$NOISE" 2 3000000 >random3m
printf 'keep me\n' >target
"$VEXM" e random3m target 2>stderr | true
rc=${PIPESTATUS[0]}
err=$(cat stderr)
expect_rc 2 "closed pipe on standard output"
[ "$err" = "vexm: standard output: Broken pipe" ] || fail "closed pipe on standard output stderr: $err"
[ "$(cat target)" = "keep me" ] || fail "closed pipe on standard output replaced the old output"
no_temp_files . "closed pipe on standard output"

rm -f outfifo && mkfifo outfifo
(head -c 10 <outfifo >/dev/null &)
run e random3m outfifo
expect_rc 2 "FIFO output closed by its reader"
[ "$err" = "vexm: outfifo: Broken pipe" ] || fail "FIFO output closed by its reader stderr: $err"
rm -f outfifo

# Pipes both ways for a file that states its length after the stream (an
# empty input gives one): its first bytes are settled last, and its length
# is read before the stream.
: >empty
mkfifo outfifo
cat <outfifo >empty.vx &
reader=$!
run e empty outfifo
expect_rc 0 "length-stated output into a FIFO"
wait "$reader"
"$VEXM" e empty empty-direct.vx >/dev/null
cmp -s empty.vx empty-direct.vx || fail "length-stated output into a FIFO differs from a file's"
(cat empty.vx >outfifo &)
run d outfifo empty.out
expect_rc 0 "length-stated input from a FIFO"
cmp -s empty.out empty || fail "length-stated input from a FIFO restored wrong"
rm -f outfifo

(ulimit -f 64 && "$VEXM" e random3m target >stdout 2>stderr)
rc=$?
err=$(cat stderr)
expect_rc 2 "file size limit"
[ "$err" = "vexm: target: File too large" ] || fail "file size limit stderr: $err"
[ "$(cat target)" = "keep me" ] || fail "file size limit replaced the old output"
no_temp_files . "file size limit"

# Closed standard descriptors: the screen text never goes into the output.
"$VEXM" e numbers closed.vx <&- >&- 2>stderr
rc=$?
expect_rc 0 "closed standard input and output"
"$VEXM" d closed.vx closed.out <&- >&- 2>stderr
rc=$?
expect_rc 0 "closed standard input and output on decompression"
cmp -s numbers closed.out || fail "closed descriptors: the restored file differs"
"$VEXM" d closed.vx closed.out <&- >&- 2>&-
cmp -s numbers closed.out || fail "closed descriptors 0 to 2: the restored file differs"

# The output cannot be standard output itself: the data would mix with the
# screen text. The null device is no conflict.
for target in /dev/stdout /proc/self/fd/1; do
  "$VEXM" e small "$target" >screen.txt 2>stderr
  rc=$?
  err=$(cat stderr)
  expect_rc 2 "output $target"
  [ "$err" = "vexm: $target: the output is standard output, which carries vexm's messages" ] ||
    fail "output $target stderr: $err"
  grep -q '^done$' screen.txt || fail "output $target: no done line"
done
"$VEXM" d n.vx /dev/stdout 2>stderr | cat >piped.txt
rc=${PIPESTATUS[0]}
expect_rc 2 "output /dev/stdout through a pipe"
"$VEXM" e small /dev/null >/dev/null 2>stderr
rc=$?
expect_rc 0 "output /dev/null with the screen on /dev/null"

# A small stack is enough for either direction, from a file or a pipe.
(ulimit -s 128 && "$VEXM" e numbers stack.vx >/dev/null 2>stderr)
rc=$?
expect_rc 0 "compression with a 128 KiB stack"
(ulimit -s 128 && "$VEXM" d stack.vx stack.out >/dev/null 2>stderr)
rc=$?
expect_rc 0 "decompression with a 128 KiB stack"
(ulimit -s 128 && cat stack.vx | "$VEXM" d /dev/stdin stack.out >/dev/null 2>stderr)
rc=$?
expect_rc 0 "decompression from a pipe with a 128 KiB stack"
cmp -s numbers stack.out || fail "128 KiB stack: the restored file differs"

# A name with control characters is quoted: the error stays one line.
run e $'no\nsuch\tfile' x.vx
expect_rc 2 "a name with a newline"
[ "$err" = "vexm: 'no\\nsuch\\tfile': No such file or directory" ] || fail "a name with a newline stderr: $err"

# A command word that is also a file here: `vexm *` never replaces a file,
# and the format's commands still run where their output is new. Each row:
# the files of a fresh folder | the arguments ('*' is the folder's glob) |
# the exit code | the new file that the run must have written, if any.
word_rows=(
  "e f1 f2|*|1|"
  "d x.vx y|*|1|"
  "e f1|*|1|"
  "d x.vx|*|1|"
  "e f1 f2|e f1 new.vx|0|new.vx"
  "d x.vx|d x.vx new|0|new"
  "e f1 f2|./e f1 f2|0|f2.vx"
  "f1 f2|e f1 f2|0|"
  "x.vx y|d x.vx y|0|"
)
for row in "${word_rows[@]}"; do
  IFS='|' read -r files args want_rc want_new <<<"$row"
  rm -rf words && mkdir words && (
    cd words || exit 1
    for name in $files; do
      if [[ $name == *.vx ]]; then cp ../n.vx "$name"; else echo "data of $name" >"$name"; fi
    done
    md5sum $files >../words.sums
    set -f
    [ "$args" = "*" ] && { set +f; args=$(echo *); }
    # shellcheck disable=SC2086
    "$VEXM" $args >../stdout 2>../stderr
    echo $? >../words.rc
  )
  rc=$(cat words.rc)
  err=$(cat stderr)
  expect_rc "$want_rc" "'vexm $args' among $files"
  if [ -n "$want_new" ]; then
    [ -f "words/$want_new" ] || fail "'vexm $args' among $files: no $want_new"
  fi
  if [ "$want_rc" -eq 1 ]; then
    (cd words && md5sum --quiet -c ../words.sums >/dev/null 2>&1) || fail "'vexm $args' among $files changed a file"
    [ "$(ls words | wc -l)" -eq "$(wc -w <<<"$files")" ] || fail "'vexm $args' among $files wrote a file"
    [[ "$err" == "vexm: "[ed]": is both a command and a file here, "* ]] || fail "'vexm $args' stderr: $err"
  fi
done
rm -rf words && mkdir words && echo notes >words/e && echo first >words/f1 && echo IMPORTANT >words/f2
(cd words && "$VEXM" e f1 f2 >/dev/null 2>../stderr)
[ "$(cat stderr)" = "vexm: e: is both a command and a file here, and the command's output f2 exists, so nothing \
was written: write ./e for the file, or name a new output for the command" ] || fail "e among files: $(cat stderr)"
# A glob's first name --rm is the option, as in other compressors: no data is lost.
rm -rf words && mkdir words && (cd words && echo first >f1 && echo second >f2 && : >--rm &&
  "$VEXM" * 2>/dev/null && "$VEXM" -d f1.vx f2.vx) &&
  [ "$(cat words/f1 words/f2)" = $'first\nsecond' ] || fail "a glob beginning with --rm lost data"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line checks passed"
