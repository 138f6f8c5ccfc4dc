"""AnnData and h5ad files, the log as a DataFrame, logged steps and the
command line."""
import io
import json
import os
import tempfile
import unittest
from unittest import mock

import tolvane
from tolvane.__main__ import main
from helpers import document, entry, needs


def small_adata(n_obs=80, n_vars=230, doc=None):
    anndata = needs("anndata")
    import numpy as np
    adata = anndata.AnnData(X=np.arange(n_obs * n_vars, dtype=np.float32)
                            .reshape(n_obs, n_vars))
    if doc is not None:
        tolvane.to_uns(adata, doc)
    return adata


def keep_top(adata, n=10):
    """A step of the session: the first n cells, as a new AnnData."""
    return adata[:n].copy()


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = main(list(argv), out=out, err=err)
    return status, out.getvalue(), err.getvalue()


class H5ad(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_uns_and_h5ad_round_trip(self):
        adata = small_adata(3, 2)
        with self.assertRaises(tolvane.DocumentError) as cm:
            tolvane.from_uns(adata)
        self.assertIn("uns has no 'tolvane_provenance'", str(cm.exception))
        doc = document(log=[entry(params={"genes": ["CD3E", "\u00e9"]})])
        path = self.path("a.h5ad")
        self.assertEqual(tolvane.write_h5ad(adata, path, doc), path)
        back, got = tolvane.read_h5ad(path)
        self.assertEqual(got, doc)
        self.assertEqual(back.shape, (3, 2))
        self.assertEqual(tolvane.read_h5ad_document(path), doc)
        self.assertEqual(os.listdir(self.dir.name), ["a.h5ad"])

    def test_a_failed_write_leaves_the_old_file(self):
        adata = small_adata(3, 2)
        path = self.path("a.h5ad")
        tolvane.write_h5ad(adata, path, document())
        with open(path, "rb") as f:
            old = f.read()
        newer = document(log=[entry()])

        def half_written(self_, filename, **kwargs):
            with open(filename, "wb") as f:
                f.write(old[:100])
            raise OSError("No space left on device")
        with mock.patch.object(type(adata), "write_h5ad", half_written):
            with self.assertRaises(OSError):
                tolvane.write_h5ad(adata, path, newer)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(self.dir.name), ["a.h5ad"])
        # a document R would refuse is not written at all
        with self.assertRaises(tolvane.DocumentError):
            tolvane.write_h5ad(adata, path, document(extra=1))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), old)


class LogFrame(unittest.TestCase):
    def test_one_row_per_step(self):
        pd = needs("pandas")
        doc = document(log=[entry(params={"n": 15, ".tolvane": {
                                          "package": "scanpy", "version": "1.9.8"}}),
                            dict(entry(step="pca", time=None), n_genes=None)])
        frame = tolvane.log_frame(doc)
        self.assertEqual(list(frame.columns), ["step", "time", "n_cells", "n_genes",
                                               "package", "version", "params"])
        self.assertEqual(list(frame.index), [1, 2])
        self.assertEqual(list(frame["step"]), ["load", "pca"])
        self.assertEqual(frame["time"].iloc[0], pd.Timestamp("2026-12-21 06:48:20"))
        self.assertTrue(pd.isna(frame["time"].iloc[1]))
        self.assertEqual(str(frame["n_genes"].dtype), "Int64")
        self.assertTrue(pd.isna(frame["n_genes"].iloc[1]))
        self.assertEqual((frame["package"].iloc[0], frame["version"].iloc[0]),
                         ("scanpy", "1.9.8"))
        self.assertEqual(frame["params"].iloc[0], {"n": 15})
        self.assertEqual(len(tolvane.log_frame(document())), 0)


