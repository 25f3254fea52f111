"""The published folder's pieces that judge what is beside and inside DIR: a DIR that holds a
mount point is refused, what killed publishes left is removed around a mount, and a new folder
that was never swapped is told from one that was."""

import json
import os
import sys

import pytest

from quillgate_publish import folder, names
from quillgate_publish.packages import sha256
from support import in_own_mounts

PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")

# In a mount namespace of the test's own: DIR is $1, with a folder rpm and files; $2 is a
# folder beside it; each case mounts something, then $3, python, runs $4.
MOUNTS = {
    "another file system at DIR/rpm": 'mount -t tmpfs tmpfs "$1/rpm"',
    "a folder of DIR's own file system bound at DIR/rpm": 'mount --bind "$2" "$1/rpm"',
    "a file bound over DIR/SHA256SUMS": 'touch "$2/file" && mount --bind "$2/file" "$1/SHA256SUMS"',
    "a mount deeper in DIR": 'mkdir -p "$1/rpm/repodata" && mount -t tmpfs tmpfs "$1/rpm/repodata"',
    "DIR itself a mount point": 'mount -t tmpfs tmpfs "$1" && mkdir "$1/rpm" && touch "$1/SHA256SUMS"',
    "a mount beside DIR": 'mount -t tmpfs tmpfs "$2"',
}
REFUSED = {"another file system at DIR/rpm": "rpm", "a folder of DIR's own file system bound at DIR/rpm": "rpm",
           "a file bound over DIR/SHA256SUMS": "SHA256SUMS", "a mount deeper in DIR": "rpm/repodata"}

CHECK = """import sys
sys.path.insert(0, sys.argv[2])
from quillgate_publish import folder
from quillgate_publish.process import Refusal
try:
    folder.no_mount_inside(sys.argv[1], "DIR")
except Refusal as refusal:
    print(refusal)
"""


@pytest.mark.parametrize("case", MOUNTS)
def test_a_dir_that_holds_a_mount_point_is_refused_in_one_line_naming_it(case, tmp_path):
    dist, beside = tmp_path / "dist", tmp_path / "beside"
    (dist / "rpm").mkdir(parents=True)
    (dist / "SHA256SUMS").write_text("")
    beside.mkdir()
    done = in_own_mounts(f'{MOUNTS[case]} && exec "$3" -c "$4" "$1" "$5"', str(dist), str(beside), sys.executable,
                         CHECK, PACKAGING)
    assert done.returncode == 0, done.stderr
    if case in REFUSED:
        assert done.stdout == (f"DIR/{REFUSED[case]} is a mount point: publish puts a new folder in DIR's place "
                               f"and removes the one before, never across a mount. Unmount it, and keep DIR on "
                               f"one file system.\n")
    else:  # a mount point that DIR's swap meets, or none of DIR's
        assert done.stdout == ""


LEFTOVER = """import json, os, sys
sys.path.insert(0, sys.argv[2])
from quillgate_publish import folder
warned = []
folder.remove_leftovers(sys.argv[1], warned.append)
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


@pytest.fixture
def stage(tmp_path):
    """A new folder as publish makes it, beside a DIR, and its SHA256SUMS's SHA-256."""
    dist = tmp_path / "dist"
    work = folder.make_work(str(dist))
    made = os.path.join(work, "out")
    os.mkdir(made)
    with open(os.path.join(made, names.SUMS), "w") as sums:
        sums.write("0" * 64 + "  publication\n")
    return made, sha256(os.path.join(made, names.SUMS))


def swapped(made):
    """The folder at made is the DIR before, as a swap leaves it: another SHA256SUMS."""
    with open(os.path.join(made, names.SUMS), "w") as sums:
        sums.write("1" * 64 + "  publication\n")


def opened_to_others(made):
    os.chmod(os.path.dirname(made), 0o755)


def moved_away(made):
    os.rename(made, made + ".away")


def a_link_in_its_place(made):
    os.rename(made, made + ".away")
    os.symlink(made + ".away", made)


def made_by_another(made):
    os.chown(os.path.dirname(made), 65534, 65534)


@pytest.mark.parametrize("change", [swapped, opened_to_others, moved_away, a_link_in_its_place, made_by_another])
def test_a_new_folder_is_unswapped_only_while_it_is_where_publish_made_it(change, stage):
    made, sums = stage
    assert folder.unswapped(made, sums)
    if change is made_by_another and os.geteuid() != 0:
        pytest.skip("only root can give the folder to another user")
    change(made)
    assert not folder.unswapped(made, sums)
