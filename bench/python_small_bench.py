#!/usr/bin/env python3
"""Small buffers through the Python module, side by side with bz2.

    PYTHONPATH=build/python taskset -c 2 python3 bench/python_small_bench.py [ROUNDS] [RUNS]

For several kinds of 1 KiB buffers, the time of ROUNDS (default 2000) round
trips through vexm.compress and vexm.decompress and through bz2's, in ms:
the minimum of RUNS (default 7) runs, vexm's and bz2's alternating, since a
shared machine is noisy.
"""

import bz2
import random
import sys
import time

import vexm

SIZE = 1024


def kinds():
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    prose = b" ".join(rng.choice(words) for _ in range(400))
    log = b"".join(b"2027-01-02 04:14:%02d INFO worker-%d request done in %d ms\n" % (i % 60, i % 4, rng.randint(1, 99))
                   for i in range(40))
    record = b"".join(b'{"id": %d, "name": "user%d", "tags": ["x", "y"], "value": %.2f}\n' % (i, i * 7, rng.random())
                      for i in range(30))
    return {
        "prose (varied words)": prose,
        "log lines": log,
        "JSON records": record,
        "zeros": bytes(SIZE),
        "noise": rng.randbytes(SIZE),
    }


def round_trips(compress, decompress, data, rounds):
    """Seconds for `rounds` compressions, then as many restorations."""
    packed = compress(data)
    start = time.perf_counter()
    for _ in range(rounds):
        compress(data)
    middle = time.perf_counter()
    for _ in range(rounds):
        decompress(packed)
    return middle - start, time.perf_counter() - middle


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print(f"{rounds} round trips of {SIZE} bytes, minima of {runs} alternating runs, ms (compress + decompress)")
    for name, data in kinds().items():
        data = data[:SIZE]
        best = {"vexm": [float("inf")] * 2, "bz2": [float("inf")] * 2}
        for _ in range(runs):
            for codec, (c, d) in (("vexm", (vexm.compress, vexm.decompress)), ("bz2", (bz2.compress, bz2.decompress))):
                times = round_trips(c, d, data, rounds)
                best[codec] = [min(a, b) for a, b in zip(best[codec], times)]
        v, b = (sum(best[k]) * 1000 for k in ("vexm", "bz2"))
        print(f"  {name:22s} vexm {v:6.0f} ({best['vexm'][0] * 1000:.0f} + {best['vexm'][1] * 1000:.0f})"
              f"   bz2 {b:6.0f} ({best['bz2'][0] * 1000:.0f} + {best['bz2'][1] * 1000:.0f})   vexm/bz2 {v / b:.2f}")


if __name__ == "__main__":
    main()
