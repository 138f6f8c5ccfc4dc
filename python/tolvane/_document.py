"""Reading, checking and writing Tolvane provenance documents.

The rules here are those of the R package's reader, provenance_from_json():
a document that check() passes is one that R reads, and one that it
refuses, R refuses too. The members of the reserved parameter ".tolvane"
are read from the document's JSON Schema, the one file that defines them.
"""

import datetime as _dt
import functools as _functools
import json as _json
import math as _math
import numbers as _numbers
import os as _os
import re as _re
from typing import Any, Dict, Iterable, List, Mapping, Optional, Union

FORMAT = "tolvane-provenance"
"""The value of a document's "format" member."""

VERSIONS = (1, 2)
"""The versions of the document that this package reads and writes."""

UNS_KEY = "tolvane_provenance"
"""Where an AnnData keeps the document's text in its ``uns``."""

MEMBERS = {1: ("format", "version", "record", "log"),
           2: ("format", "version", "time_zone", "utc_offset", "record", "log")}
"""The top-level members of each version of the document."""

ENTRY_MEMBERS = ("step", "time", "n_cells", "n_genes", "params")
"""The members of a log entry."""

RECORD_FIELDS = ("object_id", "rds_self", "created", "animal_id", "species",
                 "sex", "age", "condition", "tissue", "project", "researcher",
                 "date", "notes", "parent_id", "rds_parent", "lineage",
                 "children", "rds_children")
"""The 18 standard fields of a folvex record, in their order."""

VECTOR_FIELDS = ("lineage", "children", "rds_children")
"""The standard fields that are arrays of strings, even of one."""

META_NAME = ".tolvane"
"""The member of a step's params that Tolvane reserves for itself."""

MAX_DEPTH = 64
"""How deep a step's parameters may nest."""

SCHEMA_FILE = "tolvane-provenance.schema.json"

Document = Dict[str, Any]

_ATOMIC_TYPES = ("logical", "integer", "double", "character")
_INT_MAX = 2147483647  # R's integers run from -2147483647 to this
_SPECIAL_DOUBLES = {"NaN": float("nan"), "Inf": float("inf"),
                    "-Inf": float("-inf")}
_TIME = _re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})"
                    r"(?: ([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]+)?)?")
_FRACTIONAL_TIME = _re.compile(r"[0-9]:[0-9]{2}:[0-9]{2}\.[0-9]+$")
_OFFSET = _re.compile(r"([+-])([0-9]{2}):?([0-9]{2})$")
_SURROGATE = _re.compile("[\ud800-\udfff\x00]")
_MONTH_DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


class DocumentError(ValueError):
    """A text or value that is not a Tolvane provenance document R reads."""


# The schema -----------------------------------------------------------------

def schema_path() -> str:
    """The path of the document's JSON Schema that this package follows.

    The installed package carries a copy made when it was built; run from
    the Tolvane repository itself, it reads the R package's own file.
    """
    here = _os.path.dirname(_os.path.abspath(__file__))
    for path in (_os.path.join(here, SCHEMA_FILE),
                 _os.path.join(here, "..", "..", "inst", "schema", SCHEMA_FILE)):
        if _os.path.isfile(path):
            return _os.path.normpath(path)
    raise FileNotFoundError("the document's schema %s is missing from the "
                            "tolvane package; reinstall it" % SCHEMA_FILE)


@_functools.lru_cache(maxsize=None)
def schema() -> Dict[str, Any]:
    """The document's JSON Schema, as parsed JSON."""
    with open(schema_path(), encoding="utf-8") as f:
        return _json.load(f)


def meta_members() -> Dict[str, Any]:
    """The members the reserved parameter ".tolvane" may have, each with
    its JSON Schema, as the schema's ``$defs/meta`` lists them."""
    return dict(schema()["$defs"]["meta"].get("properties", {}))


# Reading ------------------------------------------------------------------

MAX_BYTES = 256 * 1024 ** 2
"""The longest text read, in bytes, as R's reader has it by default."""


