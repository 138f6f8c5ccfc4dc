"""Reading, checking and writing documents."""
import copy
import datetime
import json
import math
import os
import tempfile
import unittest
from unittest import mock

import tolvane
from helpers import case_text, document, entry, hostile_table


class SharedTable(unittest.TestCase):
    """What R's reader accepts, these functions accept; what it refuses,
    they refuse: the table R's tests run too."""

    def test_loads_agrees_with_the_table(self):
        table = hostile_table()
        for case in table["cases"]:
            with self.subTest(case=case["name"]):
                text = case_text(table, case)
                if case["accepted"]:
                    doc = tolvane.loads(text)
                    self.assertIs(tolvane.check(doc), doc)
                else:
                    with self.assertRaises(tolvane.DocumentError):
                        tolvane.loads(text)

    def test_dumps_check_and_append_step_refuse_what_r_refuses(self):
        # a refused text that Python's json module still parses: the value
        # must not get through the writers either
        table = hostile_table()
        for case in table["cases"]:
            text = case_text(table, case)
            try:
                doc = json.loads(text, object_pairs_hook=_no_repeats)
            except ValueError:
                continue  # not JSON, or members that a dict cannot repeat
            with self.subTest(case=case["name"]):
                if case["accepted"]:
                    if "1e400" not in text:
                        again = tolvane.loads(tolvane.dumps(doc))
                        self.assertEqual(again, tolvane.loads(text))
                    before = json.dumps(doc)
                    tolvane.append_step(doc, "s", 1, 2)
                    self.assertEqual(len(doc["log"]), len(json.loads(before)["log"]) + 1)
                    continue
                for write in (tolvane.check, tolvane.dumps,
                              lambda d: tolvane.append_step(d, "s", 1, 2)):
                    with self.assertRaises(tolvane.DocumentError):
                        write(doc)


def _no_repeats(pairs):
    if len({k for k, _ in pairs}) != len(pairs):
        raise ValueError("a repeated member")
    return dict(pairs)


class Reading(unittest.TestCase):
    def test_versions_read_and_the_file_read(self):
        for doc in (document(1), document(2)):
            text = json.dumps(doc)
            self.assertEqual(tolvane.loads(text), doc)
            self.assertEqual(tolvane.loads(text.encode("utf-8")), doc)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "doc.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps(document(2, utc_offset="+0000")))
            self.assertEqual(tolvane.load(path)["utc_offset"], "+0000")

    def test_refusals_say_what_is_wrong(self):
        cases = [
            (document(format="anndata-log"), "its format is 'anndata-log'"),
            (document(3), "version 3, newer than the versions this package reads"),
            (document(extra=1), "the unknown member \"extra\" for version 2"),
            (dict(document(), record=dict(document()["record"], species=5)),
             "record['species'] must be a string or null, not an integer"),
            (document(log=[dict(entry(), n_cells=10.0)]),
             "'n_cells' must be an integer from 0 to 2147483647 or null, not 10.0"),
            (document(log=[dict(entry(), time="2026-12-21T06:48:20")]),
             "\"time\" is '2026-12-21T06:48:20', not a time as the log writes it"),
            (document(log=[entry(params={".tolvane": {"n_features": "12"}})]),
             "params['.tolvane'] has 'n_features' of the wrong kind"),
            (document(log=[entry(params={".tolvane": {"colour": "red"}})]),
             "holds 'colour', which is not one of \"call\""),
            (document(log=[entry(params={"x": {"$type": "integer", "values": [1.5]}})]),
             "is a vector of integer values that holds double"),
            (document(log=[entry(params={"x": "a\x00b"})]), "holds a NUL character"),
            (document(log=[entry(params={"x": "\ud800"})]), "half a surrogate pair"),
        ]
        for doc, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tolvane.DocumentError) as cm:
                    tolvane.check(doc)
                self.assertIn(message, str(cm.exception))
        with self.assertRaises(tolvane.DocumentError) as cm:
            tolvane.loads(json.dumps(document()), max_bytes=100)
        self.assertIn("more than max_bytes (100)", str(cm.exception))
        for text, message in (("[1, 2]", "a document is a JSON object, not an array"),
                              ("{\"format\": ", "not valid JSON"),
                              (b"\xff\xfe", "not valid UTF-8")):
            with self.subTest(text=text):
                with self.assertRaises(tolvane.DocumentError) as cm:
                    tolvane.loads(text)
                self.assertIn(message, str(cm.exception))

    def test_the_reserved_members_come_from_the_schema(self):
        members = tolvane.meta_members()
        self.assertTrue({"call", "package", "version", "n_features"} <= set(members))
        with open(tolvane.schema_path(), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["$defs"]["meta"]["properties"], members)
        # every keyword the reserved members' schemas use is one the check
        # understands (one it does not would be passed over)
        def keywords(fragment, seen):
            if isinstance(fragment, dict):
                unknown = set(fragment) - tolvane._document.SCHEMA_KEYWORDS
                self.assertEqual(unknown, set(), fragment)
                ref = fragment.get("$ref")
                if ref and ref not in seen:
                    seen.add(ref)
                    target = tolvane.schema()
                    for part in ref.lstrip("#/").split("/"):
                        target = target[part]
                    keywords(target, seen)
                for k, v in fragment.items():
                    if k in ("properties",):
                        for sub in v.values():
                            keywords(sub, seen)
                    elif k in ("items", "additionalProperties", "not"):
                        keywords(v, seen)
                    elif k in ("anyOf", "oneOf", "allOf"):
                        for sub in v:
                            keywords(sub, seen)
        keywords(tolvane.schema()["$defs"]["meta"], set())
        # a member the schema gains is read as the schema says, with no
        # change here
        grown = copy.deepcopy(tolvane.schema())
        grown["$defs"]["meta"]["properties"]["input"] = {
            "anyOf": [{"type": "string"}, {"$ref": "#/$defs/input_names"}]}
        grown["$defs"]["input_names"] = {"type": "array", "items": {"type": "string"}}
        with mock.patch.object(tolvane._document, "schema", lambda: grown):
            for value, ok in (("sce", True), (["a", "b"], True),
                              ({"$type": "character", "values": ["a"]}, True),
                              (["a", None], False), (1, False)):
                with self.subTest(input=value):
                    doc = document(log=[entry(params={".tolvane": {"input": value}})])
                    if ok:
                        tolvane.check(doc)
                    else:
                        self.assertRaises(tolvane.DocumentError, tolvane.check, doc)


