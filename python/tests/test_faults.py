"""What must never lose data: refused and failed writes, several threads on
one file, file objects that append, references to file objects, odd file
objects, interrupts, a close from another thread and large bounds."""

import fcntl
import functools
import gc
import io
import os
import signal
import subprocess
import sys
import threading
import weakref

import pytest

import vexm
from inputs import noise, text


def restored(packed):
    with vexm.VexmFile(io.BytesIO(packed)) as f:
        return f.read()


# ---- Refused and failed writes ------------------------------------------------


def test_a_refused_write_leaves_the_file_usable():
    target = io.BytesIO()
    with vexm.VexmFile(target, "w") as f:
        f.write(b"first ")
        with pytest.raises(BufferError):
            f.write(memoryview(b"not contiguous")[::2])
        with pytest.raises(TypeError):
            f.write("text")
        f.write(b"second")
    assert restored(target.getvalue()) == b"first second"


class FailingSink(io.BytesIO):
    """A seekable sink, whose output streams in as it is made, and whose
    writes fail once `budget` bytes have passed."""

    def __init__(self, budget):
        super().__init__()
        self._budget = budget

    def write(self, b):
        if self.tell() + len(memoryview(b)) > self._budget:
            raise OSError(28, "No space left on device")
        return super().write(b)


# More than a block that does not compress, so that output moves during
# write() and not only at the end.
BIG = noise(22_100_000)


@pytest.mark.parametrize("budget", [0, 1 << 20])
def test_a_failed_write_is_never_closed_quietly(budget):
    f = vexm.VexmFile(FailingSink(budget), "w", level=0)
    with pytest.raises(OSError, match="No space"):
        f.write(BIG)
    with pytest.raises(vexm.VexmError, match="incomplete"):
        f.close()
    assert f.closed


def test_in_a_with_block_the_failed_write_is_what_comes_out():
    with pytest.raises(OSError, match="No space") as caught:
        with vexm.VexmFile(FailingSink(1 << 20), "w", level=0) as f:
            f.write(BIG)
    assert caught.type is OSError
    # Where the with block caught it, leaving it cannot be quiet.
    with pytest.raises(vexm.VexmError, match="incomplete"):
        with vexm.VexmFile(FailingSink(1 << 20), "w", level=0) as f:
            with pytest.raises(OSError):
                f.write(BIG)


