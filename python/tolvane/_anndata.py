"""The document in an AnnData's ``uns``, in h5ad files, and the log as a
pandas DataFrame."""

import os as _os
import tempfile as _tempfile
from typing import Any, Optional, Tuple, Union

from ._document import (META_NAME, UNS_KEY, Document, DocumentError, check,
                        dumps, loads, plain)

PathLike = Union[str, "_os.PathLike[str]"]

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _need(module: str, what: str) -> Any:
    """Imports an optional dependency, or says which one ``what`` needs."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError("%s needs the Python package %s; install it (on Debian: "
                          "apt install python3-%s)" % (what, module, module)) from None


def from_uns(adata: Any, key: str = UNS_KEY) -> Document:
    """The document kept in ``adata.uns[key]``, checked."""
    uns = adata.uns
    if key not in uns:
        raise DocumentError(
            "the AnnData holds no Tolvane provenance: uns has no %r" % key)
    return _document_of(uns[key], "uns[%r]" % key)


def _document_of(value: Any, where: str) -> Document:
    if isinstance(value, (bytes, bytearray)):
        return loads(value)
    if not isinstance(value, str):
        # h5py and numpy give their own string types back
        if hasattr(value, "item"):
            value = value.item()
        if isinstance(value, (bytes, bytearray)):
            return loads(value)
        if not isinstance(value, str):
            raise DocumentError("%s must hold the document's text, not %s"
                                % (where, type(value).__name__))
    return loads(str(value))


def to_uns(adata: Any, doc: Document, key: str = UNS_KEY) -> Any:
    """Stores the document's text in ``adata.uns[key]`` and returns adata."""
    adata.uns[key] = dumps(doc)
    return adata


def is_h5ad(path: PathLike) -> bool:
    """Whether the file at ``path`` starts as an HDF5 file (an h5ad) does."""
    with open(path, "rb") as f:
        return f.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE


def read_h5ad_document(path: PathLike, key: str = UNS_KEY) -> Document:
    """The document in the h5ad file at ``path``, read without loading its
    data (with h5py, which anndata brings)."""
    h5py = _need("h5py", "reading an h5ad file")
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise DocumentError("the file cannot be read as h5ad (is it truncated "
                            "or not an h5ad file?): %s" % e) from None
    with f:
        uns = f.get("uns")
        if uns is None or key not in uns:
            raise DocumentError("the h5ad file holds no Tolvane provenance: its "
                                "uns has no %r" % key)
        node = uns[key]
        if not isinstance(node, h5py.Dataset):
            raise DocumentError("uns[%r] of the h5ad file must hold the document's "
                                "text, not a group" % key)
        try:
            value = node[()]
        except OSError as e:
            raise DocumentError("uns[%r] of the h5ad file cannot be read (is the "
                                "file truncated?): %s" % (key, e)) from None
    return _document_of(value, "uns[%r]" % key)


def read_h5ad(path: PathLike, key: str = UNS_KEY) -> Tuple[Any, Document]:
    """The AnnData in the h5ad file at ``path`` and the document it keeps in
    ``uns[key]``, checked; DocumentError when there is none or it is not one
    that R reads."""
    anndata = _need("anndata", "read_h5ad()")
    try:
        adata = anndata.read_h5ad(path)
    except (OSError, KeyError) as e:
        raise DocumentError("the file cannot be read as h5ad (is it truncated "
                            "or not an h5ad file?): %s" % e) from None
    return adata, from_uns(adata, key)


def write_h5ad(adata: Any, path: PathLike, doc: Optional[Document] = None,
               key: str = UNS_KEY, **kwargs: Any) -> str:
    """Writes ``adata`` to the h5ad file ``path`` with the document ``doc``
    in ``uns[key]`` (the AnnData's own document when ``doc`` is None).

    The file is written whole or not at all: the data goes to a temporary
    file in the same directory, whose document is read back and compared,
    and only then is it renamed to ``path``; a failure leaves an earlier
    file at ``path`` as it was. ``kwargs`` go to AnnData.write_h5ad().
    Returns ``path``.
    """
    if doc is None:
        doc = from_uns(adata, key)
    text = dumps(check(doc))
    adata.uns[key] = text
    path = _os.fspath(path)
    directory = _os.path.dirname(_os.path.abspath(path))
    fd, tmp = _tempfile.mkstemp(prefix="." + _os.path.basename(path) + ".",
                                suffix=".tmp", dir=directory)
    _os.close(fd)
    try:
        adata.write_h5ad(tmp, **kwargs)
        with open(tmp, "rb+") as f:
            _os.fsync(f.fileno())
        if dumps(read_h5ad_document(tmp, key)) != text:
            raise OSError("the written file does not read back the document")
        _os.replace(tmp, path)
    except BaseException:
        try:
            _os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _sync_directory(directory)
    return path


def _sync_directory(directory: str) -> None:
    try:
        fd = _os.open(directory, _os.O_RDONLY)
    except OSError:
        return
    try:
        _os.fsync(fd)
    except OSError:
        pass
    finally:
        _os.close(fd)


def log_frame(doc: Document) -> Any:
    """The document's processing log as a pandas DataFrame, one row per step.

    The columns are ``step``; ``time`` (the log's clock text, as a datetime,
    NaT when unknown); ``n_cells`` and ``n_genes`` (nullable integers);
    ``package`` and ``version`` (what Tolvane recorded of the function the
    step ran, None when nothing); and ``params`` (the step's parameters as
    plain Python values, without the reserved ".tolvane"). The index is the
    entry's position in the log, from 1, as R numbers it.
    """
    pd = _need("pandas", "log_frame()")
    check(doc)
    rows = []
    for entry in doc["log"]:
        params = plain(entry["params"])
        if not isinstance(params, dict):
            params = dict((k, v) for k, v in params if k is not None) \
                if params and isinstance(params[0], tuple) else {}
        meta = params.pop(META_NAME, None)
        meta = meta if isinstance(meta, dict) else {}
        rows.append({"step": entry["step"], "time": entry["time"],
                     "n_cells": entry["n_cells"], "n_genes": entry["n_genes"],
                     "package": meta.get("package"), "version": meta.get("version"),
                     "params": params})
    frame = pd.DataFrame(rows, columns=["step", "time", "n_cells", "n_genes",
                                        "package", "version", "params"])
    frame["time"] = pd.to_datetime(frame["time"], format="mixed") \
        if _pandas_major(pd) >= 2 else pd.to_datetime(frame["time"])
    for column in ("n_cells", "n_genes"):
        frame[column] = frame[column].astype("Int64")
    frame.index = pd.RangeIndex(1, len(rows) + 1, name="entry")
    return frame


def _pandas_major(pd: Any) -> int:
    try:
        return int(pd.__version__.split(".")[0])
    except ValueError:
        return 0