class Plain(unittest.TestCase):
    def test_tagged_values(self):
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
            ("text", "text"),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(tolvane.plain(value), want)
        got = tolvane.plain({"$type": "double", "values": ["NaN", "-Inf", None, 1]})
        self.assertTrue(math.isnan(got[0]))
        self.assertEqual(got[1:], [-math.inf, None, 1.0])
        for value in ({"$type": "complex", "values": []}, {"$type": "double"},
                      {"$type": "double", "values": ["inf"]},
                      {"$type": "integer", "values": [1.5]},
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
            ({"e": {}}, {"e": {}}),
            ({"tagged": {"$type": "integer", "values": []}},
             {"tagged": {"$type": "integer", "values": []}}),
            ({".tolvane": {"package": "scanpy", "version": "1.9.8"}},
             {".tolvane": {"package": "scanpy", "version": "1.9.8"}}),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                doc = document()
                got = tolvane.append_step(doc, "s", 1, 2, params)["params"]
                self.assertEqual(json.loads(tolvane.dumps(doc))["log"][-1]["params"], want)
                self.assertIs(got, doc["log"][-1]["params"])
        doc = document()
        tolvane.append_step(doc, "s", 1, 2, {"i": 10, "f": 10.0})
        self.assertIn('"params":{"i":10,"f":10.0}', tolvane.dumps(doc))

    def test_bad_arguments_are_refused_and_leave_the_log_as_it_was(self):
        cases = [
            (dict(step=""), TypeError, "step must be a non-empty str"),
            (dict(n_cells=-1), ValueError, "n_cells must be from 0 to 2147483647"),
            (dict(n_cells=2 ** 31), ValueError, "n_cells must be from 0"),
            (dict(n_genes=2.5), ValueError, "n_genes must be a whole number"),
            (dict(n_genes=True), TypeError, "n_genes must be a whole number or None"),
            (dict(n_genes="230"), TypeError, "n_genes must be a whole number or None"),
            (dict(params=[1]), TypeError, "params must be a dict"),
            (dict(params={"f": print}), TypeError, "params['f'] is a builtin_function"),
            (dict(params={1: "a"}), TypeError, "has a key that is not a non-empty str"),
            (dict(params={"t": {"$type": "integer"}}), tolvane.DocumentError, "not a tagged"),
            (dict(params={"t": {"$type": "integer", "values": [1.5]}}),
             tolvane.DocumentError, "integer values that holds double"),
            (dict(params={"s": "a\x00"}), tolvane.DocumentError, "NUL character"),
            (dict(params={"s": "\udc00"}), tolvane.DocumentError, "surrogate"),
            (dict(params={".tolvane": {"n_features": 1.5}}), tolvane.DocumentError,
             "'n_features' of the wrong kind"),
            (dict(params={".tolvane": "scanpy"}), tolvane.DocumentError,
             "params['.tolvane'] must be an object"),
            (dict(params={"d": {"a": {"a": {}}}, "deep": _deep(64)}), ValueError, "64 deep"),
            (dict(time=5), TypeError, "time must be None, a str or a datetime"),
            (dict(time="yesterday"), ValueError, "not a time as the log writes it"),
            (dict(time="2026-12-21T06:48:20"), ValueError, "not a time as the log"),
            (dict(time="2026-12-21 06:48:20+01:00"), ValueError, "not a time as the log"),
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

    def test_counts_and_numpy_values(self):
        doc = document()
        e = tolvane.append_step(doc, "s", 80.0, None)
        self.assertEqual((e["n_cells"], e["n_genes"]), (80, None))
        self.assertIsInstance(e["n_cells"], int)
        try:
            import numpy as np
        except ImportError:
            return
        e = tolvane.append_step(doc, "s", np.int64(80), np.int32(230),
                                {"v": np.arange(3), "x": np.float32(0.5),
                                 "l": [np.int64(1), np.float64(2.5)]})
        self.assertEqual(json.loads(tolvane.dumps(doc))["log"][-1]["params"],
                         {"v": [0, 1, 2], "x": 0.5, "l": [1.0, 2.5]})

    def test_time_text_is_as_r_writes_it(self):
        t = datetime.datetime
        cases = [
            (t(2026, 12, 21, 6, 48, 20, 500000), False, "2026-12-21 06:48:20"),
            (t(2026, 12, 21, 6, 48, 20, 500000), True, "2026-12-21 06:48:20.5"),
            (t(2026, 12, 21, 6, 48, 20, 123456), True, "2026-12-21 06:48:20.123456"),
            (t(2026, 12, 21, 0, 0, 0), False, "2026-12-21"),
            (t(2026, 12, 21, 0, 0, 0, 250000), True, "2026-12-21 00:00:00.25"),
        ]
        for moment, fractional, want in cases:
            with self.subTest(moment=moment, fractional=fractional):
                text = tolvane._document._time_text(moment, fractional)
                self.assertEqual(text, want)
                self.assertTrue(tolvane.time_ok(text))
        doc = document()
        self.assertEqual(tolvane.append_step(doc, "s", 1, 1, time=t(2026, 1, 2, 3, 4, 5))["time"],
                         "2026-01-02 03:04:05")
        # an aware datetime is written on the document's clock
        utc = t(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        self.assertEqual(tolvane.append_step(doc, "s", 1, 1, time=utc)["time"],
                         "2026-01-02 04:04:05")
        self.assertEqual(tolvane.append_step(doc, "s", 1, 1, time="2026-01-02")["time"],
                         "2026-01-02")

    def test_now_is_on_the_documents_clock_with_its_entries_precision(self):
        def stamp(doc):
            text = tolvane.append_step(doc, "s", 1, 1)["time"]
            return text, datetime.datetime.fromisoformat(text)
        before = datetime.datetime.now().replace(microsecond=0)
        text, when = stamp(document(1, log=[entry()]))
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d)?$")
        self.assertTrue(before <= when <= datetime.datetime.now())
        text, _ = stamp(document(1, log=[entry(time="2026-12-21 06:48:20.25")]))
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,6})?$")
        for offset, hours in (("+0530", 5.5), ("-0800", -8), ("+00:00", 0)):
            with self.subTest(offset=offset):
                zone = datetime.timezone(datetime.timedelta(hours=hours))
                before = datetime.datetime.now(zone).replace(microsecond=0, tzinfo=None)
                _, when = stamp(document(2, utc_offset=offset))
                after = datetime.datetime.now(zone).replace(tzinfo=None)
                self.assertTrue(before <= when <= after)


