"""Compression with vexm: whole buffers, data in pieces, and files as streams.

compress() and decompress() work on bytes-like objects; VexmCompressor and
VexmDecompressor take data piece by piece as bz2's objects do; open() and
VexmFile read and write compressed files as bz2.open() and bz2.BZ2File do.
The coding runs without the GIL, so several Python threads compress or
restore at once.

Data that is damaged or not vexm's raises VexmError (an OSError); data that
ends before the file does raises EOFError.

With fsspec installed, importing vexm registers the compression "vexm" for
the suffix ".vx" (at once where fsspec is loaded, else as fsspec is
imported), so that fsspec.open("data.csv.vx", "rt", compression="infer")
reads it. A process that has not imported vexm does not know the name: give
Dask's process workers register_fsspec as their initializer (see the README).

Importing vexm also registers the archive format "vxtar" (".tar.vx") with
shutil.make_archive() and shutil.unpack_archive(); numcodecs (and so Zarr)
finds the codec "vexm" through the package's entry point, vexm.numcodecs.
"""

import builtins
import importlib.util
import io
import os
import shutil
import sys
from threading import RLock

from ._vexm import (
    DEFAULT_LEVEL,
    MAX_LEVEL,
    MIN_LEVEL,
    VexmCompressor,
    VexmDecompressor,
    VexmError,
    __version__,
    _Decoder,
    _Encoder,
    compress,
    decompress,
)

__all__ = [
    "VexmCompressor",
    "VexmDecompressor",
    "VexmError",
    "VexmFile",
    "compress",
    "decompress",
    "open",
    "register_fsspec",
    "DEFAULT_LEVEL",
    "MIN_LEVEL",
    "MAX_LEVEL",
]

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 2

# The reads between the restored bytes and VexmFile's buffer; each is one
# library call without the GIL.
_BUFFER_SIZE = 128 * 1024


class _DecodingReader(io.RawIOBase):
    """The restored bytes as a raw stream, under VexmFile's buffer.

    A seek forward reads ahead; one backward starts the decoding again from
    the start of the data.
    """

    def __init__(self, fp):
        self._fp = fp
        self._decoder = _Decoder(fp)
        self._pos = 0
        self._size = -1  # the restored size, once the end is met

    def readable(self):
        return True

    def seekable(self):
        return self._decoder.seekable()

    def readinto(self, b):
        n = self._decoder.readinto(b)
        if n == 0 and len(memoryview(b)):
            self._size = self._pos
        self._pos += n
        return n

    def close(self):
        self._decoder = None
        super().close()

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            if self._size < 0:
                self._skip(-1)
            offset += self._size
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        if offset < self._pos:
            if not self.seekable():
                raise io.UnsupportedOperation("the compressed file cannot seek back")
            self._decoder.rewind()
            self._pos = 0
        self._skip(max(offset, 0) - self._pos)
        return self._pos

    def _skip(self, count):
        """Reads `count` bytes (all, for -1) and drops them."""
        scratch = bytearray(_BUFFER_SIZE)
        while count != 0:
            view = memoryview(scratch)
            if 0 < count < len(scratch):
                view = view[:count]
            n = self.readinto(view)
            if n == 0:
                break
            if count > 0:
                count -= n


