#!/usr/bin/env python3
"""Writes a deterministic test input of SIZE bytes to standard output.

Usage: scripts/stress_input.py SIZE [SEED]

The stream is made of 1 MiB pieces of different kinds: a short pattern
repeated with scattered edits (most of it, so that compression stays quick),
runs and ramps, word-like text, and now and then pure noise. The same SIZE
and SEED always give the same bytes, so a checker can generate the stream a
second time instead of keeping a copy.
"""
import random
import sys

PIECE = 1 << 20


def pieces(seed):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"etaoinshrdlucmfwyp") for _ in range(rng.randrange(1, 9))) for _ in range(500)]
    text_pool = bytearray()
    while len(text_pool) < 4 * PIECE:
        text_pool += rng.choice(words) + (b"\n" if rng.randrange(12) == 0 else b" ")
    previous = bytes(PIECE)
    while True:
        kind = rng.randrange(100)
        if kind < 70:
            pattern = rng.randbytes(rng.choice((7, 64, 1000, 4096, 65536)))
            piece = bytearray((pattern * (PIECE // len(pattern) + 1))[:PIECE])
            for _ in range(rng.randrange(16, 512)):
                piece[rng.randrange(PIECE)] = rng.randrange(256)
        elif kind < 80:
            piece = bytearray(previous)  # an earlier piece again, lightly edited
            for _ in range(rng.randrange(1, 64)):
                piece[rng.randrange(PIECE)] = rng.randrange(256)
        elif kind < 90:
            value = rng.randrange(256)
            piece = bytearray([value]) * PIECE if rng.randrange(2) else bytearray(bytes(range(256)) * (PIECE // 256))
        elif kind < 99:
            start = rng.randrange(len(text_pool) - PIECE)
            piece = bytearray(text_pool[start:start + PIECE])
        else:
            piece = bytearray(rng.randbytes(PIECE))
        previous = piece
        yield piece


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    remaining = int(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    out = sys.stdout.buffer
    try:
        for piece in pieces(seed):
            if remaining <= 0:
                break
            out.write(piece[:remaining] if remaining < PIECE else piece)
            remaining -= PIECE
        out.flush()
    except BrokenPipeError:
        sys.exit(1)


if __name__ == "__main__":
    main()