def loads(text: Union[str, bytes, bytearray], max_bytes: int = MAX_BYTES) -> Document:
    """The document in ``text`` (a str, or UTF-8 bytes), checked as R
    checks it; raises DocumentError saying where it departs from the format.
    Text longer than ``max_bytes`` is refused before it is parsed."""
    size = len(text) if isinstance(text, (bytes, bytearray)) else \
        len(text.encode("utf-8", "surrogatepass")) if isinstance(text, str) else 0
    if size > max_bytes:
        raise DocumentError("the text is %d bytes long, more than max_bytes (%d)"
                            % (size, max_bytes))
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError as e:
            raise DocumentError("the text is not valid UTF-8: %s" % e) from None
    if not isinstance(text, str):
        raise TypeError("text must be a str or bytes, not %s"
                        % type(text).__name__)
    if text.startswith("\ufeff"):
        raise DocumentError("the text starts with a byte-order mark (U+FEFF), "
                            "which JSON text must not have")
    try:
        doc = _json.loads(text, object_pairs_hook=_unique_members,
                          parse_constant=_no_constant)
    except _json.JSONDecodeError as e:
        raise DocumentError("the text is not valid JSON: %s" % e) from None
    except RecursionError:
        raise DocumentError("its arrays and objects nest too deeply to be read") from None
    check(doc)
    return doc


def load(path: Union[str, "_os.PathLike[str]"], max_bytes: int = MAX_BYTES) -> Document:
    """The document in the JSON file at ``path``, checked; a file longer
    than ``max_bytes`` is refused unread."""
    size = _os.path.getsize(path)
    if size > max_bytes:
        raise DocumentError("the file is %d bytes long, more than max_bytes (%d)"
                            % (size, max_bytes))
    with open(path, "rb") as f:
        return loads(f.read(), max_bytes)


