"""Reading SHA256SUMS and package names: what publish takes from a folder it did not write."""

import hashlib
import os
import subprocess

import pytest

from quillgate_publish.packages import copied, copy_file, link_copy, read_sums, sha256, take_file
from quillgate_publish.process import Refusal

DIGEST = "ab" * 32


def test_names_by_path_in_the_order_listed(tmp_path):
    (tmp_path / "SHA256SUMS").write_text(f"{DIGEST}  b.deb\n{'1' * 64} *deb/dists/stable/Release\n")
    assert read_sums(str(tmp_path / "SHA256SUMS")) == {"b.deb": DIGEST, "deb/dists/stable/Release": "1" * 64}


@pytest.mark.parametrize("line, words", [
    (f"{DIGEST}  ../escape.deb", "not a checksum line"),
    (f"{DIGEST}  /etc/passwd", "not a checksum line"),
    (f"{DIGEST}  deb//x", "not a checksum line"),
    (f"{DIGEST[:-1]}  short.deb", "not a checksum line"),
    (f"{DIGEST.upper()}  upper.deb", "not a checksum line"),
    (f"{DIGEST}  twice.deb\n{DIGEST}  twice.deb", "lists twice.deb twice"),
    # sha256sum splits on line feeds alone: one line, whatever else Python calls a line break.
    (f"{DIGEST}  a.deb\x1c{DIGEST}  b.deb", "line 1, is not a checksum line"),
    (f"{DIGEST}  a.deb\r", "line 1, is not a checksum line"),
    (f"{DIGEST}  a.deb\u2028{DIGEST}  b.deb", "line 1, is not a checksum line"),
    (f"\\{DIGEST}  back\\slash.deb", "line 1, is not a checksum line"),
    (f"{DIGEST}  a.deb\n", "line 2, is not a checksum line"),
    ("", "lists no file"),
])
def test_lines_sha256sum_would_not_write(tmp_path, line, words):
    (tmp_path / "SHA256SUMS").write_bytes((line + "\n" if line else "").encode())
    with pytest.raises(Refusal) as caught:
        read_sums(str(tmp_path / "SHA256SUMS"))
    assert words in str(caught.value)


def test_links_and_special_files_are_refused_by_name_unread(tmp_path):
    (tmp_path / "zero").symlink_to("/dev/zero")
    os.mkfifo(tmp_path / "fifo")
    for name, words in [("zero", "is a symbolic link"), ("fifo", "is a FIFO, not a file")]:
        with pytest.raises(Refusal) as caught:
            read_sums(str(tmp_path / name))
        assert words in str(caught.value)


def test_a_copy_and_its_hard_links_keep_the_digest_taken_while_copying_until_changed(tmp_path):
    source = tmp_path / "source"
    source.write_bytes(b"the package")
    copy, link, other = tmp_path / "copy", tmp_path / "link", tmp_path / "other"
    digest = copy_file(str(source), str(copy))
    assert digest == hashlib.sha256(b"the package").hexdigest()
    link_copy(str(copy), str(link))
    other.write_bytes(b"the package")
    assert copied(str(copy)) and copied(str(link)) and not copied(str(other)) and not copied(str(source))
    assert sha256(str(link)) == digest
    with open(link, "r+b") as changed:  # the same size, another byte
        changed.write(b"T")
    os.utime(link, ns=(0, 0))
    assert not copied(str(copy)) and sha256(str(copy)) == hashlib.sha256(b"The package").hexdigest()


def overwrite(path):
    """The same number of bytes, another first byte, and the modification time put back."""
    status = os.stat(path)
    with open(path, "r+b") as changed:
        changed.write(b"T")
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


# Someone with a hand on publish's work folder changes a verified copy, or a link of it, and
# puts its modification time back: the copy is read again, and is no copy any more.
CHANGES = {
    "the copy, changed": lambda copy, link: overwrite(copy),
    "the copy, changed, then linked": lambda copy, link: (overwrite(copy), link_copy(copy, link)),
    "the copy, linked, then its link changed": lambda copy, link: (link_copy(copy, link), overwrite(link)),
    "the copy, linked by another hand (os.link), then changed": lambda copy, link: (os.link(copy, link),
                                                                                    overwrite(copy)),
}


@pytest.mark.parametrize("case", CHANGES)
def test_a_copy_changed_with_its_modification_time_put_back_is_read_again(case, tmp_path):
    source, copy, link = (str(tmp_path / n) for n in ("source", "copy", "link"))
    with open(source, "wb") as out:
        out.write(b"the package")
    copy_file(source, copy)
    CHANGES[case](copy, link)
    for path in filter(os.path.exists, (copy, link)):
        assert not copied(path), path
        assert sha256(path) == hashlib.sha256(b"The package").hexdigest(), path


# A file of DIR is taken by a hard link only when nobody but the user publish runs as can
# write it; any other is copied, so that no later write by its owner or group reaches the
# new folder.
TAKEN = {
    "publish's own, 0644": (0o644, None, "linked"),
    "publish's own, read-only": (0o444, None, "linked"),
    "writable by its group": (0o664, None, "copied"),
    "writable by anyone": (0o646, None, "copied"),
    "owned by nobody, 0644": (0o644, 65534, "copied"),
}


