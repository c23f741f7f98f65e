"""vexm's build backend (PEP 517): the standard library and CMake only.

A wheel is the package as CMake installs it: a private build folder in the
temporary directory, configured with the module on and the tests off, builds
the module's target alone and installs the component "python" into a staging
folder, which is zipped beside its .dist-info. Nothing is written into the
source tree, so that a build/ folder there plays no part. The version is the
one of project() in CMakeLists.txt.
"""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

NAME = "vexm"
SUMMARY = "Lossless compression: reduced-offset LZ with an adaptive range coder"
CLASSIFIERS = [
    "Development Status :: 3 - Alpha",
    "Intended Audience :: Developers",
    "License :: OSI Approved :: MIT License",
    "Operating System :: POSIX :: Linux",
    "Programming Language :: C++",
    "Programming Language :: Python :: 3",
    "Programming Language :: Python :: Implementation :: CPython",
    "Topic :: System :: Archiving :: Compression",
]
ENTRY_POINTS = "[numcodecs.codecs]\nvexm = vexm.numcodecs:Vexm\n"
# What the configure step reads with the tests off, and the texts around it.
SDIST_PATHS = [
    "CMakeLists.txt",
    "LICENSE",
    "README.md",
    "pyproject.toml",
    "cmake",
    "doc",
    "include",
    "python",
    "src",
]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return write_dist_info(Path(metadata_directory))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="vexm-wheel-") as temp:
        staging = Path(temp, "staging")
        _build_package(Path(temp, "build"), staging)
        if metadata_directory is None:
            write_dist_info(staging)
        else:
            # The .dist-info folder that prepare_metadata_for_build_wheel wrote.
            shutil.copytree(metadata_directory, staging / _dist_info_name())
        name = f"{NAME}-{_version()}-{_wheel_tag()}.whl"
        _zip_wheel(staging, Path(wheel_directory, name))
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    name = f"{base}.tar.gz"
    pkg_info = _metadata().encode()
    with tarfile.open(Path(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in SDIST_PATHS:
            tar.add(ROOT / path, f"{base}/{path}", filter=_sdist_member)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size, info.mode, info.mtime = len(pkg_info), 0o644, int(time.time())
        tar.addfile(info, io.BytesIO(pkg_info))
    return name


def _version():
    match = re.search(r"project\(\s*vexm\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return match[1]


def _wheel_tag():
    # The extension is built for the running interpreter, whose SOABI
    # (cpython-311-x86_64-linux-gnu, cpython-313t-...) names its ABI.
    if sys.implementation.name != "cpython":
        raise RuntimeError("vexm's extension is built for CPython only")
    abi = "cp" + sysconfig.get_config_var("SOABI").split("-")[1]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{sys.version_info.major}{sys.version_info.minor}-{abi}-{platform}"


def _build_package(build, staging):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building vexm needs CMake 3.25 or later on PATH")
    subprocess.run(
        [
            cmake, "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVEXM_BUILD_PYTHON=ON",
            "-DVEXM_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DVEXM_PYTHON_INSTALL_DIR={staging}",
        ],
        check=True,
    )
    # cmake --build reads CMAKE_BUILD_PARALLEL_LEVEL itself.
    jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j2"]
    subprocess.run([cmake, "--build", build, "--target", "vexm_python", *jobs], check=True)
    subprocess.run([cmake, "--install", build, "--component", "python", "--strip"], check=True)


def _dist_info_name():
    return f"{NAME}-{_version()}.dist-info"


def write_dist_info(directory):
    """Writes the .dist-info folder into `directory`: for the wheel, and for
    the build tree and `cmake --install`, where it lets importlib.metadata
    find the version and the entry points."""
    dist_info = Path(directory) / _dist_info_name()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata())
    (dist_info / "WHEEL").write_text(
        f"Wheel-Version: 1.0\nGenerator: vexm_build\nRoot-Is-Purelib: false\nTag: {_wheel_tag()}\n"
    )
    (dist_info / "entry_points.txt").write_text(ENTRY_POINTS)
    shutil.copyfile(ROOT / "LICENSE", dist_info / "LICENSE")
    return dist_info.name


def _metadata():
    fields = [
        ("Metadata-Version", "2.1"),
        ("Name", NAME),
        ("Version", _version()),
        ("Summary", SUMMARY),
        ("License", "MIT"),
        ("License-File", "LICENSE"),
        ("Requires-Python", ">=3.10"),
        *(("Classifier", classifier) for classifier in CLASSIFIERS),
        ("Description-Content-Type", "text/markdown"),
    ]
    # The long description: the README's part on the Python module.
    readme = (ROOT / "README.md").read_text()
    python_part = re.search(r"^## Python\n.*?(?=^## )", readme, re.M | re.S)
    header = "".join(f"{key}: {value}\n" for key, value in fields)
    return f"{header}\n{python_part[0] if python_part else SUMMARY}"


def _zip_wheel(staging, path):
    # The .dist-info last, its RECORD at the very end, as the format asks.
    files = sorted(
        (file for file in staging.rglob("*") if file.is_file()),
        key=lambda file: (file.parent.name.endswith(".dist-info"), file.relative_to(staging).as_posix()),
    )
    record = io.StringIO()
    rows = csv.writer(record, lineterminator="\n")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for file in files:
            name, data = file.relative_to(staging).as_posix(), file.read_bytes()
            _zip_add(wheel, name, data, file.stat().st_mode)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            rows.writerow([name, f"sha256={digest}", len(data)])
        record_name = f"{_dist_info_name()}/RECORD"
        rows.writerow([record_name, "", ""])
        _zip_add(wheel, record_name, record.getvalue().encode(), 0o644)


def _zip_add(wheel, name, data, mode):
    # A fixed date, so that the same build gives the same wheel.
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = (0o100000 | (0o755 if mode & 0o111 else 0o644)) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, data)


def _sdist_member(info):
    if "__pycache__" in info.name.split("/") or info.name.endswith(".pyc"):
        return None
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info
