"""Fixtures of the package's tests."""
import copy
import json
import os
import unittest

import tolvane

RECORD = {f: None for f in tolvane.RECORD_FIELDS}
RECORD.update(object_id="pbmc_small", rds_self="pbmc_small.rds",
              created="2026-12-21 06:48:20", species="human", tissue="blood",
              lineage=[], children=[], rds_children=[], batch="B1")


def document(version=2, log=None, **changes):
    """A document R reads: the record of pbmc_small and ``log``."""
    doc = {"format": "tolvane-provenance", "version": version}
    if version >= 2:
        doc.update(time_zone="Europe/Berlin", utc_offset="+0100")
    doc.update(record=copy.deepcopy(RECORD), log=log if log is not None else [])
    doc.update(changes)
    return doc


def entry(step="load", time="2026-12-21 06:48:20", params=None):
    return {"step": step, "time": time, "n_cells": 80, "n_genes": 230,
            "params": params if params is not None else {}}


def hostile_table():
    """The shared table of documents both readers must agree on: from
    TOLVANE_HOSTILE_DOCUMENTS, or the R package's inst/schema/ beside
    python/. Skips without it, except in CI."""
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.environ.get("TOLVANE_HOSTILE_DOCUMENTS", ""),
                 os.path.join(here, "..", "..", "inst", "schema",
                              "hostile-documents.json")):
        if path and os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return json.load(f)
    if os.environ.get("CI") == "true":
        raise AssertionError("the table of hostile documents is not found")
    raise unittest.SkipTest("the table of hostile documents is not found")


def case_text(table, case):
    """The text of one case of the table."""
    base = table["base"]
    if "text" in case:
        return case["text"]
    if "cut" in case:
        return base[:case["cut"]]
    if "replace" not in case:
        return base
    old, new = case["replace"]
    if old not in base:
        raise AssertionError("case %r: %r is not in the base document"
                             % (case["name"], old))
    return base.replace(old, new, 1)


def needs(module):
    """Skips a test without an optional package, except in CI."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        raise unittest.SkipTest("needs %s" % module)
