"""Reading SHA256SUMS and package names: what publish takes from a folder it did not write."""

import hashlib
import os
import shutil
import subprocess
import time

import pytest

from quillgate_publish import packages
from quillgate_publish.keyring import publisher_of
from quillgate_publish.packages import (Memory, changed_from_taken, copied, copy_file, header_name, link_copy,
                                        read_sums, remembered_header, rpm_query, same_package, sha256,
                                        take_file)
from quillgate_publish.process import Refusal
from quillgate_publish.provider import description_of
from support import make_deb, make_rpm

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


# A link or a special file, read as SHA256SUMS or taken from DIR, is refused by the name it is
# given, unread (a FIFO read would wait, a link to /dev/zero would never end), whoever owns it.
READERS = {
    "read as SHA256SUMS": lambda path, name, memory: (read_sums(path), path),
    "taken from DIR": lambda path, name, memory: (take_file(path, f"{path}.taken", f"DIR/{name}", memory=memory),
                                                  f"DIR/{name}"),
}


@pytest.mark.parametrize("name, words", [("zero", "is a symbolic link"), ("fifo", "is a FIFO, not a file")])
@pytest.mark.parametrize("reader", READERS)
def test_a_link_or_special_file_is_refused_by_name_unread(reader, name, words, tmp_path, memory):
    (tmp_path / "zero").symlink_to("/dev/zero")
    os.mkfifo(tmp_path / "fifo")
    path = str(tmp_path / name)
    named = path if reader == "read as SHA256SUMS" else f"DIR/{name}"
    with pytest.raises(Refusal) as caught:
        READERS[reader](path, name, memory)
    assert str(caught.value).startswith(f"{named} {words}")


def test_a_copy_and_its_hard_links_keep_the_digest_taken_while_copying_until_changed(tmp_path, memory):
    source = tmp_path / "source"
    source.write_bytes(b"the package")
    copy, link, other = tmp_path / "copy", tmp_path / "link", tmp_path / "other"
    digest = copy_file(str(source), str(copy), memory=memory)
    assert digest == hashlib.sha256(b"the package").hexdigest()
    link_copy(str(copy), str(link), memory=memory)
    other.write_bytes(b"the package")
    assert copied(str(copy), memory=memory) and copied(str(link), memory=memory)
    assert not copied(str(other), memory=memory) and not copied(str(source), memory=memory)
    assert sha256(str(link), memory=memory) == digest
    with open(link, "r+b") as changed:  # the same size, another byte
        changed.write(b"T")
    os.utime(link, ns=(0, 0))
    assert not copied(str(copy), memory=memory)
    assert sha256(str(copy), memory=memory) == hashlib.sha256(b"The package").hexdigest()


def overwrite(path):
    """The same number of bytes, another first byte, and the modification time put back."""
    status = os.stat(path)
    with open(path, "r+b") as changed:
        changed.write(b"T")
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


# Someone with a hand on publish's work folder changes a verified copy, or a link of it, and
# puts its modification time back: the copy is read again, and is no copy any more.
CHANGES = {
    "the copy, changed": lambda copy, link, memory: overwrite(copy),
    "the copy, changed, then linked": lambda copy, link, memory: (overwrite(copy),
                                                                  link_copy(copy, link, memory=memory)),
    "the copy, linked, then its link changed": lambda copy, link, memory: (link_copy(copy, link, memory=memory),
                                                                           overwrite(link)),
    "the copy, linked by another hand (os.link), then changed": lambda copy, link, memory: (
        os.link(copy, link), overwrite(copy)),
}


@pytest.mark.parametrize("case", CHANGES)
def test_a_copy_changed_with_its_modification_time_put_back_is_read_again(case, tmp_path, memory):
    source, copy, link = (str(tmp_path / n) for n in ("source", "copy", "link"))
    with open(source, "wb") as out:
        out.write(b"the package")
    copy_file(source, copy, memory=memory)
    CHANGES[case](copy, link, memory)
    for path in filter(os.path.exists, (copy, link)):
        assert not copied(path, memory=memory), path
        assert sha256(path, memory=memory) == hashlib.sha256(b"The package").hexdigest(), path