def _unique_members(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise DocumentError("an object has the member %r more than once" % k)
        out[k] = v
    return out


def _no_constant(name):
    raise DocumentError("the text holds %s, which is not JSON" % name)


# Checking -----------------------------------------------------------------

def check(doc: Any) -> Document:
    """Returns ``doc`` when it is a document that R reads; raises
    DocumentError naming the first place where it is not."""
    try:
        _check_values(doc, "the document")
        _check_document(doc)
    except RecursionError:
        raise DocumentError("the document nests too deeply to be read") from None
    return doc


def _check_values(v, path):
    """Only JSON's values, strings R can hold, and no empty member names."""
    if v is None or isinstance(v, (bool, int)):
        return
    if isinstance(v, float):
        if _math.isnan(v):
            raise DocumentError("%s holds NaN, which JSON cannot carry; write "
                                "{\"$type\": \"double\", \"values\": [\"NaN\"]}" % path)
        return
    if isinstance(v, str):
        _check_string(v, path)
        return
    if isinstance(v, list):
        for i, x in enumerate(v):
            _check_values(x, "%s[%d]" % (path, i))
        return
    if isinstance(v, dict):
        for k, x in v.items():
            if not isinstance(k, str):
                raise DocumentError("%s has a member name that is not a str: %r"
                                    % (path, k))
            if not k:
                raise DocumentError("%s has a member with an empty name" % path)
            _check_string(k, path)
            _check_values(x, "%s[%r]" % (path, k))
        return
    raise DocumentError("%s is a %s, which is not a JSON value"
                        % (path, type(v).__name__))


def _check_string(s, path):
    m = _SURROGATE.search(s)
    if m:
        if m.group() == "\x00":
            raise DocumentError("%s holds a NUL character, which R strings cannot"
                                % path)
        raise DocumentError("%s holds half a surrogate pair (U+%04X), which is no "
                            "character" % (path, ord(m.group())))


def _check_document(doc):
    if not isinstance(doc, dict):
        raise DocumentError("a document is a JSON object, not %s" % _json_kind(doc))
    if "format" not in doc:
        raise DocumentError("not a Tolvane provenance document: its format is missing")
    fmt = doc["format"]
    if fmt != FORMAT or not isinstance(fmt, str):
        raise DocumentError("not a Tolvane provenance document: its format is %r, "
                            "not %r" % (fmt, FORMAT))
    if "version" not in doc:
        raise DocumentError("the document lacks the member \"version\"")
    version = doc["version"]
    if not _is_r_integer(version):
        raise DocumentError("the document's version must be an integer, not %s"
                            % _shown(version))
    if version > max(VERSIONS):
        raise DocumentError(
            "the document is version %d, newer than the versions this package "
            "reads (%s); update the tolvane package to read it"
            % (version, ", ".join(str(v) for v in VERSIONS)))
    if version < 1:
        raise DocumentError("the document's version is %d; versions start at 1"
                            % version)
    wanted = MEMBERS[version]
    missing = [m for m in wanted if m not in doc]
    if missing:
        raise DocumentError("the document lacks the member%s %s"
                            % ("s" if len(missing) > 1 else "", _quoted(missing)))
    other = [m for m in doc if m not in wanted]
    if other:
        raise DocumentError("the document has the unknown member%s %s for version %d"
                            % ("s" if len(other) > 1 else "", _quoted(other), version))
    for m in ("time_zone", "utc_offset"):
        if m in doc and doc[m] is not None and not isinstance(doc[m], str):
            raise DocumentError("\"%s\" must be a string or null, not %s"
                                % (m, _json_kind(doc[m])))
    check_record(doc["record"])
    log = doc["log"]
    if not isinstance(log, list):
        raise DocumentError("\"log\" must be an array of entries, not %s"
                            % _json_kind(log))
    for i, entry in enumerate(log):
        check_entry(entry, i + 1)


def check_record(record: Any) -> None:
    """Raises DocumentError unless ``record`` is a folvex record as a document
    holds it: every standard field, strings or null, arrays of them for the
    vector fields, and any extra field a string, null or an array of them."""
    if not isinstance(record, dict):
        raise DocumentError("\"record\" must be an object, not %s" % _json_kind(record))
    missing = [f for f in RECORD_FIELDS if f not in record]
    if missing:
        raise DocumentError("the record lacks the field%s %s"
                            % ("s" if len(missing) > 1 else "", _quoted(missing)))
    for field, v in record.items():
        path = "record[%r]" % field
        if field in VECTOR_FIELDS or (field not in RECORD_FIELDS and isinstance(v, list)):
            if not isinstance(v, list):
                raise DocumentError("%s must be an array of strings, not %s"
                                    % (path, _json_kind(v)))
            for i, x in enumerate(v):
                if x is not None and not isinstance(x, str):
                    raise DocumentError("%s[%d] must be a string or null, not %s"
                                        % (path, i, _json_kind(x)))
        elif v is not None and not isinstance(v, str):
            raise DocumentError("%s must be a string%s or null, not %s" % (
                path, "" if field in RECORD_FIELDS else ", an array of strings",
                _json_kind(v)))


def check_entry(entry: Any, position: int = 1) -> None:
    """Raises DocumentError unless ``entry`` is a log entry that R reads, at
    ``position`` (from 1) in its log."""
    path = "log entry %d" % position
    if not isinstance(entry, dict) or set(entry) != set(ENTRY_MEMBERS):
        raise DocumentError("%s must be an object with the members %s, not %s" % (
            path, _quoted(ENTRY_MEMBERS),
            _quoted(entry) if isinstance(entry, dict) else _json_kind(entry)))
    if not isinstance(entry["step"], str):
        raise DocumentError("%s: \"step\" must be a string, not %s"
                            % (path, _json_kind(entry["step"])))
    time = entry["time"]
    if time is not None:
        if not isinstance(time, str):
            raise DocumentError("%s: \"time\" must be a string or null, not %s"
                                % (path, _json_kind(time)))
        if not time_ok(time):
            raise DocumentError("%s: \"time\" is %r, %s" % (path, time, _TIME_RULE))
    for m in ("n_cells", "n_genes"):
        n = entry[m]
        if n is not None and not (_is_r_integer(n) and n >= 0):
            raise DocumentError("%s: %r must be an integer from 0 to %d or null, "
                                "not %s" % (path, m, _INT_MAX, _shown(n)))
    params = _decode(entry["params"], 1, path + ": params")
    if not isinstance(params, _RList):
        raise DocumentError("%s: \"params\" must be an object of parameters or "
                            "a tagged list, not %s" % (path, _json_kind(entry["params"])))
    if params.names is not None and META_NAME in params.names:
        meta = params.values[params.names.index(META_NAME)]
        problem = _meta_problem(meta)
        if problem:
            raise DocumentError("%s: params[%r] %s" % (path, META_NAME, problem))


_TIME_RULE = ("not a time as the log writes it: \"YYYY-MM-DD HH:MM:SS\" (seconds "
              "may have a fraction), or the date alone at midnight, on the local "
              "clock without a \"T\" or an offset")


def time_ok(text: str) -> bool:
    """Whether ``text`` is a time as the log writes it (R's
    ``as.character(Sys.time())``): "YYYY-MM-DD HH:MM:SS", with fractional
    seconds when there are any, or the date alone at midnight; a real date
    and a time of the day."""
    m = _TIME.fullmatch(text) if isinstance(text, str) else None
    if not m:
        return False
    year, month, day = (int(m.group(i)) for i in (1, 2, 3))
    hour, minute, second = (int(m.group(i) or 0) for i in (4, 5, 6))
    if not 1 <= month <= 12:
        return False
    leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
    days = _MONTH_DAYS[month - 1] + (1 if month == 2 and leap else 0)
    return 1 <= day <= days and hour <= 23 and minute <= 59 and second <= 59


def _is_r_integer(n):
    """A JSON number that R's parser reads as an integer."""
    return (isinstance(n, int) and not isinstance(n, bool)
            and -_INT_MAX <= n <= _INT_MAX)


def _json_kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, int):
        return "an integer"
    if isinstance(v, float):
        return "a number with a decimal point"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, dict):
        return "an object"
    return type(v).__name__


