"""What the tolvane package writes of each document it reads:

    python3 hostile_dumps.py TABLE.json OUT.json

For each case of the shared table of hostile documents, OUT.json holds
tolvane.dumps(tolvane.loads(text)) or null when loads() refuses the text
(or dumps() cannot write it).
"""
import json
import sys

import tolvane

table_path, out_path = sys.argv[1:3]
with open(table_path, encoding="utf-8") as f:
    table = json.load(f)
base = table["base"]
out = []
for case in table["cases"]:
    if "text" in case:
        text = case["text"]
    elif "cut" in case:
        text = base[:case["cut"]]
    elif "replace" in case:
        text = base.replace(case["replace"][0], case["replace"][1], 1)
    else:
        text = base
    try:
        out.append(tolvane.dumps(tolvane.loads(text)))
    except tolvane.DocumentError:
        out.append(None)
with open(out_path, "w", encoding="utf-8") as f:
    json.dump(out, f)
