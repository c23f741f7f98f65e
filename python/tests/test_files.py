"""open() and VexmFile: every mode, reads of every size, seeks, file objects
of every kind, and failures where they are met."""

import concurrent.futures
import io
import os
import subprocess

import pytest

import vexm
from inputs import INPUTS, length_stated, text


class Unseekable:
    """A file object with only read or write (and no seek), as a pipe is."""

    def __init__(self, data=b""):
        self._in = io.BytesIO(data)
        self.out = bytearray()

    def read(self, size=-1):
        return self._in.read(size)

    def write(self, data):
        self.out += data
        return len(data)


class Failure(Exception):
    """The file objects' own exception, which must come through as it is."""


class Failing(io.BytesIO):
    """A seekable file object whose `method` raises Failure once `after` bytes
    have passed through it."""

    def __init__(self, data, method, after):
        super().__init__(data)
        self._method = method
        self._after = after
        self._passed = 0

    def _check(self, method):
        if method == self._method and self._passed >= self._after:
            raise Failure(method)

    def readinto(self, b):
        self._check("read")
        n = super().readinto(b)
        self._passed += n
        return n

    def seek(self, offset, whence=0):
        self._check("seek")
        return super().seek(offset, whence)

    def write(self, b):
        self._check("write")
        n = super().write(b)
        self._passed += n
        return n


# How a compressed file reaches VexmFile: a path (str, bytes, PathLike), a
# file object that seeks, or a stream that cannot.
def _as_path(tmp_path, packed):
    path = tmp_path / "f.vx"
    path.write_bytes(packed)
    return path


SOURCES = {
    "str path": lambda tmp_path, packed: str(_as_path(tmp_path, packed)),
    "bytes path": lambda tmp_path, packed: os.fsencode(_as_path(tmp_path, packed)),
    "PathLike": _as_path,
    "BytesIO": lambda tmp_path, packed: io.BytesIO(packed),
    "unseekable": lambda tmp_path, packed: Unseekable(packed),
}


@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("size", [1, 7, 65536, -1])
@pytest.mark.parametrize("name", ["empty", "text", "length-stated", "large text"])
def test_reads_of_every_size(tmp_path, source, size, name):
    data = INPUTS[name]
    with vexm.VexmFile(SOURCES[source](tmp_path, vexm.compress(data))) as f:
        pieces = []
        while True:
            piece = f.read(size)
            if not piece:
                break
            assert size < 0 or len(piece) <= size
            pieces.append(piece)
        assert f.read() == b""
    assert b"".join(pieces) == data


@pytest.mark.parametrize("name", ["text", "length-stated"])
def test_read1_readinto_peek(name):
    data = INPUTS[name]
    with vexm.VexmFile(io.BytesIO(vexm.compress(data))) as f:
        assert f.peek(1)[:1] == data[:1]
        head = f.read1(100)
        assert 0 < len(head) <= 100
        buffer = bytearray(5000)
        n = f.readinto(buffer)
        assert n == 5000
        assert head + buffer == data[: len(head) + 5000]
        assert f.read() == data[len(head) + 5000 :]


def test_lines_and_iteration(tmp_path):
    data = text(50_000).decode()
    path = tmp_path / "t.vx"
    with vexm.open(path, "wt", encoding="utf-8") as f:
        f.write(data)
    with vexm.open(path, "rt", encoding="utf-8") as f:
        assert f.readline() == data.splitlines(keepends=True)[0]
        assert list(f) == data.splitlines(keepends=True)[1:]
    with vexm.open(path, "rb") as f:
        assert list(f) == data.encode().splitlines(keepends=True)
    with vexm.VexmFile(path) as f:
        assert f.readline(4) == data.encode()[:4]
        assert f.readlines()[-1] == data.encode().splitlines(keepends=True)[-1]


# Seeks as (offset, whence, bytes read after); the model is io.BytesIO.
SEEKS = [
    [(1000, 0, 10), (20_000, 0, 100), (5, 0, 7)],      # forward, forward, back
    [(0, 2, 10), (-50, 2, 50), (100, 0, 1)],           # from the end, then back
    [(300, 1, 20), (-200, 1, 20), (0, 1, 0)],          # relative both ways
    [(10**6, 0, 10), (0, 0, -1), (39_990, 0, -1)],    # past the end, back to all
]