def _shown(v):
    if _is_json_scalar(v):
        return "%s (%s)" % (_json.dumps(v), _json_kind(v))
    return _json_kind(v)


def _is_json_scalar(v):
    return v is None or isinstance(v, (bool, int, float, str))


def _quoted(names: Iterable[Any]) -> str:
    return ", ".join('"%s"' % n for n in names)


# Parameters as R reads them --------------------------------------------------

class _RVector:
    """An R atomic vector read from a plain array or a tagged value."""
    __slots__ = ("type", "values", "names")

    def __init__(self, type_, values, names=None):
        self.type, self.values, self.names = type_, values, names


class _RList:
    """An R list read from an object or a tagged list."""
    __slots__ = ("values", "names")

    def __init__(self, values, names=None):
        self.values, self.names = values, names


def _r_type(x):
    """The type R's parser gives a JSON scalar."""
    if isinstance(x, bool):
        return "logical"
    if isinstance(x, int):
        return "integer" if -_INT_MAX <= x <= _INT_MAX else "double"
    if isinstance(x, float):
        return "double"
    return "character"


def _decode(v, depth, path):
    """A parameter value as R reads it, refusing what R refuses."""
    if not isinstance(v, (list, dict)):
        return v
    if depth > MAX_DEPTH:
        raise DocumentError("%s nests more than %d deep" % (path, MAX_DEPTH))
    if isinstance(v, list):
        if not v:
            raise DocumentError(
                "%s is an empty array, whose type is unknown; write "
                "{\"$type\": \"list\", \"values\": []} or another type" % path)
        if any(isinstance(x, (list, dict)) for x in v):
            raise DocumentError(
                "%s is an array that holds arrays or objects; write a list as "
                "{\"$type\": \"list\", \"values\": [...]}" % path)
        return _decode_atomic(v, None, path, "an array")
    if not v:
        return _RList([], None)
    if "$type" in v:
        return _decode_tagged(v, depth, path)
    names = list(v)
    return _RList([_decode(v[k], depth + 1, "%s[%r]" % (path, k)) for k in names],
                  names)


