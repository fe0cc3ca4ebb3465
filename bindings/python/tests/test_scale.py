# SPDX-License-Identifier: MIT
"""convert, convert_many and the Dask bag: sources of every kind, errors that fit Python,
results in order, and files that hang a worker.

The Dask tests run where Dask and distributed are installed (Debian: python3-dask,
python3-distributed; ctest runs them with /usr/bin/python3) and skip elsewhere.
"""

import errno
import io
import json
import os
import pathlib
import subprocess
import sys
import unittest

import tavrimel_docx
from tavrimel_docx import DocxError, DocxFileNotFoundError, DocxOSError

from test_tavrimel_docx import REPORT_BODY, TempDirTest, para, write_docx

COMPOUND_FILE = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(1016)
ENCRYPTED = "encrypted document (encrypted:true); password-protected DOCX is not supported"


class Corpus(TempDirTest):
    """A good document, one per paragraph text, and bad sources."""

    def setUp(self):
        super().setUp()
        self.report = write_docx(self.dir / "report.docx", REPORT_BODY)
        self.not_zip = self.dir / "not.docx"
        self.not_zip.write_bytes(b"plain text")
        self.missing = self.dir / "missing.docx"

    def numbered(self, n):
        return [write_docx(self.dir / f"{i}.docx", para(f"document {i}")) for i in range(n)]


class ConvertTest(Corpus):
    def test_every_kind_of_source_reads_as_the_path(self):
        data = self.report.read_bytes()
        sources = {"str": str(self.report), "PathLike": self.report, "bytes": data,
                   "bytearray": bytearray(data), "memoryview": memoryview(data),
                   "file": io.BytesIO(data)}
        with tavrimel_docx.Document(self.report) as doc:
            expected = {"gfm": doc.markdown(), "markdown": doc.markdown(flavor="basic"),
                        "plain": doc.text(), "text": doc.text(full=True),
                        "tables": doc.tables(), "info": doc.info()}
        for kind, source in sources.items():
            for to, want in expected.items():
                with self.subTest(kind=kind, to=to):
                    if kind == "file":
                        source.seek(0)
                    got = tavrimel_docx.convert(source, to=to)
                    self.assertEqual(json.loads(got) if to in ("tables", "info") else got, want)

    def test_failures_raise_the_fitting_exception(self):
        cases = [
            (self.missing, DocxFileNotFoundError, errno.ENOENT,
             f"cannot open file: {self.missing} (No such file or directory)"),
            (self.dir, DocxOSError, errno.EISDIR, f"cannot open file: {self.dir} (Is a directory)"),
            (self.not_zip, DocxError, None, "not a valid ZIP/DOCX archive"),
            (b"plain text", DocxError, None, "not a valid ZIP/DOCX archive"),
            (COMPOUND_FILE, DocxError, None,
             "not a DOCX file: <memory> is a legacy binary Office document (such as a Word "
             "97-2003 .doc); save it as .docx first"),
        ]
        for source, kind, code, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(kind) as caught:
                    tavrimel_docx.convert(source, to="markdown")
                error = caught.exception
                self.assertIs(type(error), kind)
                self.assertEqual(str(error), message)
                self.assertEqual(error.message, message)
                self.assertEqual(isinstance(error, OSError), code is not None)
                if code is not None:
                    self.assertEqual(error.errno, code)
        self.assertTrue(issubclass(DocxFileNotFoundError, FileNotFoundError))

    def test_arguments_that_cannot_be_sources_or_formats(self):
        with self.assertRaisesRegex(ValueError, "to must be one of gfm, markdown"):
            tavrimel_docx.convert(self.report, to="html")
        with self.assertRaisesRegex(TypeError, "not int"):
            tavrimel_docx.convert(42)
        with self.assertRaisesRegex(ValueError, "on_error"):
            tavrimel_docx.convert_many([self.report], on_error="ignore")

    def test_version_is_the_projects(self):
        expected = os.environ.get("TAVRIMEL_DOCX_VERSION")
        if not expected:
            self.skipTest("TAVRIMEL_DOCX_VERSION is not set (ctest sets it)")
        self.assertEqual(tavrimel_docx.__version__, expected)


