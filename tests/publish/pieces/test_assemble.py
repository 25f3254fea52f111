"""The new folder made from publish's verified copies, as someone with a hand on publish's work
folder would change it: the closing sha256sum check reads again any copy changed since it was
taken, even one whose modification time is put back; and signing an RPM linked from a copy
leaves the copy as it was."""

import hashlib
import os
import shutil
import subprocess

import pytest

from quillgate_publish import folder, keys, names, publish
from quillgate_publish.packages import copy_file, link_copy, sha256, take_file
from quillgate_publish.process import Refusal
from support import make_keys
from test_packages import overwrite
from test_rebuild import make_rpm


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """A GnuPG home with one key; (home, its fingerprint)."""
    home = str(tmp_path_factory.mktemp("gnupg"))
    os.chmod(home, 0o700)
    key = make_keys(home, ("publisher",), "ed25519", "1d")[0]
    yield home, key
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)


def staged(tmp_path, name, data):
    """A verified copy (copies/name) of data, and stage/name linked from it as publish links it."""
    source, copies, stage = (tmp_path / n for n in ("source", "copies", "stage"))
    for made in (source, copies, stage):
        made.mkdir()
    (source / name).write_bytes(data)
    copy_file(str(source / name), str(copies / name))
    link_copy(str(copies / name), str(stage / name))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return str(copies / name), str(stage), str(scratch)


# When the file is changed (the same size, its modification time put back): before SHA256SUMS is
# written it is listed as it is now, and served so; after, the closing check refuses it.
@pytest.mark.parametrize("changed_after_sums", [False, True])
def test_a_copy_changed_in_the_stage_is_checked_again_at_the_end(changed_after_sums, home, tmp_path, monkeypatch):
    monkeypatch.setenv("GNUPGHOME", home[0])
    copy, stage, scratch = staged(tmp_path, "quillgate_0.1.0-1_amd64.deb", b"the package")
    subprocess.run(["gpg", "--output", os.path.join(stage, names.KEYRING_FILE), "--export", home[1]], check=True)
    write_sums = folder.write_sums

    def then_changed(where):
        write_sums(where)
        overwrite(os.path.join(where, "quillgate_0.1.0-1_amd64.deb"))

    if changed_after_sums:
        monkeypatch.setattr(folder, "write_sums", then_changed)
        with pytest.raises(Refusal, match=f"^{names.SUMS} does not hold"):
            publish.sign_and_verify(stage, [home[1]], scratch)
    else:
        overwrite(copy)
        publish.sign_and_verify(stage, [home[1]], scratch)
        done = subprocess.run(["sha256sum", "--check", "--strict", names.SUMS], cwd=stage, capture_output=True)
        assert done.returncode == 0, done.stdout
        assert sha256(copy) == hashlib.sha256(b"The package").hexdigest()


def test_signing_an_rpm_linked_from_a_copy_leaves_the_copy_as_it_was(home, tmp_path, monkeypatch):
    monkeypatch.setenv("GNUPGHOME", home[0])
    rpm = make_rpm(str(tmp_path / "built"))
    with open(rpm, "rb") as built:
        data = built.read()
    copy, stage, _ = staged(tmp_path, os.path.basename(rpm), data)
    publish.sign_rpm(stage, os.path.basename(rpm), home[1], unsigned=True)
    with open(copy, "rb") as kept:
        assert kept.read() == data
    served = os.path.join(stage, os.path.basename(rpm))
    assert os.stat(served).st_ino != os.stat(copy).st_ino and sha256(served) != sha256(copy)
    assert sorted(os.listdir(stage)) == [os.path.basename(rpm)]
    assert shutil.which("rpm")


def test_nothing_signed_into_stage_writes_over_a_file_it_links(home, tmp_path, monkeypatch):
    """A signature's name that stage already holds, as a link of a file taken from DIR, is
    refused and the file stays as it was: gpg writes only new files there."""
    monkeypatch.setenv("GNUPGHOME", home[0])
    copy, stage, _ = staged(tmp_path, "Release", b"Origin: corp\n")
    link_copy(copy, os.path.join(stage, "InRelease"))
    with pytest.raises(Refusal, match="^gpg could not sign InRelease"):
        keys.sign([home[1]], ["--clearsign", "--output", "InRelease", "Release"], "InRelease", cwd=stage)
    with open(copy, "rb") as kept:
        assert kept.read() == b"Origin: corp\n"