@pytest.mark.parametrize("steps", SEEKS, ids=["forward then back", "from the end", "relative", "past the end"])
@pytest.mark.parametrize("name", ["text", "length-stated"])
def test_seek_and_tell(steps, name):
    data = INPUTS[name]
    model = io.BytesIO(data)
    with vexm.VexmFile(io.BytesIO(vexm.compress(data))) as f:
        assert f.seekable()
        f.read(333)
        model.read(333)
        for offset, whence, count in steps:
            # A seek past the end stops there, as in bz2.
            assert f.seek(offset, whence) == model.seek(min(model.seek(offset, whence), len(data)))
            assert f.read(count) == model.read(count)
            assert f.tell() == model.tell()


def test_unseekable_source_seeks_forward_only():
    data = INPUTS["text"]
    with vexm.VexmFile(Unseekable(vexm.compress(data))) as f:
        assert not f.seekable()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(10)


# Where VexmFile writes: the same bytes in every case.
SINKS = ["path", "BytesIO", "unseekable", "append-mode file"]


@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("level", [0, 6, 8])
@pytest.mark.parametrize("name", ["empty", "text", "length-stated", "large length-stated"])
def test_writes_match_the_command_line(tmp_path, sink, level, name):
    data = INPUTS[name]
    cli = os.environ.get("VEXM_CLI")
    if cli:
        source = tmp_path / "in"
        source.write_bytes(data)
        packed = subprocess.run([cli, "-c", f"-{level}", str(source)], check=True, capture_output=True).stdout
    else:
        packed = vexm.compress(data, level)
    path = tmp_path / "out.vx"
    if sink == "path":
        target = path
    elif sink == "BytesIO":
        target = io.BytesIO(b"before")
        target.seek(6)
    elif sink == "unseekable":
        target = Unseekable()
    else:
        path.write_bytes(b"before")
        target = open(path, "ab")
    with vexm.VexmFile(target, "w", level=level) as f:
        # In pieces of every kind: the output is that of one whole buffer.
        third = len(data) // 3
        assert f.write(data[:third]) == third
        f.write(memoryview(data)[third : 2 * third])
        f.write(bytearray(data[2 * third :]))
        assert f.tell() == len(data)
    if sink == "path":
        assert path.read_bytes() == packed
    elif sink == "BytesIO":
        assert target.getvalue() == b"before" + packed
    elif sink == "unseekable":
        assert bytes(target.out) == packed
    else:
        target.close()
        assert path.read_bytes() == b"before" + packed


MODES = [("w", "r"), ("wb", "rb"), ("x", "rb"), ("xb", "r"), ("wt", "rt"), ("xt", "rt")]


@pytest.mark.parametrize("write_mode,read_mode", MODES)
def test_open_in_every_mode(tmp_path, write_mode, read_mode):
    data = INPUTS["text"]
    path = tmp_path / "f.vx"
    value = data.decode() if "t" in write_mode else data
    with vexm.open(path, write_mode, level=3) as f:
        f.write(value)
    assert vexm.decompress(path.read_bytes()) == data
    assert path.read_bytes()[0] == vexm.compress(data, 3)[0]
    with vexm.open(path, read_mode) as f:
        assert f.read() == (data.decode() if "t" in read_mode else data)
    if write_mode.startswith("x"):
        with pytest.raises(FileExistsError):
            vexm.open(path, write_mode)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda p: vexm.open(p, "rtb"), ValueError),
        (lambda p: vexm.open(p, "rb", encoding="utf-8"), ValueError),
        (lambda p: vexm.open(p, "wb", errors="strict"), ValueError),
        (lambda p: vexm.open(p, "wb", newline="\n"), ValueError),
        (lambda p: vexm.open(p, "a"), ValueError),
        (lambda p: vexm.VexmFile(p, "w", level=9), ValueError),
        (lambda p: vexm.VexmFile(p, "w", threads=-1), ValueError),
        (lambda p: vexm.VexmFile(123), TypeError),
        (lambda p: vexm.VexmFile(p / "missing" / "f.vx", "w"), FileNotFoundError),
    ],
)
def test_arguments_are_checked(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path / "f.vx")


