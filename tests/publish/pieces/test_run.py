"""The start of a run: what killed publishes left beside DIR is removed, around a mount in it,
which is said."""

import json
import os
import sys

from support import in_own_mounts

PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")

LEFTOVER = """import json, os, sys
sys.path.insert(0, sys.argv[2])
from quillgate_publish import run
warned = []
run.remove_leftovers(sys.argv[1], warned.append)
parent = os.path.dirname(sys.argv[1])
tree = sorted(os.path.relpath(os.path.join(f, n), parent) for f, dirs, names in os.walk(parent) for n in dirs + names)
print(json.dumps({"warned": warned, "tree": tree}))
"""


def test_a_leftover_is_removed_around_a_mount_point_in_it_which_is_said(tmp_path):
    parent = tmp_path / "served"
    dist, left = parent / "dist", parent / ".publish.dist.abcd1234"
    (left / "out" / "rpm").mkdir(parents=True)
    (left / "out" / "SHA256SUMS").write_text("gone")
    (left / "published").mkdir()
    (parent / ".publish.dist.efgh5678" / "out").mkdir(parents=True)
    dist.mkdir()
    (dist / "SHA256SUMS").write_text("kept")
    script = ('mount -t tmpfs tmpfs "$1/.publish.dist.abcd1234/out/rpm" && '
              'echo kept >"$1/.publish.dist.abcd1234/out/rpm/kept" && exec "$2" -c "$3" "$1/dist" "$4"')
    done = in_own_mounts(script, str(parent), sys.executable, LEFTOVER, PACKAGING)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    mount = f"{left}/out/rpm"
    assert found["warned"] == [f"{mount} is a mount point, left by a publish that was stopped: publish removes "
                               f"nothing across a mount. Unmount it, and the next publish removes the rest."]
    assert found["tree"] == [".publish.dist.abcd1234", ".publish.dist.abcd1234/out", ".publish.dist.abcd1234/out/rpm",
                             ".publish.dist.abcd1234/out/rpm/kept", "dist", "dist/SHA256SUMS"]
