"""The swap of the new folder into DIR's place: a new folder that was never swapped is told from
one that was, and the flush before the swap writes out each file as it needs."""

import os

import pytest

from quillgate_publish import names, run, swap
from quillgate_publish.packages import link_copy, sha256, take_file
from test_packages import overwrite

@pytest.fixture
def stage(tmp_path, memory):
    """A new folder as publish makes it, beside a DIR, and its SHA256SUMS's SHA-256."""
    dist = tmp_path / "dist"
    work = run.make_work(str(dist))
    made = os.path.join(work, "out")
    os.mkdir(made)
    with open(os.path.join(made, names.SUMS), "w") as sums:
        sums.write("0" * 64 + "  publication\n")
    return made, sha256(os.path.join(made, names.SUMS), memory=memory)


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
    assert swap.unswapped(made, sums)
    if change is made_by_another and os.geteuid() != 0:
        pytest.skip("only root can give the folder to another user")
    change(made)
    assert not swap.unswapped(made, sums)


def test_the_flush_writes_out_a_file_linked_from_dir_and_syncs_every_other(tmp_path, monkeypatch, memory):
    """A file linked from DIR, unchanged, is on the disk already: its data is written out, if
    any is not, and its new name is the folder's to sync. A copy, a file written in the run and
    a linked one changed since are each synced whole."""
    dir_, copies, stage = (tmp_path / n for n in ("dir", "copies", "stage"))
    for made in (dir_, copies, stage):
        made.mkdir()
    for name, mode in (("linked", 0o644), ("copied", 0o664), ("changed", 0o644)):
        (dir_ / name).write_bytes(b"the package")
        os.chmod(dir_ / name, mode)
        take_file(str(dir_ / name), str(copies / name), memory=memory)
        link_copy(str(copies / name), str(stage / name), memory=memory)
    os.chmod(dir_ / "changed", 0o644)
    overwrite(str(stage / "changed"))
    (stage / "written").write_bytes(b"new")
    swap._write_out(str(stage / "written"))  # sync_file_range(2) as this file system takes it
    calls = []
    monkeypatch.setattr(swap, "_fsync", lambda path: calls.append(("fsync", os.path.relpath(path, stage))))
    monkeypatch.setattr(swap, "_write_out", lambda path: calls.append(("out", os.path.relpath(path, stage))))
    swap.flush(str(stage), memory=memory)
    assert sorted(calls) == [("fsync", "."), ("fsync", "changed"), ("fsync", "copied"), ("fsync", "written"),
                             ("out", "linked")]