# A file of DIR is taken by a hard link only when nobody but the user publish runs as can write
# it, when all who could read a copy (under the umask publish runs with) can read it, and, where
# the new folder is set-group-ID (a group shared with the web server), when it is of the group a
# copy takes; any other is copied, so that no later write by its owner or group reaches the new
# folder, and a web server running as another user can serve it as it serves a copy. Columns:
# the umask, the file's mode, its owner, its group, and whether the folder it is taken into is
# set-group-ID, of group 65534 (nobody's; None: publish's own, the umask's mode).
TAKEN = {
    "publish's own, 0644": (0o022, 0o644, None, None, False, "linked"),
    "publish's own, read-only": (0o022, 0o444, None, None, False, "linked"),
    "writable by its group": (0o022, 0o664, None, None, False, "copied"),
    "writable by anyone": (0o022, 0o646, None, None, False, "copied"),
    "owned by nobody, 0644": (0o022, 0o644, 65534, None, False, "copied"),
    "0600 under umask 022": (0o022, 0o600, None, None, False, "copied"),
    "0640 under umask 022": (0o022, 0o640, None, None, False, "copied"),
    "0400 under umask 022": (0o022, 0o400, None, None, False, "copied"),
    "0444 under umask 022": (0o022, 0o444, None, None, False, "linked"),
    "0640 under umask 027": (0o027, 0o640, None, None, False, "linked"),
    "0600 under umask 077": (0o077, 0o600, None, None, False, "linked"),
    "0644 under umask 077": (0o077, 0o644, None, None, False, "linked"),
    "in a set-group-ID folder, the file of the folder's group": (0o022, 0o644, None, 65534, True, "linked"),
    "in a set-group-ID folder, the file of publish's own group": (0o022, 0o644, None, None, True, "copied"),
}


@pytest.mark.parametrize("case", TAKEN)
def test_a_file_is_linked_only_when_a_copy_would_be_no_more_readable_nor_writable(case, tmp_path, memory):
    umask, mode, owner, group, shared, how = TAKEN[case]
    if (owner is not None or shared) and os.geteuid() != 0:
        pytest.skip("giving a file to another user, or a folder to another group, needs root")
    into = tmp_path / "shared"
    into.mkdir()
    if shared:
        os.chown(into, -1, 65534)
        os.chmod(into, 0o2755)
    source, taken = str(tmp_path / "source"), str(into / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, mode)
    if owner is not None or group is not None:
        os.chown(source, -1 if owner is None else owner, -1 if group is None else group)
    before = os.umask(umask)
    try:
        assert take_file(source, taken, memory=memory) == hashlib.sha256(b"the package").hexdigest()
    finally:
        os.umask(before)
    assert (os.stat(taken).st_ino == os.stat(source).st_ino) == (how == "linked")
    assert not 0o444 & ~umask & ~os.stat(taken).st_mode  # as readable as a copy
    assert copied(taken, memory=memory)
    assert open(taken, "rb").read() == b"the package" and os.stat(source).st_mode & 0o7777 == mode
    if shared:
        assert os.stat(taken).st_gid == 65534
    os.chmod(source, 0o644)
    overwrite(source)  # its owner changes DIR's file, its modification time put back
    assert sha256(taken, memory=memory) == hashlib.sha256(b"The package" if how == "linked"
                                                          else b"the package").hexdigest()
    assert copied(taken, memory=memory) == (how == "copied")


@pytest.mark.parametrize("attribute", ["+i", "+a"])  # immutable, append-only: no new name for it
def test_a_file_that_takes_no_hard_link_is_copied_and_left_as_it_was(attribute, tmp_path, memory):
    source, taken = str(tmp_path / "source"), str(tmp_path / "taken")
    with open(source, "wb") as out:
        out.write(b"the package")
    os.chmod(source, 0o644)
    if subprocess.run(["chattr", attribute, source], capture_output=True).returncode != 0:
        pytest.skip("chattr needs root on a file system that keeps attributes")
    try:
        before = os.stat(source)
        assert take_file(source, taken, memory=memory) == hashlib.sha256(b"the package").hexdigest()
        assert os.stat(taken).st_ino != before.st_ino and copied(taken, memory=memory)
        assert os.stat(source).st_nlink == 1 and os.stat(source).st_ctime_ns == before.st_ctime_ns
    finally:
        subprocess.run(["chattr", attribute.replace("+", "-"), source], check=True)


