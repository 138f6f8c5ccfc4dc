"""Documents changed at random from the shared table's base, with the
tolvane package's verdict on each, for a check that R agrees
(tools/json-agreement.R):

    python3 mutated_documents.py TABLE.json N SEED OUT.json

Each document is the base with one to three changes: a member's value
replaced by one of a set of awkward values, a member added to an object,
or a member removed. OUT.json is an array of {"text", "accepted"}.
"""
import json
import random
import re
import sys

import tolvane

VALUES = ['null', 'true', '1', '1.0', '-1', '2147483648', '"x"', '[]', '{}', '[null]',
          '[1,"a"]', '{"$type":"integer","values":[1]}', '{"$type":"integer","values":[1.5]}',
          '{"$type":"double","values":["NaN"]}', '{"$type":"list","values":[]}',
          '{"$type":"character","values":["a"],"names":["n"]}', '"2026-12-21 06:48:20"',
          '"2026-12-21"', '"2026-12-21T06:48:20"', '"yesterday"', '"\\u0000"', '"\\ud800"',
          '{"a":1}', '[[1]]', '12', '"12"', '{"call":"x"}', '{".tolvane":{}}', '0',
          '1e400', '-0', '""']
KEYS = ['"extra"', '".tolvane"', '"$type"', '"names"', '"values"', '"call"',
        '"n_features"', '"step"', '""']


def value_end(text, at):
    """Where the JSON value that starts at ``at`` ends."""
    j = at
    if text[j] in '{[':
        depth, in_string = 0, False
        while j < len(text):
            c = text[j]
            if in_string:
                if c == '\\':
                    j += 1
                elif c == '"':
                    in_string = False
            elif c == '"':
                in_string = True
            elif c in '{[':
                depth += 1
            elif c in '}]':
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
        return j
    if text[j] == '"':
        j += 1
        while text[j] != '"':
            j += 2 if text[j] == '\\' else 1
        return j + 1
    while j < len(text) and text[j] not in ',}]':
        j += 1
    return j


def mutate(text, rng):
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        if kind < 0.7:
            at = rng.choice([m.end() for m in re.finditer(r'":', text)])
            text = text[:at] + rng.choice(VALUES) + text[value_end(text, at):]
        elif kind < 0.85:
            at = rng.choice([m.end() for m in re.finditer(r'\{', text)])
            text = text[:at] + rng.choice(KEYS) + ':' + rng.choice(VALUES) + ',' + text[at:]
        else:
            found = list(re.finditer(r',"[^"]*":("[^"]*"|[0-9.a-z-]+)', text))
            if found:
                m = rng.choice(found)
                text = text[:m.start()] + text[m.end():]
    return text


def main():
    table_path, n, seed, out_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(table_path, encoding="utf-8") as f:
        base = json.load(f)["base"]
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        text = mutate(base, rng)
        try:
            tolvane.loads(text)
            accepted = True
        except tolvane.DocumentError:
            accepted = False
        out.append({"text": text, "accepted": accepted})
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