def _decode_atomic(values, type_, path, what):
    kinds = {_r_type(x) for x in values if x is not None}
    if type_ is None:
        if not kinds:
            raise DocumentError("%s is an array of nulls only, whose type is "
                                "unknown; write it with \"$type\"" % path)
        if kinds == {"integer", "double"}:
            kinds = {"double"}
        if len(kinds) > 1:
            raise DocumentError("%s is an array that mixes %s"
                                % (path, " and ".join(sorted(kinds))))
        type_ = next(iter(kinds))
    if type_ == "double" and "character" in kinds:
        for x in values:
            if isinstance(x, str) and x not in _SPECIAL_DOUBLES:
                raise DocumentError(
                    "%s holds the string %r among double values, where only "
                    "\"NaN\", \"Inf\" and \"-Inf\" may stand" % (path, x))
        kinds = kinds - {"character"}
    allowed = {"integer", "double"} if type_ == "double" else {type_}
    if not kinds <= allowed:
        raise DocumentError("%s is %s of %s values that holds %s" % (
            path, what, type_, " and ".join(sorted(kinds - allowed))))
    if type_ == "double":
        values = [None if x is None else
                  _SPECIAL_DOUBLES[x] if isinstance(x, str) else float(x)
                  for x in values]
    return _RVector(type_, list(values))


def _decode_tagged(v, depth, path):
    keys = set(v)
    if not keys <= {"$type", "values", "names"} or "values" not in keys:
        raise DocumentError(
            "%s has \"$type\", so it must have the members \"$type\" and "
            "\"values\" and may have \"names\", nothing else" % path)
    type_ = v["$type"]
    if not isinstance(type_, str) or type_ not in _ATOMIC_TYPES + ("list",):
        raise DocumentError(
            "%s has a \"$type\" that is not one of \"logical\", \"integer\", "
            "\"double\", \"character\" and \"list\"" % path)
    values = v["values"]
    if not isinstance(values, list):
        raise DocumentError("%s has \"values\" that is not an array" % path)
    if type_ == "list":
        out = _RList([_decode(x, depth + 1, "%s[\"values\"][%d]" % (path, i))
                      for i, x in enumerate(values)])
    else:
        if any(isinstance(x, (list, dict)) for x in values):
            raise DocumentError("%s is a %s vector whose values hold arrays or "
                                "objects" % (path, type_))
        out = _decode_atomic(values, type_, path, "a vector")
    if "names" in keys:
        names = v["names"]
        if not isinstance(names, list) or not all(
                n is None or isinstance(n, str) for n in names):
            raise DocumentError("%s has \"names\" that is not an array of strings "
                                "and nulls" % path)
        if len(names) != len(values):
            raise DocumentError("%s has %d names for %d values"
                                % (path, len(names), len(values)))
        out.names = list(names)
    return out


def _meta_problem(meta):
    """What is wrong with the reserved member, judged by the schema's
    ``$defs/meta`` on the value R reads; None when nothing is."""
    if not isinstance(meta, _RList):
        return "must be an object of %s" % _quoted(meta_members())
    if meta.values and (meta.names is None or None in meta.names or
                        len(set(meta.names)) != len(meta.names)):
        return "must be an object whose members have distinct names"
    members = meta_members()
    for name, value in zip(meta.names or (), meta.values):
        if name not in members:
            return "holds %r, which is not one of %s" % (name, _quoted(members))
        if not _valid(members[name], _as_json(value)):
            return "has %r of the wrong kind: the schema wants %s" % (
                name, _json.dumps(members[name]))
    return None


def _as_json(v):
    """The plain JSON a value R reads stands for: a vector of one element
    without names a scalar, other vectors arrays, named lists objects."""
    if isinstance(v, _RVector):
        if v.names is not None:
            return {"$type": v.type, "values": v.values, "names": v.names}
        if len(v.values) == 1:
            return v.values[0]
        return list(v.values)
    if isinstance(v, _RList):
        values = [_as_json(x) for x in v.values]
        names = v.names
        if names is None:
            return values if values else {}
        if None in names or len(set(names)) != len(names):
            return {"$type": "list", "values": values, "names": names}
        return dict(zip(names, values))
    return v


_JSON_TYPES = {
    "null": lambda x: x is None,
    "boolean": lambda x: isinstance(x, bool),
    "integer": lambda x: isinstance(x, int) and not isinstance(x, bool),
    "number": lambda x: isinstance(x, (int, float)) and not isinstance(x, bool),
    "string": lambda x: isinstance(x, str),
    "array": lambda x: isinstance(x, list),
    "object": lambda x: isinstance(x, dict),
}