def test_two_threads_writing_one_file_lose_nothing():
    pieces = {name: [bytes([name]) * 1000 + noise(64 << 10, seed=name * 100 + i) for i in range(20)] for name in b"AB"}
    target = io.BytesIO()
    with vexm.VexmFile(target, "w", level=0) as f:
        threads = [threading.Thread(target=lambda p=p: [f.write(piece) for piece in p]) for p in pieces.values()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    data = restored(target.getvalue())
    size = len(pieces[ord("A")][0])
    assert len(data) == 40 * size
    chunks = sorted(data[i : i + size] for i in range(0, len(data), size))
    assert chunks == sorted(pieces[ord("A")] + pieces[ord("B")])


# ---- File objects that append ------------------------------------------------


def _fdopen_append(path):
    return os.fdopen(os.open(path, os.O_WRONLY | os.O_APPEND), "wb")


def _append_set_later(path):
    f = open(path, "r+b")
    f.seek(0, io.SEEK_END)
    fcntl.fcntl(f.fileno(), fcntl.F_SETFL, fcntl.fcntl(f.fileno(), fcntl.F_GETFL) | os.O_APPEND)
    return f


APPENDING = {
    "open ab": lambda path: open(path, "ab"),
    "open ab unbuffered": lambda path: open(path, "ab", buffering=0),
    "open a+b": lambda path: open(path, "a+b"),
    "FileIO a": lambda path: io.FileIO(path, "a"),
    "fdopen O_APPEND": _fdopen_append,
    "O_APPEND set later": _append_set_later,
}


# Over one block and stating its length: the first two bytes are settled
# after the first block went out, so a sink that can seek gets them rewritten.
@functools.lru_cache(None)
def two_blocks():
    data = text(1 << 20, seed=7) * 22 + b"\xee"
    packed = vexm.compress(data, 0)
    assert packed[0] == 0
    return data, packed


@pytest.mark.parametrize("how", sorted(APPENDING))
def test_appending_file_objects_get_a_whole_file(tmp_path, how):
    data, packed = two_blocks()
    path = tmp_path / "out.vx"
    path.write_bytes(b"head")
    with APPENDING[how](path) as fp:
        with vexm.VexmFile(fp, "w", level=0) as f:
            f.write(data)
    assert path.read_bytes() == b"head" + packed


def test_standard_output_appended_to_a_file(tmp_path):
    data, packed = two_blocks()
    path = tmp_path / "out.vx"
    path.write_bytes(b"head")
    script = "import sys, vexm\nwith vexm.VexmFile(sys.stdout.buffer, 'w', level=0) as f: f.write(sys.stdin.buffer.read())"
    with open(path, "ab") as out:  # the shell's >>
        subprocess.run([sys.executable, "-c", script], input=data, stdout=out, check=True)
    assert path.read_bytes() == b"head" + packed


# ---- References to file objects ----------------------------------------------


class Tracked(io.BytesIO):
    """A BytesIO whose instances a WeakSet can count."""


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_the_file_object_is_released():
    target = io.BytesIO()
    before = sys.getrefcount(target)
    with vexm.VexmFile(target, "w") as f:
        f.write(b"data")
    del f
    assert sys.getrefcount(target) == before
    target.seek(0)
    f = vexm.VexmFile(target)
    assert f.read() == b"data"
    f.close()
    assert sys.getrefcount(target) == before  # released at close, while f lives on
    del f
    target.seek(0)
    vexm.VexmFile(target).read()  # never closed, only dropped
    assert sys.getrefcount(target) == before


def test_memory_and_objects_stay_flat_over_many_files(tmp_path):
    path = tmp_path / "f.vx"
    path.write_bytes(vexm.compress(b"x" * 1000))
    live = weakref.WeakSet()

    def round_of(count):
        for _ in range(count):
            target = Tracked(b"\0" * (1 << 20))  # a large object, should it be kept
            target.seek(0, io.SEEK_END)
            live.add(target)
            with vexm.VexmFile(target, "w") as f:
                f.write(b"y" * 100)
            with vexm.open(path) as f:
                f.read()
        gc.collect()

    round_of(20)
    objects, rss = len(gc.get_objects()), _rss()
    round_of(1000)
    assert len(live) == 0
    assert len(gc.get_objects()) - objects < 100
    assert _rss() - rss < 64 << 20


# ---- Odd file objects, large bounds, interrupts, closes -----------------------


class BadTell(io.BytesIO):
    def tell(self):
        return -1


@pytest.mark.parametrize("mode", ["r", "w"])
def test_a_negative_tell_is_a_clear_error(mode):
    with pytest.raises(ValueError, match="tell"):
        vexm.VexmFile(BadTell(vexm.compress(b"data")), mode)


def test_a_bound_beyond_any_size_is_no_bound():
    packed = vexm.compress(text(10_000))
    for bound in (2**63, 2**64, 2**100):
        assert vexm.decompress(packed, max_length=bound) == text(10_000)
    with pytest.raises(ValueError):
        vexm.decompress(packed, max_length=-(2**100))


class Interrupted(Exception):
    pass


def test_decompress_is_interrupted_promptly():
    # A signal while the call runs: its handler's exception comes out of the
    # call itself, not the call's own outcome after all the work (which
    # here, for data cut short, would be EOFError).
    packed = vexm.compress(noise(4 << 20), 0)[:-100]
    started = threading.Event()

    def send():
        started.wait()
        threading.Event().wait(0.05)
        os.kill(os.getpid(), signal.SIGINT)

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, handler)
    sender = threading.Thread(target=send)
    try:
        sender.start()
        with pytest.raises(Interrupted):
            started.set()
            vexm.decompress(packed)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, previous)


def test_a_close_from_another_thread_during_reads_gives_value_error():
    packed = vexm.compress(text(2 << 20))
    for _ in range(20):
        f = vexm.VexmFile(io.BytesIO(packed))
        errors = []

        def read():
            try:
                while f.read(997):
                    pass
            except ValueError:
                pass
            except Exception as error:  # anything else is the fault
                errors.append(error)

        reader = threading.Thread(target=read)
        reader.start()
        f.close()
        reader.join()
        assert errors == []
