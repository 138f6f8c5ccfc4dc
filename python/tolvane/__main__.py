"""The command line: ``python -m tolvane show|check|attach FILE [JSON]``.

* ``show FILE``: a summary of the provenance in a JSON or h5ad file;
* ``check FILE``: exits 0 when R reads the file's document, 1 with the
  reason when it would refuse it;
* ``attach FILE.h5ad JSON``: puts the JSON document into the h5ad file's
  ``uns`` (checked first; the file is replaced whole or not at all).

Without arguments it does nothing and exits 0. Exit status 2 is a usage
error, 1 a file or document that cannot be used.
"""

import argparse
import contextlib
import sys
from typing import List, Optional, TextIO

from ._anndata import is_h5ad, read_h5ad_document, write_h5ad, _need
from ._document import META_NAME, Document, DocumentError, load

USAGE = "usage: python -m tolvane {show,check,attach} FILE [JSON]"


def read_any(path: str) -> Document:
    """The document of a JSON file or of an h5ad file's uns, checked."""
    if is_h5ad(path):
        return read_h5ad_document(path)
    return load(path)


def summary(doc: Document, width: int = 80) -> List[str]:
    """The lines that ``show`` prints for a document."""
    rec = doc["record"]
    def field(name: str) -> str:
        v = rec.get(name)
        if isinstance(v, list):
            return ", ".join("NA" if x is None else x for x in v) or "(none)"
        return "NA" if v is None else v
    lines = ["%s (Tolvane provenance, version %d)" % (field("object_id"), doc["version"])]
    for name in ("rds_self", "created", "species", "tissue", "parent_id",
                 "lineage", "children"):
        lines.append("  %-10s %s" % (name + ":", field(name)))
    log = doc["log"]
    lines.append("  log:       %d step%s" % (len(log), "" if len(log) == 1 else "s"))
    for i, e in enumerate(log, 1):
        meta = e["params"].get(META_NAME) if isinstance(e["params"], dict) else None
        origin = ""
        if isinstance(meta, dict) and isinstance(meta.get("package"), str):
            origin = " [%s%s]" % (meta["package"], " " + meta["version"]
                                  if isinstance(meta.get("version"), str) else "")
        counts = "%s x %s" % tuple("NA" if e[k] is None else str(e[k])
                                   for k in ("n_cells", "n_genes"))
        lines.append("  %3d. %s  %s  (%s)%s" % (i, e["time"] or "NA", e["step"],
                                               counts, origin))
    return lines


def main(argv: Optional[List[str]] = None, out: TextIO = sys.stdout,
         err: TextIO = sys.stderr) -> int:
    """Runs the command line with ``argv`` (sys.argv[1:] by default) and
    returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv:
        return 0
    parser = argparse.ArgumentParser(prog="python -m tolvane", description=(
        "Tolvane provenance documents in JSON and h5ad files."))
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("show", help="summarise the provenance of a JSON or h5ad file")
    p.add_argument("file")
    p = sub.add_parser("check", help="exit 1 with the reason if R would refuse it")
    p.add_argument("file")
    p = sub.add_parser("attach", help="put a JSON document into an h5ad file's uns")
    p.add_argument("file", help="the h5ad file")
    p.add_argument("json", help="the JSON document")
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            args = parser.parse_args(argv)
    except SystemExit as e:
        return int(e.code or 0)
    try:
        if args.command == "show":
            print("\n".join(summary(read_any(args.file))), file=out)
        elif args.command == "check":
            doc = read_any(args.file)
            print("%s: a Tolvane provenance document that R reads (%s, %d steps)"
                  % (args.file, doc["record"]["object_id"], len(doc["log"])), file=out)
        else:
            doc = load(args.json)
            if not is_h5ad(args.file):
                raise DocumentError("%s is not an h5ad file" % args.file)
            anndata = _need("anndata", "attach")
            try:
                adata = anndata.read_h5ad(args.file)
            except (OSError, KeyError) as e:
                raise DocumentError("the file cannot be read as h5ad (is it "
                                    "truncated?): %s" % e) from None
            write_h5ad(adata, args.file, doc)
            print("%s: attached the provenance of %s (%d steps)"
                  % (args.file, doc["record"]["object_id"], len(doc["log"])), file=out)
    except DocumentError as e:
        print("tolvane: %s: %s" % (args.file, e), file=err)
        return 1
    except (OSError, ImportError) as e:
        print("tolvane: %s: %s" % (args.file, e), file=err)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