SCHEMA_KEYWORDS = frozenset((
    "$ref", "type", "const", "enum", "minimum", "maximum", "exclusiveMinimum",
    "exclusiveMaximum", "minLength", "maxLength", "pattern", "items", "minItems",
    "maxItems", "properties", "required", "minProperties", "additionalProperties",
    "anyOf", "oneOf", "allOf", "not", "description", "title", "$comment",
    "default", "examples"))
"""The JSON Schema keywords that the check of ".tolvane" understands."""


def _valid(s, x):
    """Whether ``x`` passes the JSON Schema ``s`` (the keywords the
    document's schema uses; ``$ref`` within the schema)."""
    if s is True or s == {}:
        return True
    if s is False:
        return False
    if "$ref" in s:
        ref = s["$ref"]
        target = schema()
        for part in ref.lstrip("#/").split("/"):
            target = target[part]
        if not _valid(target, x):
            return False
    t = s.get("type")
    if t is not None:
        types = [t] if isinstance(t, str) else t
        if not any(_JSON_TYPES[k](x) for k in types):
            return False
    if "const" in s and not _same(x, s["const"]):
        return False
    if "enum" in s and not any(_same(x, e) for e in s["enum"]):
        return False
    if _JSON_TYPES["number"](x):
        if "minimum" in s and x < s["minimum"]:
            return False
        if "maximum" in s and x > s["maximum"]:
            return False
        if "exclusiveMinimum" in s and x <= s["exclusiveMinimum"]:
            return False
        if "exclusiveMaximum" in s and x >= s["exclusiveMaximum"]:
            return False
    if isinstance(x, str):
        if "minLength" in s and len(x) < s["minLength"]:
            return False
        if "maxLength" in s and len(x) > s["maxLength"]:
            return False
        if "pattern" in s and not _re.search(s["pattern"], x):
            return False
    if isinstance(x, list):
        if "minItems" in s and len(x) < s["minItems"]:
            return False
        if "maxItems" in s and len(x) > s["maxItems"]:
            return False
        if "items" in s and not all(_valid(s["items"], e) for e in x):
            return False
    if isinstance(x, dict):
        props = s.get("properties", {})
        if any(r not in x for r in s.get("required", ())):
            return False
        if "minProperties" in s and len(x) < s["minProperties"]:
            return False
        extra = s.get("additionalProperties", True)
        for k, e in x.items():
            if k in props:
                if not _valid(props[k], e):
                    return False
            elif not _valid(extra, e):
                return False
    if "anyOf" in s and not any(_valid(a, x) for a in s["anyOf"]):
        return False
    if "oneOf" in s and sum(1 for a in s["oneOf"] if _valid(a, x)) != 1:
        return False
    if "allOf" in s and not all(_valid(a, x) for a in s["allOf"]):
        return False
    if "not" in s and _valid(s["not"], x):
        return False
    return True


def _same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    return a == b


# Plain values -------------------------------------------------------------

def plain(value: Any) -> Any:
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
    r = _decode_tagged(v, 1, "the value") if isinstance(v.get("values"), list) \
        else None
    if r is None:
        raise DocumentError("not a tagged value: %s" % _json.dumps(v)[:80])
    if isinstance(r, _RList):
        out = [plain(x) for x in v["values"]]
    else:
        out = list(r.values)
    names = r.names
    if names is None:
        if isinstance(r, _RVector) and len(out) == 1:
            return out[0]
        return out
    if all(isinstance(n, str) for n in names) and len(set(names)) == len(names):
        return dict(zip(names, out))
    return list(zip(names, out))


# Writing ------------------------------------------------------------------

