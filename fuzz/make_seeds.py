#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Usage: fuzz/make_seeds.py PATH/TO/vexm

The round-trip seeds are a level byte and a small input each; the decompress
seeds are those inputs compressed by the given vexm program, so they hold
both the ordinary and the length-stated form; the stream seeds are the round-trip
inputs after a header of read lengths and a damage; the range coder seeds are
symbol sequences and arbitrary streams. Everything is deterministic, so running the
script again rewrites the same files.
"""
import pathlib
import random
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def inputs():
    rng = random.Random(5)
    text = b"the range coder keeps a list for every two byte context\n" * 4
    yield "empty", 6, b""
    yield "one-byte", 0, b"a"
    yield "two-zeros", 3, b"\0\0"
    yield "ab-run", 8, b"ab" * 50
    yield "text", 4, text[:230]
    yield "random", 5, bytes(rng.randrange(256) for _ in range(160))
    yield "period-9", 7, b"abcabcabd" * 30
    yield "zeros", 1, bytes(200)
    yield "all-bytes", 2, bytes(range(256))
    yield "runs", 6, b"".join(bytes([rng.randrange(4)]) * rng.randrange(1, 40) for _ in range(12))
    yield "repeat-after-noise", 8, bytes(rng.randrange(256) for _ in range(40)) * 3


def block_inputs():
    """Inputs of more than one 21 MiB block that compress to a few hundred
    bytes: decompress seeds only, for runs whose output bound passes a block."""
    block = 0x1500000
    yield "two-blocks-zeros", 6, bytes(block + 5000)
    yield "block-and-a-byte", 0, b"xy" * (block // 2) + b"z"


def write(directory, name, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    vexm = sys.argv[1]
    corpus = HERE / "corpus"
    with tempfile.TemporaryDirectory() as tmp:
        def compressed_seed(name, level, data):
            source = pathlib.Path(tmp) / name
            packed = pathlib.Path(tmp) / (name + ".vx")
            source.write_bytes(data)
            subprocess.run([vexm, "e", str(source), str(packed), f"-{level}"], check=True,
                           stdout=subprocess.DEVNULL)
            write(corpus / "decompress", name + ".vx", packed.read_bytes())

        for name, level, data in inputs():
            write(corpus / "roundtrip", name, bytes([level]) + data)
            compressed_seed(name, level, data)
        for name, level, data in block_inputs():
            compressed_seed(name, level, data)

    # Reads of one byte each, of mixed lengths and of up to 256; the three
    # damages (a cut, an appended byte, a flip) in turn, at varied places.
    read_lengths = ([0, 0, 0, 0], [6, 0, 255, 30], [2, 15, 1, 100])
    for i, (name, level, data) in enumerate(inputs()):
        damage = [i % 3, 0x5A + i, i * 37 % 256, 0]
        write(corpus / "stream", name, bytes([level] + read_lengths[i % 3] + damage) + data)

    rng = random.Random(7)
    coder = corpus / "range_coder"
    write(coder, "symbols-random", b"\0" + bytes(rng.randrange(256) for _ in range(120)))
    # Largest totals with the smallest and largest symbols, which drive the
    # carry and the runs of 0xFF bytes.
    write(coder, "symbols-extremes", b"\0" + (b"\xff\xff\x00\x00\x00\x00" + b"\xff\xff\xfe\xff\x00\x00") * 12)
    write(coder, "symbols-total-one", b"\0" + b"\x01\x00\x00\x00\x00\x00" * 8)
    write(coder, "stream-random", b"\1" + bytes(rng.randrange(256) for _ in range(120)))
    write(coder, "stream-dominant", b"\1\x3f" + b"\xff" + bytes(63) + b"\xff" * 40)
    write(coder, "stream-zeros", b"\1\x0f" + bytes(60))


if __name__ == "__main__":
    main()
