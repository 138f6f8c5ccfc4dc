"""Tolvane provenance documents in Python and AnnData.

A Tolvane provenance document is the JSON text that the R package Tolvane
writes with ``provenance_to_json()``: a dataset's folvex record (its
identity and lineage) and its processing log (one entry per analysis
step). An AnnData keeps it as a string under ``adata.uns["tolvane_provenance"]``.
This package reads such documents, checks them by the rules of the R
package's reader (what it passes, R reads), appends steps in the form R
reads back exactly, and writes them again::

    import scanpy as sc
    import tolvane

    adata, doc = tolvane.read_h5ad("pbmc.h5ad")
    tolvane.logged(sc.pp.neighbors, adata, n_neighbors=15)   # runs and logs
    tolvane.write_h5ad(adata, "pbmc.h5ad")                    # whole or not at all
    tolvane.log_frame(tolvane.from_uns(adata))                # the log, one row a step

It needs the standard library only; pandas for ``log_frame()`` and anndata
for the h5ad functions. ``python -m tolvane show|check|attach`` is its
command line.
"""

from ._anndata import (from_uns, is_h5ad, log_frame, read_h5ad,
                       read_h5ad_document, to_uns, write_h5ad)
from ._document import (ENTRY_MEMBERS, FORMAT, MEMBERS, META_NAME, RECORD_FIELDS,
                        UNS_KEY, VERSIONS, DocumentError, append_step, check,
                        check_entry, check_record, dumps, encode, load, loads,
                        meta_members, now_text, plain, schema, schema_path,
                        time_ok)
from ._steps import argument_value, derive, describe, digest, function_origin, logged

__all__ = ["DocumentError", "loads", "load", "dumps", "check", "check_record",
           "check_entry", "time_ok", "plain", "encode", "append_step", "now_text",
           "from_uns", "to_uns", "read_h5ad", "read_h5ad_document", "write_h5ad",
           "is_h5ad", "log_frame", "logged", "derive", "describe", "digest",
           "argument_value", "function_origin", "schema", "schema_path",
           "meta_members", "FORMAT", "VERSIONS", "MEMBERS", "UNS_KEY",
           "ENTRY_MEMBERS", "RECORD_FIELDS", "META_NAME"]

__version__ = "0.1.0"
