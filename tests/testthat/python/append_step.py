"""Appends a step to a Tolvane document through an h5ad file, as a Python
tool would, with the tolvane module:

    python3 append_step.py MODULE_DIR IN.json DATA.h5ad OUT.json

Keeps IN.json in the uns of a small AnnData, writes DATA.h5ad, reads it
back, appends a "scanpy_neighbors" step with the AnnData's counts, stores
the document again, writes and reads DATA.h5ad once more, and writes the
stored text to OUT.json. Prints the new entry's time.
"""
import sys

module_dir, json_in, h5ad_path, json_out = sys.argv[1:5]
sys.path.insert(0, module_dir)

import anndata  # noqa: E402
import numpy as np  # noqa: E402
import tolvane  # noqa: E402

adata = anndata.AnnData(X=np.zeros((80, 230), dtype=np.float32))
tolvane.to_uns(adata, tolvane.load(json_in))
adata.write_h5ad(h5ad_path)

adata = anndata.read_h5ad(h5ad_path)
doc = tolvane.from_uns(adata)
entry = tolvane.append_step(doc, "scanpy_neighbors", adata.n_obs, adata.n_vars, {
    "n_neighbors": 15, "metric": "euclidean", "use_rep": "X_pca",
    "n_pcs": np.int64(20), "random_state": 0, "knn": True, "method": None,
    "dims": list(range(1, 11)), "weights": [0.5, 1, None], "keys": [],
    "cutoff": float("inf"), "scanpy": {"version": "1.9.8", "flavor": ["a", "b"]},
})
tolvane.to_uns(adata, doc)
adata.write_h5ad(h5ad_path)

stored = anndata.read_h5ad(h5ad_path).uns[tolvane.UNS_KEY]
with open(json_out, "w", encoding="utf-8") as f:
    f.write(stored)
print(entry["time"])