@pytest.mark.parametrize("case", TAKEN)
def test_a_file_is_linked_only_when_publish_alone_can_write_it(case, tmp_path):
    mode, owner, how = TAKEN[case]
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    source, taken = str(tmp_path / "source"), str(tmp_path / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, mode)
    if owner is not None:
        os.chown(source, owner, owner)
    assert take_file(source, taken) == hashlib.sha256(b"the package").hexdigest()
    assert (os.stat(taken).st_ino == os.stat(source).st_ino) == (how == "linked")
    assert copied(taken) and open(taken, "rb").read() == b"the package"
    os.chmod(source, 0o644)
    overwrite(source)  # its owner changes DIR's file, its modification time put back
    assert sha256(taken) == hashlib.sha256(b"The package" if how == "linked" else b"the package").hexdigest()
    assert copied(taken) == (how == "copied")


# A file of DIR that fewer may read than may read a new file of publish's (a copy, under the
# umask it runs with) is copied: linked, it would keep its mode in the new folder, which a web
# server running as another user then cannot serve, where a copy gives it the umask's mode.
MODES = {
    "0600 under umask 022": (0o022, 0o600, "copied"),
    "0640 under umask 022": (0o022, 0o640, "copied"),
    "0400 under umask 022": (0o022, 0o400, "copied"),
    "0444 under umask 022": (0o022, 0o444, "linked"),
    "0640 under umask 027": (0o027, 0o640, "linked"),
    "0600 under umask 077": (0o077, 0o600, "linked"),
    "0644 under umask 077": (0o077, 0o644, "linked"),
}


@pytest.mark.parametrize("case", MODES)
def test_a_file_is_linked_only_when_all_who_could_read_a_copy_can_read_it(case, tmp_path):
    umask, mode, how = MODES[case]
    source, taken = str(tmp_path / "source"), str(tmp_path / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, mode)
    before = os.umask(umask)
    try:
        assert take_file(source, taken) == hashlib.sha256(b"the package").hexdigest()
    finally:
        os.umask(before)
    assert (os.stat(taken).st_ino == os.stat(source).st_ino) == (how == "linked")
    assert not 0o444 & ~umask & ~os.stat(taken).st_mode  # as readable as a copy
    assert copied(taken) and os.stat(source).st_mode & 0o7777 == mode


# Where DIR's parent is set-group-ID (a group shared with the web server), publish's work folder
# and its copies take that folder's group; a file of DIR of another group is copied, so that the
# group may read it in the new folder as it may read a copy.
GROUPS = {
    "the file of the folder's group": (65534, "linked"),
    "the file of publish's own group": (None, "copied"),
}


@pytest.mark.parametrize("case", GROUPS)
def test_in_a_set_group_id_folder_a_file_is_linked_only_when_of_the_group_a_copy_takes(case, tmp_path):
    group, how = GROUPS[case]
    if os.geteuid() != 0:
        pytest.skip("giving a folder to another group needs root")
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, -1, 65534)
    os.chmod(shared, 0o2755)
    source, taken = str(tmp_path / "source"), str(shared / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, 0o644)
    if group is not None:
        os.chown(source, -1, group)
    assert take_file(source, taken) == hashlib.sha256(b"the package").hexdigest()
    assert (os.stat(taken).st_ino == os.stat(source).st_ino) == (how == "linked")
    assert os.stat(taken).st_gid == 65534


@pytest.mark.parametrize("attribute", ["+i", "+a"])  # immutable, append-only: no new name for it
def test_a_file_that_takes_no_hard_link_is_copied_and_left_as_it_was(attribute, tmp_path):
    source, taken = str(tmp_path / "source"), str(tmp_path / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, 0o644)
    if subprocess.run(["chattr", attribute, source], capture_output=True).returncode != 0:
        pytest.skip("chattr needs root on a file system that keeps attributes")
    try:
        before = os.stat(source)
        assert take_file(source, taken) == hashlib.sha256(b"the package").hexdigest()
        assert os.stat(taken).st_ino != before.st_ino and copied(taken)
        assert os.stat(source).st_nlink == 1 and os.stat(source).st_ctime_ns == before.st_ctime_ns
    finally:
        subprocess.run(["chattr", attribute.replace("+", "-"), source], check=True)


def test_a_link_or_special_file_is_refused_by_name_whoever_owns_it(tmp_path):
    (tmp_path / "zero").symlink_to("/dev/zero")
    os.mkfifo(tmp_path / "fifo")
    for name, words in [("zero", "is a symbolic link"), ("fifo", "is a FIFO, not a file")]:
        with pytest.raises(Refusal) as caught:
            take_file(str(tmp_path / name), str(tmp_path / f"{name}.taken"), f"DIR/{name}")
        assert str(caught.value).startswith(f"DIR/{name} {words}")
