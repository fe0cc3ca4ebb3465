# SPDX-License-Identifier: MIT
"""Converting documents: ``convert`` for one, ``convert_many`` for many on a pool of processes.

The library keeps one last-error message and one result buffer per process, so
documents convert in parallel on processes, never on threads. The pool starts
its processes with ``spawn``: a script that calls ``convert_many`` needs the
``if __name__ == "__main__":`` guard.
"""

import collections
import multiprocessing
import os
import signal
import time
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

from . import Document, DocxError, _error

ConvertResult = collections.namedtuple("ConvertResult", "source ok text error ms")
ConvertResult.__doc__ = """One source's outcome: ``text`` when ``ok``, else the library's ``error``
message; ``ms`` is the time the conversion took in its process."""

# What each format reads from a document; tables and info are JSON text.
_RENDERINGS = {
    "gfm": lambda d: d._text("docx_content", 2),
    "markdown": lambda d: d._text("docx_content", 0),
    "plain": lambda d: d._text("docx_content", 1),
    "text": lambda d: d._text("docx_content", 3),
    "tables": lambda d: d._text("docx_tables"),
    "info": lambda d: d._text("docx_info"),
}

_BUFFERS = (bytes, bytearray, memoryview)


def _rendering(to):
    try:
        return _RENDERINGS[to]
    except KeyError:
        raise ValueError(f"to must be one of {', '.join(_RENDERINGS)}, not {to!r}") from None


def _portable(source):
    """A source as a worker process can be handed it: its path, or its bytes."""
    if isinstance(source, _BUFFERS):
        return bytes(source)
    if hasattr(source, "read"):
        return source.read()
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    raise TypeError("source must be a path (str or os.PathLike), bytes or a binary file, "
                    f"not {type(source).__name__}")


def convert(source, to="gfm"):
    """The text of one document in the format ``to``: gfm, markdown, plain, text, or tables
    and info (JSON text). ``source`` is a path (``str`` or ``os.PathLike``), the document's
    bytes (``bytes``, ``bytearray``, ``memoryview``) or a binary file object to read."""
    render = _rendering(to)
    source = _portable(source)
    document = Document.from_bytes(source) if isinstance(source, bytes) else Document(source)
    with document:
        return render(document)


def _timed(source, to):
    """(text, error, ms) of one conversion in this process."""
    start = time.perf_counter()
    try:
        text, error = convert(source, to), None
    except DocxError as e:
        text, error = None, e.message
    return text, error, (time.perf_counter() - start) * 1000


def _task(source, to, timeout):
    if timeout:
        # Past the timeout the process ends, even inside a library call.
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        return _timed(source, to)
    finally:
        if timeout:
            signal.setitimer(signal.ITIMER_REAL, 0)


def _executor(workers):
    return ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))


def _alone(source, to, timeout):
    """Converts in a process of its own: the one way to tell which file ended a worker."""
    start = time.perf_counter()
    with _executor(1) as one:
        try:
            return one.submit(_task, source, to, timeout).result()
        except BrokenProcessPool:
            ms = (time.perf_counter() - start) * 1000
    if timeout and ms >= timeout * 1000:
        return None, f"timeout after {timeout:g} s", ms
    return None, "worker crashed", ms


class _Pool:
    """A process pool that is built anew once a worker has died."""

    def __init__(self, workers, to, timeout):
        self.workers, self.to, self.timeout = workers, to, timeout
        self.executor = None

    def submit(self, source):
        if self.executor is None:
            self.executor = _executor(self.workers)
        return self.executor.submit(_task, source, self.to, self.timeout)

    def close(self):
        if self.executor is not None:
            self.executor.shutdown(wait=False, cancel_futures=True)
            self.executor = None


def _outcome(entry, window, pool):
    """(text, error, ms) of the oldest source in flight."""
    source, future = entry[1], entry[2]
    try:
        return future.result()
    except BrokenProcessPool:
        pass
    # One of the sources in flight ended a worker, and with it the pool: this
    # one runs again alone, the others that had not finished in a new pool.
    pool.close()
    for other in window:
        # Closing the broken pool cancels what it had not yet failed.
        if other[2].cancelled() or other[2].exception() is not None:
            other[2] = pool.submit(other[1])
    return _alone(source, pool.to, pool.timeout)


def _results(sources, to, workers, timeout, raise_errors):
    pool = _Pool(workers, to, timeout)
    window = collections.deque()  # [source, what the worker gets, future], oldest first

    def finish():
        entry = window.popleft()
        text, error, ms = _outcome(entry, window, pool)
        if error is not None and raise_errors:
            raise _error(error)
        return ConvertResult(entry[0], error is None, text, error, ms)

    try:
        for source in sources:
            portable = _portable(source)
            window.append([source, portable, pool.submit(portable)])
            # Enough in flight to keep every worker busy, few enough to hold.
            if len(window) >= 2 * workers:
                yield finish()
        while window:
            yield finish()
    finally:
        pool.close()


def convert_many(sources, to="gfm", workers=None, timeout=None, on_error="collect"):
    """Converts every source (as ``convert`` takes them) on ``workers`` processes (default:
    one per core) and yields a ``ConvertResult`` per source, in the order of ``sources``.

    ``timeout`` (seconds) ends a conversion that takes longer, with its process; a process
    that dies costs only its file (the error reads "timeout after N s" or "worker crashed").
    ``on_error="raise"`` raises the first failure (as ``DocxError``) instead of yielding it.
    File objects are read in this process; paths are opened by the workers."""
    _rendering(to)
    if on_error not in ("collect", "raise"):
        raise ValueError(f"on_error must be 'collect' or 'raise', not {on_error!r}")
    workers = workers or os.cpu_count() or 1
    return _results(iter(sources), to, workers, timeout, on_error == "raise")