class ConvertManyTest(Corpus):
    def test_results_come_in_input_order(self):
        sources = self.numbered(70)  # beyond the 64 handles of one process
        sources[3] = self.missing
        sources[40] = self.report.read_bytes()
        sources[41] = io.BytesIO(b"plain text")
        results = list(tavrimel_docx.convert_many(sources, to="plain", workers=2))
        self.assertEqual([r.source for r in results], sources)
        for i, r in enumerate(results):
            with self.subTest(i=i):
                if i == 3:
                    self.assertEqual((r.ok, r.text), (False, None))
                    self.assertEqual(r.error,
                                     f"cannot open file: {self.missing} (No such file or directory)")
                elif i == 41:
                    self.assertEqual(r.error, "not a valid ZIP/DOCX archive")
                elif i == 40:
                    self.assertEqual(r.text, tavrimel_docx.convert(self.report, to="plain"))
                else:
                    self.assertEqual((r.ok, r.text, r.error), (True, f"document {i}\n", None))
                self.assertGreaterEqual(r.ms, 0)

    def test_raise_stops_at_the_first_failure(self):
        sources = self.numbered(3) + [self.missing] + self.numbered(2)
        seen = []
        with self.assertRaises(DocxFileNotFoundError):
            for r in tavrimel_docx.convert_many(sources, to="plain", workers=2, on_error="raise"):
                seen.append(r.source)
        self.assertEqual(seen, sources[:3])

    def test_a_file_that_hangs_costs_itself_only(self):
        # Opening a FIFO that nobody writes to blocks inside the library, as a
        # stuck network file system would.
        fifo = self.dir / "stuck.docx"
        os.mkfifo(fifo)
        sources = self.numbered(4)
        sources.insert(1, fifo)
        results = list(tavrimel_docx.convert_many(sources, to="plain", workers=2, timeout=1))
        self.assertEqual([r.error for r in results],
                         [None, "timeout after 1 s", None, None, None])
        self.assertEqual([r.text for r in results if r.ok],
                         [f"document {i}\n" for i in range(4)])


def _dask_missing():
    try:
        import dask.bag  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        return True
    return False


class DaskImportTest(unittest.TestCase):
    def run_python(self, code):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)

    def test_the_package_never_imports_dask(self):
        r = self.run_python("import sys, tavrimel_docx; print('dask' in sys.modules)")
        self.assertEqual((r.returncode, r.stdout), (0, "False\n"), r.stderr)

    def test_missing_dask_is_named(self):
        r = self.run_python("import sys; sys.modules['dask'] = None\n"
                            "try:\n    import tavrimel_docx.dask\n"
                            "except ImportError as e:\n    print(e)")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("install python3-dask", r.stdout)


@unittest.skipIf(_dask_missing(), "Dask and distributed are not installed "
                                  "(Debian: python3-dask python3-distributed)")
class DaskTest(Corpus):
    @classmethod
    def setUpClass(cls):
        from distributed import Client, LocalCluster
        cls.cluster = LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                   dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_bag_of_records_as_convert_many_gives(self):
        from tavrimel_docx.dask import read_docx
        sources = self.numbered(5) + [self.missing, self.report.read_bytes()]
        bag = read_docx(sources, to="plain", partition_size=2)
        self.assertEqual(bag.npartitions, 4)
        records = bag.compute()
        expected = list(tavrimel_docx.convert_many(sources, to="plain", workers=2))
        self.assertEqual([r.source for r in records], sources[:6] + [6])
        self.assertEqual([(r.ok, r.text, r.error) for r in records],
                         [(r.ok, r.text, r.error) for r in expected])


if __name__ == "__main__":
    unittest.main()
