# SPDX-License-Identifier: MIT
"""Read, write, merge and edit Word DOCX files with the tavrimel-docx-tools library.

    import tavrimel_docx

    with tavrimel_docx.Document("report.docx") as doc:
        print(doc.markdown())
        count = doc.replace("north", "west", "report-west.docx")

Standard library only: the shared library is reached through ctypes (see
``_native`` for where it is looked for, and ``library_path()`` for the copy in
use).

Text goes in and comes out as ``str``, UTF-8 on the library's side. The
library passes a document's bytes through unchecked, so a result may hold
bytes that are no valid UTF-8; they are decoded as U+FFFD (errors="replace"),
which keeps every result safe to print, write and encode as JSON. Paths are
``str``, ``bytes`` or ``os.PathLike`` and reach the library as the file system
bytes (``os.fsencode``).

Every failure raises ``DocxError`` with the library's message (wrong argument
types raise ``TypeError``); where the message gives a system's reason, the
error is also an ``OSError`` with ``errno`` set (``DocxOSError``), and a file
that does not exist raises ``DocxFileNotFoundError``, also a
``FileNotFoundError``. The library keeps one process-wide last-error message
and one result buffer, so every call runs under one module lock and its result
is copied before the lock is released: threads may share the module and its
documents freely, and many documents convert in parallel on processes
(``convert_many``, ``tavrimel_docx.dask``), each with its own 64 handles.
"""

import errno
import gc
import json
import os
import threading
import weakref

from . import _native

__all__ = ["ConvertResult", "Document", "DocxError", "DocxFileNotFoundError", "DocxOSError",
           "convert", "convert_many", "library_path", "merge", "write_markdown", "write_text"]

__version__ = "0.1.0"

# docx_content's formats (DOCX_FORMAT_* in tavrimel_docx.h)
_MARKDOWN = 0
_PLAIN = 1
_GFM = 2
_TEXT = 3
_FLAVORS = {"gfm": _GFM, "basic": _MARKDOWN}

_lock = threading.Lock()
_loaded = None  # (CDLL, path), set on first use under _lock


class DocxError(Exception):
    """A failed operation; ``message`` (and ``str(error)``) is the library's message."""

    @property
    def message(self):
        return self.args[0]


class DocxOSError(DocxError, OSError):
    """A failure with a system's reason: ``errno`` is set, ``str(error)`` is the library's
    message, as for every ``DocxError``."""

    @property
    def message(self):
        return self.strerror

    def __str__(self):
        return self.strerror


class DocxFileNotFoundError(DocxOSError, FileNotFoundError):
    """A file that does not exist (``errno.ENOENT``)."""


# The system's reasons, as the library words them: "cannot open file: a.docx (Permission denied)".
_REASONS = {os.strerror(code): code for code in errno.errorcode}


def _error(message):
    """The exception for a library message: a DocxOSError where it ends in a system's reason."""
    reason = message[message.rfind(" (") + 2:-1] if message.endswith(")") else ""
    code = _REASONS.get(reason)
    if code is None:
        return DocxError(message)
    return (DocxFileNotFoundError if code == errno.ENOENT else DocxOSError)(code, message)


def _library():
    global _loaded
    if _loaded is None:
        try:
            lib, path = _native.load()
        except _native.LibraryNotFound as e:
            raise DocxError(str(e)) from None
        _loaded = (_native.declare(lib), path)
    return _loaded[0]


def library_path():
    """The path (or, when found on the system library path, the name) of the library in use."""
    with _lock:
        _library()
        return _loaded[1]


def _decode(raw):
    return raw.decode("utf-8", "replace")


def _encode_text(text, what):
    if not isinstance(text, str):
        raise TypeError(f"{what} must be str, not {type(text).__name__}")
    if "\0" in text:
        raise DocxError(f"{what} holds a NUL character")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise DocxError(f"{what} is not valid Unicode: {e.reason}") from None


def _encode_path(path):
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise DocxError(f"path holds a NUL byte: {path!r}")
    return raw