class VexmFile(io.BufferedIOBase):
    """A file object that reads or writes a vexm-compressed file.

    VexmFile(filename, mode="r", *, level=6, threads=0). `filename` is a path
    (str, bytes or os.PathLike), which the VexmFile opens and closes, or a
    file object to read or write, which it leaves open. `mode` is "r" or "rb"
    to read, "w" or "wb" to write, "x" or "xb" to create a new file. `level`
    (0 to 8) and `threads` (0: two where the machine has two cores, 1: the
    calling thread only) apply to writing; the output is the same bytes for
    every thread count.

    Calls from several threads are taken one at a time. A write refused
    before any of its bytes were taken (a buffer that is not contiguous)
    leaves the file as it was; once a write has failed after that, the file
    is incomplete and close() raises VexmError rather than end it quietly.
    A file object in append mode, or on a descriptor that appends or cannot
    seek, gets the whole compressed file at close, held back meanwhile in
    memory up to 1 MiB and beyond that in an unnamed temporary file.
    """

    def __init__(self, filename, mode="r", *, level=DEFAULT_LEVEL, threads=0):
        self._lock = RLock()
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._buffer = None
        self._encoder = None
        self._encoder_failed = False

        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb"):
            mode = "wb"
            mode_code = _MODE_WRITE
        elif mode in ("x", "xb"):
            mode = "xb"
            mode_code = _MODE_WRITE
        elif mode in ("a", "ab"):
            raise ValueError(
                "Invalid mode: {!r}: a vexm file cannot be appended to, since its first bytes depend on "
                "its last ones and nothing may follow its end; write a new file instead".format(mode)
            )
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))
        if not MIN_LEVEL <= level <= MAX_LEVEL:
            raise ValueError("level must be between {} and {}".format(MIN_LEVEL, MAX_LEVEL))
        if threads < 0:
            raise ValueError("threads must be 0 or more")

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")

        try:
            if mode_code == _MODE_READ:
                self._buffer = io.BufferedReader(_DecodingReader(self._fp), _BUFFER_SIZE)
            else:
                self._encoder = _Encoder(self._fp, level, threads)
                self._pos = 0
        except BaseException:
            if self._closefp:
                self._fp.close()
            self._fp = None
            raise
        self._mode = mode_code

    def close(self):
        """Finishes a written file, and closes the file if VexmFile opened it.

        Closing a closed file does nothing.
        """
        with self._lock:
            self._close()

    def _close(self):
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
            else:
                self._encoder_failed = self._encoder.failed()
                self._encoder.end()
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED
                self._buffer = None
                self._encoder = None

    def __exit__(self, exc_type, exc_value, traceback):
        # A failed write on its way out of the with block reports the
        # failure already: close() does not add its own over it.
        try:
            self.close()
        except VexmError:
            if exc_type is None or not self._encoder_failed:
                raise

    @property
    def closed(self):
        """True once the file is closed."""
        return self._mode == _MODE_CLOSED

    def fileno(self):
        """The descriptor of the underlying file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        """Whether seek() is supported: reading, from a file that can seek."""
        with self._lock:
            return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def peek(self, n=0):
        """Restored bytes ahead, without moving: at least one unless at the end."""
        with self._lock:
            self._check_can_read()
            return self._buffer.peek(n)

    def read(self, size=-1):
        """Up to `size` restored bytes (all that are left for -1 or None)."""
        with self._lock:
            self._check_can_read()
            return self._buffer.read(size)

    def read1(self, size=-1):
        """Up to `size` restored bytes, with at most one read of the data."""
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        with self._lock:
            self._check_can_read()
            return self._buffer.read1(size)

    def readinto(self, b):
        """Restores bytes into `b`; returns their count."""
        with self._lock:
            self._check_can_read()
            return self._buffer.readinto(b)

    def readline(self, size=-1):
        """One line of the restored data, up to `size` bytes."""
        if not isinstance(size, int):
            if not hasattr(size, "__index__"):
                raise TypeError("Integer argument expected")
            size = size.__index__()
        with self._lock:
            self._check_can_read()
            return self._buffer.readline(size)

    def readlines(self, size=-1):
        """The lines of the restored data, as far as `size` bytes."""
        if not isinstance(size, int):
            if not hasattr(size, "__index__"):
                raise TypeError("Integer argument expected")
            size = size.__index__()
        with self._lock:
            self._check_can_read()
            return self._buffer.readlines(size)

    def write(self, data):
        """Compresses the bytes-like `data`; returns its length in bytes."""
        with self._lock:
            self._check_can_write()
            if isinstance(data, (bytes, bytearray)):
                length = len(data)
            else:
                data = memoryview(data)
                length = data.nbytes
            self._encoder.write(data)
            self._pos += length
        return length

    def writelines(self, seq):
        for data in seq:
            self.write(data)

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves in the restored data and returns the new position.

        A seek backward decodes again from the start; one forward reads ahead.
        """
        with self._lock:
            self._check_can_seek()
            return self._buffer.seek(offset, whence)

    def tell(self):
        """The position in the restored data (written, in write mode)."""
        with self._lock:
            self._check_not_closed()
            if self._mode == _MODE_READ:
                return self._buffer.tell()
            return self._pos

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if self._mode != _MODE_READ:
            self._check_not_closed()
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if self._mode != _MODE_WRITE:
            self._check_not_closed()
            raise io.UnsupportedOperation("File not open for writing")

    def _check_can_seek(self):
        if self._mode != _MODE_READ:
            self._check_not_closed()
            raise io.UnsupportedOperation("Seeking is only supported on files open for reading")
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")


def open(filename, mode="rb", level=DEFAULT_LEVEL, encoding=None, errors=None, newline=None):
    """Opens a vexm-compressed file in binary or text mode.

    `filename` is a path (str, bytes or os.PathLike) or a file object to read
    or write. `mode` is "r", "rb", "w", "wb", "x" or "xb" for binary, or
    "rt", "wt" or "xt" for text (the default "rb"). Binary mode gives a
    VexmFile; text mode wraps one in an io.TextIOWrapper with the encoding,
    error handling and newlines given, which binary mode does not take.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: {!r}".format(mode))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary_file = VexmFile(filename, mode.replace("t", ""), level=level)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file


def _make_vxtar(base_name, base_dir, verbose=0, dry_run=0, owner=None, group=None, logger=None, root_dir=None):
    """Writes base_name + ".tar.vx", a tar file of base_dir, for shutil.make_archive()."""
    import tarfile

    archive_name = base_name + ".tar.vx"
    archive_dir = os.path.dirname(archive_name)
    if archive_dir and not os.path.exists(archive_dir):
        if logger is not None:
            logger.info("creating %s", archive_dir)
        if not dry_run:
            os.makedirs(archive_dir)
    if logger is not None:
        logger.info("Creating tar archive")
    if dry_run:
        return archive_name

    uid = _owner_id(owner, "pwd", "getpwnam")
    gid = _owner_id(group, "grp", "getgrnam")

    def set_owner(member):
        if gid is not None:
            member.gid, member.gname = gid, group
        if uid is not None:
            member.uid, member.uname = uid, owner
        return member

    source = base_dir if root_dir is None else os.path.join(root_dir, base_dir)
    with VexmFile(archive_name, "w") as packed, tarfile.open(fileobj=packed, mode="w") as tar:
        tar.add(source, arcname=base_dir, filter=set_owner)
    return archive_name


# shutil.make_archive() passes root_dir, rather than changing the working
# folder around the call, to functions that say they take it.
_make_vxtar.supports_root_dir = True


def _owner_id(name, module_name, lookup):
    """The id of a user or group name, for the archive's members; None to keep theirs."""
    if name is None:
        return None
    try:
        return getattr(__import__(module_name), lookup)(name)[2]
    except (ImportError, KeyError):
        return None


