#!/usr/bin/env bash
# peers.sh - the README's table: vexm beside the usual compressors on two
# fixed inputs, as Markdown.
#
#   bench/peers.sh [-x VEXM] [-r RUNS] [-T THREADS]
#
#   -x VEXM     the vexm binary (default: build/vexm beside this script)
#   -r RUNS     runs per tool, direction and input; the fastest counts (default 5)
#   -T THREADS  vexm's -T (default 1, as the peers run on one thread)
#
# The inputs are made in a temporary folder: the first 25 MB (10^6 bytes)
# of GCC 12's cc1plus, and the first 12 MB of a tar of /usr/include written
# with sorted names and fixed owners and times. Every tool runs through its
# own command line on files: compression writes a temporary file, and
# decompression reads it and writes /dev/null. The runs alternate between
# the tools, so the machine's drift falls on all alike, and the fastest run
# of each counts. Each output is restored once more, untimed, and compared
# with the input; a difference fails the script.
#
# Standard output gets the machine, the date, the versions and the table:
# ratio (input bytes / compressed bytes) and compress and decompress MB/s
# (10^6 input bytes a second) per input. Progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vexm=$here/../build/vexm
runs=5
threads=1
compiler=/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus
headers=/usr/include

usage() {
  sed -n '5,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 1
}
while [ $# -gt 0 ]; do
  case $1 in
    -x) vexm=${2:?}; shift 2 ;;
    -r) runs=${2:?}; shift 2 ;;
    -T) threads=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$vexm" ] || { echo "peers.sh: no vexm binary at $vexm (build it, or pass -x)" >&2; exit 1; }
[ -r "$compiler" ] || { echo "peers.sh: no $compiler to read" >&2; exit 1; }
[ -d "$headers" ] || { echo "peers.sh: no $headers to read" >&2; exit 1; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "peers.sh: needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vexm-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c 25000000 "$compiler" >"$work/cc1plus"
# head stops reading early, so tar's pipe may break: only the size counts.
tar -C "$(dirname "$headers")" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - \
  "$(basename "$headers")" 2>/dev/null | head -c 12000000 >"$work/include.tar" || true
inputs=(cc1plus include.tar)
for f in "${inputs[@]}"; do
  [ -s "$work/$f" ] || { echo "peers.sh: could not make the input $f" >&2; exit 1; }
done

# The configurations: a name, and the compress and decompress commands,
# which read $in and write $out, and read $out, as the shell runs them.
names=() ccmd=() dcmd=()
add() { names+=("$1") ccmd+=("$2") dcmd+=("$3"); }
for level in 0 6 8; do
  add "vexm -$level" "\"\$vexm\" -q -$level -T$threads -c \"\$in\" >\"\$out\"" "\"\$vexm\" -q -dc \"\$out\" >/dev/null"
done
have() { command -v "$1" >/dev/null; }
if have gzip; then
  for level in 6 9; do add "gzip -$level" "gzip -$level -c \"\$in\" >\"\$out\"" "gzip -dc \"\$out\" >/dev/null"; done
fi
have bzip2 && add "bzip2 -9" "bzip2 -9 -c \"\$in\" >\"\$out\"" "bzip2 -dc \"\$out\" >/dev/null"
have xz && add "xz -6" "xz -6 -T1 -c \"\$in\" >\"\$out\"" "xz -dc -T1 \"\$out\" >/dev/null"
if have zstd; then
  for level in 3 19; do
    add "zstd -$level" "zstd -q -$level --single-thread -c \"\$in\" >\"\$out\"" "zstd -q -dc \"\$out\" >/dev/null"
  done
fi
n=${#names[@]}

# timed COMMAND: runs it in this shell and sets `took` to its microseconds,
# read from bash's clock so that no process of the timing's own is started.
timed() {
  local t0=${EPOCHREALTIME/[.,]/}
  eval "$1" || { echo "peers.sh: failed: $1" >&2; exit 1; }
  local t1=${EPOCHREALTIME/[.,]/}
  took=$((t1 - t0))
}

declare -A best_c best_d packed
for f in "${inputs[@]}"; do
  in=$work/$f
  for ((r = 1; r <= runs; r++)); do
    echo "peers.sh: $f, run $r of $runs" >&2
    for ((i = 0; i < n; i++)); do
      out=$work/packed$i
      timed "${ccmd[i]}"
      ct=$took
      timed "${dcmd[i]}"
      dt=$took
      key=$f/$i
      if [ "$r" -eq 1 ] || [ "$ct" -lt "${best_c[$key]}" ]; then best_c[$key]=$ct; fi
      if [ "$r" -eq 1 ] || [ "$dt" -lt "${best_d[$key]}" ]; then best_d[$key]=$dt; fi
      if [ "$r" -eq 1 ]; then
        packed[$key]=$(stat -c %s "$out")
        restore=${dcmd[i]%>/dev/null}
        eval "$restore" | cmp -s - "$in" || { echo "peers.sh: ${names[i]} did not restore $f" >&2; exit 1; }
      fi
      rm -f "$out"
    done
  done
done

version() { "$@" 2>&1 | grep -oE '[0-9]+\.[0-9]+(\.[0-9]+)?' | head -n 1; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
versions="vexm $(version "$vexm" -V)"
for tool in gzip bzip2 xz zstd; do
  have "$tool" && versions+=", $tool $(version "$tool" --version </dev/null)"
done
echo "Machine: ${cpu:-unknown CPU}, $(nproc) cores; $(date -u +%Y-%m-%d)."
echo "Versions: $versions. vexm with -T$threads, the others on one thread; fastest of $runs alternating runs."
echo "Inputs: cc1plus, the first 25 MB of GCC 12's cc1plus; include.tar, the first 12 MB of a tar of /usr/include."
echo
printf '| tool '
for f in "${inputs[@]}"; do printf '| %s ratio | compress MB/s | decompress MB/s ' "$f"; done
printf '|\n|:--'
for f in "${inputs[@]}"; do printf '|--:|--:|--:'; done
printf '|\n'
for ((i = 0; i < n; i++)); do
  printf '| %s ' "${names[i]}"
  for f in "${inputs[@]}"; do
    size=$(stat -c %s "$work/$f")
    key=$f/$i
    awk -v s="$size" -v p="${packed[$key]}" -v c="${best_c[$key]}" -v d="${best_d[$key]}" \
      'BEGIN { printf "| %.3f | %.1f | %.1f ", s / p, s / c, s / d }'
  done
  printf '|\n'
done
