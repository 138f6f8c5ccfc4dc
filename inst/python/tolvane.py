"""Tolvane provenance documents in Python.

A Tolvane provenance document is the JSON text that the R package writes
with ``provenance_to_json()``: a dataset's folvex record and its processing
log.  AnnData keeps it as a string under ``adata.uns["tolvane_provenance"]``.
This module reads such a document, turns its tagged values into plain Python
values, appends processing steps in the form R reads back exactly, and
writes it again.  It needs the standard library only (AnnData itself is
needed only by ``from_uns()`` and ``to_uns()``, which take an AnnData).

    import tolvane
    doc = tolvane.from_uns(adata)
    tolvane.append_step(doc, "scanpy_neighbors", adata.n_obs, adata.n_vars,
                        {"n_neighbors": 15, "metric": "euclidean"})
    tolvane.to_uns(adata, doc)

Members of the document that this module does not know are kept as they
are, so a document read and written again changes only where it was told
to.
"""

import datetime as _dt
import json as _json
import math as _math
import numbers as _numbers
import re as _re

__all__ = ["DocumentError", "loads", "load", "from_uns", "plain",
           "append_step", "dumps", "to_uns", "FORMAT", "VERSIONS", "UNS_KEY"]

FORMAT = "tolvane-provenance"
"""The value of a document's "format" member."""

VERSIONS = (1, 2)
"""The versions of the document that this module reads and writes."""

UNS_KEY = "tolvane_provenance"
"""Where an AnnData keeps the document's text in its ``uns``."""

ENTRY_MEMBERS = ("step", "time", "n_cells", "n_genes", "params")

_ATOMIC_TYPES = ("logical", "integer", "double", "character")
_INT_MAX = 2147483647  # R's integers run from -2147483647 to this
_SPECIAL_DOUBLES = {"NaN": float("nan"), "Inf": float("inf"),
                    "-Inf": float("-inf")}
_FRACTIONAL_TIME = _re.compile(r"\d\d:\d\d:\d\d\.\d+$")
_OFFSET = _re.compile(r"([+-])(\d\d):?(\d\d)$")


class DocumentError(ValueError):
    """A text or value that is not a Tolvane provenance document."""


# Reading ------------------------------------------------------------------

def loads(text):
    """The document in ``text`` (a str, or UTF-8 bytes), checked."""
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError as e:
            raise DocumentError("the text is not valid UTF-8: %s" % e) from None
    if not isinstance(text, str):
        raise TypeError("text must be a str or bytes, not %s"
                        % type(text).__name__)
    try:
        doc = _json.loads(text, object_pairs_hook=_unique_members)
    except _json.JSONDecodeError as e:
        raise DocumentError("the text is not valid JSON: %s" % e) from None
    check(doc)
    return doc


def load(path):
    """The document in the file at ``path``, checked."""
    with open(path, "rb") as f:
        return loads(f.read())


def from_uns(adata, key=UNS_KEY):
    """The document kept in ``adata.uns[key]``, checked."""
    uns = adata.uns
    if key not in uns:
        raise DocumentError(
            "the AnnData holds no Tolvane provenance: uns has no %r" % key)
    value = uns[key]
    if isinstance(value, (bytes, bytearray)):
        return loads(value)
    if not isinstance(value, str):
        # h5py and numpy give their own string types back
        if hasattr(value, "item"):
            value = value.item()
        if isinstance(value, (bytes, bytearray)):
            return loads(value)
        if not isinstance(value, str):
            raise DocumentError("uns[%r] must hold the document's text, not %s"
                                % (key, type(value).__name__))
    return loads(str(value))


def _unique_members(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise DocumentError("an object has the member %r more than once" % k)
        out[k] = v
    return out


def check(doc):
    """Raises DocumentError unless ``doc`` is a document this module reads."""
    if not isinstance(doc, dict):
        raise DocumentError("a document is a JSON object, not %s"
                            % _json_kind(doc))
    fmt = doc.get("format")
    if fmt != FORMAT:
        raise DocumentError("not a Tolvane provenance document: its format is %s, "
                            "not %r" % (_shown(fmt), FORMAT))
    version = doc.get("version")
    if isinstance(version, bool) or not isinstance(version, int) or version < 1:
        raise DocumentError("the document's version must be a whole number from 1, "
                            "not %s" % _shown(version))
    if version > max(VERSIONS):
        raise DocumentError(
            "the document is version %d, newer than this module reads (versions "
            "%s); use the tolvane.py of a Tolvane release that writes it"
            % (version, " and ".join(str(v) for v in VERSIONS)))
    if not isinstance(doc.get("record"), dict):
        raise DocumentError("the document's \"record\" must be an object, not %s"
                            % _json_kind(doc.get("record")))
    log = doc.get("log")
    if not isinstance(log, list):
        raise DocumentError("the document's \"log\" must be an array, not %s"
                            % _json_kind(log))
    for i, entry in enumerate(log):
        if not isinstance(entry, dict) or set(entry) != set(ENTRY_MEMBERS):
            raise DocumentError(
                "log entry %d must be an object with the members %s, not %s"
                % (i + 1, ", ".join(ENTRY_MEMBERS),
                   ", ".join(entry) if isinstance(entry, dict) else _json_kind(entry)))
    return doc


def _json_kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, (int, float)):
        return "a number"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, dict):
        return "an object"
    return type(v).__name__


