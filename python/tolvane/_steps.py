"""Steps run in Python, logged with what ran them, and derived records."""

import copy as _copy
import functools as _functools
import hashlib as _hashlib
import importlib.metadata as _metadata
import inspect as _inspect
import json as _json
import pickle as _pickle
import sys as _sys
from typing import Any, Callable, Dict, Optional, Tuple

from ._anndata import from_uns, to_uns
from ._document import (META_NAME, RECORD_FIELDS, Document, DocumentError,
                        append_step, check, encode, now_text)

SMALL_ELEMENTS = 100
"""An argument with more elements than this is logged by its digest."""

SMALL_BYTES = 4096
"""An argument whose JSON text is longer than this is logged by its digest."""

SESSION = "(session)"
"""The package of a function defined outside any installed distribution."""

# What a child inherits from its parent: the sample, the project and the
# work, apart from its own date and notes (as R's derive_folvex()).
INHERITED_FIELDS = ("animal_id", "species", "sex", "age", "condition", "tissue",
                    "project", "researcher")
_MERGE_FIELDS = ("parent_ids", "rds_parents")


def function_origin(func: Callable[..., Any]) -> Tuple[str, str, Optional[str]]:
    """The qualified name of ``func`` (with its module), the distribution
    that provides its module and that distribution's version: ``(name,
    "(session)", None)`` for a function defined outside any distribution."""
    target = _inspect.unwrap(func)
    module = getattr(target, "__module__", None) or ""
    qualname = getattr(target, "__qualname__", None) or getattr(
        target, "__name__", type(target).__name__)
    name = "%s.%s" % (module, qualname) if module else qualname
    top = module.split(".")[0]
    dist = _distribution_of(top) if top and top != "__main__" else None
    if dist is None:
        return name, SESSION, None
    try:
        return name, dist, _metadata.version(dist)
    except _metadata.PackageNotFoundError:
        return name, SESSION, None


@_functools.lru_cache(maxsize=None)
def _distribution_of(top: str) -> Optional[str]:
    """The distribution that provides the top-level module ``top``."""
    find = getattr(_metadata, "packages_distributions", None)  # Python 3.10+
    if find is not None:
        dists = find().get(top, [])
        return dists[0] if dists else None
    try:
        _metadata.version(top)
        return top
    except _metadata.PackageNotFoundError:
        return None


def describe(value: Any) -> str:
    """A short description of a value, such as "<ndarray 80 x 230 float32>"."""
    kind = type(value).__name__
    shape = getattr(value, "shape", None)
    if isinstance(shape, tuple) and shape:
        dtype = getattr(value, "dtype", None)
        return "<%s %s%s>" % (kind, " x ".join(str(n) for n in shape),
                              " %s" % dtype if dtype is not None else "")
    try:
        return "<%s of %d>" % (kind, len(value))
    except TypeError:
        return "<%s>" % kind


def digest(value: Any) -> str:
    """A SHA-256 digest of a value: of its bytes for an array, of its pickle
    otherwise, of its repr when it cannot be pickled."""
    h = _hashlib.sha256()
    if hasattr(value, "tobytes") and hasattr(value, "dtype"):
        h.update(repr((str(value.dtype), getattr(value, "shape", None))).encode())
        h.update(value.tobytes())
        return h.hexdigest()
    try:
        h.update(_pickle.dumps(value, protocol=4))
    except Exception:  # anything pickle refuses
        h.update(repr(value).encode("utf-8", "replace"))
    return h.hexdigest()


def _elements(v: Any) -> int:
    if isinstance(v, dict):
        return sum(_elements(x) for x in v.values()) if v else 0
    if isinstance(v, list):
        return sum(_elements(x) for x in v) if v else 0
    return 1


def argument_value(value: Any) -> Any:
    """An argument as a step's parameters hold it: the value itself when it
    is small (at most 100 elements and 4 KB of JSON, of a kind a document
    holds), else ``{"description": ..., "sha256": ...}``."""
    try:
        encoded = encode(value, "argument")
        small = (_elements(encoded) <= SMALL_ELEMENTS and
                 len(_json.dumps(encoded, ensure_ascii=False).encode("utf-8"))
                 <= SMALL_BYTES)
    except (TypeError, ValueError, DocumentError, RecursionError):
        small = False
    if small:
        return encoded
    return {"description": describe(value), "sha256": digest(value)}


def _is_anndata(x: Any) -> bool:
    return hasattr(x, "uns") and hasattr(x, "n_obs") and hasattr(x, "n_vars")