def written_and_put_back(path):
    """A look-alike written, then the file's own bytes and modification time put back."""
    status = os.stat(path)
    with open(path, "rb") as own:
        data = own.read()
    with open(path, "r+b") as changed:
        changed.write(b"A look-alike")
    with open(path, "r+b") as changed:
        changed.write(data)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def chmod_and_back(path):
    os.chmod(path, 0o600)
    os.chmod(path, 0o644)


def _replaced(path):
    """Another file renamed into path's place, with path's bytes and modification time."""
    shutil.copy2(path, path + ".new")
    os.replace(path + ".new", path)


# DIR's owner changes, through DIR, a file that publish took by a hard link: whatever its bytes
# are by then, even its own put back with its modification time, an indexer or a tool may have
# read others meanwhile, so it is refused; publish's own links and renames of it are no change.
OWNER_CHANGES = {
    "written": overwrite,
    "written and put back": written_and_put_back,
    "its mode changed and put back": chmod_and_back,
    "linked again in DIR": lambda path: os.link(path, path + ".again"),
    "replaced in DIR by a copy of itself": _replaced,
}


@pytest.mark.parametrize("case", [*OWNER_CHANGES, None])
def test_a_file_linked_from_dir_is_refused_once_its_owner_changes_it(case, tmp_path, monkeypatch, memory):
    dir_, copies, stage = (tmp_path / n for n in ("dir", "copies", "stage"))
    for made in (dir_, copies, stage):
        made.mkdir()
    source = dir_ / "quillgate_0.1.0-1_amd64.deb"
    source.write_bytes(b"the package")
    os.chmod(source, 0o644)
    digest = take_file(str(source), str(copies / "taken"), memory=memory)
    link_copy(str(copies / "taken"), str(stage / "linked"), memory=memory)
    (stage / "signed").write_bytes(b"a file of publish's own")
    link_copy(str(copies / "taken"), str(stage / "replaced"), memory=memory)
    packages.replace(str(stage / "signed"), str(stage / "replaced"), memory=memory)  # publish's own rename
    if case:
        OWNER_CHANGES[case](str(source))
    read = []
    monkeypatch.setattr(packages, "sha256_of", lambda data: read.append(data.name))
    for path in (copies / "taken", stage / "linked"):
        assert changed_from_taken(str(path), memory=memory) == bool(case), path
        if case:
            with pytest.raises(Refusal, match=r"^quillgate_0\.1\.0-1_amd64\.deb, taken from DIR, changed while "
                                              r"publish ran: publish signs nothing it did not check\. Publish again\.$"):
                packages.checked_digest(str(path), "quillgate_0.1.0-1_amd64.deb", memory=memory)
        else:
            assert packages.checked_digest(str(path), "quillgate_0.1.0-1_amd64.deb", memory=memory) == digest
    assert read == []


# A header is read once, with every field that publish reads of it later: what the provider
# check and the publisher's fields take from that read must be what dpkg-deb -f and rpm -qp
# print of the field alone, whatever a field holds.
NAMED = "Package: quillgate\nVersion: 0.1.0-1\nArchitecture: amd64\n"
DEB_CONTROLS = {
    "a description of several lines, naming other fields in them": (
        NAMED + "Maintainer: Corp IT <it@corp.example>\nHomepage: https://corp.example/\n"
        "Description: test build\n This build prints the login URL of https://login.example.com.\n"
        " Package: other\n Maintainer: Someone Else <x@evil.example>\n .\n Homepage: https://evil.example/\n"),
    "fields in lower case, the description's first line empty": (
        "package: quillgate\nversion: 0.1.0-1\narchitecture: amd64\nmaintainer: Corp IT <it@corp.example>\n"
        "description:\n This build prints the login URL of https://login.example.com.\n"),
    "no description, maintainer or homepage": NAMED,
    "a control byte before a field's name inside the description": (
        NAMED + "Maintainer: Corp IT <it@corp.example>\n"
        "Description: test\n x\x1cMaintainer: Someone Else <x@evil.example>\n y\x85Homepage: https://evil.example/\n"),
    "the description before the name fields": (
        "Description: test\n Package: other\n Version: 9\n" + NAMED + "Maintainer: Corp IT <it@corp.example>\n"),
}
DEB_NAME = "quillgate_0.1.0-1_amd64.deb"


