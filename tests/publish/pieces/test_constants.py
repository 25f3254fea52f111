"""Each of publish's constants has one name in all its modules: a name that two modules define
stands for two values (a 16 MiB /tmp here, a 256 MiB one there), and a reader, a page or a test
that takes one for the other says the wrong bound."""

import ast
import collections
import glob
import os

PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")
MODULES = sorted(glob.glob(os.path.join(PACKAGING, "quillgate_publish", "*.py"))) + [os.path.join(PACKAGING, "sbom.py")]


def constants(path):
    """The names in capitals that the module at path assigns at its top level."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    targets = [t for node in tree.body if isinstance(node, (ast.Assign, ast.AnnAssign))
               for t in (node.targets if isinstance(node, ast.Assign) else [node.target])]
    return {t.id for t in targets if isinstance(t, ast.Name) and t.id.lstrip("_").isupper()}


def test_no_two_modules_define_a_constant_of_one_name():
    defined = collections.defaultdict(list)
    for path in MODULES:
        for name in constants(path):
            defined[name].append(os.path.relpath(path, PACKAGING))
    assert len(MODULES) > 20 and "CHECK_SECONDS" in defined
    assert {name: where for name, where in defined.items() if len(where) > 1} == {}