def logged(func: Callable[..., Any], adata: Any, *args: Any, **kwargs: Any) -> Any:
    """Runs ``func(adata, *args, **kwargs)`` and logs it as a step of the
    document in ``adata.uns``, and returns what ``func`` returns.

    The entry's step is the function's qualified name (with its module,
    such as "scanpy.preprocessing._simple.normalize_total"); its parameters
    are the arguments by name (small ones as values, others by description
    and digest) and the reserved ".tolvane" member names the distribution
    that provides the function and its version ("(session)" and no version
    for a function of the session); its counts are those of the result.

    When ``func`` returns an AnnData (a copy or a subset), the entry goes
    into the document of that AnnData, the input's staying as it was;
    otherwise (a step that works in place) into the input's. The document
    is read before the step runs, so an AnnData without one is an error
    that runs nothing; a step that raises logs nothing.
    """
    if not callable(func):
        raise TypeError("func must be a function, not %s" % type(func).__name__)
    if not _is_anndata(adata):
        raise TypeError("adata must be an AnnData, not %s" % type(adata).__name__)
    doc = from_uns(adata)
    name, package, version = function_origin(func)
    params = _arguments(func, adata, args, kwargs)
    meta: Dict[str, Any] = {"package": package}
    if version is not None:
        meta["version"] = version
    params[META_NAME] = meta
    result = func(adata, *args, **kwargs)
    target = result if _is_anndata(result) else adata
    if target is not adata:
        doc = _copy.deepcopy(doc)
    append_step(doc, name, target.n_obs, target.n_vars, params)
    to_uns(target, doc)
    return result


def _arguments(func: Callable[..., Any], adata: Any, args: Tuple[Any, ...],
               kwargs: Dict[str, Any]) -> Dict[str, Any]:
    try:
        bound = _inspect.signature(func).bind(adata, *args, **kwargs)
    except (TypeError, ValueError):
        # no signature to bind to (a builtin): positions and names
        named = {"arg%d" % (i + 1): a for i, a in enumerate(args)}
        named.update(kwargs)
        return {k: argument_value(v) for k, v in named.items() if k != META_NAME}
    out: Dict[str, Any] = {}
    first = True
    for pname, value in bound.arguments.items():
        if first:  # the AnnData itself
            first = False
            continue
        kind = bound.signature.parameters[pname].kind
        if kind is _inspect.Parameter.VAR_KEYWORD:
            for k, v in value.items():
                out[k] = argument_value(v)
        elif kind is _inspect.Parameter.VAR_POSITIONAL:
            for i, v in enumerate(value):
                out["%s%d" % (pname, i + 1)] = argument_value(v)
        else:
            out[pname] = argument_value(value)
    out.pop(META_NAME, None)
    return out


def derive(doc: Document, object_id: str, rds_self: Optional[str] = None,
           date: Optional[str] = None, notes: Optional[str] = None,
           extra: Optional[Dict[str, Any]] = None,
           inherit_extras: bool = False) -> Document:
    """A new document for a dataset derived from the one of ``doc`` (a
    subset, a filtered copy), as R's derive_folvex() makes its record.

    The child's record has its own ``object_id`` (and ``rds_self``, the
    place it is saved at); it inherits the parent's sample fields (animal,
    species, sex, age, condition, tissue), project and researcher; its
    ``parent_id`` and ``rds_parent`` point at the parent, its ``lineage`` is
    the parent's followed by the parent's id, and it has no children yet.
    ``date`` and ``notes`` are its own, ``extra`` its own extra fields (str,
    None, or lists of them); with ``inherit_extras`` it keeps the parent's
    extra fields too (never a merged parent's ``parent_ids`` and
    ``rds_parents``). The parent's log comes along, copied. ``doc`` is left
    as it was.
    """
    check(doc)
    parent = doc["record"]
    if not isinstance(object_id, str) or not object_id:
        raise TypeError("object_id must be a non-empty str, not %r" % (object_id,))
    ancestors = [x for x in parent.get("lineage") or [] if x is not None]
    if object_id == parent.get("object_id") or object_id in ancestors:
        raise ValueError("object_id %r is the parent's own id or one of its "
                         "ancestors'" % object_id)
    for name, value in (("rds_self", rds_self), ("date", date), ("notes", notes)):
        if value is not None and not isinstance(value, str):
            raise TypeError("%s must be a str or None, not %r" % (name, value))
    extra = dict(extra or {})
    reserved = [k for k in extra if k in RECORD_FIELDS or k in _MERGE_FIELDS]
    if reserved:
        raise ValueError("extra cannot hold %s: the derived record sets them "
                         "itself" % ", ".join(repr(k) for k in reserved))
    lineage = list(parent.get("lineage") or [])
    lineage.append(parent.get("object_id"))
    record: Dict[str, Any] = {}
    for field in RECORD_FIELDS:
        record[field] = parent[field] if field in INHERITED_FIELDS else None
    record.update(object_id=object_id, rds_self=rds_self,
                  created=now_text(doc), date=date, notes=notes,
                  parent_id=parent.get("object_id"),
                  rds_parent=parent.get("rds_self"), lineage=lineage,
                  children=[], rds_children=[])
    if inherit_extras:
        for k, v in parent.items():
            if k not in RECORD_FIELDS and k not in _MERGE_FIELDS and k not in extra:
                record[k] = _copy.deepcopy(v)
    record.update(extra)
    child = _copy.deepcopy({k: v for k, v in doc.items() if k != "record"})
    child["record"] = record
    order = [k for k in doc]
    child = {k: child[k] for k in order}
    return check(child)