def dpkg_field(path, *fields):
    return subprocess.run(["dpkg-deb", "-f", "--", path, *fields], capture_output=True, check=True).stdout.decode()


@pytest.mark.parametrize("case", DEB_CONTROLS)
def test_a_debs_fields_are_read_once_as_dpkg_deb_prints_each(case, tmp_path, monkeypatch, memory):
    copy = str(tmp_path / "1.deb")
    copy_file(make_deb(str(tmp_path), DEB_CONTROLS[case]), copy, memory=memory)
    assert header_name(copy, DEB_NAME, memory=memory) == DEB_NAME
    path = os.environ["PATH"]
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))  # no dpkg-deb: what follows reads nothing again
    remembered = (description_of(copy, DEB_NAME, time.monotonic() + 10, memory=memory),
                  publisher_of({DEB_NAME: copy}, memory=memory))
    monkeypatch.setenv("PATH", path)
    assert remembered[0] == dpkg_field(copy, "Description")
    other = Memory()  # another run's
    assert remembered == (description_of(copy, DEB_NAME, time.monotonic() + 10, memory=other),
                          publisher_of({DEB_NAME: copy}, memory=other))


RPM_DESCRIPTIONS = {
    "the provider's sentence": "This build prints the login URL of https://login.example.com.",
    "quotes of a shell word": "it's 'quoted' and \"quoted\"\\",
    "a second answer on lines of its own": "x\n'quillgate' '0.1.0' '1' 'noarch'\n(none) (none)",
    "macros and a command, as written": "%%{NAME} %%(touch marker) $(touch marker) `touch marker`",
}
RPM_NAME = "quillgate-0.1.0-1.noarch.rpm"


def rpm_field(path, query):
    return subprocess.run(["rpm", "-qp", "--nosignature", "--qf", query, "--", path], capture_output=True,
                          check=True).stdout.decode()


@pytest.mark.parametrize("case", RPM_DESCRIPTIONS)
def test_an_rpms_fields_are_read_once_as_rpm_prints_each(case, tmp_path, monkeypatch, memory):
    copy = str(tmp_path / "1.rpm")
    copy_file(make_rpm(str(tmp_path), RPM_DESCRIPTIONS[case]), copy, memory=memory)
    monkeypatch.chdir(tmp_path)
    assert header_name(copy, RPM_NAME, memory=memory) == RPM_NAME
    path = os.environ["PATH"]
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))  # no rpm: what follows reads nothing again
    description = description_of(copy, RPM_NAME, time.monotonic() + 10, memory=memory)
    assert same_package(copy, copy, memory=memory)
    monkeypatch.setenv("PATH", path)
    assert description == rpm_field(copy, "%{DESCRIPTION}")
    assert remembered_header(copy, memory=memory)["digests"] == rpm_field(copy, "%{SHA256HEADER} %{PAYLOADDIGEST}")
    assert not os.path.exists(tmp_path / "marker")


LONG = "This build prints the login URL of https://login.example.com. " * 1100  # some 70 KiB
LONG_HEADERS = {
    "deb": (DEB_NAME, lambda folder: make_deb(folder, NAMED + f"Description: test\n {LONG}\n")),
    "rpm": (RPM_NAME, lambda folder: make_rpm(folder, LONG)),
}


@pytest.mark.parametrize("package_kind", LONG_HEADERS)
def test_a_description_past_the_bound_of_a_header_is_refused_as_its_name_is_read(package_kind, tmp_path, memory):
    """The description is read with the name, under the one bound of what publish reads of a
    header: a package whose fields pass it is refused in one line, and nothing is remembered."""
    name, make = LONG_HEADERS[package_kind]
    copy = str(tmp_path / f"1.{package_kind}")
    copy_file(make(str(tmp_path)), copy, memory=memory)
    with pytest.raises(Refusal) as caught:
        header_name(copy, name, memory=memory)
    assert str(caught.value) == f"{name} has header fields of more than 64 KiB."
    assert remembered_header(copy, memory=memory) is None


