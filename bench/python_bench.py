#!/usr/bin/env python3
"""The Python module against the library: speed, peak memory and threads.

    PYTHONPATH=build/python python3 bench/python_bench.py FILE [VEXM] [RUNS]

VEXM is the built command line (default build/vexm). Every figure is the
minimum of RUNS (default 5) runs, the module's and the command line's
alternating, since a shared machine is noisy:
  - vexm.compress and vexm.decompress against `vexm -c` and `vexm -dc`;
  - a VexmFile.read(65536) loop against `vexm -dc`, time and peak resident
    memory (by /usr/bin/time), each in a process of its own;
  - four threads restoring four copies of the file (read loops) against one.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

import vexm


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def child(argv, stdout=None):
    """Runs argv with its output into the file `stdout` (else discarded);
    returns its time in seconds."""
    with open(stdout or os.devnull, "wb") as out:
        start = time.perf_counter()
        subprocess.run(argv, stdout=out, check=True)
        return time.perf_counter() - start


def peak(argv):
    """The peak resident memory of argv in KiB, as /usr/bin/time sees it.

    Measured from a process of its own: a child forked from this one would
    count this process's memory as its own (the peak survives exec).
    """
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       check=True)
        return int(report.read().split()[-1])


def read_loop(path):
    """A VexmFile.read(65536) loop over the file at `path`."""
    with vexm.VexmFile(path) as f:
        while f.read(65536):
            pass


def main():
    path = sys.argv[1]
    cli = sys.argv[2] if len(sys.argv) > 2 else "build/vexm"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    data = open(path, "rb").read()
    packed = vexm.compress(data)
    mb = len(data) / 1e6
    with tempfile.TemporaryDirectory() as folder:
        packed_path = os.path.join(folder, "f.vx")
        with open(packed_path, "wb") as f:
            f.write(packed)

        best = {}

        def note(name, seconds):
            best[name] = min(best.get(name, float("inf")), seconds)

        # A child that imports nothing but vexm, so that its peak is the
        # interpreter's and the loop's, not this script's modules'.
        read_loop_argv = [sys.executable, "-c",
                          "import sys, vexm\n"
                          "with vexm.VexmFile(sys.argv[1]) as f:\n"
                          "    while f.read(65536):\n"
                          "        pass\n", packed_path]
        for _ in range(runs):
            note("module compress", timed(lambda: vexm.compress(data)))
            # Into a regular file, which the command line writes as it goes.
            note("library compress", child([cli, "-c", "-q", path], os.path.join(folder, "out.vx")))
            note("module decompress", timed(lambda: vexm.decompress(packed)))
            note("library decompress", child([cli, "-dc", "-q", packed_path]))
            note("module read loop", child(read_loop_argv))

        # Peak memory, the smallest of the runs; the interpreter with vexm
        # imported (and fsspec, where installed) is the read loop's floor.
        peaks = {}
        for _ in range(runs):
            for name, argv in [
                ("library decompress", [cli, "-dc", "-q", packed_path]),
                ("module read loop", read_loop_argv),
                ("import vexm", [sys.executable, "-c", "import vexm"]),
            ]:
                peaks[name] = min(peaks.get(name, 1 << 60), peak(argv))

        copies = [os.path.join(folder, f"copy{i}.vx") for i in range(4)]
        for copy in copies:
            with open(copy, "wb") as f:
                f.write(packed)
        one = four = float("inf")
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for _ in range(runs):
                one = min(one, timed(lambda: read_loop(copies[0])))
                four = min(four, timed(lambda: list(pool.map(read_loop, copies))))

    print(f"{path}: {mb:.1f} MB, {len(packed) / 1e6:.1f} MB compressed, minima of {runs} runs")
    for name in ["module compress", "library compress", "module decompress", "library decompress",
                 "module read loop"]:
        seconds = best[name]
        print(f"  {name:20s} {seconds:7.3f} s  {mb / seconds:6.1f} MB/s")
    for operation, library in [("compress", "library compress"), ("decompress", "library decompress"),
                               ("read loop", "library decompress")]:
        module = "module " + operation
        print(f"  {operation:20s} module/library time {best[module] / best[library]:.3f}")
    library_peak = peaks["library decompress"]
    module_peak = peaks["module read loop"]
    floor = peaks["import vexm"]
    net = module_peak - floor
    print(f"  peak resident: library {library_peak / 1024:.1f} MiB, read loop {module_peak / 1024:.1f} MiB "
          f"({(module_peak - library_peak) / 1024:+.1f} MiB, {100 * (module_peak / library_peak - 1):+.1f}%)")
    print(f"  read loop above the interpreter with vexm imported ({floor / 1024:.1f} MiB): {net / 1024:.1f} MiB "
          f"({(net - library_peak) / 1024:+.1f} MiB, {100 * (net / library_peak - 1):+.1f}% against the library)")
    print(f"  read loops: one file on one thread {one:.3f} s, four files on four threads {four:.3f} s "
          f"({four / one:.2f}x)")


if __name__ == "__main__":
    main()
