"""Builds the package with the schema of the R package beside it.

The JSON Schema of the document has one home, the R package's
inst/schema/; the wheel carries a copy made here, at build time, so that
the rules the package reads from it are the ones the R package holds.
"""
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

SCHEMA = "tolvane-provenance.schema.json"
HERE = os.path.dirname(os.path.abspath(__file__))


def schema_source():
    for path in (os.path.join(HERE, "..", "inst", "schema", SCHEMA),
                 os.path.join(HERE, "tolvane", SCHEMA)):
        if os.path.isfile(path):
            return path
    raise SystemExit("the document's schema (%s) is not found: build the package "
                     "from the Tolvane repository's python/ directory" % SCHEMA)


class BuildWithSchema(build_py):
    def run(self):
        source = schema_source()
        super().run()
        target = os.path.join(self.build_lib, "tolvane", SCHEMA)
        if os.path.abspath(source) != os.path.abspath(target):
            shutil.copyfile(source, target)


setup(cmdclass={"build_py": BuildWithSchema})