def _deep(n):
    v = 1
    for _ in range(n):
        v = {"a": v}
    return v


class Derive(unittest.TestCase):
    def test_a_child_record_as_r_derives_it(self):
        parent = document(log=[entry()])
        parent["record"]["lineage"] = ["pbmc_raw"]
        child = tolvane.derive(parent, "pbmc_small_t", "pbmc_small_t.h5ad",
                               notes="T cells", extra={"gate": "CD3+"})
        rec = child["record"]
        self.assertEqual(list(rec)[:18], list(tolvane.RECORD_FIELDS))
        self.assertEqual((rec["object_id"], rec["rds_self"], rec["parent_id"],
                          rec["rds_parent"], rec["lineage"], rec["children"]),
                         ("pbmc_small_t", "pbmc_small_t.h5ad", "pbmc_small",
                          "pbmc_small.rds", ["pbmc_raw", "pbmc_small"], []))
        self.assertEqual((rec["species"], rec["tissue"], rec["notes"], rec["gate"]),
                         ("human", "blood", "T cells", "CD3+"))
        self.assertNotIn("batch", rec)
        self.assertEqual(tolvane.derive(parent, "b", inherit_extras=True)["record"]["batch"],
                         "B1")
        self.assertTrue(tolvane.time_ok(rec["created"]))
        self.assertEqual(child["log"], parent["log"])
        self.assertIsNot(child["log"], parent["log"])
        self.assertEqual(parent["record"]["object_id"], "pbmc_small")
        for bad, error in (("pbmc_small", ValueError), ("pbmc_raw", ValueError),
                           ("", TypeError)):
            with self.subTest(object_id=bad):
                with self.assertRaises(error):
                    tolvane.derive(parent, bad)
        with self.assertRaises(ValueError):
            tolvane.derive(parent, "c", extra={"parent_id": "x"})


if __name__ == "__main__":
    unittest.main()