def _shown(v):
    return "missing" if v is None else repr(v)


# Plain values -------------------------------------------------------------

def plain(value):
    """A parameter value of the document as a plain Python value.

    Plain JSON stays as it is (arrays become lists, objects dicts).  A tagged
    value, ``{"$type": ..., "values": [...], "names": [...]}``, becomes:

    * a list of its values, each decoded: ``None`` for R's ``NA``, floats for
      doubles (the strings "NaN", "Inf" and "-Inf" among them becoming
      ``nan``, ``inf`` and ``-inf``), ints, bools and strs for the others;
    * the single value itself when the vector has one element and no names
      (R writes a one-element vector as a JSON scalar when it can);
    * a dict of name to value when it has names that are all distinct
      strings, otherwise a list of (name, value) pairs, a missing name being
      ``None``.
    """
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        if "$type" in value:
            return _plain_tagged(value)
        return {k: plain(v) for k, v in value.items()}
    return value


def _plain_tagged(v):
    kind = v.get("$type")
    values = v.get("values")
    if kind not in _ATOMIC_TYPES + ("list",) or not isinstance(values, list):
        raise DocumentError("not a tagged value: %s" % _json.dumps(v)[:80])
    if kind == "list":
        out = [plain(x) for x in values]
    else:
        out = [_plain_atomic(x, kind) for x in values]
    names = v.get("names")
    if names is None:
        if kind != "list" and len(out) == 1:
            return out[0]
        return out
    if not isinstance(names, list) or len(names) != len(out):
        raise DocumentError("a tagged value's names must be an array as long as "
                            "its values")
    if (all(isinstance(n, str) for n in names) and
            len(set(names)) == len(names)):
        return dict(zip(names, out))
    return list(zip(names, out))


def _plain_atomic(x, kind):
    if x is None:
        return None
    if kind == "double":
        if isinstance(x, str):
            if x not in _SPECIAL_DOUBLES:
                raise DocumentError("%r stands among double values, where only "
                                    "\"NaN\", \"Inf\" and \"-Inf\" may" % x)
            return _SPECIAL_DOUBLES[x]
        return float(x)
    return x


# Writing ------------------------------------------------------------------

def append_step(doc, step, n_cells, n_genes, params=None, time=None):
    """Appends one processing step to the document's log and returns the entry.

    ``step`` is the step's name; ``n_cells`` and ``n_genes`` whole numbers
    from 0 to 2147483647, or ``None`` when unknown; ``params`` a dict of the
    step's parameters (``None`` for none), made of ``None``, bools, ints,
    floats, strs, lists and dicts.  They are written so that R reads them as
    the values a Python user means: a list of one kind of scalar as a vector,
    an empty or mixed list as a list, ``nan`` and infinities as R's, ints
    beyond R's integers as doubles.  A dict that is already a tagged value
    (with "$type") is kept as it is.

    ``time`` is the step's time text; by default now, written as R's
    ``as.character(Sys.time())`` writes it: "YYYY-MM-DD HH:MM:SS" (the date
    alone at midnight), with fractional seconds when the log's entries have
    them.  The clock is the document's own when it records a "utc_offset"
    (so that all its entries read on one clock), the local one otherwise.
    """
    check(doc)
    if not isinstance(step, str) or not step:
        raise TypeError("step must be a non-empty str, not %r" % (step,))
    entry = {
        "step": step,
        "time": _time_member(doc, time),
        "n_cells": _count(n_cells, "n_cells"),
        "n_genes": _count(n_genes, "n_genes"),
        "params": _params(params),
    }
    doc["log"].append(entry)
    return entry


def _count(n, name):
    if n is None:
        return None
    if isinstance(n, bool) or not isinstance(n, _numbers.Real):
        raise TypeError("%s must be a whole number or None, not %r" % (name, n))
    if isinstance(n, _numbers.Integral):
        value = int(n)
    else:
        f = float(n)
        if not f.is_integer():
            raise ValueError("%s must be a whole number, not %r" % (name, n))
        value = int(f)
    if not 0 <= value <= _INT_MAX:
        raise ValueError("%s must be from 0 to %d, not %d" % (name, _INT_MAX, value))
    return value


