"""The files and folders that publish creates where others may write: whatever is planted at a
name (a link to a file that must stay as it is, a link to a folder, a dangling link, a hard link,
a FIFO, a folder) is refused in one line or replaced, and never written through or waited on;
and what publish removes, never across a mount, and the scratch of a process that is gone."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

from quillgate_publish import files
from support import in_own_mounts
from quillgate_publish.process import Refusal

SECRET = b"the file a link points to\n"


def plant(kind, path, tmp_path):
    """Puts kind at path; returns the file that must not change (or None)."""
    target = tmp_path / "target"
    target.write_bytes(SECRET)
    if kind == "a link to a file":
        os.symlink(target, path)
    elif kind == "a dangling link":
        os.symlink(tmp_path / "nowhere", path)
    elif kind == "a link to a folder":
        os.mkdir(tmp_path / "other")
        os.symlink(tmp_path / "other", path)
    elif kind == "a hard link":
        os.link(target, path)
    elif kind == "a FIFO":
        os.mkfifo(path)
    elif kind == "a folder":
        os.mkdir(path)
    return target


PLANTED = ["a link to a file", "a dangling link", "a link to a folder", "a hard link", "a FIFO", "a folder"]


def untouched(tmp_path):
    """Nothing was written through the planted name: the target as it was, nothing made where
    the links lead."""
    assert (tmp_path / "target").read_bytes() == SECRET
    assert not os.path.lexists(tmp_path / "nowhere")
    assert not os.path.isdir(tmp_path / "other") or os.listdir(tmp_path / "other") == []


def one_line(refusal):
    text = str(refusal.value)
    assert "\n" not in text and text.endswith(".")
    return text


@pytest.mark.parametrize("kind", PLANTED)
def test_a_new_file_is_never_what_was_planted_at_its_name(kind, tmp_path):
    path = tmp_path / "new.log"
    plant(kind, path, tmp_path)
    with pytest.raises(Refusal) as refused:
        files.create(str(path)).write(b"written")
    assert one_line(refused).startswith(f"{path} is ")
    untouched(tmp_path)


# What replace() leaves at the name, for each kind planted: the content, or a refusal.
REPLACED = {"a link to a file": True, "a dangling link": True, "a link to a folder": True, "a hard link": True,
            "a FIFO": True, "a folder": False}


@pytest.mark.parametrize("kind", PLANTED)
def test_a_file_written_in_place_replaces_what_was_planted_and_writes_through_nothing(kind, tmp_path):
    path = tmp_path / "key.log"
    plant(kind, path, tmp_path)
    if REPLACED[kind]:
        files.replace(str(path), b"the build's log\n")
        found = os.lstat(path)
        assert stat.S_ISREG(found.st_mode) and found.st_nlink == 1 and stat.S_IMODE(found.st_mode) == 0o600
        assert path.read_bytes() == b"the build's log\n"
    else:
        with pytest.raises(Refusal) as refused:
            files.replace(str(path), b"the build's log\n")
        assert "is a folder, not a file" in one_line(refused)
    untouched(tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted({"key.log", "target"} | ({"other"} & set(os.listdir(tmp_path))))


@pytest.mark.parametrize("kind", ["a link to a folder", "a dangling link", "a link to a file", "a FIFO"])
def test_a_folder_to_write_into_is_never_a_link(kind, tmp_path):
    path = tmp_path / "reports"
    plant(kind, path, tmp_path)
    for attempt in (lambda: files.make_folders(str(path)), lambda: files.new_file(str(path), "report."),
                    lambda: files.replace(str(path / "log"), b"log")):
        with pytest.raises(Refusal) as refused:
            attempt()
        assert one_line(refused).startswith(f"{path} is ")
    untouched(tmp_path)


@pytest.mark.parametrize("kind", ["a link to a file", "a dangling link", "a FIFO", "a folder"])
def test_a_lock_is_never_a_link_a_fifo_or_a_folder(kind, tmp_path):
    path = tmp_path / "dist.lock"
    plant(kind, path, tmp_path)
    # A FIFO would hold the opening until someone reads it: give up after a while, and fail.
    result = []
    opening = threading.Thread(target=lambda: result.append(_attempt(lambda: files.open_lock(str(path)))),
                               daemon=True)
    opening.start()
    opening.join(10)
    if opening.is_alive():
        os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # lets the opening return
        opening.join()
        pytest.fail("opening the lock waited on what was planted at its name")
    [outcome] = result
    assert isinstance(outcome, Refusal) and "\n" not in str(outcome) and str(outcome).startswith(f"{path}"), outcome
    untouched(tmp_path)


def _attempt(action):
    try:
        action().close()
    except Refusal as refusal:
        return refusal
    return None


def test_a_lock_kept_from_before_is_taken_again(tmp_path):
    path = tmp_path / "dist.lock"
    files.open_lock(str(path)).close()
    files.open_lock(str(path)).close()
    assert stat.S_ISREG(os.lstat(path).st_mode)


def test_new_files_are_private_and_named_anew_each_time(tmp_path):
    made = [files.new_file(str(tmp_path), "report.", ".txt") for _ in range(3)]
    for path, out in made:
        with out:
            out.write(b"report")
        assert os.path.dirname(path) == str(tmp_path) and path.endswith(".txt")
        assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    assert len({path for path, _ in made}) == 3
    files.make_folders(str(tmp_path / "a" / "b"))
    assert os.path.isdir(tmp_path / "a" / "b")


@pytest.mark.parametrize("kind", PLANTED + ["a folder of an earlier rebuild"])
def test_a_folder_written_whole_replaces_what_was_at_its_name_and_writes_through_nothing(kind, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    if kind == "a folder of an earlier rebuild":
        (cache / "key").mkdir()
        (cache / "key" / "old.deb").write_bytes(b"old")
        (tmp_path / "target").write_bytes(SECRET)
    else:
        plant(kind, cache / "key", tmp_path)
    assert files.replace_folder(str(cache), "key", {"a.deb": b"deb", "a.rpm": b"rpm"}) == str(cache / "key")
    assert not os.path.islink(cache / "key") and sorted(os.listdir(cache / "key")) == ["a.deb", "a.rpm"]
    assert (cache / "key" / "a.rpm").read_bytes() == b"rpm" and os.listdir(cache) == ["key"]
    untouched(tmp_path)


def test_a_folder_is_never_written_whole_into_a_link(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "cache")
    with pytest.raises(Refusal) as refused:
        files.replace_folder(str(tmp_path / "cache"), "key", {"a.deb": b"deb"})
    assert one_line(refused).startswith(f"{tmp_path / 'cache'} is a symbolic link, not a folder")
    assert os.listdir(tmp_path / "elsewhere") == []


@pytest.mark.parametrize("top_suffix", ["", "/"])
def test_files_under_a_folder_are_named_as_relpath_names_them(top_suffix, tmp_path):
    top = tmp_path / "top"
    for name in ("a", "b c/d", "b c/e/f", "z/.hidden", "deb/dists/stable/main/binary-amd64/Packages"):
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_text(name)
    (top / "link").symlink_to("a")
    (top / "folder-link").symlink_to("b c")  # os.walk lists it as a folder, and does not enter it
    os.mkfifo(top / "z" / "fifo")
    expected = sorted(os.path.relpath(os.path.join(folder, name), top)
                      for folder, _, names in os.walk(top) for name in names)
    assert sorted(files.files_under(str(top) + top_suffix)) == expected
    assert "link" in expected and "z/fifo" in expected and "folder-link" not in expected


def test_a_copy_into_a_name_that_exists_writes_nothing_through_it(tmp_path):
    (tmp_path / "source").write_bytes(b"new")
    (tmp_path / "kept").write_bytes(b"kept")
    (tmp_path / "link").symlink_to(tmp_path / "kept")
    for name in ("kept", "link"):
        with pytest.raises(FileExistsError):
            files.copy_new(str(tmp_path / "source"), str(tmp_path / name))
    assert (tmp_path / "kept").read_bytes() == b"kept"
    files.copy_new(str(tmp_path / "source"), str(tmp_path / "made"))
    assert (tmp_path / "made").read_bytes() == b"new"


PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")

# A tree under $1 with a folder of another file system, a folder of $2 (on the tree's own file
# system) bound into it, a file of $2 bound over one of its files and a link to a folder of $2;
# then $3, python, runs $4 with the tree's path.
MOUNTED_TREE = """set -e
top=$1 aside=$2
mkdir -p "$top/a/deep" "$top/b/other" "$top/c/bound" "$top/d" "$aside/folder" "$aside/linked"
echo gone >"$top/a/deep/file"
echo gone >"$top/d/file"
echo kept >"$aside/folder/kept"
echo kept >"$aside/linked/kept"
echo kept >"$aside/file"
ln -s "$aside/linked" "$top/link"
mount -t tmpfs tmpfs "$top/b/other"
echo kept >"$top/b/other/kept"
mount --bind "$aside/folder" "$top/c/bound"
mount --bind "$aside/file" "$top/d/file"
exec "$3" -c "$4" "$top" "$5"
"""

REMOVE = """import json, os, sys
sys.path.insert(0, sys.argv[2])
from quillgate_publish.files import remove_tree
top = sys.argv[1]
left = remove_tree(top)
tree = sorted(os.path.relpath(os.path.join(folder, name), top) for folder, dirs, names in os.walk(top)
              for name in dirs + names)
