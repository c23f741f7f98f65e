# Types of the vexm package, for type checkers.
import io
from collections.abc import Iterable
from typing import IO, Literal, Protocol, SupportsIndex, TextIO, TypeVar, final, overload

from _typeshed import ReadableBuffer as _ReadableBuffer
from _typeshed import StrOrBytesPath as _Path
from _typeshed import WriteableBuffer as _WriteableBuffer
from typing_extensions import TypeAlias
_Self = TypeVar("_Self", bound="VexmFile")

class _Readable(Protocol):
    def read(self, __n: int) -> bytes: ...

class _Writable(Protocol):
    def write(self, __b: bytes) -> object: ...

_ReadBinaryMode: TypeAlias = Literal["", "r", "rb"]
_WriteBinaryMode: TypeAlias = Literal["w", "wb", "x", "xb"]
_TextMode: TypeAlias = Literal["rt", "wt", "xt"]

__version__: str
MIN_LEVEL: int
MAX_LEVEL: int
DEFAULT_LEVEL: int

class VexmError(OSError): ...

def compress(data: _ReadableBuffer, level: int = 6, threads: int = 0) -> bytes: ...
def decompress(data: _ReadableBuffer, max_length: int | None = None) -> bytes: ...

@final
class VexmCompressor:
    def __init__(self, level: int = 6, threads: int = 0) -> None: ...
    def compress(self, __data: _ReadableBuffer) -> bytes: ...
    def flush(self) -> bytes: ...

@final
class VexmDecompressor:
    def __init__(self) -> None: ...
    def decompress(self, data: _ReadableBuffer, max_length: int = -1) -> bytes: ...
    def flush(self, max_length: int = -1) -> bytes: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...

class VexmFile(io.BufferedIOBase, IO[bytes]):
    def __init__(
        self,
        filename: _Path | _Readable | _Writable,
        mode: _ReadBinaryMode | _WriteBinaryMode = "r",
        *,
        level: int = 6,
        threads: int = 0,
    ) -> None: ...
    def __enter__(self: _Self) -> _Self: ...
    def peek(self, n: int = 0) -> bytes: ...
    def read(self, size: int | None = -1) -> bytes: ...
    def read1(self, size: int = -1) -> bytes: ...
    def readinto(self, b: _WriteableBuffer) -> int: ...
    def readline(self, size: SupportsIndex | None = -1) -> bytes: ...
    def readlines(self, size: SupportsIndex | None = -1) -> list[bytes]: ...
    def write(self, data: _ReadableBuffer) -> int: ...
    def writelines(self, seq: Iterable[_ReadableBuffer]) -> None: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...

@overload
def open(
    filename: _Path | _Readable | _Writable,
    mode: _ReadBinaryMode | _WriteBinaryMode = "rb",
    level: int = 6,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> VexmFile: ...
@overload
def open(
    filename: _Path | _Readable | _Writable,
    mode: _TextMode,
    level: int = 6,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> TextIO: ...
@overload
def open(
    filename: _Path | _Readable | _Writable,
    mode: str,
    level: int = 6,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> VexmFile | TextIO: ...
def register_fsspec() -> None: ...
