#!/usr/bin/env bash
# cli_stream_test.sh VEXM - compressed output that flows: from a regular file
# into a pipe it leaves before the input is read to its end; with --stream it
# leaves a pipe while its input waits, in the length-stated layout; from a
# pipe without --stream it is the exact bytes as before, held to the end.
set -u
VEXM=$(realpath "$1")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# waits_for SECONDS COMMAND...: true once COMMAND succeeds, polling.
waits_for() {
  local limit=$(($1 * 100))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.01
  done
  return 1
}
size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }

seq 1 400000 >text          # 2.6 MB
seq 1 3000000 >big          # 22.9 MB: two blocks
printf 'abcab' >ordinary    # its file is in the ordinary layout
printf 'abc' >stated        # its file states its length
: >empty

# ---- A regular file into a pipe: the first bytes before the last are read --
# The reader takes one byte and then nothing: vexm, its pipe full, waits
# where it is, which must be before the input's end.
mkfifo out.fifo
"$VEXM" -0 -c big >out.fifo &
pid=$!
exec 3<out.fifo
dd bs=1 count=1 <&3 >first 2>/dev/null
position=
for fd in /proc/$pid/fd/*; do
  [ "$(readlink "$fd")" = "$T/big" ] && position=$(awk '/^pos:/ { print $2 }' "/proc/$pid/fdinfo/${fd##*/}")
done
[ -n "$position" ] || fail "-c big: the input is not open when the first byte arrives"
[ -n "$position" ] && [ "$position" -lt "$(stat -c %s big)" ] ||
  fail "-c big: the first byte came only once the input was read to its end ($position bytes)"
cat <&3 >rest
exec 3<&-
wait $pid || fail "-c big into a pipe: exit code $?"
"$VEXM" e big big.e -0 >/dev/null || fail "vexm e big"
cat first rest | cmp -s - big.e || fail "-c big into a pipe: not the bytes of vexm e"

# ---- --stream: a pipe's data flows while the input waits -------------------
# The input stops after 2 MB until the test lets it go on, once output has
# come: without it, the run would wait here for ever.
mkfifo go
(head -c 2000000 text; cat go >/dev/null; tail -c +2000001 text) | "$VEXM" --stream >paused.vx &
pid=$!
waits_for 60 size_at_least paused.vx 65536 || fail "--stream: no output while the input waited"
timeout 60 sh -c 'echo >go' || fail "--stream: the input could not go on"
wait $pid || fail "--stream from a pipe: exit code $?"
"$VEXM" --stream -c text >text.stream.vx
cmp -s paused.vx text.stream.vx || fail "--stream from a pipe: not the bytes of --stream -c"
"$VEXM" -dc paused.vx | cmp -s - text || fail "--stream from a pipe: does not restore"

# ---- --stream: the length-stated layout, 8 bytes more where it is new -------
for f in empty stated ordinary text big; do
  "$VEXM" -c "$f" >"$f.vx" && "$VEXM" --stream -c "$f" >"$f.s.vx" || fail "$f: compression failed"
  "$VEXM" -dc "$f.s.vx" | cmp -s - "$f" || fail "--stream $f: does not restore"
  [ "$("$VEXM" -l "$f.s.vx" | awk 'NR == 2 { print $5 }')" = length-stated ] || fail "--stream $f: not length-stated"
  plain=$(stat -c %s "$f.vx")
  streamed=$(stat -c %s "$f.s.vx")
  if [ "$("$VEXM" -l "$f.vx" | awk 'NR == 2 { print $5 }')" = ordinary ]; then
    [ "$streamed" -eq $((plain + 8)) ] || fail "--stream $f: $streamed bytes, want $plain + 8"
  else
    cmp -s "$f.vx" "$f.s.vx" || fail "--stream $f: another file than the length-stated one without it"
  fi
done
# Standard input from a pipe, and -o, take it too.
cat ordinary | "$VEXM" --stream | cmp -s - ordinary.s.vx || fail "--stream from a pipe: not the bytes of -c"
"$VEXM" --stream -f -o o.vx ordinary && cmp -s o.vx ordinary.s.vx || fail "--stream -o: not the bytes of -c"
"$VEXM" -d --stream ordinary.s.vx 2>/dev/null && fail "--stream with -d is accepted"

# ---- Without --stream a pipe's data gives the exact bytes of the file ------
for f in empty stated ordinary text; do
  cat "$f" | "$VEXM" | cmp -s - "$f.vx" || fail "$f from a pipe: not the bytes of -c"
done

echo "$failures failure(s)"
exit $((failures > 0))