print(json.dumps({"left": sorted(left), "tree": tree, "other": open(os.path.join(top, "b/other/kept")).read()}))
"""


def test_a_tree_is_removed_around_its_mount_points_and_through_no_link(tmp_path):
    top, aside = tmp_path / "top", tmp_path / "aside"
    done = in_own_mounts(MOUNTED_TREE, str(top), str(aside), sys.executable, REMOVE, PACKAGING)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    # What the mounts show stays, with the folders that lead to them; everything else goes.
    assert found["left"] == [str(top / "b/other"), str(top / "c/bound"), str(top / "d/file")]
    assert found["tree"] == ["b", "b/other", "b/other/kept", "c", "c/bound", "c/bound/kept", "d", "d/file"]
    assert found["other"] == "kept\n"
    for kept in ("folder/kept", "linked/kept", "file"):
        assert (aside / kept).read_text() == "kept\n", kept


def test_a_tree_without_mounts_is_removed_whole_and_a_missing_one_is_nothing(tmp_path):
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "a" / "b" / "file").write_text("gone")
    os.symlink(tmp_path / "nowhere", top / "dangling")
    assert files.remove_tree(str(top)) == [] and not os.path.lexists(top)
    assert files.remove_tree(str(top)) == []


# A process that makes its scratch folders, says their paths and waits.
SCRATCH = """import sys
sys.path.insert(0, sys.argv[1])
from quillgate_publish.files import plain_scratch
print(plain_scratch(), plain_scratch("quillgate-rpmdb."), flush=True)
sys.stdin.read()
"""


def test_the_scratch_of_a_process_that_is_gone_is_removed_by_the_next(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    made = []
    for _ in range(3):
        process = subprocess.Popen([sys.executable, "-c", SCRATCH, PACKAGING], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
        made.append((process, process.stdout.readline().split()))
    (gone, gone_folders), (running, running_folders), (others, others_folders) = made
    for process in (gone, others):
        process.kill()
        process.wait()
    theirs = os.geteuid() == 0  # root can give the third's folders to another user
    for folder in others_folders if theirs else []:
        os.chown(folder, 65534, 65534)
    own = files.plain_scratch()
    # Not made by plain_scratch(): names of its own, and one of a process of another namespace.
    (tmp_path / "quillgate-publish.abcdefgh").mkdir()
    (tmp_path / "quillgate-publish.1-1-1.abcdefgh").mkdir()
    files.remove_dead_scratch()
    try:
        assert all(os.path.dirname(f) == str(tmp_path) for f in gone_folders + running_folders) and \
            len(gone_folders) == 2
        assert not any(os.path.lexists(folder) for folder in gone_folders + ([] if theirs else others_folders))
        assert all(os.path.isdir(folder) for folder in running_folders + (others_folders if theirs else []) + [own])
        assert (tmp_path / "quillgate-publish.abcdefgh").is_dir()
        assert (tmp_path / "quillgate-publish.1-1-1.abcdefgh").is_dir()
    finally:
        running.kill()
        running.wait()
