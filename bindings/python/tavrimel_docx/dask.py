# SPDX-License-Identifier: MIT
"""Converting documents on a Dask cluster: ``read_docx`` gives a ``dask.bag.Bag`` of results.

    from distributed import Client, LocalCluster
    from tavrimel_docx.dask import read_docx

    if __name__ == "__main__":
        with Client(LocalCluster(n_workers=4, threads_per_worker=1)):
            failed = read_docx(paths).filter(lambda r: not r.ok).compute()

Dask is optional: ``import tavrimel_docx`` never imports it, and this module
raises ImportError when it is missing (Debian: python3-dask, and
python3-distributed for a cluster).
"""

try:
    import dask.bag
except ImportError as e:
    raise ImportError("tavrimel_docx.dask needs Dask: install python3-dask (and "
                      "python3-distributed for a cluster), or pip install dask[bag] "
                      "distributed") from e

from . import ConvertResult
from ._batch import _portable, _rendering, _timed

__all__ = ["read_docx"]


def _record(item, to):
    source, portable = item
    text, error, ms = _timed(portable, to)
    return ConvertResult(source, error is None, text, error, ms)


def read_docx(sources, to="gfm", partition_size=64):
    """A bag with one ``ConvertResult`` per source, in order, converted where the bag is
    computed: paths are opened by the workers (which must see them), bytes and file
    objects (read here) travel with the task. A record's ``source`` is the path, or the
    source's position in ``sources`` for bytes and file objects. ``partition_size`` files
    make one task."""
    _rendering(to)
    items = []
    for position, source in enumerate(sources):
        portable = _portable(source)
        items.append((position if isinstance(portable, bytes) else source, portable))
    return dask.bag.from_sequence(items, partition_size=partition_size).map(_record, to)
