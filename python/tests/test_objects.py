"""VexmCompressor and VexmDecompressor: data in pieces, with bz2's semantics."""

import threading

import pytest

import vexm
from inputs import INPUTS, length_stated, text

SPLITS = [1, 7, 4096, None]  # None: all at once
NAMES = ["empty", "text", "noise", "length-stated", "large text"]


def pieces(data, size):
    if size is None:
        return [data]
    return [data[i : i + size] for i in range(0, len(data), size)] or [b""]


def restore(packed, size, max_length=-1):
    """Feeds `packed` in pieces, then flush(); returns the restored bytes."""
    d = vexm.VexmDecompressor()
    out = []
    for piece in pieces(packed, size):
        out.append(d.decompress(piece, max_length))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
        assert max_length < 0 or all(len(o) <= max_length for o in out)
    while not d.eof:
        out.append(d.flush(max_length))
    assert d.flush() == b""
    assert d.unused_data == b"" and not d.needs_input
    return b"".join(out)


@pytest.mark.parametrize("size", SPLITS, ids=str)
@pytest.mark.parametrize("name", NAMES)
def test_any_split_gives_the_bytes_of_compress(name, size):
    data = INPUTS[name]
    if size == 1 and len(data) > 50_000:
        data = data[:50_000]
    packed = vexm.compress(data)
    c = vexm.VexmCompressor()
    assert b"".join(c.compress(piece) for piece in pieces(data, size)) + c.flush() == packed
    assert restore(packed, size) == data
    if size in (7, None):
        assert restore(packed, size, max_length=1000) == data


def test_end_of_an_ordinary_file_is_found_in_the_data():
    data = text(30_000)
    packed = vexm.compress(data)
    assert packed[0] != 0
    for size in (1, 7, 4096, None):
        d = vexm.VexmDecompressor()
        rest = pieces(packed + b"tail end", size)
        out = b""
        while not d.eof:
            out += d.decompress(rest.pop(0))
        assert out == data
        assert d.unused_data + b"".join(rest) == b"tail end"
        assert not d.needs_input
        with pytest.raises(EOFError, match="End of stream already reached"):
            d.decompress(b"more")


def test_length_stated_file_ends_at_flush():
    data = length_stated(20_000)
    packed = vexm.compress(data)
    assert packed[0] == 0
    d = vexm.VexmDecompressor()
    head = d.decompress(packed)
    # All but its last few bytes are restored as the data arrives.
    assert not d.eof and d.needs_input and len(head) > len(data) - 64
    assert head + d.flush() == data
    assert d.eof and d.unused_data == b""
    # Bytes after its end are part of the file, which makes it damaged.
    d = vexm.VexmDecompressor()
    d.decompress(packed + b"x")
    with pytest.raises(vexm.VexmError):
        d.flush()


def test_max_length_keeps_the_rest_for_later():
    data = text(100_000)
    d = vexm.VexmDecompressor()
    assert d.decompress(vexm.compress(data), max_length=0) == b""
    assert not d.needs_input
    out = d.decompress(b"", max_length=10)
    assert len(out) == 10
    while not d.eof:
        piece = d.decompress(b"", max_length=30_000)
        assert len(piece) <= 30_000
        out += piece
    assert out == data


@pytest.mark.parametrize(
    "damage,error",
    [
        (lambda p: p[: len(p) // 2], EOFError),
        (lambda p: p[:-1], EOFError),
        (lambda p: p[:500] + bytes([p[500] ^ 0x10]) + p[501:], (vexm.VexmError, EOFError)),
        (lambda p: b"PK\x03\x04" + p[4:], vexm.VexmError),
    ],
    ids=["cut in half", "last byte missing", "byte flipped", "foreign"],
)
def test_damaged_and_cut_data(damage, error):
    bad = damage(vexm.compress(text(40_000)))
    d = vexm.VexmDecompressor()
    with pytest.raises(error) as caught:
        for piece in pieces(bad, 4096):
            d.decompress(piece)
        d.flush()
    # The failure stays: every later call raises it again.
    with pytest.raises(caught.type):
        d.flush()


def test_calls_after_the_end():
    c = vexm.VexmCompressor(level=2, threads=1)
    c.compress(b"abc")
    assert vexm.decompress(c.flush()) == b"abc"
    with pytest.raises(ValueError, match="flushed"):
        c.compress(b"more")
    with pytest.raises(ValueError, match="Repeated"):
        c.flush()
    # A cut length-stated file reads as damaged: its stated length is wrong.
    d = vexm.VexmDecompressor()
    d.decompress(vexm.compress(length_stated(100))[:-3])
    with pytest.raises(vexm.VexmError):
        d.flush()
    with pytest.raises(TypeError):
        vexm.VexmDecompressor().decompress("text")
    with pytest.raises(ValueError):
        vexm.VexmCompressor(level=9)


def test_one_object_from_several_threads():
    data = text(400_000)
    d = vexm.VexmDecompressor()
    d.decompress(vexm.compress(data), max_length=0)
    restored = []
    failures = []

    def drain():
        try:
            while True:
                restored.append(len(d.decompress(b"", max_length=997)))
        except EOFError:
            pass  # another thread met the end first
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and sum(restored) == len(data)
