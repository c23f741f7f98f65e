#!/usr/bin/env bash
# compare.sh - vexm against the standard compressors, on the same files in the
# same run.
#
#   bench/compare.sh FILE... [-l LEVELS] [-r RUNS] [-p PEERS] [-x VEXM]
#
#   -l LEVELS  vexm levels, comma-separated (default 6)
#   -r RUNS    runs per tool and file; the median time is shown (default 3)
#   -p PEERS   peer tools as tool:level, comma-separated (default
#              gzip:9,bzip2:9,xz:6,xz:9e,zstd:3,zstd:19,brotli:9); a tool that
#              is not installed is left out
#   -x VEXM    the vexm binary (default: build/vexm beside this script)
#
# Every run of every tool compresses, decompresses and compares the result with
# the input; a mismatch fails the script. The tools alternate within each run
# so that the machine's drift hits them all alike. Peers run single-threaded.
#
# Columns: compressed bytes, ratio (input / compressed), compress and
# decompress speed in MB/s (10^6 bytes of input per second of wall time) with
# the median wall times, peak resident memory of each direction in MiB, and
# each tool's compress and decompress speed divided by vexm's at every level
# measured (c/vx6 below 1 means the tool compresses more slowly than vexm -6).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
levels=6
runs=3
peers=gzip:9,bzip2:9,xz:6,xz:9e,zstd:3,zstd:19,brotli:9
vexm=$here/../build/vexm
files=()

usage() {
  sed -n '4,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    -l) levels=${2:?}; shift 2 ;;
    -r) runs=${2:?}; shift 2 ;;
    -p) peers=${2:?}; shift 2 ;;
    -x) vexm=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) files+=("$1"); shift ;;
  esac
done
[ ${#files[@]} -gt 0 ] || usage
[ -x "$vexm" ] || { echo "compare.sh: no vexm binary at $vexm (build it, or pass -x)" >&2; exit 1; }

# Peak resident memory: /usr/bin/time when present, else getrusage through
# python3, else none.
if [ -x /usr/bin/time ]; then
  measure() { /usr/bin/time -o "$work/rss" -f %M "$@"; }
elif command -v python3 >/dev/null; then
  measure() {
    python3 - "$work/rss" "$@" <<'EOF'
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL)
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)
EOF
  }
else
  measure() { echo 0 >"$work/rss"; "$@"; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexm-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The configurations: name, compress command, decompress command. The commands
# read $in and write $out (compress) or $res (decompress).
names=() ccmd=() dcmd=()
IFS=, read -r -a levelList <<<"$levels"
for l in "${levelList[@]}"; do
  names+=("vexm -$l")
  ccmd+=("\"$vexm\" e \"\$in\" \"\$out\" -$l >/dev/null")
  dcmd+=("\"$vexm\" d \"\$out\" \"\$res\" >/dev/null")
done
IFS=, read -r -a peerList <<<"$peers"
for p in "${peerList[@]}"; do
  tool=${p%%:*} level=${p#*:}
  command -v "$tool" >/dev/null || continue
  case $tool in
    gzip|bzip2) c="$tool -$level -c \"\$in\" >\"\$out\""; d="$tool -dc \"\$out\" >\"\$res\"" ;;
    xz) c="xz -$level -T1 -c \"\$in\" >\"\$out\""; d="xz -dc -T1 \"\$out\" >\"\$res\"" ;;
    zstd) c="zstd -q -$level --single-thread -c \"\$in\" >\"\$out\""; d="zstd -q -dc \"\$out\" >\"\$res\"" ;;
    brotli) c="brotli -q $level -c \"\$in\" >\"\$out\""; d="brotli -dc \"\$out\" >\"\$res\"" ;;
    *) echo "compare.sh: unknown peer $tool" >&2; exit 1 ;;
  esac
  names+=("$tool -$level") ccmd+=("$c") dcmd+=("$d")
done
n=${#names[@]}

# Runs one command line under the memory probe; prints "nanoseconds kib".
timed() {
  local t0 t1
  t0=$(date +%s%N)
  if ! measure bash -c "$1"; then
    echo "FAIL 0"
    return
  fi
  t1=$(date +%s%N)
  echo "$((t1 - t0)) $(tail -n 1 "$work/rss")"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

failed=0
header() {
  printf '%-16s %-10s %11s %7s %9s %8s %9s %8s %7s %7s' file tool bytes ratio "c MB/s" "c s" "d MB/s" "d s" "c MiB" "d MiB"
  for l in "${levelList[@]}"; do printf ' %7s %7s' "c/vx$l" "d/vx$l"; done
  printf '\n'
}
header
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "compare.sh: no file $f" >&2; exit 1; }
  size=$(stat -c %s "$f")
  export in=$f
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < n; i++)); do
      export out=$work/c$i res=$work/d$i
      read -r ct cm < <(timed "${ccmd[i]}")
      read -r dt dm < <(timed "${dcmd[i]}")
      if [ "$ct" = FAIL ] || [ "$dt" = FAIL ]; then
        echo "compare.sh: ${names[i]} failed on $f" >&2
        exit 1
      fi
      if ! cmp -s "$f" "$res"; then
        echo "compare.sh: ${names[i]} did not restore $f" >&2
        failed=1
      fi
      echo "$ct" >>"$work/ct$i"
      echo "$dt" >>"$work/dt$i"
      echo "$cm $dm" >>"$work/mem$i"
      stat -c %s "$out" >"$work/bytes$i"
      rm -f "$res"
    done
  done
  declare -a cs=() ds=()
  for ((i = 0; i < n; i++)); do
    cs[i]=$(median <"$work/ct$i")
    ds[i]=$(median <"$work/dt$i")
  done
  for ((i = 0; i < n; i++)); do
    bytes=$(cat "$work/bytes$i")
    read -r cm dm < <(awk '{c = $1 > c ? $1 : c; d = $2 > d ? $2 : d} END {print c, d}' "$work/mem$i")
    line=$(awk -v f="$(basename "$f")" -v t="${names[i]}" -v s="$size" -v b="$bytes" -v c="${cs[i]}" \
      -v d="${ds[i]}" -v cm="$cm" -v dm="$dm" 'BEGIN {
        printf "%-16s %-10s %11d %7.3f %9.2f %8.3f %9.2f %8.3f %7.1f %7.1f", substr(f, 1, 16), t, b, s / b,
          s / (c / 1000), c / 1e9, s / (d / 1000), d / 1e9, cm / 1024, dm / 1024 }')
    for ((j = 0; j < ${#levelList[@]}; j++)); do
      line+=$(awk -v c="${cs[i]}" -v d="${ds[i]}" -v vc="${cs[j]}" -v vd="${ds[j]}" \
        'BEGIN { printf " %7.2f %7.2f", vc / c, vd / d }')
    done
    echo "$line"
    rm -f "$work/ct$i" "$work/dt$i" "$work/mem$i" "$work/bytes$i" "$work/c$i"
  done
done
exit $failed
