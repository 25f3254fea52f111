"""Reading SHA256SUMS and package names: what publish takes from a folder it did not write."""

import hashlib
import os

import pytest

from quillgate_publish.packages import copied, copy_file, read_sums, sha256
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
    os.link(copy, link)
    other.write_bytes(b"the package")
    assert copied(str(copy)) and copied(str(link)) and not copied(str(other)) and not copied(str(source))
    assert sha256(str(link)) == digest
    with open(link, "r+b") as changed:  # the same size, another byte
        changed.write(b"T")
    os.utime(link, ns=(0, 0))
    assert not copied(str(copy)) and sha256(str(copy)) == hashlib.sha256(b"The package").hexdigest()
