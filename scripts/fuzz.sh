#!/usr/bin/env bash
# Runs libFuzzer targets for a while, in parallel, each on a copy of its seeds.
#
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [WORKERS] [TARGET...]
#
# BUILD_DIR is a build configured with -DVEXM_FUZZ=ON (Clang). Each target
# runs for SECONDS with WORKERS processes (libFuzzer's fork mode when more
# than one); the default targets are all of them. The seeds and the saved
# regressions are copied into a work directory, so the committed corpus is
# never changed. With $VEXM_FUZZ_WORK set, that directory is used and kept,
# with the grown corpus and one log per target; otherwise a temporary one is
# made and removed after a clean run. Any crash, leak, timeout or running
# out of memory stops that target and fails the script; the input that
# caused it is kept in the work directory as artifacts/TARGET/crash-* (or
# leak-*, timeout-*, oom-*).
set -euo pipefail

if [[ $# -lt 2 ]]; then
  sed -n '2,15p' "$0" >&2
  exit 1
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
workers="${3:-1}"
shift $(($# < 3 ? $# : 3))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decompress roundtrip stream range_coder)

if [[ -n "${VEXM_FUZZ_WORK:-}" ]]; then
  work="$VEXM_FUZZ_WORK"
  keep=yes
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/vexm-fuzz.XXXXXX")"
  keep=no
fi
mkdir -p "$work"
echo "fuzz: ${targets[*]} for ${seconds}s, ${workers} worker(s) each, in $work"

# Per-target options: the largest input tried; the decompress target also
# bounds each restored output to 1 MiB inside the target itself.
max_len() {
  case "$1" in
    roundtrip | stream) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

pids=()
for t in "${targets[@]}"; do
  binary="$build/fuzz/vexm_fuzz_$t"
  [[ -x "$binary" ]] || { echo "fuzz: $binary is missing (configure with -DVEXM_FUZZ=ON)" >&2; exit 1; }
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  cp "$root/fuzz/corpus/$t"/* "$work/corpus/$t/"
  if [[ -d "$root/fuzz/regressions/$t" ]]; then cp "$root/fuzz/regressions/$t"/* "$work/corpus/$t/"; fi
  options=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=4096
           -dict="$root/fuzz/$t.dict" -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1)
  if [[ "$workers" -gt 1 ]]; then
    # Fork mode would otherwise only count timeouts and running out of memory.
    options+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  "$binary" "${options[@]}" "$work/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  stats="$(grep -E '^#[0-9]+' "$work/$t.log" | tail -n 1 || true)"
  executed="$(grep -E 'stat::number_of_executed_units' "$work/$t.log" | tail -n 1 | awk '{print $2}' || true)"
  echo "fuzz: $t: $result; corpus $(ls "$work/corpus/$t" | wc -l) files; ${executed:+executed $executed; }last: $stats"
  if [[ $result != ok ]]; then
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$work/$t.log" | head -n 20 >&2 || true
  fi
done
# A temporary work directory goes once the run is clean; after a finding it
# stays, with the input that caused it.
if [[ $status == 0 && $keep == no ]]; then rm -rf "$work"; fi
exit "$status"
