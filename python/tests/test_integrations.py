"""fsspec and Dask: the compression "vexm" for files ending in .vx, in this
process and in Dask's fresh worker processes."""

import subprocess
import sys

import pytest

import vexm
from inputs import text

fsspec = pytest.importorskip("fsspec")


def test_registration_is_repeatable():
    vexm.register_fsspec()
    vexm.register_fsspec()
    assert fsspec.compression.compr["vexm"] is vexm.VexmFile
    assert fsspec.utils.infer_compression("logs/x.csv.vx") == "vexm"


def test_fsspec_imported_after_vexm_knows_the_compression():
    # vexm leaves fsspec unloaded until the program imports it itself.
    check = (
        "import sys, vexm\n"
        "assert 'fsspec' not in sys.modules\n"
        "import fsspec.compression, fsspec.utils\n"
        "assert fsspec.compression.compr['vexm'] is vexm.VexmFile\n"
        "assert fsspec.utils.infer_compression('x.vx') == 'vexm'\n"
    )
    subprocess.run([sys.executable, "-c", check], check=True)


@pytest.mark.parametrize("compression", ["infer", "vexm"])
def test_fsspec_open(tmp_path, compression):
    data = text(60_000).decode()
    path = str(tmp_path / "x.csv.vx")
    with fsspec.open(path, "wt", compression=compression) as f:
        f.write(data)
    assert vexm.decompress(open(path, "rb").read()) == data.encode()
    with fsspec.open(path, "rt", compression=compression) as f:
        assert f.read() == data


def test_pandas_through_fsspec(tmp_path):
    pandas = pytest.importorskip("pandas")
    path = tmp_path / "table.csv.vx"
    path.write_bytes(vexm.compress(b"a,b\n1,2\n3,4\n"))
    with fsspec.open(str(path), "rt", compression="infer") as f:
        frame = pandas.read_csv(f)
    assert frame["b"].tolist() == [2, 4]


@pytest.mark.parametrize("initializer", [vexm.register_fsspec, None], ids=["worker step", "none"])
def test_dask_bag_on_process_workers(tmp_path, initializer):
    dask = pytest.importorskip("dask")
    import dask.bag

    files = [text(20_000, seed=30 + i) for i in range(3)]
    for i, data in enumerate(files):
        (tmp_path / f"log{i}.vx").write_bytes(vexm.compress(data))
    lines = dask.bag.read_text(str(tmp_path / "log*.vx"), compression="vexm")
    with dask.config.set({"multiprocessing.initializer": initializer}):
        if initializer is None:
            # A fresh worker has not imported vexm and does not know the name.
            with pytest.raises(ValueError, match="vexm"):
                lines.count().compute(scheduler="processes", num_workers=2)
            return
        restored = lines.compute(scheduler="processes", num_workers=2)
    assert "".join(restored).encode() == b"".join(files)