class Logged(unittest.TestCase):
    def test_an_in_place_step_of_a_package(self):
        import numpy as np
        adata = small_adata(doc=document(log=[entry()]))
        big = np.ones((20, 20))
        def nothing(a, values, mask=None, scale=1.5, label="x"):
            return None
        nothing.__module__ = "numpy"  # as if numpy provided it
        result = tolvane.logged(nothing, adata, [1, 2, 3], big, label="y")
        self.assertIsNone(result)
        log = tolvane.from_uns(adata)["log"]
        self.assertEqual(len(log), 2)
        e = log[-1]
        self.assertTrue(e["step"].startswith("numpy.") and e["step"].endswith("nothing"))
        self.assertEqual((e["n_cells"], e["n_genes"]), (80, 230))
        params = e["params"]
        self.assertEqual(params["values"], [1, 2, 3])
        self.assertEqual(params["label"], "y")
        self.assertEqual(params["mask"]["description"], "<ndarray 20 x 20 float64>")
        self.assertEqual(params["mask"]["sha256"], tolvane.digest(big))
        self.assertEqual(params[".tolvane"], {"package": "numpy",
                                              "version": np.__version__})
        self.assertTrue(tolvane.time_ok(e["time"]))

    def test_a_step_of_the_session_that_returns_a_subset(self):
        doc = document(log=[entry()])
        adata = small_adata(doc=doc)
        sub = tolvane.logged(keep_top, adata, n=10)
        self.assertEqual(sub.n_obs, 10)
        e = tolvane.from_uns(sub)["log"][-1]
        self.assertEqual((e["n_cells"], e["n_genes"], e["params"]["n"]), (10, 230, 10))
        self.assertEqual(e["params"][".tolvane"], {"package": "(session)"})
        # the input's document is as it was
        self.assertEqual(tolvane.from_uns(adata), doc)

    def test_arguments_small_and_large(self):
        cases = [(list(range(100)), True), (list(range(101)), False),
                 ("x" * 4000, True), ("x" * 5000, False), ({"a": [1, 2]}, True),
                 (print, False), (object(), False)]
        for value, small in cases:
            with self.subTest(value=str(value)[:20]):
                got = tolvane.argument_value(value)
                self.assertEqual(isinstance(got, dict) and "sha256" in got, not small)

    def test_a_failing_step_or_an_adata_without_provenance_logs_nothing(self):
        doc = document()
        adata = small_adata(doc=doc)
        def fails(a):
            raise RuntimeError("boom")
        with self.assertRaises(RuntimeError):
            tolvane.logged(fails, adata)
        self.assertEqual(tolvane.from_uns(adata), doc)
        ran = []
        with self.assertRaises(tolvane.DocumentError):
            tolvane.logged(lambda a: ran.append(1), small_adata())
        self.assertEqual(ran, [])


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name, text=None, data=None):
        p = os.path.join(self.dir.name, name)
        if text is not None:
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def test_no_arguments_does_nothing(self):
        self.assertEqual(run(), (0, "", ""))

    def test_show_check_and_attach(self):
        doc = document(log=[entry(params={".tolvane": {"package": "scanpy",
                                                        "version": "1.9.8"}})])
        js = self.path("doc.json", json.dumps(doc))
        status, out, _ = run("show", js)
        self.assertEqual(status, 0)
        self.assertIn("pbmc_small (Tolvane provenance, version 2)", out)
        self.assertIn("1. 2026-12-21 06:48:20  load  (80 x 230) [scanpy 1.9.8]", out)
        self.assertEqual(run("check", js)[0], 0)
        h5ad = self.path("d.h5ad")
        small_adata(3, 2).write_h5ad(h5ad)
        status, out, err = run("attach", h5ad, js)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(tolvane.read_h5ad_document(h5ad), doc)
        self.assertEqual(run("check", h5ad)[0], 0)
        self.assertIn("pbmc_small", run("show", h5ad)[1])

    def test_bad_input_exits_non_zero_with_the_reason(self):
        adata = small_adata(3, 2)
        bare = self.path("bare.h5ad")
        adata.write_h5ad(bare)
        whole = self.path("whole.h5ad")
        tolvane.write_h5ad(adata, whole, document())
        with open(whole, "rb") as f:
            data = f.read()
        truncated = self.path("truncated.h5ad", data=data[:len(data) // 2])
        newer = self.path("newer.json", json.dumps(document(3)))
        cases = [
            (("check", bare), "holds no Tolvane provenance: its uns has no "
                              "'tolvane_provenance'"),
            (("show", bare), "holds no Tolvane provenance"),
            (("check", newer), "version 3, newer than the versions this package reads"),
            (("check", truncated), "cannot be read as h5ad"),
            (("check", self.path("cut.json", json.dumps(document())[:90])),
             "not valid JSON"),
            (("check", self.path("odd.json", json.dumps(
                document(log=[entry(time="yesterday")])))), "not a time as the log"),
            (("check", self.path("missing.json")), "No such file"),
            (("attach", bare, newer), "newer than the versions"),
            (("attach", truncated, self.path("ok.json", json.dumps(document()))),
             "cannot be read as h5ad"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = run(*argv)
                self.assertEqual(status, 1)
                self.assertIn(message, err)
        self.assertEqual(tolvane.read_h5ad_document(whole), document())
        self.assertEqual(run("frobnicate")[0], 2)


if __name__ == "__main__":
    unittest.main()