def test_a_header_is_remembered_only_for_a_copy_unchanged(tmp_path, memory):
    """A file that copy_file() did not make, or a copy changed after its header was read, is read
    again: its bytes may be another package's. The end of a run forgets every header."""
    given, other = (make_deb(str(tmp_path / n), NAMED + f"Description: {n}\n") for n in ("given", "other")
                    if not os.makedirs(tmp_path / n))
    copy = str(tmp_path / "1.deb")
    header_name(given, DEB_NAME, memory=memory)
    assert remembered_header(given, memory=memory) is None
    copy_file(given, copy, memory=memory)
    header_name(copy, DEB_NAME, memory=memory)
    assert remembered_header(copy, memory=memory)["Description"] == "given\n"
    with open(other, "rb") as data, open(copy, "r+b") as out:
        out.write(data.read())
    assert remembered_header(copy, memory=memory) is None
    assert description_of(copy, DEB_NAME, time.monotonic() + 10, memory=memory) == "other\n"
    os.remove(copy)
    copy_file(given, copy, memory=memory)
    header_name(copy, DEB_NAME, memory=memory)
    assert remembered_header(copy, memory=memory) is not None
    assert remembered_header(copy, memory=Memory()) is None  # another run's memory


def test_what_a_run_remembers_of_the_files_it_took_is_its_own(tmp_path):
    """A file that one run took is no copy to another run, open at the same time or later: each
    run's memory is its own, and what reads one is given it, never a memory that a module keeps."""
    given, copy = str(tmp_path / "given"), str(tmp_path / "copy")
    with open(given, "wb") as out:
        out.write(b"the package")
    run, other = Memory(), Memory()  # two runs at the same time
    copy_file(given, copy, memory=run)
    assert copied(copy, memory=run)
    assert not copied(copy, memory=other)
    assert other.digests == {} and other.linked == {} and other.headers == {}
    copy_file(given, f"{copy}.other", memory=other)
    assert copied(f"{copy}.other", memory=other) and not copied(f"{copy}.other", memory=run)
    assert copied(copy, memory=run) and len(run.digests) == 1
    assert not copied(copy, memory=Memory())  # a later run
    with pytest.raises(TypeError):
        copied(copy)  # no memory of anyone's, taken as a run's


def test_a_name_field_that_holds_a_line_break_is_no_name(tmp_path, monkeypatch, memory):
    """A hand-made RPM whose release holds a line break and then the architecture of its file
    name, and whose architecture says that the build prints another provider's URL: rpm escapes
    each field as a shell word, so that neither field passes for another (read line by line, the
    header would name it quillgate-0.1.0-1.x86_64.rpm, and its description would begin with the
    other provider's sentence)."""
    fake = tmp_path / "bin" / "rpm"
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\nprintf \"%s\\n\" \"'quillgate' '0.1.0' '1\nx86_64' 'This build prints the login URL "
                    "of https://evil.example.' 'ab' 'cd' 'This build prints the login URL of "
                    "https://login.example.com.'\"\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake.parent}:{os.environ['PATH']}")
    copy = str(tmp_path / "1.rpm")
    copy_file(make_rpm(str(tmp_path)), copy, memory=memory)  # an RPM, whose header the fake rpm answers for
    name = "quillgate-0.1.0-1.x86_64.rpm"
    with pytest.raises(Refusal) as caught:
        header_name(copy, name, memory=memory)
    assert str(caught.value) == (f"{name}: its header names it quillgate 0.1.0 1\\nx86_64 This build prints the "
                                 f"login URL of https://evil.example., which is not a package name.")
    assert remembered_header(copy, memory=memory) is None
    assert packages.deb_fields("Package: quillgate\nVersion: 1\n x\nArchitecture: all\n")["Version"] == "1"