def test_file_object_methods(tmp_path):
    path = tmp_path / "f.vx"
    with vexm.VexmFile(path, "w") as f:
        assert f.writable() and not f.readable() and not f.seekable()
        assert f.fileno() >= 0
        with pytest.raises(io.UnsupportedOperation):
            f.read()
        f.write(b"abc")
    assert f.closed
    with pytest.raises(ValueError):
        f.write(b"more")
    f.close()  # closing twice does nothing
    with vexm.VexmFile(path) as f:
        assert f.readable() and not f.writable()
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
        assert f.read() == b"abc"


@pytest.mark.parametrize("mode", ["rb", "wb"])
def test_file_objects_stay_open_paths_are_closed(tmp_path, mode):
    path = tmp_path / "f.vx"
    path.write_bytes(vexm.compress(b"abc"))
    with open(path, mode.replace("w", "r+")) as raw:
        with vexm.VexmFile(raw, mode):
            pass
        assert not raw.closed
    descriptors = len(os.listdir("/proc/self/fd"))
    with vexm.VexmFile(path, mode):
        assert len(os.listdir("/proc/self/fd")) == descriptors + 1
    assert len(os.listdir("/proc/self/fd")) == descriptors


@pytest.mark.parametrize("name,packed", [
    ("damaged", vexm.compress(text(3000)) + b"\0"),
    ("cut short", vexm.compress(text(3000))[:-3]),
    ("length-stated, cut short", vexm.compress(length_stated(3000))[:-3]),
])
@pytest.mark.parametrize("source", ["BytesIO", "unseekable"])
def test_damaged_files_are_refused(name, packed, source):
    expected = EOFError if name == "cut short" else vexm.VexmError
    f = vexm.VexmFile(io.BytesIO(packed) if source == "BytesIO" else Unseekable(packed))
    with pytest.raises(expected) as caught:
        f.read()
    assert caught.type is expected
    f.close()


FAILURES = [
    ("read", "read", 0, False),
    ("read", "read", 100, False),
    ("read", "read", 20_000, False),
    ("read", "seek", 0, True),  # a length-stated file is read from its end first
    ("write", "write", 0, False),
]


@pytest.mark.parametrize("direction,method,after,stated", FAILURES)
def test_exceptions_of_the_file_object_come_through(direction, method, after, stated):
    data = length_stated(300_000) if stated else text(300_000)
    with pytest.raises(Failure, match=method):
        if direction == "read":
            with vexm.VexmFile(Failing(vexm.compress(data), method, after)) as f:
                f.read()
        else:
            with vexm.VexmFile(Failing(b"", method, after), "w") as f:
                f.write(data)


def test_four_threads_at_once(tmp_path):
    inputs = [text(300_000, seed=20 + i) for i in range(4)]
    paths = [tmp_path / f"{i}.vx" for i in range(4)]

    def write(i):
        with vexm.VexmFile(paths[i], "w") as f:
            for start in range(0, len(inputs[i]), 50_000):
                f.write(inputs[i][start : start + 50_000])

    def read(i):
        with vexm.VexmFile(paths[i]) as f:
            return b"".join(iter(lambda: f.read(65536), b""))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(write, range(4)))
        assert list(pool.map(read, range(4))) == inputs
    assert [p.read_bytes() for p in paths] == [vexm.compress(data) for data in inputs]


def test_two_blocks_first_bytes_rewritten_in_place():
    # Over one block, and stating its length: the output streams out before
    # its first bytes are settled, which are then rewritten where they began.
    data = text(1 << 20, seed=7) * 22 + b"\xee"
    packed = vexm.compress(data, 0)
    assert packed[0] == 0
    target = io.BytesIO(b"before")
    target.seek(6)
    with vexm.VexmFile(target, "w", level=0) as f:
        f.write(data)
    assert target.getvalue() == b"before" + packed
    with pytest.raises(Failure, match="seek"):
        with vexm.VexmFile(Failing(b"", "seek", 0), "w", level=0) as f:
            f.write(data)
    with vexm.VexmFile(io.BytesIO(packed)) as f:
        assert f.read() == data