def _time_member(doc, time):
    if time is None:
        return _now_text(doc)
    if isinstance(time, _dt.datetime):
        return _time_text(time, time.microsecond != 0)
    if isinstance(time, str):
        return time
    raise TypeError("time must be None, a str or a datetime, not %r" % (time,))


def _now_text(doc):
    offset = doc.get("utc_offset")
    match = _OFFSET.match(offset) if isinstance(offset, str) else None
    if match:
        sign = -1 if match.group(1) == "-" else 1
        delta = _dt.timedelta(hours=int(match.group(2)), minutes=int(match.group(3)))
        now = _dt.datetime.now(_dt.timezone(sign * delta))
    else:
        now = _dt.datetime.now().astimezone()
    fractional = any(isinstance(e.get("time"), str) and
                     _FRACTIONAL_TIME.search(e["time"]) for e in doc["log"])
    return _time_text(now, fractional)


def _time_text(moment, fractional):
    """A moment's clock text as R's as.character() gives it."""
    day = moment.strftime("%Y-%m-%d")
    micro = moment.microsecond if fractional else 0
    if moment.hour == moment.minute == moment.second == 0 and micro == 0:
        return day
    text = "%s %02d:%02d:%02d" % (day, moment.hour, moment.minute, moment.second)
    if micro:
        text += ("%.6f" % (micro / 1e6))[1:].rstrip("0")
    return text


def _params(params):
    if params is None:
        return {}
    if not isinstance(params, dict):
        raise TypeError("params must be a dict of the step's parameters or None, "
                        "not %s" % type(params).__name__)
    if "$type" in params:
        raise ValueError("params must be a dict of parameters, not a tagged value")
    return _encode(params, "params", 0)


def _encode(v, path, depth):
    if depth > 64:
        raise ValueError("%s nests more than 64 deep" % path)
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, _numbers.Integral):
        v = int(v)
        return v if abs(v) <= _INT_MAX else float(v)
    if isinstance(v, _numbers.Real):
        f = float(v)
        if _math.isfinite(f):
            return f
        return {"$type": "double", "values": [_special(f)]}
    if isinstance(v, dict):
        if "$type" in v:
            plain(v)  # refuses a malformed tagged value
            return v
        keys = list(v)
        bad = [k for k in keys if not isinstance(k, str) or not k]
        if bad:
            raise TypeError("%s has a key that is not a non-empty str: %r"
                            % (path, bad[0]))
        return {k: _encode(v[k], "%s[%r]" % (path, k), depth + 1) for k in keys}
    if hasattr(v, "tolist") and not isinstance(v, (list, tuple)):
        return _encode(v.tolist(), path, depth)  # numpy arrays and scalars
    if isinstance(v, (list, tuple)):
        return _encode_sequence(list(v), path, depth)
    raise TypeError("%s is a %s, which the document cannot hold"
                    % (path, type(v).__name__))


def _scalar_kind(x):
    if isinstance(x, bool):
        return "logical"
    if isinstance(x, _numbers.Integral):
        return "integer" if abs(int(x)) <= _INT_MAX else "double"
    if isinstance(x, _numbers.Real):
        return "double"
    if isinstance(x, str):
        return "character"
    return None


def _special(f):
    if _math.isnan(f):
        return "NaN"
    return "Inf" if f > 0 else "-Inf"


def _encode_sequence(items, path, depth):
    kinds = {_scalar_kind(x) for x in items if x is not None}
    if items and None not in kinds and (
            len(kinds) <= 1 or kinds == {"integer", "double"}):
        # a vector of one type, None standing for NA
        if not kinds:
            return {"$type": "logical", "values": items}
        kind = "double" if "double" in kinds else kinds.pop()
        if kind == "integer":
            return [None if x is None else int(x) for x in items]
        if kind == "double":
            values = [None if x is None else float(x) for x in items]
            if all(x is None or _math.isfinite(x) for x in values):
                return values
            return {"$type": "double", "values": [
                x if x is None or _math.isfinite(x) else _special(x) for x in values]}
        return list(items)
    return {"$type": "list", "values": [
        _encode(x, "%s[%d]" % (path, i), depth + 1) for i, x in enumerate(items)]}


def dumps(doc, indent=None):
    """The document as JSON text, checked; ``indent`` as for json.dumps()."""
    check(doc)
    separators = (",", ": ") if indent is not None else (",", ":")
    try:
        return _json.dumps(doc, ensure_ascii=False, allow_nan=False,
                           indent=indent, separators=separators)
    except ValueError as e:
        raise DocumentError("the document holds a value JSON cannot carry: %s"
                            % e) from None


def to_uns(adata, doc, key=UNS_KEY):
    """Stores the document's text in ``adata.uns[key]`` and returns adata."""
    adata.uns[key] = dumps(doc)
    return adata
