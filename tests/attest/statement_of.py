#!/usr/bin/env python3
"""Writes to standard output the provenance Statement that publish makes of the packages in the
given build folders, from their SHA256SUMS and build record, by quillgate_publish.attest:

    statement_of.py BUILD_DIR... > quillgate.intoto.json

CI judges it with the in-toto attestation framework's validator (.ci/packages.sh)."""

import glob
import json
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging"))
from quillgate_publish import attest, names  # noqa: E402

subjects, builds = [], []
for folder in sys.argv[1:]:
    with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8") as sums:
        for line in sums:
            digest, name = line.split()
            if not name.endswith(".json"):
                subjects.append((name, digest))
    for path in sorted(glob.glob(os.path.join(folder, "*" + names.BUILD_RECORD_SUFFIX))):
        with open(path, encoding="utf-8") as info:
            builds.append(json.load(info))
sys.stdout.buffer.write(attest.statement(subjects, builds))
