"""pip with no package index: the package installed into a fresh venv from
the source tree, and a wheel built from the sdist."""

import base64
import csv
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import vexm

pytest.importorskip("ensurepip", reason="venv cannot install pip here")

ROOT = Path(__file__).resolve().parents[2]

# pip and the interpreter see neither this machine's pip configuration nor
# the build tree's package; no byte code lands in the source tree.
ENV = {key: value for key, value in os.environ.items() if not key.startswith("PIP_") and key != "PYTHONPATH"}
ENV.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1", PYTHONDONTWRITEBYTECODE="1")


def run(*command, cwd):
    return subprocess.run(command, cwd=cwd, env=ENV, check=True, stdout=subprocess.PIPE, text=True).stdout


def tree():
    """The source tree's paths, less the build folders and Git's own."""
    paths = set()
    for folder, subfolders, files in os.walk(ROOT):
        if folder == str(ROOT):
            subfolders[:] = [name for name in subfolders if not name.startswith(("build", "out", ".git"))]
        paths.update(os.path.join(folder, name) for name in subfolders + files)
    return paths


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    folder = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", folder], env=ENV, check=True)
    return folder


def test_pip_install_from_the_tree(venv):
    before = tree()
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", ROOT, cwd=venv)
    assert tree() == before

    report = (
        "import importlib.metadata as m, json, vexm\n"
        "assert vexm.decompress(vexm.compress(b'abc' * 1000)) == b'abc' * 1000\n"
        "print(json.dumps([m.version('vexm'), vexm.__version__, vexm.__file__,\n"
        "    [[e.name, e.value] for e in m.entry_points(group='numcodecs.codecs')]]))\n"
    )
    version, module_version, path, entry_points = json.loads(run(python, "-c", report, cwd=venv))
    # The build tree's module carries the version of project() in CMake.
    assert version == module_version == vexm.__version__
    assert Path(path).is_relative_to(venv)
    assert ["vexm", "vexm.numcodecs:Vexm"] in entry_points
    listed = json.loads(run(python, "-m", "pip", "list", "--format=json", cwd=venv))
    assert {"name": "vexm", "version": version} in listed


def test_the_sdist_builds_a_wheel(venv, tmp_path):
    python = venv / "bin" / "python"
    build_sdist = "import sys, vexm_build; print(vexm_build.build_sdist(sys.argv[1]))"
    backend = ENV | {"PYTHONPATH": str(ROOT / "python" / "build_backend")}
    sdist = tmp_path / subprocess.run(
        [python, "-c", build_sdist, tmp_path], cwd=ROOT, env=backend, check=True, stdout=subprocess.PIPE, text=True
    ).stdout.strip()
    base = f"vexm-{vexm.__version__}"
    with tarfile.open(sdist) as tar:
        assert f"{base}/PKG-INFO" in tar.getnames()

    run(python, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", tmp_path / "wheels", sdist, cwd=tmp_path)
    [wheel_path] = (tmp_path / "wheels").iterdir()
    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        record = list(csv.reader(io.StringIO(wheel.read(f"{base}.dist-info/RECORD").decode())))
        assert {row[0] for row in record} == names
        for name, digest, size in record:
            if name.endswith("/RECORD"):
                continue
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), name
        tag = wheel_path.name.removesuffix(".whl").split("-", 2)[2]
        assert f"Tag: {tag}\n" in wheel.read(f"{base}.dist-info/WHEEL").decode()

    package = {f"vexm/{path.name}" for path in (ROOT / "python" / "vexm").iterdir() if path.is_file()}
    [extension] = {name for name in names if name.startswith("vexm/_vexm.") and name.endswith(".so")}
    assert {name for name in names if name.startswith("vexm/")} == package | {extension}
