"""Tests of inst/python/tolvane.py, run by test-python.R:

    python3 test_tolvane_module.py MODULE_DIR

MODULE_DIR is the directory holding tolvane.py.
"""
import datetime
import json
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1))
import tolvane  # noqa: E402


def document(version=1, log=None, **extra):
    doc = {"format": "tolvane-provenance", "version": version,
           "record": {"object_id": "pbmc_small", "lineage": []},
           "log": log if log is not None else []}
    doc.update(extra)
    return doc


def entry(step="load", time="2026-12-21 06:48:20", params=None):
    return {"step": step, "time": time, "n_cells": 80, "n_genes": 230,
            "params": params if params is not None else {}}


class Reading(unittest.TestCase):
    def test_versions_read_and_unknown_members_kept(self):
        for doc in (document(1), document(2, time_zone="Europe/Berlin",
                                          utc_offset="+0100", extra={"a": [1]})):
            text = json.dumps(doc)
            self.assertEqual(tolvane.loads(text), doc)
            self.assertEqual(tolvane.loads(text.encode("utf-8")), doc)
            self.assertEqual(json.loads(tolvane.dumps(tolvane.loads(text))), doc)

    def test_refusals_say_what_is_wrong(self):
        cases = [
            (json.dumps(dict(document(), format="anndata-log")),
             "not a Tolvane provenance document: its format is 'anndata-log'"),
            (json.dumps({"version": 1}), "its format is missing"),
            (json.dumps(document(3)), "version 3, newer than this module reads"),
            (json.dumps(document("1")), "version must be a whole number from 1, not '1'"),
            (json.dumps(document(True)), "version must be a whole number"),
            (json.dumps(document(0)), "version must be a whole number from 1, not 0"),
            (json.dumps(dict(document(), record=[])), "\"record\" must be an object"),
            (json.dumps(dict(document(), log={})), "\"log\" must be an array"),
            (json.dumps(document(log=[{"step": "x"}])),
             "log entry 1 must be an object with the members"),
            ("[1, 2]", "a document is a JSON object, not an array"),
            ("{\"format\": ", "not valid JSON"),
            ('{"format": "tolvane-provenance", "format": "x"}',
             "the member 'format' more than once"),
            (b"\xff\xfe", "not valid UTF-8"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(tolvane.DocumentError) as cm:
                    tolvane.loads(text)
                self.assertIn(message, str(cm.exception))

    def test_load_reads_a_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "doc.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps(document(2, utc_offset="+0000"), ensure_ascii=False))
            self.assertEqual(tolvane.load(path)["utc_offset"], "+0000")


class Plain(unittest.TestCase):
    def test_tagged_values(self):
        nan = {"$type": "double", "values": ["NaN", "Inf", "-Inf", None, 1]}
        cases = [
            ({"$type": "character", "values": []}, []),
            ({"$type": "integer", "values": [1], "names": ["a"]}, {"a": 1}),
            ({"$type": "logical", "values": [None]}, None),
            ({"$type": "integer", "values": [None, 2]}, [None, 2]),
            ({"$type": "list", "values": [1.0, 2.0]}, [1.0, 2.0]),
            ({"$type": "list", "values": [{"$type": "double", "values": ["Inf"]}]},
             [math.inf]),
            ({"$type": "double", "values": [1, 2], "names": ["a", None]},
             [("a", 1.0), (None, 2.0)]),
            ({"$type": "character", "values": ["x", "y"], "names": ["k", "k"]},
             [("k", "x"), ("k", "y")]),
            ({"min": 200, "dims": [1, 2], "sub": {"$type": "list", "values": []}},
             {"min": 200, "dims": [1, 2], "sub": []}),
            ([1, None, "a"], [1, None, "a"]),
            ("text", "text"),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(tolvane.plain(value), want)
        got = tolvane.plain(nan)
        self.assertTrue(math.isnan(got[0]))
        self.assertEqual(got[1:], [math.inf, -math.inf, None, 1.0])
        self.assertIsInstance(got[4], float)

    def test_malformed_tagged_values_are_refused(self):
        for value in ({"$type": "complex", "values": []}, {"$type": "double"},
                      {"$type": "double", "values": ["inf"]},
                      {"$type": "integer", "values": [1], "names": []}):
            with self.subTest(value=value):
                with self.assertRaises(tolvane.DocumentError):
                    tolvane.plain(value)


class AppendStep(unittest.TestCase):
    def test_params_are_written_as_r_reads_them(self):
        cases = [
            (None, {}),
            ({"n": 15, "x": 0.5, "s": "vst", "b": True, "none": None},
             {"n": 15, "x": 0.5, "s": "vst", "b": True, "none": None}),
            ({"dims": [1, 2, 3]}, {"dims": [1, 2, 3]}),
            ({"v": [1, 2.5, None]}, {"v": [1.0, 2.5, None]}),
            ({"v": (True, None)}, {"v": [True, None]}),
            ({"v": []}, {"v": {"$type": "list", "values": []}}),
            ({"v": [None, None]}, {"v": {"$type": "logical", "values": [None, None]}}),
            ({"v": [1, "a", [2]]}, {"v": {"$type": "list", "values": [1, "a", [2]]}}),
            ({"v": float("nan")}, {"v": {"$type": "double", "values": ["NaN"]}}),
            ({"v": [float("-inf"), 1]}, {"v": {"$type": "double", "values": ["-Inf", 1.0]}}),
            ({"big": 3000000000, "low": -2147483648},
             {"big": 3000000000.0, "low": -2147483648.0}),
            ({"nested": {"k": {"deep": ["a", None]}}}, {"nested": {"k": {"deep": ["a", None]}}}),
            ({"tagged": {"$type": "integer", "values": []}},
             {"tagged": {"$type": "integer", "values": []}}),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                doc = document()
                got = tolvane.append_step(doc, "s", 1, 2, params)["params"]
                self.assertEqual(json.loads(tolvane.dumps(doc))["log"][-1]["params"], want)
                self.assertIs(got, doc["log"][-1]["params"])
        # ints stay ints and floats floats in the text R reads
        doc = document()
        tolvane.append_step(doc, "s", 1, 2, {"i": 10, "f": 10.0})
        self.assertIn('"params":{"i":10,"f":10.0}', tolvane.dumps(doc))

    def test_bad_arguments_are_refused_and_leave_the_log_as_it_was(self):
        cases = [
            (dict(step=""), TypeError, "step must be a non-empty str"),
            (dict(step=None), TypeError, "step must be a non-empty str"),
            (dict(n_cells=-1), ValueError, "n_cells must be from 0 to 2147483647"),
            (dict(n_cells=2 ** 31), ValueError, "n_cells must be from 0"),
            (dict(n_genes=2.5), ValueError, "n_genes must be a whole number"),
            (dict(n_genes=True), TypeError, "n_genes must be a whole number or None"),
            (dict(n_genes="230"), TypeError, "n_genes must be a whole number or None"),
            (dict(params=[1]), TypeError, "params must be a dict"),
            (dict(params={"f": print}), TypeError, "params['f'] is a builtin_function"),
            (dict(params={1: "a"}), TypeError, "has a key that is not a non-empty str"),
            (dict(params={"t": {"$type": "integer"}}), tolvane.DocumentError, "not a tagged"),
            (dict(time=5), TypeError, "time must be None, a str or a datetime"),
        ]
        for change, error, message in cases:
            with self.subTest(change=change):
                doc = document(log=[entry()])
                args = dict(step="s", n_cells=1, n_genes=2, params=None)
                args.update(change)
                with self.assertRaises(error) as cm:
                    tolvane.append_step(doc, **args)
                self.assertIn(message, str(cm.exception))
                self.assertEqual(doc["log"], [entry()])
        with self.assertRaises(tolvane.DocumentError):
            tolvane.append_step(document(3), "s", 1, 2)

    def test_counts_and_numpy_values(self):
        doc = document()
        e = tolvane.append_step(doc, "s", 80.0, None)
        self.assertEqual((e["n_cells"], e["n_genes"]), (80, None))
        self.assertIsInstance(e["n_cells"], int)
        import numpy as np
        e = tolvane.append_step(doc, "s", np.int64(80), np.int32(230),
                                {"v": np.arange(3), "x": np.float32(0.5)})
        self.assertEqual(json.loads(tolvane.dumps(doc))["log"][-1],
                         {"step": "s", "time": e["time"], "n_cells": 80,
                          "n_genes": 230, "params": {"v": [0, 1, 2], "x": 0.5}})

    def test_time_text_is_as_r_writes_it(self):
        t = datetime.datetime
        cases = [
            (t(2026, 12, 21, 6, 48, 20, 500000), False, "2026-12-21 06:48:20"),
            (t(2026, 12, 21, 6, 48, 20, 500000), True, "2026-12-21 06:48:20.5"),
            (t(2026, 12, 21, 6, 48, 20, 123456), True, "2026-12-21 06:48:20.123456"),
            (t(2026, 12, 21, 6, 48, 20), True, "2026-12-21 06:48:20"),
            (t(2026, 12, 21, 0, 0, 0), False, "2026-12-21"),
            (t(2026, 12, 21, 0, 0, 0, 250), False, "2026-12-21"),
            (t(2026, 12, 21, 0, 0, 0, 250000), True, "2026-12-21 00:00:00.25"),
        ]
        for moment, fractional, want in cases:
            with self.subTest(moment=moment, fractional=fractional):
                self.assertEqual(tolvane._time_text(moment, fractional), want)
        doc = document()
        self.assertEqual(tolvane.append_step(doc, "s", 1, 1, time="yesterday")["time"],
                         "yesterday")
        self.assertEqual(tolvane.append_step(doc, "s", 1, 1, time=t(2026, 1, 2, 3, 4, 5))["time"],
                         "2026-01-02 03:04:05")

    def test_now_is_on_the_documents_clock_with_its_entries_precision(self):
        def stamp(doc):
            text = tolvane.append_step(doc, "s", 1, 1)["time"]
            return text, datetime.datetime.fromisoformat(text)
        # a log written in whole seconds gets whole seconds, on the local clock
        before = datetime.datetime.now().replace(microsecond=0)
        text, when = stamp(document(log=[entry()]))
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d)?$")
        self.assertTrue(before <= when <= datetime.datetime.now())
        # a log with fractional seconds gets them too
        text, _ = stamp(document(log=[entry(time="2026-12-21 06:48:20.25")]))
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,6})?$")
        # a document that records its UTC offset is written on that clock
        for offset, hours in (("+0530", 5.5), ("-0800", -8), ("+00:00", 0)):
            with self.subTest(offset=offset):
                zone = datetime.timezone(datetime.timedelta(hours=hours))
                before = datetime.datetime.now(zone).replace(microsecond=0, tzinfo=None)
                _, when = stamp(document(2, utc_offset=offset, time_zone="X"))
                after = datetime.datetime.now(zone).replace(tzinfo=None)
                self.assertTrue(before <= when <= after)


class AnnDataUns(unittest.TestCase):
    def test_uns_round_trip_through_h5ad(self):
        import anndata
        import numpy as np
        adata = anndata.AnnData(X=np.zeros((3, 2), dtype=np.float32))
        with self.assertRaises(tolvane.DocumentError) as cm:
            tolvane.from_uns(adata)
        self.assertIn("uns has no 'tolvane_provenance'", str(cm.exception))
        doc = document(2, time_zone="Europe/Berlin", utc_offset="+0100",
                       log=[entry(params={"genes": ["CD3E", "\u00e9"]})])
        self.assertIs(tolvane.to_uns(adata, doc), adata)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.h5ad")
            adata.write_h5ad(path)
            self.assertEqual(tolvane.from_uns(anndata.read_h5ad(path)), doc)
        adata.uns["tolvane_provenance"] = {"not": "text"}
        with self.assertRaises(tolvane.DocumentError):
            tolvane.from_uns(adata)


if __name__ == "__main__":
    unittest.main(verbosity=1)
