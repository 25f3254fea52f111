"""Reading SHA256SUMS and package names: what publish takes from a folder it did not write."""

import hashlib
import os

import pytest

from quillgate_publish.packages import copied, copy_file, link_copy, read_sums, sha256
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
