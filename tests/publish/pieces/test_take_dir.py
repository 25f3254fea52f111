"""Taking DIR: a DIR that holds a mount point is refused, in one line that names it."""

import os
import sys

import pytest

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
from quillgate_publish import take_dir
from quillgate_publish.process import Refusal
try:
    take_dir.no_mount_inside(sys.argv[1], "DIR")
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
