"""The vexm codec for numcodecs, and so for Zarr: Vexm(level=6), id "vexm".

The package's entry point in the group "numcodecs.codecs" names this class,
so numcodecs.get_codec({"id": "vexm", "level": 8}) finds it in any process,
Dask's workers included, without an import of vexm first.
"""

from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy

from . import DEFAULT_LEVEL, MAX_LEVEL, MIN_LEVEL, compress, decompress

__all__ = ["Vexm"]


class Vexm(Codec):
    """Compresses a chunk's bytes with vexm at `level` (0 fastest to 8 strongest)."""

    codec_id = "vexm"

    def __init__(self, level: int = DEFAULT_LEVEL) -> None:
        if not MIN_LEVEL <= level <= MAX_LEVEL:
            raise ValueError("level must be between {} and {}, not {}".format(MIN_LEVEL, MAX_LEVEL, level))
        self.level = level

    def encode(self, buf):
        return compress(ensure_contiguous_ndarray(buf), self.level)

    def decode(self, buf, out=None):
        buf = ensure_contiguous_ndarray(buf)
        if out is None:
            return decompress(buf)
        out = ensure_contiguous_ndarray(out)
        # A chunk that restores to more than `out` holds is refused before
        # it takes the memory.
        return ndarray_copy(decompress(buf, max_length=out.nbytes), out)

    def __repr__(self):
        return "{}(level={})".format(type(self).__name__, self.level)
