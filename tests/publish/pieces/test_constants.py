"""Each of publish's constants has one name in all its modules: a name that two modules define
stands for two values (a 16 MiB /tmp here, a 256 MiB one there), and a reader, a page or a test
that takes one for the other says the wrong bound. Every bound is in limits.py, and every rule
of a package's name and every fixed path in names.py, so that each is said once."""

import ast
import collections
import glob
import os

PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")
MODULES = sorted(glob.glob(os.path.join(PACKAGING, "quillgate_publish", "*.py"))) + [os.path.join(PACKAGING, "sbom.py")]
LIMITS = os.path.join(PACKAGING, "quillgate_publish", "limits.py")
NAMES = os.path.join(PACKAGING, "quillgate_publish", "names.py")
# Numbers that the kernel or a tool fixes, not bounds that publish chooses.
INTERFACE_NUMBERS = {"NOBODY", "KEYCTL_JOIN_SESSION_KEYRING", "_PR_SET_PDEATHSIG", "_AT_FDCWD", "_SYNC_FILE_RANGE_ALL"}
# How the name of a bound ends, whatever its value is made of.
BOUND_ENDINGS = ("_BYTES", "_SECONDS", "_HOURS", "_DAYS", "_LIMIT", "_LIMITS", "_COUNT", "_ENTRIES", "_DEPTH", "_RUN",
                 "_AT_ONCE", "_GROUP", "_ATTEMPTS", "_EXPIRE", "PROCESSES")
# What in a regular expression shows that it is a rule of a package's or a record's name.
NAME_WORDS = ("quillgate", r"\.deb", r"\.rpm", r"\.tar\.gz")


def assignments(path):
    """(name, value) of each name in capitals that the module at path assigns at its top level."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    for node in tree.body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            for target in node.targets if isinstance(node, ast.Assign) else [node.target]:
                if isinstance(target, ast.Name) and target.id.lstrip("_").isupper():
                    yield target.id, node.value


def constants(path):
    """The names in capitals that the module at path assigns at its top level."""
    return {name for name, _ in assignments(path)}


def numeric(value):
    """Whether value is a number written out: literals and arithmetic of them."""
    return value is not None and all(
        isinstance(part, (ast.BinOp, ast.UnaryOp, ast.operator, ast.unaryop))
        or isinstance(part, ast.Constant) and isinstance(part.value, (int, float)) and not isinstance(part.value, bool)
        for part in ast.walk(value))


def name_rule(value):
    """Whether value is re.compile() of a package's or a record's name, or of one built from names'."""
    if not (isinstance(value, ast.Call) and isinstance(value.func, ast.Attribute) and value.func.attr == "compile"):
        return False
    words = [part.value for part in ast.walk(value) if isinstance(part, ast.Constant) and isinstance(part.value, str)]
    from_names = any(isinstance(part, ast.Attribute) and isinstance(part.value, ast.Name) and part.value.id == "names"
                     for part in ast.walk(value))
    return from_names or any(word in text for text in words for word in NAME_WORDS)


def path_constant(value):
    return isinstance(value, ast.Constant) and isinstance(value.value, str) and value.value.startswith("/")


def test_no_two_modules_define_a_constant_of_one_name():
    defined = collections.defaultdict(list)
    for path in MODULES:
        for name in constants(path):
            defined[name].append(os.path.relpath(path, PACKAGING))
    assert len(MODULES) > 20 and "CHECK_SECONDS" in defined
    assert {name: where for name, where in defined.items() if len(where) > 1} == {}


def test_every_bound_is_defined_in_limits_alone():
    elsewhere = [(os.path.basename(path), name) for path in MODULES if path != LIMITS
                 for name, value in assignments(path)
                 if name.lstrip("_").endswith(BOUND_ENDINGS) or numeric(value) and name not in INTERFACE_NUMBERS]
    assert "CHECK_SECONDS" in constants(LIMITS) and elsewhere == []


def test_each_bound_says_what_it_bounds():
    with open(LIMITS, encoding="utf-8") as source:
        lines = source.read().splitlines()
    tree = ast.parse("\n".join(lines))
    unsaid = [node.targets[0].id for node in tree.body if isinstance(node, ast.Assign)
              and "#" not in lines[node.lineno - 1] and not lines[node.lineno - 2].startswith("#")]
    assert unsaid == []


def test_every_name_rule_and_fixed_path_is_defined_in_names_alone():
    elsewhere = [(os.path.basename(path), name) for path in MODULES if path != NAMES
                 for name, value in assignments(path) if name_rule(value) or path_constant(value)]
    in_names = {name for name, value in assignments(NAMES) if name_rule(value)}
    assert {"QUILLGATE", "KEYRING", "BUILD_RECORD"} <= in_names and elsewhere == []
