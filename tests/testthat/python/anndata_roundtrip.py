"""Keeps a Tolvane provenance document in an AnnData, as a Python tool would.

    python3 anndata_roundtrip.py IN.json DATA.h5ad OUT.json

Stores the text of IN.json under .uns["tolvane_provenance"] of a small
AnnData, writes it to DATA.h5ad and reads it back, reads a few fields of the
document with the json module, prints them, and writes the stored text to
OUT.json.
"""
import json
import sys

import anndata
import numpy as np

json_in, h5ad_path, json_out = sys.argv[1:4]

with open(json_in, encoding="utf-8") as f:
    text = f.read()

adata = anndata.AnnData(X=np.zeros((3, 2), dtype=np.float32))
adata.uns["tolvane_provenance"] = text
adata.write_h5ad(h5ad_path)

stored = anndata.read_h5ad(h5ad_path).uns["tolvane_provenance"]
doc = json.loads(stored)
assert doc["format"] == "tolvane-provenance" and doc["version"] in (1, 2)

print("object_id:", doc["record"]["object_id"])
print("n_cells:", [entry["n_cells"] for entry in doc["log"]])
params = doc["log"][0]["params"]
print("max_mt:", params["max_mt"], type(params["max_mt"]).__name__)
print("min_features:", params["min_features"], type(params["min_features"]).__name__)
print("features:", params["features"])
dims = doc["log"][1]["params"]["dims"]
print("dims: %d..%d" % (dims[0], dims[-1]))

with open(json_out, "w", encoding="utf-8") as f:
    f.write(stored)
