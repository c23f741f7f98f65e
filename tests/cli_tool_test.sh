#!/usr/bin/env bash
# cli_tool_test.sh VEXM - the everyday interface (`vexm [OPTION]... [FILE]...`):
# option parsing, file naming, pipes and terminals, levels, -t and -l,
# several files on threads, kept attributes, and that no run, failed or not,
# loses a file or leaves a temporary one behind.
set -u
VEXM=$(realpath "$1")
# The environment names the seeded noise helper (NOISE SEED BYTES) and the
# version that vexm reports.
NOISE=$(realpath "${VEXM_TEST_NOISE:?the path of vexm_test_noise, as tests/CMakeLists.txt sets it}")
VERSION=${VEXM_TEST_VERSION:?the project version, as tests/CMakeLists.txt sets it}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
# Spooled pipe data goes here, so the end can check nothing is left.
mkdir spool && export TMPDIR=$T/spool
mkdir w && cd w || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

TRY="Try 'vexm --help' for more information."

# run ARGS...: sets out, err, rc (stdout and stderr kept in files too).
run() {
  "$VEXM" "$@" >"$T/stdout" 2>"$T/stderr"
  rc=$?
  out=$(tr -d '\000' <"$T/stdout")
  err=$(cat "$T/stderr")
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit code $rc, want $1 (stderr: $err)"; }
no_temp_files() { find . -name '.vexm-*' | grep -q . && fail "$1: temporary file left behind"; }
byte0() { od -An -tu1 -N1 "$1" | tr -d ' '; }
same() { cmp -s -- "$1" "$2" || fail "$3: $1 and $2 differ"; }

# Fixtures. `numbers` and `big` end in bytes seen before: ordinary form.
# `stated` ends in two 0xff bytes that occur nowhere else: length-stated.
printf 'hello hello hello hello, vexm\n' >small
seq 1 20000 >numbers
seq 1 300000 >big                                       # about 2 MB
"$NOISE" 1 400000 | tr -d '\377' | head -c 300000 >stated
printf '\377\377' >>stated
: >empty
for f in numbers big stated empty; do "$VEXM" -q "$f" || fail "fixture $f"; done
for row in "numbers.vx|64" "big.vx|64" "stated.vx|0" "empty.vx|0"; do
  [ "$(byte0 "${row%|*}")" = "${row#*|}" ] || fail "fixture ${row%|*}: byte 0 is $(byte0 "${row%|*}")"
done
cp numbers.vx numbers.vx.orig

# Usage errors: exit 1, the reason then the hint on stderr, nothing on stdout,
# no file made.
usage_rows=(
  "-10" "-12" "-x" "--bogus" "--decomp" "-o" "--suffix" "-T" "--keep=1"
  "-T|x" "-T|257" "--threads=-1" "-c|-o|u.out|small" "-o|u.out|small|numbers"
  "-S||small" "-S|a/b|small" "--suffix=|small"
  "-t|-o|u.out|numbers.vx" "-l|-o|u.out|numbers.vx" "--rm|-t|numbers.vx" "--rm|-l|numbers.vx"
  "-l" "-l|-" "-z|-10|small" "-c|--rm|small"
)
for row in "${usage_rows[@]}"; do
  IFS='|' read -r -a args <<<"$row"
  run "${args[@]}"
  expect_rc 1 "usage error '$row'"
  [ -z "$out" ] || fail "usage error '$row' wrote to stdout"
  [ "$(wc -l <"$T/stderr")" -eq 2 ] && [[ "$(head -n1 "$T/stderr")" == "vexm: "* ]] &&
    [ "$(tail -n1 "$T/stderr")" = "$TRY" ] || fail "usage error '$row' stderr: $err"
  [ -e u.out ] || [ -e small.vx ] && fail "usage error '$row' made a file"
  rm -f u.out small.vx
done

run --help
expect_rc 0 "--help"
[ "$(head -n1 "$T/stdout")" = "Usage: vexm [OPTION]... [FILE]..." ] && [ -z "$err" ] || fail "--help output"
help=$out
run -h
[ "$rc" -eq 0 ] && [ "$out" = "$help" ] || fail "-h differs from --help"
for v in -V --version; do
  run $v
  [ "$rc" -eq 0 ] && [ "$out" = "vexm $VERSION" ] && [ -z "$err" ] || fail "$v: rc $rc, output '$out'"
done

# Levels: byte 0 of the ordinary layout is the slot count.
level_rows=("-0|1" "-1|2" "-2|4" "-3|8" "-4|16" "-5|32" "-6|64" "-7|128" "-8|255"
  "--fast|1" "--best|255" "-z|64" "-d|-z|64" "-8|-3|8" "--best|--fast|1")
for row in "${level_rows[@]}"; do
  IFS='|' read -r -a args <<<"$row"
  want=${args[-1]}
  unset 'args[-1]'
  run -c "${args[@]}" numbers
  expect_rc 0 "level '$row'"
  [ "$(byte0 "$T/stdout")" = "$want" ] || fail "level '$row': byte 0 is $(byte0 "$T/stdout"), want $want"
  "$VEXM" -dc <"$T/stdout" | cmp -s - numbers || fail "level '$row' does not round-trip"
done

# Default run: keeps the input, says nothing, and restores with -d.
cp numbers n1
run -- n1
expect_rc 0 "plain compression"
[ -z "$out$err" ] || fail "plain compression printed: $out$err"
[ -f n1 ] || fail "plain compression removed its input"
same n1.vx numbers.vx "plain compression"
mv n1 n1.orig
run -d n1.vx
expect_rc 0 "plain decompression"
[ -z "$out$err" ] || fail "plain decompression printed: $out$err"
[ -f n1.vx ] || fail "plain decompression removed its input"
same n1 n1.orig "plain decompression"

# Output naming: every spelling of -o, and -o - for stdout.
out_rows=("-o|o1" "-oo2" "--output=o3" "--output|o4")
for row in "${out_rows[@]}"; do
  IFS='|' read -r -a args <<<"$row"
  target=o${row: -1}
  run "${args[@]}" numbers
  expect_rc 0 "output '$row'"
  same "$target" numbers.vx "output '$row'"
  run -d -o "$target.back" "$target"
  same "$target.back" numbers "restore of output '$row'"
done
run -o - numbers
[ "$rc" -eq 0 ] && cmp -s "$T/stdout" numbers.vx || fail "-o - writes standard output"
run -d -o - numbers.vx
[ "$rc" -eq 0 ] && cmp -s "$T/stdout" numbers || fail "-d -o - writes standard output"

# -d refuses a name without the suffix unless -c or -o names the output.
cp numbers.vx packed
run -d packed
expect_rc 2 "-d on a name without the suffix"
[[ "$err" == "vexm: packed: "* ]] || fail "-d on a name without the suffix stderr: $err"
run -dc packed
[ "$rc" -eq 0 ] && cmp -s "$T/stdout" numbers || fail "-dc on a name without the suffix"
run -d -o unpacked packed
expect_rc 0 "-d -o on a name without the suffix"
same unpacked numbers "-d -o on a name without the suffix"

# Options and names mix after the first argument; -- ends the options.
cp numbers mixed
run -q mixed -8 -v
expect_rc 0 "options after a name"
[ "$(byte0 mixed.vx)" = 255 ] && [[ "$err" == "mixed: "* ]] || fail "options after a name ignored: $err"
cp -- small -weird
run -- -weird
[ "$rc" -eq 0 ] && [ -f -weird.vx ] || fail "-- then a name beginning with '-': rc $rc $err"
mv -- -weird -weird.orig
run -d -- -weird.vx
expect_rc 0 "-d -- -weird.vx"
same -weird -weird.orig "-d -- -weird.vx"

# Grouped short options.
cp numbers g && cp numbers.vx g.vx.orig && echo stale >g.vx
run -6v -kf g
expect_rc 0 "-6v -kf"
[ -f g ] || fail "-6v -kf removed its input"
same g.vx g.vx.orig "-6v -kf"
[[ "$err" == "g: $(stat -c %s numbers) -> $(stat -c %s numbers.vx) bytes ("* ]] || fail "-6v summary line: $err"
run -dc g.vx
[ "$rc" -eq 0 ] && cmp -s "$T/stdout" numbers || fail "-dc"

# Standard input and output.
"$VEXM" -c <numbers >s1.vx
same s1.vx numbers.vx "-c from stdin"
"$VEXM" -q <numbers >s2.vx
same s2.vx numbers.vx "no file: stdin to stdout"
"$VEXM" -z - <numbers >s3.vx
same s3.vx numbers.vx "- as a file"
"$VEXM" -dc <numbers.vx | cmp -s - numbers || fail "-dc from stdin"
"$VEXM" -d - <numbers.vx | cmp -s - numbers || fail "-d -"
"$VEXM" -z <numbers | "$VEXM" -d | cmp -s - numbers || fail "-z | -d"

# Terminals: compressed data is neither written to nor read from one; plain
# data may go to one.
tty_rows=(
  "-c small|vexm: refusing to write compressed data to a terminal"
  "-z < small|vexm: refusing to write compressed data to a terminal"
  "-o - small|vexm: refusing to write compressed data to a terminal"
  "-d|vexm: refusing to read compressed data from a terminal"
  "-t|vexm: refusing to read compressed data from a terminal"
)
for row in "${tty_rows[@]}"; do
  script -qec "$VEXM ${row%%|*}" /dev/null </dev/null >"$T/tty"
  rc=$?
  cap=$(tr -d '\r' <"$T/tty")
  [ "$rc" -eq 1 ] && [ "$cap" = "${row#*|}" ] || fail "terminal '${row%%|*}': rc $rc, output '$cap'"
done
cap=$(script -qec "$VEXM -dc numbers.vx" /dev/null </dev/null | tr -d '\r')
[ "$cap" = "$(cat numbers)" ] || fail "restored data to a terminal"
cap=$(script -qec "$VEXM -c small > tty.vx" /dev/null </dev/null)
[ -z "$cap" ] && "$VEXM" -dc tty.vx | cmp -s - small || fail "-c to a file with a terminal around: '$cap'"

# Existing outputs: refused and untouched without -f, the other files go on.
cp numbers e1 && cp numbers e2 && echo old >e1.vx
run -- e1 e2
expect_rc 2 "existing output"
[ "$err" = "vexm: e1.vx: already exists, skipped (use -f to replace it)" ] || fail "existing output stderr: $err"
[ "$(cat e1.vx)" = old ] || fail "existing output was changed"
same e2.vx numbers.vx "the file after a refused one"
run -f e1
expect_rc 0 "-f replaces"
same e1.vx numbers.vx "-f replaces"
run -d e1.vx
expect_rc 2 "existing output on -d"
same e1 numbers "existing output on -d"
no_temp_files "refused outputs"

# Names that are skipped: the suffix already there, a directory, a FIFO, a
# device; each with its message, exit 2, the others go on.
mkdir adir && mkfifo afifo && cp small sk
skip_rows=(
  "numbers.vx|vexm: numbers.vx: already has the .vx suffix, skipped (use -f to compress it)"
  "adir|vexm: adir: is a directory, skipped (use -r to walk it)"
  "afifo|vexm: afifo: is not a regular file, skipped (use -c, -o or -f to read it)"
  "/dev/null|vexm: /dev/null: is not a regular file, skipped (use -c, -o or -f to read it)"
)
for row in "${skip_rows[@]}"; do
  rm -f sk.vx
  timeout 20 "$VEXM" -z "${row%%|*}" sk >"$T/stdout" 2>"$T/stderr"
  rc=$?
  err=$(cat "$T/stderr")
  expect_rc 2 "skip ${row%%|*}"
  [ "$err" = "${row#*|}" ] || fail "skip ${row%%|*} stderr: $err"
  "$VEXM" -dc sk.vx | cmp -s - small || fail "skip ${row%%|*}: next file"
done
cmp -s numbers.vx numbers.vx.orig || fail "a skipped .vx file was changed"
[ -e adir.vx ] || [ -e afifo.vx ] && fail "a skipped name got an output"
run -f -k numbers.vx
[ "$rc" -eq 0 ] && "$VEXM" -dc numbers.vx.vx | cmp -s - numbers.vx || fail "-f compresses a .vx file"
(timeout 20 sh -c "printf 'through a fifo\n' >afifo" &)
timeout 20 "$VEXM" -f -c afifo >fifo.vx
rc=$?
[ "$rc" -eq 0 ] && [ "$("$VEXM" -dc fifo.vx)" = "through a fifo" ] || fail "-f reads a FIFO (rc $rc)"
"$VEXM" -f -c /dev/null | "$VEXM" -dc | cmp -s - empty || fail "-f reads a device"

# --rm removes each input once its output is complete; never for stdout,
# never when the file failed; -k after it cancels it.
cp numbers r1 && cp numbers r2 && echo old >r2.vx
run --rm r1 r2
expect_rc 2 "--rm with one refused file"
[ ! -e r1 ] && same r1.vx numbers.vx "--rm output" && [ -e r2 ] || fail "--rm removed the wrong inputs"
run -d --rm r1.vx
expect_rc 0 "-d --rm"
[ -e r1.vx ] && fail "-d --rm kept its input"
same r1 numbers "-d --rm"
run --rm -c r1
[ -e r1 ] || fail "--rm with -c removed the input"
run --rm -k r1
[ -e r1 ] && [ -e r1.vx ] || fail "-k after --rm"
head -c 100 numbers.vx >rcut.vx
run -d --rm rcut.vx
expect_rc 1 "-d --rm of a damaged file"
[ -e rcut.vx ] && [ ! -e rcut ] || fail "-d --rm of a damaged file: input gone or output left"
no_temp_files "--rm runs"

# Suffix, both directions.
cp numbers sf
run -S .zz sf
expect_rc 0 "-S compress"
same sf.zz numbers.vx "-S compress"
[ -e sf.vx ] && fail "-S compress also wrote .vx"
mv sf sf.orig
run -d --suffix=.zz sf.zz
expect_rc 0 "--suffix decompress"
same sf sf.orig "--suffix decompress"
run -d -S .zz numbers.vx
expect_rc 2 "-d -S on a name with the other suffix"

# -t: 0 when sound, 1 when damaged; nothing written anywhere.
big_size=$(stat -c %s big.vx)
stated_size=$(stat -c %s stated.vx)
head -c $((big_size - 3)) big.vx >cut-ord.vx
head -c $((stated_size - 3)) stated.vx >cut-len.vx
cp big.vx flip-ord.vx && cp stated.vx flip-len.vx
for f in flip-ord.vx flip-len.vx; do
  b=$(od -An -tu1 -j 150000 -N1 "$f" | tr -d ' ')
  printf '%b' "\\$(printf '%03o' $((b ^ 0x55)))" | dd of="$f" bs=1 seek=150000 conv=notrunc 2>/dev/null
done
test_rows=("big.vx|0" "stated.vx|0" "empty.vx|0" "cut-ord.vx|1" "cut-len.vx|1"
  "flip-ord.vx|1" "flip-len.vx|1" "numbers|1" "empty|1")
for row in "${test_rows[@]}"; do
  before=$(ls -A | sort)
  run -t "${row%|*}"
  expect_rc "${row#*|}" "-t ${row%|*}"
  [ -z "$out" ] || fail "-t ${row%|*} wrote to stdout"
  [ "$(ls -A | sort)" = "$before" ] || fail "-t ${row%|*} created a file"
done
run -t big.vx cut-len.vx stated.vx
expect_rc 1 "-t with one damaged file among sound ones"
[ "$err" = "vexm: cut-len.vx: compressed data is damaged or not from vexm" ] || fail "-t damaged stderr: $err"
run -tv stated.vx
[[ "$err" =~ ^stated\.vx:\ OK,\ $stated_size\ -\>\ 300002\ bytes\ \([0-9.]+%\) ]] || fail "-tv line: $err"

# Damaged input on -d: exit 1, no output, nothing left behind.
run -d cut-len.vx flip-ord.vx
expect_rc 1 "-d of damaged files"
[ -e cut-len ] || [ -e flip-ord ] && fail "-d of a damaged file left an output"
run -d -o dmg.out cut-ord.vx
expect_rc 1 "-d -o of a damaged file"
[ -e dmg.out ] && fail "-d -o of a damaged file left an output"
no_temp_files "damaged input"

# -l: level, sizes, form, name; totals with several files; -v decodes.
field() {  # NAME COLUMN: column of the line for NAME in out
  awk -v n="$1" -v c="$2" '$NF == n { print $c }' <<<"$out"
}
run -l big.vx stated.vx empty.vx
expect_rc 0 "-l"
[ "$(head -n1 "$T/stdout")" = "level  compressed    restored   ratio  form           name" ] || fail "-l header: $out"
list_rows=(
  "big.vx|6 $big_size - - ordinary"
  "stated.vx|6 $stated_size 300002 $(awk -v a="$stated_size" 'BEGIN { printf "%.2f%%", a / 300002 * 100 }') length-stated"
  "empty.vx|6 $(stat -c %s empty.vx) 0 - length-stated"
)
for row in "${list_rows[@]}"; do
  got=$(awk -v n="${row%%|*}" '$NF == n { $NF = ""; sub(/ +$/, ""); print }' <<<"$out")
  [ "$got" = "${row#*|}" ] || fail "-l ${row%%|*}: '$got', want '${row#*|}'"
done
[[ "$(tail -n1 "$T/stdout")" =~ ^\ +$((big_size + stated_size + $(stat -c %s empty.vx)))\ .*\(3\ files\)$ ]] ||
  fail "-l totals line: $(tail -n1 "$T/stdout")"
[ "$(wc -l <"$T/stdout")" -eq 5 ] || fail "-l line count: $out"
run -l numbers.vx
[ "$(wc -l <"$T/stdout")" -eq 2 ] || fail "-l of one file has a totals line: $out"
run -lv big.vx stated.vx
expect_rc 0 "-lv"
[ "$(field big.vx 3)" = "$(stat -c %s big)" ] && [ "$(field stated.vx 3)" = 300002 ] ||
  fail "-lv restored sizes: $out"
[[ "$(tail -n1 "$T/stdout")" == *" $(($(stat -c %s big) + 300002)) "*"(2 files)" ]] || fail "-lv totals: $out"
"$VEXM" -c -2 numbers >l2.vx
run -l l2.vx
[ "$(field l2.vx 1)" = 2 ] || fail "-l level of a -2 file: $out"
run -lv flip-ord.vx big.vx
expect_rc 1 "-lv of a damaged file"
[ -n "$(field big.vx 3)" ] || fail "-lv goes on after a damaged file: $out"
run -lv numbers
expect_rc 1 "-lv of a file not from vexm"

# -v summary lines for each direction.
cp big vb
run -v vb
[[ "$err" =~ ^vb:\ $(stat -c %s big)\ -\>\ $big_size\ bytes\ \([0-9]+\.[0-9][0-9]%\),\ [0-9.]+\ MB/s$ ]] ||
  fail "-v compression line: $err"
rm vb
run -dv vb.vx
[[ "$err" =~ ^vb\.vx:\ $big_size\ -\>\ $(stat -c %s big)\ bytes\ \([0-9]+\.[0-9][0-9]%\),\ [0-9.]+\ MB/s$ ]] ||
  fail "-dv line: $err"

# Progress: nothing on stderr when it is a file; a carriage-return line on a
# terminal, cleared at the end; none with -q.
# Large enough that the run lasts well past the first tenth of a second
# that no progress line is shown in, on a faster machine too.
seq 1 1200000 >prog                                     # about 9 MB, ~3 s at -8
run -8 -c prog
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "stderr not a terminal: '$err'"
cp "$T/stdout" prog.vx.ref
cap=$(script -qec "$VEXM -8 -c prog > prog.vx" /dev/null </dev/null)
[[ "$cap" == *$'\r'* ]] && grep -qE 'prog: +[0-9]+%' <<<"$(tr '\r' '\n' <<<"$cap")" ||
  fail "no progress line on a terminal: $(od -c <<<"$cap" | head -3)"
[[ "$cap" == *$'\r' ]] || fail "progress line not cleared: $(tail -c 80 <<<"$cap" | od -c | head -3)"
same prog.vx prog.vx.ref "output with the progress line"
cap=$(script -qec "$VEXM -q -8 -c prog > prog.vx" /dev/null </dev/null)
[ -z "$cap" ] || fail "-q on a terminal printed: $(head -c 80 <<<"$cap")"

# Several files on threads: outputs right, messages whole and in argument
# order, exit the worst.
mkdir multi && cd multi || exit 1
seq 1 200000 >m1
"$NOISE" 2 1000 >m2
seq 1 5 >m3
seq 1 300000 >m5
: >m6
seq 1 50000 >m7
names=(m1 m2 m3 missing m5 m6 m7)
for threads in -T1 -T2 -T4 --threads=0; do
  rm -f ./*.vx
  run "$threads" -v "${names[@]}"
  expect_rc 1 "$threads with a missing file"
  mapfile -t lines <"$T/stderr"
  [ "${#lines[@]}" -eq 7 ] || fail "$threads: ${#lines[@]} stderr lines: $err"
  for i in "${!names[@]}"; do
    n=${names[$i]}
    if [ "$n" = missing ]; then
      [ "${lines[$i]:-}" = "vexm: missing: No such file or directory" ] || fail "$threads line $i: ${lines[$i]:-}"
    else
      [[ "${lines[$i]:-}" =~ ^$n:\ [0-9]+\ -\>\ [0-9]+\ bytes ]] || fail "$threads line $i: ${lines[$i]:-}"
      "$VEXM" -dc "$n.vx" | cmp -s - "$n" || fail "$threads: $n.vx restores wrong"
    fi
  done
done
# -T caps the threads: a file compressed on one thread or on two, alone or
# beside others, is the same bytes; so is the format's own command's.
"$VEXM" e ../big big.e.vx >/dev/null || fail "'vexm e' of big"
for threads in "" -T1 -T2 -T3 -T0; do
  run $threads -c ../big
  expect_rc 0 "'$threads' -c big"
  same "$T/stdout" big.e.vx "'$threads' -c big and 'vexm e'"
done
cp ../big b1 && cp ../big b2
for threads in -T2 -T4 -T0; do
  rm -f b1.vx b2.vx
  run "$threads" b1 b2
  expect_rc 0 "$threads b1 b2"
  same b1.vx big.e.vx "$threads b1"
  same b2.vx big.e.vx "$threads b2"
done
rm -f b1 b2 b1.vx b2.vx big.e.vx
mkdir orig && mv m? orig/
run -T 3 -d "${names[@]/%/.vx}"
expect_rc 1 "-T 3 -d with a missing file"
[ "$(wc -l <"$T/stderr")" -eq 1 ] || fail "-T 3 -d stderr: $err"
for n in m1 m2 m3 m5 m6 m7; do
  same "$n" "orig/$n" "-T 3 -d"
done
cd .. || exit 1

# Attributes: mode and times go with the data in both directions.
printf 'private\n' >perm && chmod 600 perm && touch -d '2020-01-02 03:04:05' perm
want=$(stat -c '%a %Y' perm)
run -- perm
[ "$(stat -c '%a %Y' perm.vx)" = "$want" ] || fail "compressed attributes: $(stat -c '%a %Y' perm.vx), want $want"
mv perm perm.orig
run -d perm.vx
[ "$(stat -c '%a %Y' perm)" = "$want" ] || fail "restored attributes: $(stat -c '%a %Y' perm), want $want"
(umask 022 && "$VEXM" e perm.orig perm-e.vx >/dev/null)
[ "$(stat -c %a perm-e.vx)" = 644 ] || fail "'vexm e' output mode: $(stat -c %a perm-e.vx), want 644"

# Long names: a 255-byte output name fits, the temporary name is short.
mkdir long && cd long || exit 1
name=$(printf 'n%.0s' {1..252})
seq 1 1000 >"$name"
cp "$name" orig
run -- "$name"
expect_rc 0 "255-byte output name"
rm -f "$name"
run -d "$name.vx"
expect_rc 0 "255-byte input name"
same "$name" orig "255-byte name"
no_temp_files "long names"
cd .. || exit 1

# Pipes over 64 KiB in both forms, and the same bytes as to a file. The
# cats make both ends real pipes.
# shellcheck disable=SC2002
for f in big stated; do
  cat "$f" | "$VEXM" -c | cat >"$f.piped.vx"
  same "$f.piped.vx" "$f.vx" "$f compressed into a pipe"
  cat "$f.vx" | "$VEXM" -d | cmp -s - "$f" || fail "$f decompressed from a pipe"
  rm -f "$f.in"
  "$VEXM" -d -o "$f.in" - <"$f.vx"
  same "$f.in" "$f" "$f: stdin to a file"
  "$VEXM" -c "$f" >"$f.file.vx"
  same "$f.file.vx" "$f.vx" "$f: stdout a regular file"
done

# A tree through tar and back.
mkdir -p tree/a/b && seq 1 3000 >tree/a/one && printf 'x' >tree/a/b/two && : >tree/three
"$NOISE" 3 5000 >tree/a/b/rand
tar cf - tree | "$VEXM" -c | "$VEXM" -dc | (mkdir untar && tar xf - -C untar)
[ "${PIPESTATUS[1]}${PIPESTATUS[2]}" = 00 ] && diff -r tree untar/tree >/dev/null || fail "tar pipeline"

no_temp_files "the whole run"
[ -z "$(ls -A "$TMPDIR")" ] || fail "files left in TMPDIR: $(ls -A "$TMPDIR")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all everyday-interface checks passed"