def test_signatures_made_at_once_each_verify_and_a_failure_names_its_file(home, tmp_path, monkeypatch):
    monkeypatch.setenv("GNUPGHOME", home[0])
    for name in ("Release", "repomd.xml", "InRelease"):
        (tmp_path / name).write_text(f"{name}\n")
    keys.sign_all([home[1]], [(["--armor", "--detach-sign", "--output", f"{n}.asc", n], n)
                              for n in ("Release", "repomd.xml")], str(tmp_path))
    for name in ("Release", "repomd.xml"):
        subprocess.run(["gpg", "--verify", f"{name}.asc", name], cwd=tmp_path, check=True, capture_output=True)
    with pytest.raises(Refusal, match="^gpg could not sign InRelease with"):
        keys.sign_all([home[1]], [(["--armor", "--detach-sign", "--output", "Release.gpg", "Release"], "Release.gpg"),
                                  (["--clearsign", "--output", "InRelease", "Release"], "InRelease")],
                      str(tmp_path))
    assert (tmp_path / "InRelease").read_text() == "InRelease\n"


def test_the_flush_writes_out_a_file_linked_from_dir_and_syncs_every_other(tmp_path, monkeypatch):
    """A file linked from DIR, unchanged, is on the disk already: its data is written out, if
    any is not, and its new name is the folder's to sync. A copy, a file written in the run and
    a linked one changed since are each synced whole."""
    dir_, copies, stage = (tmp_path / n for n in ("dir", "copies", "stage"))
    for made in (dir_, copies, stage):
        made.mkdir()
    for name, mode in (("linked", 0o644), ("copied", 0o664), ("changed", 0o644)):
        (dir_ / name).write_bytes(b"the package")
        os.chmod(dir_ / name, mode)
        take_file(str(dir_ / name), str(copies / name))
        link_copy(str(copies / name), str(stage / name))
    os.chmod(dir_ / "changed", 0o644)
    overwrite(str(stage / "changed"))
    (stage / "written").write_bytes(b"new")
    folder._write_out(str(stage / "written"))  # sync_file_range(2) as this file system takes it
    calls = []
    monkeypatch.setattr(folder, "_fsync", lambda path: calls.append(("fsync", os.path.relpath(path, stage))))
    monkeypatch.setattr(folder, "_write_out", lambda path: calls.append(("out", os.path.relpath(path, stage))))
    folder.flush(str(stage))
    assert sorted(calls) == [("fsync", "."), ("fsync", "changed"), ("fsync", "copied"), ("fsync", "written"),
                             ("out", "linked")]


def taken_into_stage(tmp_path, name, data):
    """DIR/name, publish's own, taken by a hard link (take_file) and linked into stage as
    publish links it; (DIR's file, stage, scratch)."""
    dir_, copies, stage, scratch = (tmp_path / n for n in ("dir", "copies", "stage", "scratch"))
    for made in (dir_, copies, stage, scratch):
        made.mkdir()
    (dir_ / name).write_bytes(data)
    os.chmod(dir_ / name, 0o644)
    take_file(str(dir_ / name), str(copies / name))
    link_copy(str(copies / name), str(stage / name))
    assert os.stat(stage / name).st_ino == os.stat(dir_ / name).st_ino
    return str(dir_ / name), str(stage), str(scratch)


def _chmod_and_back(path):
    os.chmod(path, 0o600)
    os.chmod(path, 0o644)


# DIR's own file, linked into the new folder, is changed through DIR by its owner while publish
# runs (the same size, its modification time put back): publish must not sign bytes that it
# never checked against DIR's signed list. A change of its mode alone leaves its bytes those
# checked.
LINKED_CHANGES = {
    "before SHA256SUMS is written": ("before", overwrite, "^quillgate_0.1.0-1_amd64.deb, taken from DIR, changed "
                                                          "while publish ran: publish signs nothing it did not "
                                                          r"check\. Publish again\.$"),
    "after SHA256SUMS is written": ("after", overwrite, f"^{names.SUMS} does not hold"),
    "its mode changed and put back": ("before", _chmod_and_back, None),
}


@pytest.mark.parametrize("case", LINKED_CHANGES)
def test_a_file_linked_from_dir_and_changed_there_is_never_signed(case, home, tmp_path, monkeypatch):
    when, change, refusal = LINKED_CHANGES[case]
    monkeypatch.setenv("GNUPGHOME", home[0])
    served, stage, scratch = taken_into_stage(tmp_path, "quillgate_0.1.0-1_amd64.deb", b"the package")
    subprocess.run(["gpg", "--output", os.path.join(stage, names.KEYRING_FILE), "--export", home[1]], check=True)
    write_sums = folder.write_sums

    def then_changed(where):
        write_sums(where)
        change(served)

    if when == "before":
        change(served)
    else:
        monkeypatch.setattr(folder, "write_sums", then_changed)
    if refusal is None:
        publish.sign_and_verify(stage, [home[1]], scratch)
        with open(os.path.join(stage, names.SUMS), encoding="utf-8") as sums:
            assert f"{hashlib.sha256(b'the package').hexdigest()}  quillgate_0.1.0-1_amd64.deb\n" in sums.read()
    else:
        with pytest.raises(Refusal, match=refusal):
            publish.sign_and_verify(stage, [home[1]], scratch)