def _unpack_vxtar(filename, extract_dir, *, filter=None):
    """Unpacks a ".tar.vx" archive into extract_dir, for shutil.unpack_archive().

    No member is written outside extract_dir: where tarfile has extraction
    filters, the "data" filter is the default; elsewhere a member whose name
    or link leaves extract_dir, or that is a device, stops the unpacking
    before anything is written.
    """
    import tarfile

    try:
        with VexmFile(filename) as packed, tarfile.open(fileobj=packed, mode="r:") as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(extract_dir, filter=filter or "data")
            else:
                _check_members(tar, filename, extract_dir)
                tar.extractall(extract_dir)
    except (VexmError, EOFError, tarfile.ReadError) as error:
        raise shutil.ReadError("{} is not a vexm-compressed tar file: {}".format(filename, error)) from error


def _check_members(tar, filename, extract_dir):
    """Refuses an archive with a member that would land outside extract_dir."""
    root = os.path.realpath(extract_dir)

    def inside(path):
        path = os.path.realpath(os.path.join(root, path))
        return path == root or path.startswith(root + os.sep)

    for member in tar.getmembers():
        link = None
        if member.issym():
            link = os.path.join(os.path.dirname(member.name), member.linkname)
        elif member.islnk():
            link = member.linkname
        if os.path.isabs(member.name) or not inside(member.name) or (link is not None and not inside(link)):
            raise shutil.ReadError("{}: the member {!r} would be written outside {}".format(filename, member.name, extract_dir))
        if member.isdev():
            raise shutil.ReadError("{}: the member {!r} is a device".format(filename, member.name))


def _register_archive_format():
    """Registers "vxtar" with shutil, both ways; a second import changes nothing."""
    if all(name != "vxtar" for name, _ in shutil.get_archive_formats()):
        shutil.register_archive_format("vxtar", _make_vxtar, description="vexm'ed tar-file")
    if all(name != "vxtar" for name, _, _ in shutil.get_unpack_formats()):
        shutil.register_unpack_format("vxtar", [".tar.vx"], _unpack_vxtar, description="vexm'ed tar-file")


def register_fsspec():
    """Registers the compression "vexm" with fsspec, for the suffix "vx".

    Importing vexm does this (or, where fsspec is not loaded yet, has it done
    as fsspec is imported); calling it again
    changes nothing. A worker process that has not imported vexm calls it as
    its initializer: dask.config.set({"multiprocessing.initializer":
    vexm.register_fsspec}) for Dask's process scheduler.
    """
    try:
        from fsspec.compression import register_compression
    except ImportError:
        return
    register_compression("vexm", VexmFile, "vx", force=True)


class _RegisterOnImport:
    """Registers the compression once fsspec is imported.

    Importing fsspec takes some 15 MiB and a tenth of a second, which a
    program that reads vexm files without fsspec should not pay; so where
    fsspec is not loaded yet, this finder on sys.meta_path waits for its
    import and registers the compression as soon as the module has run.
    """

    def find_spec(self, name, path=None, target=None):
        if name != "fsspec":
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            found = finder.find_spec(name, path, target)
            if found is not None:
                break
        else:
            return None
        if found.loader is not None and hasattr(found.loader, "exec_module"):
            found.loader = _RegisteringLoader(found.loader, self)
        return found


class _RegisteringLoader:
    """fsspec's own loader, which registers the compression after it ran.

    (Not derived from importlib.abc.Loader: importing that module would take
    more memory than the rest of vexm.)"""

    def __init__(self, loader, finder):
        self._loader = loader
        self._finder = finder

    def create_module(self, *args):
        return self._loader.create_module(*args)

    def exec_module(self, module):
        self._loader.exec_module(module)
        if self._finder in sys.meta_path:
            sys.meta_path.remove(self._finder)
        register_fsspec()

    def __getattr__(self, name):
        return getattr(self._loader, name)


if "fsspec" in sys.modules:
    register_fsspec()
elif importlib.util.find_spec("fsspec") is not None:
    sys.meta_path.insert(0, _RegisterOnImport())

_register_archive_format()
