#!/usr/bin/env bash
# Long checks that stay out of CI.
#
# Usage: scripts/stress.sh big [SIZE]      round trip of SIZE bytes (default
#                                          4 GiB + 1 MiB + 12345) at the default level
#        scripts/stress.sh memcheck        a small round trip under valgrind
#        scripts/stress.sh fuzz SECONDS [WORKERS]   every fuzz target
#        scripts/stress.sh all SECONDS     all three
#
# big: the input is generated on the fly (scripts/stress_input.py) and fed
# to `vexm e` through a FIFO; the compressed file goes to a temporary
# directory ($TMPDIR); `vexm d` writes into a second FIFO, whose bytes are
# compared with a second run of the generator. The final progress line of
# each run (`N -> M`, `N <- M`) must name the input's size and the coded
# stream's size, and the counters must never go down.
#
# Builds go to build-stress (GCC, Release), build-memcheck (GCC, debug info)
# and build-fuzz (Clang, -DVEXM_FUZZ=ON) unless they exist.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build() {  # DIR CMAKE_ARGS...
  local dir="$1"
  shift
  [[ -f "$dir/CMakeCache.txt" ]] || cmake -S . -B "$dir" -DVEXM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
}

# The last progress line of a vexm run's standard output, and a check that
# the counters on all progress lines never go down.
last_progress() {  # LOG ARROW
  tr '\r' '\n' <"$1" | awk -v arrow="$2" '
    $2 == arrow && NF == 3 {
      if ($1 + 0 < n + 0 || $3 + 0 < m + 0) { print "counters went down: " $0 > "/dev/stderr"; exit 1 }
      n = $1; m = $3; lines++
    }
    END { if (lines == 0) exit 1; print n, m, lines }'
}

fail() {
  echo "stress: FAILED: $*" >&2
  exit 1
}

temporary=()
trap 'rm -rf "${temporary[@]}"' EXIT
new_temp_dir() {  # PREFIX; sets $dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  temporary+=("$dir")
}

big() {
  local size="${1:-$((4 * 1024 * 1024 * 1024 + 1024 * 1024 + 12345))}"
  build build-stress -DCMAKE_BUILD_TYPE=Release -DVEXM_BUILD_TESTS=OFF
  local vexm="$root/build-stress/vexm" gen="$root/scripts/stress_input.py"
  local dir
  new_temp_dir vexm-stress
  mkfifo "$dir/in" "$dir/out"
  echo "stress big: $size bytes through $dir"

  "$gen" "$size" >"$dir/in" &
  local gen_pid=$!
  local start=$SECONDS
  /usr/bin/time -f '%e s, %M KiB peak' -o "$dir/e.time" "$vexm" e "$dir/in" "$dir/packed.vx" >"$dir/e.log" ||
    fail "vexm e exited with $?"
  wait "$gen_pid" || fail "the generator failed"
  local e_seconds=$((SECONDS - start))
  local packed
  packed="$(stat -c %s "$dir/packed.vx")"

  # The checker waits on the FIFO in the background, so that a decoder that
  # fails before opening its output cannot leave it waiting for ever.
  start=$SECONDS
  cmp <("$gen" "$size") "$dir/out" &
  local cmp_pid=$! d_status=0
  /usr/bin/time -f '%e s, %M KiB peak' -o "$dir/d.time" "$vexm" d "$dir/packed.vx" "$dir/out" >"$dir/d.log" ||
    d_status=$?
  if [[ $d_status != 0 ]]; then
    kill "$cmp_pid" 2>/dev/null || true
    fail "vexm d exited with $d_status"
  fi
  wait "$cmp_pid" || fail "the restored bytes differ"
  local d_seconds=$((SECONDS - start))

  # The coded stream is the file less its header byte, and less the eight
  # length bytes in the length-stated form (whose decoder need not read all of it).
  local stated stream
  stated="$(head -c 1 "$dir/packed.vx" | od -An -tu1 | tr -d ' ')"
  if [[ "$stated" == 0 ]]; then stream=$((packed - 9)); else stream=$((packed - 1)); fi
  local e_line d_line
  e_line="$(last_progress "$dir/e.log" '->')" || fail "no progress line from vexm e"
  d_line="$(last_progress "$dir/d.log" '<-')" || fail "no progress line from vexm d"
  read -r en em elines <<<"$e_line"
  read -r dn dm dlines <<<"$d_line"
  [[ "$en" == "$size" && "$em" == "$stream" ]] || fail "vexm e ended with '$en -> $em', expected '$size -> $stream'"
  [[ "$dn" == "$size" ]] || fail "vexm d ended with '$dn <- $dm', expected $size restored"
  if [[ "$stated" == 0 ]]; then
    [[ "$dm" -le "$stream" ]] || fail "vexm d read $dm stream bytes of $stream"
  else
    [[ "$dm" == "$stream" ]] || fail "vexm d ended with '$dn <- $dm', expected '$size <- $stream'"
  fi
  grep -q '^done' "$dir/d.log" || fail "vexm d did not finish"
  echo "stress big: ok: $size -> $packed bytes ($(awk "BEGIN { printf \"%.2f\", 100 * $packed / $size }")%)," \
    "length-stated form: $([[ "$stated" == 0 ]] && echo yes || echo no)"
  echo "  e: ${e_seconds}s ($(cat "$dir/e.time")), last line '$en -> $em' after $elines progress lines"
  echo "  d: ${d_seconds}s ($(cat "$dir/d.time")), last line '$dn <- $dm' after $dlines progress lines; restored bytes equal"
}

