"""compress() and decompress(): round trips, damage, bounds, threads."""

import concurrent.futures
import os
import subprocess
import sys
import time

import pytest

import vexm
from inputs import INPUTS, length_stated, text


@pytest.mark.parametrize("level", [0, 6, 8])
@pytest.mark.parametrize("name", sorted(INPUTS))
def test_round_trip(name, level):
    data = INPUTS[name]
    packed = vexm.compress(data, level)
    assert vexm.decompress(packed) == data
    # Any bytes-like object, either way; the same bytes on one thread or two.
    assert vexm.compress(memoryview(bytearray(data)), level=level, threads=1) == packed
    assert vexm.decompress(bytearray(packed)) == data


def test_layouts():
    assert vexm.compress(INPUTS["text"])[0] != 0
    assert vexm.compress(INPUTS["length-stated"])[0] == 0


@pytest.mark.parametrize("level", [0, 6, 8])
@pytest.mark.parametrize("name", ["empty", "text", "length-stated", "large text"])
def test_same_bytes_as_the_command_line(tmp_path, name, level):
    cli = os.environ.get("VEXM_CLI")
    if not cli:
        pytest.skip("VEXM_CLI names no vexm program")
    source = tmp_path / "in"
    source.write_bytes(INPUTS[name])
    subprocess.run([cli, "e", str(source), str(tmp_path / "out"), f"-{level}"], check=True, capture_output=True)
    assert vexm.compress(INPUTS[name], level) == (tmp_path / "out").read_bytes()


def _damaged():
    ordinary = vexm.compress(text(3000), 4)
    stated = vexm.compress(length_stated(3000), 4)
    assert ordinary[0] != 0 and stated[0] == 0

    def edit(data, offset, value):
        out = bytearray(data)
        out[offset] = value
        return bytes(out)

    def trailer(data, length):
        return data[:-8] + length.to_bytes(8, "little")

    mid = len(ordinary) // 2
    return [
        ("empty", b"", EOFError),
        ("header only", ordinary[:1], EOFError),
        ("cut in half", ordinary[:mid], EOFError),
        ("last byte missing", ordinary[:-1], EOFError),
        ("a byte more", ordinary + b"\0", vexm.VexmError),
        ("first stream byte", edit(ordinary, 1, 1), vexm.VexmError),
        # Damage can make the decoder run on past the end of the data.
        ("byte flipped", edit(ordinary, mid, ordinary[mid] ^ 0x10), (vexm.VexmError, EOFError)),
        ("length-stated, cut in half", stated[: len(stated) // 2], vexm.VexmError),
        ("length-stated, 64 bytes more stated", trailer(stated, 3001 + 64), vexm.VexmError),
        ("length-stated, huge length stated", trailer(stated, 2**62), vexm.VexmError),
        ("foreign", b"PK\x03\x04\x14\x00\x00\x00\x08\x00", vexm.VexmError),
    ]


DAMAGED = _damaged()


@pytest.mark.parametrize("name,data,error", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_input_is_refused(name, data, error):
    with pytest.raises(error) as caught:
        vexm.decompress(data)
    assert caught.type in (error if isinstance(error, tuple) else (error,))
    if caught.type is vexm.VexmError:
        assert isinstance(caught.value, OSError)
        assert "damaged" in str(caught.value)


@pytest.mark.parametrize("name", ["text", "length-stated", "empty"])
def test_max_length(name):
    data = INPUTS[name]
    packed = vexm.compress(data)
    assert vexm.decompress(packed, max_length=len(data)) == data
    assert vexm.decompress(packed, max_length=None) == data
    if data:
        with pytest.raises(vexm.VexmError, match="limit"):
            vexm.decompress(packed, max_length=len(data) - 1)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: vexm.compress(b"x", 9), ValueError),
        (lambda: vexm.compress(b"x", -1), ValueError),
        (lambda: vexm.compress(b"x", threads=-1), ValueError),
        (lambda: vexm.compress("text"), TypeError),
        (lambda: vexm.decompress(b"x", max_length=-1), ValueError),
        (lambda: vexm.decompress(None), TypeError),
    ],
)
def test_arguments_are_checked(call, error):
    with pytest.raises(error):
        call()


def test_four_threads_at_once():
    inputs = [text(350_000, seed=10 + i) for i in range(4)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        packed = list(pool.map(vexm.compress, inputs))
        restored = list(pool.map(vexm.decompress, packed))
    assert restored == inputs
    assert packed == [vexm.compress(data) for data in inputs]


def test_version():
    assert vexm.__version__.count(".") == 2


def test_kept_contexts_give_the_bytes_of_new_ones():
    # Each thread keeps a context per level: runs that alternate levels and
    # layouts through them write what a thread's first run writes.
    inputs = [INPUTS["text"], INPUTS["length-stated"], b"", INPUTS["noise"], text(5000, seed=9)]
    runs = [(data, level) for level in (8, 0, 6, 3, 6) for data in inputs]
    expected = []
    for data, level in runs:
        with concurrent.futures.ThreadPoolExecutor(1) as fresh:
            expected.append(fresh.submit(vexm.compress, data, level).result())
    assert [vexm.compress(data, level) for data, level in runs] == expected
    assert [vexm.decompress(packed) for packed in expected] == [data for data, _ in runs]


def test_a_signal_handler_may_compress_during_a_compression():
    import signal

    calls = []

    def handler(signum, frame):
        small = text(2000, seed=len(calls))
        calls.append(vexm.decompress(vexm.compress(small)) == small)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        data = text(3_000_000, seed=7)
        packed = vexm.compress(data, threads=1)
        assert vexm.decompress(packed) == data
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert calls and all(calls)


def test_memory_after_large_buffers_is_given_back():
    # In a fresh process: the resident size before and after large runs,
    # incompressible ones too, which reach far into the tables.
    check = (
        "import gc, sys, vexm\n"
        "sys.path.insert(0, %r)\n"
        "from inputs import noise, text\n"
        "def resident():\n"
        "    with open('/proc/self/statm') as f:\n"
        "        return int(f.read().split()[1]) * 4096 >> 20\n"
        "small = text(1024)\n"
        "vexm.decompress(vexm.compress(small))\n"
        "inputs = [text(6_000_000, seed=3), noise(300_000)]\n"
        "gc.collect()\n"
        "before = resident()\n"
        "for data in inputs:\n"
        "    for level in (6, 8):\n"
        "        assert vexm.decompress(vexm.compress(data, level)) == data\n"
        "vexm.decompress(vexm.compress(small))\n"
        "gc.collect()\n"
        "print(resident() - before)\n"
    ) % os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc here")
    grown = int(subprocess.run([sys.executable, "-c", check], check=True, capture_output=True, text=True).stdout)
    assert grown <= 16


def test_a_forked_process_compresses_with_what_its_parent_kept():
    # An input that runs on two threads, then a fork: the child has no
    # second thread, so its parent must not have kept that context.
    data = text(300_000, seed=12)
    expected = vexm.compress(data, 0)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if vexm.compress(data, 0) == expected else 1)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked process did not finish its compression")
    assert os.waitstatus_to_exitcode(status) == 0
