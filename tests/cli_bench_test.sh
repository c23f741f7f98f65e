#!/usr/bin/env bash
# cli_bench_test.sh VEXM - `vexm -b`: one line per level and file in level
# order, with the sizes that compressing to a file gives, nothing written,
# a missing file reported while the others go on, and usage errors.
set -u
VEXM=$(realpath "$1")
NOISE=$(realpath "${VEXM_TEST_NOISE:?the path of vexm_test_noise, as tests/CMakeLists.txt sets it}")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir "$T/w" && cd "$T/w" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS...: sets out, err, rc.
run() {
  "$VEXM" "$@" >"$T/stdout" 2>"$T/stderr"
  rc=$?
  out=$(cat "$T/stdout")
  err=$(cat "$T/stderr")
}

HEADER="level       input  compressed   ratio  comp MB/s   dec MB/s  name"
seq 1 30000 >text
"$NOISE" 7 50000 >noise
before=$(ls -lA --time-style=+%s.%N)

# Two levels on two files: exit 0, nothing on standard error (not a
# terminal), and per row the level, the input's size, the size of the file
# that compressing at that level writes, the ratio in percent, two speeds
# and the name, in columns that line up.
run -b0 -e1 -i0 text noise
[ "$rc" -eq 0 ] || fail "-b0 -e1: exit code $rc (stderr: $err)"
[ -z "$err" ] || fail "-b0 -e1 wrote to stderr: $err"
[ "$(head -n1 <<<"$out")" = "$HEADER" ] || fail "-b0 -e1 header: $(head -n1 <<<"$out")"
[ "$(wc -l <<<"$out")" -eq 5 ] || fail "-b0 -e1: $(wc -l <<<"$out") lines, want 5: $out"
row=1
for level in 0 1; do
  for f in text noise; do
    row=$((row + 1))
    line=$(sed -n "${row}p" <<<"$out")
    want_packed=$("$VEXM" -"$level" -c "$f" | wc -c)
    read -r l size packed ratio cspeed dspeed name <<<"$line"
    [ "$l" = "$level" ] && [ "$name" = "$f" ] || fail "row $row: '$line', want level $level and $f"
    [ "$size" = "$(stat -c %s "$f")" ] || fail "row $row: input bytes $size"
    [ "$packed" = "$want_packed" ] || fail "row $row: compressed bytes $packed, want $want_packed"
    [ "$ratio" = "$(awk -v p="$packed" -v s="$size" 'BEGIN { printf "%.2f%%", 100 * p / s }')" ] ||
      fail "row $row: ratio $ratio"
    [[ $cspeed =~ ^[0-9]+\.[0-9]$ && $dspeed =~ ^[0-9]+\.[0-9]$ ]] || fail "row $row: speeds '$cspeed' '$dspeed'"
    [ ${#line} -eq $((${#HEADER} - 4 + ${#f})) ] || fail "row $row does not line up with the header: '$line'"
  done
done
[ "$(ls -lA --time-style=+%s.%N)" = "$before" ] || fail "-b0 -e1 changed the folder"

# A missing file is named with its reason, the others are still timed, and
# the exit status is 1.
run -b2 -i0 text missing noise
[ "$rc" -eq 1 ] || fail "missing file: exit code $rc"
[ "$err" = "vexm: missing: No such file or directory" ] || fail "missing file stderr: $err"
[ "$(awk 'NR > 1 { print $1, $NF }' <<<"$out" | tr '\n' ' ')" = "2 text 2 noise " ] ||
  fail "missing file: the other files' rows: $out"

# Usage errors: exit 1, the reason and the hint, no output.
usage_rows=(
  "-b0|-d|text|option -d has no use with -b"
  "-b0|-o|x|text|option -o has no use with -b"
  "-e1|text|option -e needs -b"
  "-b3|-e2|text|invalid level range -b3 -e2: -e must not be below -b"
  "-b0|option -b needs file names; it does not read standard input"
)
for row in "${usage_rows[@]}"; do
  IFS='|' read -r -a args <<<"$row"
  want=${args[-1]}
  unset 'args[-1]'
  run "${args[@]}"
  [ "$rc" -eq 1 ] && [ -z "$out" ] || fail "usage '$row': exit code $rc, output '$out'"
  [ "$err" = "vexm: $want"$'\n'"Try 'vexm --help' for more information." ] || fail "usage '$row' stderr: $err"
done
[ "$(ls -lA --time-style=+%s.%N)" = "$before" ] || fail "the usage errors changed the folder"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "all passed"