def rpm_calls(tmp_path, monkeypatch):
    """A log of the rpm commands run from now on, one line of arguments each, by an rpm on PATH
    that runs the real one."""
    wrapper, log = tmp_path / "bin" / "rpm", tmp_path / "rpm.log"
    wrapper.parent.mkdir()
    wrapper.write_text(f'#!/bin/sh\nprintf "%s " "$@" | tr "\\n" " " >> {log}\necho >> {log}\n'
                       f'exec {shutil.which("rpm")} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{wrapper.parent}:{os.environ['PATH']}")
    return lambda: log.read_text().splitlines() if log.exists() else []


# Where the two RPMs that same_package() compares are, and how many rpm commands read them: one
# for both where their names from a common folder are plain, else one each, so that rpm expands
# no macro and no glob of a path that publish did not choose.
PLACES = {
    "one folder": ("a", "a", 1),
    "two folders": ("a", "b", 1),
    "a folder named as a macro": ("%(touch marker)", "b", 2),
    "a folder named as a tilde": ("~", "b", 2),
    "a folder named as a glob": ("a", "[ab]*", 2),
    "one folder named as a macro, which rpm does not see": ("%(touch marker)", "%(touch marker)", 1),
}


@pytest.mark.parametrize("case", PLACES)
def test_two_rpms_compared_are_read_by_one_rpm_where_their_names_are_plain(case, tmp_path, monkeypatch, memory):
    first, second, runs = PLACES[case]
    built = make_rpm(str(tmp_path))
    other = make_rpm(str(tmp_path / "other") if not os.makedirs(tmp_path / "other") else "", "another description")
    monkeypatch.chdir(tmp_path)
    calls = rpm_calls(tmp_path, monkeypatch)
    for number, (original, same) in enumerate([(built, True), (other, False)]):
        a, b = (os.path.join(folder, f"{number}{name}.rpm") for folder, name in ((first, "a"), (second, "b")))
        for path in (a, b):
            os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(built, a)
        shutil.copyfile(original, b)
        assert same_package(a, b, memory=memory) is same
    assert len(calls()) == 2 * runs, calls()
    assert not os.path.exists(tmp_path / "marker") and not os.path.exists(tmp_path / first / "marker")


def test_an_rpm_that_cannot_be_read_is_refused_as_when_read_alone(tmp_path, monkeypatch, memory):
    built = make_rpm(str(tmp_path))
    damaged = str(tmp_path / "damaged.rpm")
    with open(built, "rb") as data, open(damaged, "wb") as out:
        out.write(data.read(200))  # its lead, and a header cut short
    with pytest.raises(Refusal) as alone:
        rpm_query(damaged, "%{SHA256HEADER} %{PAYLOADDIGEST}")
    for pair in ((built, damaged), (damaged, built)):
        with pytest.raises(Refusal) as caught:
            same_package(*pair, memory=memory)
        assert str(caught.value) == str(alone.value)
    assert str(alone.value).startswith("damaged.rpm cannot be read: ")


# Files named as RPMs that are not: rpm -qp reads such a file as a list of packages to read,
# expands the macros in it, which run commands as the publisher, and reads the header of any
# package it names in place of the file's own.
NOT_RPMS = {
    "a macro that runs a command": "%(id>{marker})\n",
    "a list naming another RPM, whose header would pass for this one's": "{rpm}\n",
    "a glob of RPMs": "{folder}/*.rpm\n",
}


@pytest.mark.parametrize("case", NOT_RPMS)
def test_a_file_that_does_not_begin_as_an_rpm_is_not_given_to_rpm(case, tmp_path, monkeypatch, memory):
    built, marker = make_rpm(str(tmp_path)), tmp_path / "marker"
    monkeypatch.chdir(tmp_path)
    given = tmp_path / "given"
    given.write_text(NOT_RPMS[case].format(marker=marker, rpm=built, folder=os.path.dirname(built)))
    copy = str(tmp_path / "1.rpm")
    copy_file(str(given), copy, memory=memory)
    calls = rpm_calls(tmp_path, monkeypatch)
    for check in (lambda: header_name(copy, RPM_NAME, memory=memory), lambda: same_package(built, copy, memory=memory),
                  lambda: description_of(copy, RPM_NAME, time.monotonic() + 10, memory=memory)):
        with pytest.raises(Refusal) as caught:
            check()
        assert str(caught.value) in (f"{RPM_NAME} is not an RPM: its first bytes are not an RPM's.",
                                     "1.rpm is not an RPM: its first bytes are not an RPM's.")
    assert not marker.exists() and all(copy not in call and " 1.rpm" not in call for call in calls()), calls()