def append_step(doc: Document, step: str, n_cells: Optional[int],
                n_genes: Optional[int], params: Optional[Mapping[str, Any]] = None,
                time: Union[None, str, _dt.datetime] = None) -> Dict[str, Any]:
    """Appends one processing step to the document's log and returns the entry.

    ``step`` is the step's name; ``n_cells`` and ``n_genes`` whole numbers
    from 0 to 2147483647, or ``None`` when unknown; ``params`` a dict of the
    step's parameters (``None`` for none), made of ``None``, bools, ints,
    floats, strs, lists, dicts and numpy values.  They are written so that R
    reads them as the values a Python user means: a list of one kind of
    scalar as a vector, an empty or mixed list as a list, ``nan`` and
    infinities as R's, ints beyond R's integers as doubles.  A dict that is
    already a tagged value (with "$type") is kept as it is, if R reads it.

    ``time`` is the step's time: by default now, written as R's
    ``as.character(Sys.time())`` writes it: "YYYY-MM-DD HH:MM:SS" (the date
    alone at midnight), with fractional seconds when the log's entries have
    them; a datetime is written the same way (an aware one on the
    document's clock); a str must already be such a text.  The clock is the
    document's own when it records a "utc_offset", the local one otherwise.

    The document must be one that R reads, and the entry too: anything else
    is an error that leaves the log as it was.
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
    _check_values(entry, "the entry")
    check_entry(entry, len(doc["log"]) + 1)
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
        if time.tzinfo is not None:
            time = time.astimezone(_doc_zone(doc))
        return _time_text(time, time.microsecond != 0)
    if isinstance(time, str):
        if not time_ok(time):
            raise ValueError("time is %r, %s; pass a datetime to have it written"
                             % (time, _TIME_RULE))
        return time
    raise TypeError("time must be None, a str or a datetime, not %r" % (time,))


def _doc_zone(doc):
    offset = doc.get("utc_offset")
    match = _OFFSET.match(offset) if isinstance(offset, str) else None
    if not match:
        return None
    sign = -1 if match.group(1) == "-" else 1
    delta = _dt.timedelta(hours=int(match.group(2)), minutes=int(match.group(3)))
    return _dt.timezone(sign * delta)


def _now_text(doc):
    zone = _doc_zone(doc)
    now = _dt.datetime.now(zone) if zone else _dt.datetime.now().astimezone()
    fractional = any(isinstance(e, dict) and isinstance(e.get("time"), str) and
                     _FRACTIONAL_TIME.search(e["time"]) for e in doc["log"])
    return _time_text(now, fractional)


def now_text(doc: Optional[Document] = None) -> str:
    """Now, as the log writes a time: on the document's clock when it
    records a "utc_offset", else on the local one."""
    return _now_text(doc if doc is not None else {"log": []})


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
    if not isinstance(params, Mapping):
        raise TypeError("params must be a dict of the step's parameters or None, "
                        "not %s" % type(params).__name__)
    if "$type" in params:
        raise ValueError("params must be a dict of parameters, not a tagged value")
    return encode(dict(params), "params")


def encode(v: Any, path: str = "value", depth: int = 0) -> Any:
    """A Python value as the JSON that R reads as the value a Python user
    means (see append_step()); TypeError for what a document cannot hold."""
    if depth > MAX_DEPTH:
        raise ValueError("%s nests more than %d deep" % (path, MAX_DEPTH))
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
    if isinstance(v, Mapping):
        if "$type" in v:
            plain(dict(v))  # refuses a malformed tagged value
            return dict(v)
        keys = list(v)
        bad = [k for k in keys if not isinstance(k, str) or not k]
        if bad:
            raise TypeError("%s has a key that is not a non-empty str: %r"
                            % (path, bad[0]))
        if not keys:
            return {}
        return {k: encode(v[k], "%s[%r]" % (path, k), depth + 1) for k in keys}
    if hasattr(v, "tolist") and not isinstance(v, (list, tuple)):
        return encode(v.tolist(), path, depth)  # numpy arrays and scalars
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
    items = [x.tolist() if hasattr(x, "tolist") and not isinstance(x, (list, tuple))
             else x for x in items]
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
        encode(x, "%s[%d]" % (path, i), depth + 1) for i, x in enumerate(items)]}


def dumps(doc: Document, indent: Optional[int] = None) -> str:
    """The document as JSON text, checked; ``indent`` as for json.dumps()."""
    check(doc)
    separators = (",", ": ") if indent is not None else (",", ":")
    try:
        return _json.dumps(doc, ensure_ascii=False, allow_nan=False,
                           indent=indent, separators=separators)
    except ValueError as e:
        raise DocumentError("the document holds a value JSON cannot carry (an "
                            "infinite number: write it as {\"$type\": \"double\", "
                            "\"values\": [\"Inf\"]}): %s" % e) from None
