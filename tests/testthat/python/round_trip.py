"""A Python step on an h5ad file that R handed over, with the tolvane
package (installed on PYTHONPATH):

    python3 round_trip.py DATA.h5ad OUT.json

Reads DATA.h5ad and its document, runs AnnData.copy() through
tolvane.logged(), appends a "scanpy_neighbors" step as scanpy would log it,
writes DATA.h5ad again with write_h5ad(), and writes the document stored
in the file to OUT.json. Prints anndata's version and the new entries'
times, one a line.
"""
import sys

import anndata
import numpy as np
import tolvane

h5ad_path, json_out = sys.argv[1:3]

adata, doc = tolvane.read_h5ad(h5ad_path)
adata = tolvane.logged(anndata.AnnData.copy, adata)
doc = tolvane.from_uns(adata)
entry = tolvane.append_step(doc, "scanpy_neighbors", adata.n_obs, adata.n_vars, {
    "n_neighbors": 15, "metric": "euclidean", "use_rep": "X_pca",
    "n_pcs": np.int64(20), "random_state": 0, "knn": True, "method": None,
    "dims": list(range(1, 11)), "weights": [0.5, 1, None], "keys": [],
    "cutoff": float("inf"), "scanpy": {"version": "1.9.8", "flavor": ["a", "b"]},
})
tolvane.write_h5ad(adata, h5ad_path, doc)

stored = tolvane.read_h5ad_document(h5ad_path)
with open(json_out, "w", encoding="utf-8") as f:
    f.write(tolvane.dumps(stored))
print(anndata.__version__)
for e in stored["log"][-2:]:
    print(e["time"])