def _paths_json(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of paths, not a single path")
    # Surrogate escapes carry path bytes that are no UTF-8 through unchanged.
    names = [_encode_path(p).decode("utf-8", "surrogateescape") for p in paths]
    return json.dumps(names, ensure_ascii=False).encode("utf-8", "surrogateescape")


def _parse_json(text):
    try:
        return json.loads(text)
    except ValueError as e:
        raise DocxError(f"the library returned invalid JSON: {e}") from None


def _is_null(result):
    return result is None


def _is_negative(result):
    return result < 0


def _is_zero(result):
    return result == 0


def _call(name, args, failed, document=None):
    """Runs one export under the lock; raises DocxError when ``failed(result)``.

    With ``document`` its handle goes first. A text result is bytes that ctypes
    copied out of the library's buffer before the lock is released.
    """
    with _lock:
        lib = _library()
        if document is not None:
            args = (document._live_handle(),) + args
        result = getattr(lib, name)(*args)
        if failed(result):
            # A few failures leave no message; never raise an empty one.
            message = lib.docx_last_error()
            raise _error(_decode(message) if message else f"{name} failed")
        return result


def _close_handle(handle):
    # docx_close locks the handle table itself and leaves the last error
    # alone; it runs without _lock so that a collection during another call
    # cannot deadlock, and no call can be using a handle being collected.
    _loaded[0].docx_close(handle)


def _open(export, args):
    """A new handle from `export`. Documents that only a reference cycle keeps
    hold their handles until the collector runs: it runs before giving up."""
    try:
        return _call(export, args, _is_negative)
    except DocxError as e:
        if not e.message.startswith("too many open handles"):
            raise
        gc.collect()
        return _call(export, args, _is_negative)


class Document:
    """An open DOCX file. The library holds a copy of it in memory until ``close()``,
    the end of a ``with`` block, or garbage collection, whichever comes first."""

    def __init__(self, path):
        self.path = path
        self._adopt(_open("docx_open", (_encode_path(path),)))

    @classmethod
    def from_bytes(cls, data):
        """Opens a document from its bytes (``bytes``, ``bytearray`` or ``memoryview``);
        the library keeps its own copy. Messages name the document ``<memory>``."""
        raw = bytes(data)
        document = cls.__new__(cls)
        document.path = None
        document._adopt(_open("docx_open_memory", (raw, len(raw))))
        return document

    def _adopt(self, handle):
        self._handle = handle
        self._finalizer = weakref.finalize(self, _close_handle, handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Frees the library's copy; later calls raise DocxError. Closing twice is harmless."""
        with _lock:
            self._finalizer()

    @property
    def closed(self):
        return not self._finalizer.alive

    def _live_handle(self):
        if not self._finalizer.alive:
            raise DocxError("document is closed")
        return self._handle

    def _text(self, name, *args):
        return _decode(_call(name, args, _is_null, self))

    def markdown(self, flavor="gfm"):
        """The body as Markdown. ``flavor="gfm"``: GitHub-flavoured Markdown that
        Markdown readers read back as written: headings, lists, emphasis, links,
        pictures as ``![alt](media/name)`` (see ``extract_media``), footnotes,
        pipe or HTML tables. ``flavor="basic"``: the simple rendering of
        headings, **bold**, *italic*, pipe tables and --- page breaks."""
        if flavor not in _FLAVORS:
            raise ValueError("flavor must be 'gfm' or 'basic'")
        return self._text("docx_content", _FLAVORS[flavor])

    def text(self, full=False):
        """The body as plain text: one line per paragraph, table cells separated
        by tabs. ``full=True`` adds what readers see beyond that: list labels as
        Word shows them, note marks as [n] with the notes at the end."""
        return self._text("docx_content", _TEXT if full else _PLAIN)

    def extract_media(self, folder):
        """Writes the pictures ``markdown()`` shows below ``folder``/media/ and
        returns how many files were written."""
        return _call("docx_extract_media", (_encode_path(folder),), _is_negative, self)

    def tables(self):
        """The body's tables: a list of tables, each a list of rows, each a list of cell strings."""
        return _parse_json(self._text("docx_tables"))

    def info(self):
        """A summary dict: paragraphs, tables, images, styles, title, author, created, encrypted."""
        return _parse_json(self._text("docx_info"))

    def replace(self, find, replacement, out_path, *, ignore_case=False, whole_word=False,
                all_parts=False, regex=False):
        """Writes a copy with every occurrence of ``find`` replaced, also across runs,
        to ``out_path``, and returns the number of replacements. This document is
        not changed. ``ignore_case`` folds ASCII letters; ``whole_word`` requires a
        character that parts words (ASCII other than letters and digits; Unicode
        punctuation, symbols and separators) or the text's edge on both sides.
        ``all_parts`` also edits the headers, footers, notes and comments;
        ``regex`` takes ``find`` as an RE2 pattern, with $1..$9 in ``replacement``.
        A line feed in ``replacement`` becomes a line break, a tab a tab."""
        args = (_encode_text(find, "find"), _encode_text(replacement, "replacement"),
                _encode_path(out_path),
                _flags(ignore_case, whole_word, all_parts) | (_REGEX if regex else 0))
        return _call("docx_text_replace_ex", args, _is_negative, self)

    def fill(self, mapping, out_path, *, all_parts=False, ignore_case=False, whole_word=False):
        """Writes a copy with every key of ``mapping`` (placeholder text to value,
        both str) replaced by its value in one pass, and returns the number of
        replacements. Where two keys start at the same place, the longer wins."""
        if not all(isinstance(k, str) and isinstance(v, str) for k, v in mapping.items()):
            raise TypeError("mapping must map str to str")
        for text in list(mapping.keys()) + list(mapping.values()):
            _encode_text(text, "mapping")  # NUL characters and lone surrogates
        values = json.dumps(mapping, ensure_ascii=False).encode("utf-8")
        args = (values, _encode_path(out_path), _flags(ignore_case, whole_word, all_parts))
        return _call("docx_fill", args, _is_negative, self)


# The flags of docx_text_replace_ex and docx_fill.
_MATCH_CASE, _WHOLE_WORD, _ALL_PARTS, _REGEX = 1, 2, 4, 8


def _flags(ignore_case, whole_word, all_parts):
    return ((0 if ignore_case else _MATCH_CASE) | (_WHOLE_WORD if whole_word else 0)
            | (_ALL_PARTS if all_parts else 0))


def _write(text, text_format, out_path, resource_dir=None):
    resources = None if resource_dir is None else _encode_path(resource_dir)
    _call("docx_write_opt",
          (_encode_text(text, "text"), text_format, _encode_path(out_path), resources), _is_zero)


def write_markdown(text, out_path, *, flavor="gfm", resource_dir=None):
    """Writes a new DOCX file from Markdown. ``flavor`` "gfm" reads CommonMark with
    GitHub's tables, strike-through, autolinks and footnotes: lists, links, quotes, code,
    tables and notes come out as Word shows them; pictures whose relative path lies inside
    ``resource_dir`` are embedded, others become links. "basic" reads the line-based
    subset: # headings, --- page breaks, pipe tables, *italic* and **bold**. An existing
    file is replaced only once the new one is complete."""
    if flavor not in _FLAVORS:
        raise ValueError(f"flavor must be one of {sorted(_FLAVORS)}, not {flavor!r}")
    _write(text, _FLAVORS[flavor], out_path, resource_dir)


def write_text(text, out_path):
    """Writes a new DOCX file from plain text, one paragraph per line."""
    _write(text, _PLAIN, out_path)


def merge(paths, out_path):
    """Joins the bodies of the DOCX files ``paths`` into a new DOCX file at ``out_path``,
    which may be one of the inputs. The pictures, hyperlinks, notes, comments, lists and
    other parts a body refers to come along, and every input's styles (where inputs define
    one style ID, the first definition holds); the first input's final section (page setup,
    headers, footers) ends the result, laid out by its settings."""
    _call("docx_merge", (_paths_json(paths), _encode_path(out_path)), _is_zero)


from ._batch import ConvertResult, convert, convert_many  # noqa: E402  (needs Document)
