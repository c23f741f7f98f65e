"""Inputs shared by the tests: seeded, so every run sees the same bytes."""

import random


def text(size, seed=1):
    """Words from a small vocabulary in lines: compresses well."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
        out += line + b"\n"
    return bytes(out[:size])


def noise(size, seed=2):
    return random.Random(seed).randbytes(size)


def length_stated(size, seed=3):
    """Bytes below 128 and one from 128 up at the end: a context never seen
    before at the end makes the file state its length."""
    return bytes(b & 0x7F for b in noise(size, seed)) + b"\xee"


# name -> bytes; 300 KiB and more compress on two threads.
INPUTS = {
    "empty": b"",
    "one byte": b"v",
    "text": text(40_000),
    "noise": noise(20_000),
    "length-stated": length_stated(30_000),
    "large text": text(400_000, seed=4),
    "large length-stated": length_stated(320_000, seed=5),
}