memcheck() {
  command -v valgrind >/dev/null || fail "valgrind is not installed (apt-get install valgrind)"
  # With the shared C++ runtime, which valgrind can make release its
  # emergency exception pool at exit, so every block still held is a real one.
  build build-memcheck -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXM_BUILD_TESTS=OFF -DVEXM_STATIC_RUNTIME=OFF
  local vexm="$root/build-memcheck/vexm" dir
  new_temp_dir vexm-memcheck
  "$root/scripts/stress_input.py" 300000 3 >"$dir/input"
  local vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all
            --track-origins=yes --quiet)
  for level in 0 6 8; do
    "${vg[@]}" "$vexm" e "$dir/input" "$dir/packed.$level" "-$level" >/dev/null 2>"$dir/vg.log" ||
      { cat "$dir/vg.log" >&2; fail "memcheck: vexm e -$level"; }
    "${vg[@]}" "$vexm" d "$dir/packed.$level" "$dir/restored" >/dev/null 2>"$dir/vg.log" ||
      { cat "$dir/vg.log" >&2; fail "memcheck: vexm d (level $level)"; }
    cmp "$dir/input" "$dir/restored" || fail "memcheck: level $level restored different bytes"
  done
  # A damaged file must fail cleanly too: exit code 2, no memcheck error.
  head -c 1000 "$dir/packed.6" >"$dir/truncated"
  local code=0
  "${vg[@]}" "$vexm" d "$dir/truncated" "$dir/never" >/dev/null 2>"$dir/vg.log" || code=$?
  [[ $code == 2 ]] || { cat "$dir/vg.log" >&2; fail "memcheck: truncated file gave exit code $code"; }
  [[ ! -e "$dir/never" ]] || fail "memcheck: a failed run left an output file"
  echo "stress memcheck: ok: 300000 bytes at levels 0, 6 and 8 and a truncated file, no memcheck error or leak"
}

fuzz() {
  local seconds="${1:?fuzz needs a number of seconds}" workers="${2:-1}"
  CXX="${CXX:-clang++}" build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXM_FUZZ=ON -DVEXM_BUILD_TESTS=OFF
  "$root/scripts/fuzz.sh" build-fuzz "$seconds" "$workers"
}

case "${1:-}" in
  big) big "${2:-}" ;;
  memcheck) memcheck ;;
  fuzz) fuzz "${2:-}" "${3:-}" ;;
  all) big && memcheck && fuzz "${2:?all needs a number of seconds}" ;;
  *) sed -n '2,19p' "$0" >&2; exit 1 ;;
esac
