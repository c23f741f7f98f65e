"""Real clients of the package: numcodecs and Zarr through the entry point,
Dask's process workers, shutil's archive formats, tarfile, and the type
information (signatures, stubs) that tools read."""

import inspect
import os
import shutil
import subprocess
import sys
import tarfile
import textwrap

import pytest

import vexm
from inputs import text

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, cwd=None):
    """Runs `code` in a fresh interpreter with this one's path; fails on an error."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True, env=dict(os.environ)
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---- numcodecs, Zarr, Dask -------------------------------------------------------


def test_codec_is_found_through_the_entry_point_without_an_import():
    pytest.importorskip("numcodecs")
    run_python(
        """
        import sys, numcodecs
        codec = numcodecs.get_codec({"id": "vexm", "level": 8})
        assert type(codec).__module__ == "vexm.numcodecs" and codec.level == 8, codec
        assert codec.get_config() == {"id": "vexm", "level": 8}
        assert numcodecs.get_codec(codec.get_config()) == codec
        data = bytes(range(256)) * 64
        assert bytes(codec.decode(codec.encode(data))) == data
        """
    )


def test_codec_decodes_into_out_and_refuses_a_chunk_too_large():
    numpy = pytest.importorskip("numpy")
    from vexm.numcodecs import Vexm

    codec = Vexm(level=3)
    values = numpy.arange(50_000, dtype="<i4")
    packed = codec.encode(values)
    assert vexm.decompress(packed) == values.tobytes()
    out = numpy.empty_like(values)
    assert numpy.shares_memory(codec.decode(packed, out=out), out)
    assert (out == values).all()
    with pytest.raises(vexm.VexmError):
        codec.decode(packed, out=numpy.empty(100, dtype="<i4"))
    with pytest.raises(ValueError):
        Vexm(level=9)


def test_zarr_array_written_in_one_process_and_read_in_another(tmp_path):
    pytest.importorskip("zarr")
    pytest.importorskip("dask")
    path = str(tmp_path / "a.zarr")
    run_python(
        f"""
        import numpy, numcodecs, zarr
        values = numpy.arange(1_000_000, dtype="<i4") % 1000
        z = zarr.open({path!r}, mode="w", shape=values.shape, chunks=(100_000,), dtype=values.dtype,
                      compressor=numcodecs.get_codec({{"id": "vexm", "level": 6}}))
        z[:] = values
        """
    )
    # Neither reader imports vexm: the chunks' codec comes from the entry
    # point, in this process and in Dask's worker processes.
    run_python(
        f"""
        import sys, numpy, zarr, dask.array
        z = zarr.open({path!r}, mode="r")
        assert z.compressor.get_config() == {{"id": "vexm", "level": 6}}
        values = numpy.arange(1_000_000, dtype="<i4") % 1000
        assert (z[:] == values).all()
        total = dask.array.from_zarr({path!r}).sum().compute(scheduler="processes", num_workers=2)
        assert total == values.sum(), total
        """
    )


# ---- Archives ----------------------------------------------------------------------


def make_tree(root):
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "dir" / "a.txt").write_bytes(text(30_000))
    (root / "dir" / "sub" / "b.bin").write_bytes(bytes(range(256)) * 100)
    return {"a.txt": text(30_000), "sub/b.bin": bytes(range(256)) * 100}


def test_shutil_archive_both_ways(tmp_path):
    files = make_tree(tmp_path)
    assert "vxtar" in dict(shutil.get_archive_formats())
    archive = shutil.make_archive(str(tmp_path / "out" / "backup"), "vxtar", root_dir=tmp_path, base_dir="dir")
    assert archive.endswith("backup.tar.vx") and os.path.isfile(archive)
    # Any vexm restores it, and tarfile reads it through vexm.open().
    with tarfile.open(fileobj=vexm.open(archive)) as tar:
        assert sorted(m.name for m in tar.getmembers() if m.isfile()) == ["dir/a.txt", "dir/sub/b.bin"]
    shutil.unpack_archive(archive, tmp_path / "restored")  # the format from the name
    for name, data in files.items():
        assert (tmp_path / "restored" / "dir" / name).read_bytes() == data


@pytest.mark.parametrize(
    "member",
    [
        tarfile.TarInfo("../escaped"),
        tarfile.TarInfo("/absolute"),
    ],
    ids=["parent folder", "absolute"],
)
def test_unpacking_never_writes_outside_the_folder(tmp_path, member):
    import io

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        member.size = 5
        tar.addfile(member, io.BytesIO(b"owned"))
        link = tarfile.TarInfo("link")
        link.type, link.linkname = tarfile.SYMTYPE, "/etc"
        tar.addfile(link)
    archive = tmp_path / "evil.tar.vx"
    archive.write_bytes(vexm.compress(raw.getvalue()))
    target = tmp_path / "x" / "y"
    target.mkdir(parents=True)
    with pytest.raises((shutil.ReadError, tarfile.TarError)):
        shutil.unpack_archive(archive, target)
    assert not (tmp_path / "x" / "escaped").exists() and not os.path.exists("/absolute")
    assert not (target / "link").is_symlink()


def test_damaged_archive_is_a_read_error(tmp_path):
    archive = tmp_path / "bad.tar.vx"
    archive.write_bytes(b"\x40\x00not a vexm file at all")
    with pytest.raises(shutil.ReadError, match="bad.tar.vx"):
        shutil.unpack_archive(archive, tmp_path / "out")


def test_append_mode_says_why():
    for mode in ("a", "ab", "at"):
        with pytest.raises(ValueError, match="cannot be appended"):
            vexm.open(os.devnull, mode)


# ---- Types -------------------------------------------------------------------------


def test_every_public_callable_has_a_signature():
    names = [name for name in vexm.__all__ if callable(getattr(vexm, name))]
    for name in names:
        obj = getattr(vexm, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue
        inspect.signature(obj)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if callable(member) and not attr.startswith("_"):
                    inspect.signature(getattr(obj, attr))
    assert str(inspect.signature(vexm.compress)) == "(data, level=6, threads=0)"
    assert str(inspect.signature(vexm.VexmDecompressor.decompress)) == "(self, /, data, max_length=-1)"


def test_stubs_check_the_readme_examples(tmp_path):
    pytest.importorskip("mypy")
    mypy = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull]
    package = os.path.dirname(vexm.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))
    example = tmp_path / "example.py"
    example.write_text(
        textwrap.dedent(
            """
            import tarfile
            import vexm

            data: bytes = b"x" * 100
            packed: bytes = vexm.compress(data, level=8)
            restored: bytes = vexm.decompress(packed, max_length=1 << 30)
            c = vexm.VexmCompressor(level=6, threads=0)
            stream: bytes = c.compress(data) + c.flush()
            d = vexm.VexmDecompressor()
            part: bytes = d.decompress(stream, max_length=10)
            done: bool = d.eof and not d.needs_input
            rest: bytes = d.unused_data + d.flush()
            with vexm.open("events.log.vx", "wt", encoding="utf-8") as t:
                t.write("text")
            with vexm.VexmFile(open("big.vx", "rb")) as f:
                head: bytes = f.read(65536)
            with tarfile.open(fileobj=vexm.open("dir.tar.vx")) as tar:
                tar.getnames()
            """
        )
    )
    bad = tmp_path / "bad.py"
    bad.write_text("import vexm\nvexm.compress(1, level='8')\n")
    env = dict(os.environ, MYPYPATH=os.path.dirname(package))
    ok = subprocess.run(mypy + ["--strict", str(example)], capture_output=True, text=True, env=env)
    assert ok.returncode == 0, ok.stdout
    wrong = subprocess.run(mypy + [str(bad)], capture_output=True, text=True, env=env)
    assert wrong.returncode == 1 and "compress" in wrong.stdout, wrong.stdout
