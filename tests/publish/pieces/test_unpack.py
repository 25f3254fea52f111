"""Reading a package's file tree as it is unpacked: what it gives, and the bounds that refuse a
tree that would make publish hold much, checked on tarballs written block by block here."""

import contextlib
import gzip
import os
import subprocess
import sys
import tarfile
import textwrap

import pytest

from quillgate_publish import limits, unpack
from quillgate_publish.process import Refusal
from support import make_deb, make_rpm

TOP = "quillgate-0.1.0-1-linux-x86_64"
NAME = TOP + ".tar.gz"
DEB = "quillgate_1_all.deb"
MIB = 1 << 20
END = bytes(1024)  # tar's end of archive


def header(name, size=0, kind=tarfile.REGTYPE, mode=0o755, form=tarfile.USTAR_FORMAT):
    info = tarfile.TarInfo(name)
    info.size, info.type, info.mode = size, kind, mode
    return info.tobuf(form)


def member(name, data=b"", **options):
    """A member's header and its data, padded to tar's blocks."""
    return header(name, len(data), **options) + data + bytes(-len(data) % 512)


def pax(records, kind=tarfile.XHDTYPE):
    """A pax extended header (or a global one) of records ({key: value})."""
    data = b""
    for key, value in records.items():
        line = f" {key}={value}\n".encode()
        size = len(line) + 1
        while len(str(size)) + len(line) != size:
            size += 1
        data += str(size).encode() + line
    return member("././@PaxHeader", data, kind=kind, mode=0o644)


def tarball(path, *pieces):
    """Writes the .tar.gz at path of pieces: bytes, or (bytes, how many times)."""
    with gzip.open(path, "wb", compresslevel=1) as out:
        for piece in pieces:
            block, count = piece if isinstance(piece, tuple) else (piece, 1)
            for _ in range(count):
                out.write(block)
    return str(path)


def given(path, what=NAME):
    with contextlib.closing(unpack.executables(path, what)) as found:
        return list(found)


@pytest.fixture
def deb(tmp_path):
    """A .deb whose tree holds an executable, a file that is not one, and a link."""
    return make_deb(str(tmp_path), "Package: quillgate\nVersion: 1\nArchitecture: all\n"
                                   "Maintainer: T <t@example.com>\nDescription: test\n",
                    {"usr/bin/quillgate": (0o755, b"\x7fELF quillgate"), "usr/bin/notes": (0o644, b"not executable\n"),
                     "usr/bin/link": "quillgate"}, DEB)


def test_a_debs_executables_with_their_bytes(deb):
    assert given(deb, DEB) == [("usr/bin/quillgate", b"\x7fELF quillgate")]


def test_a_tarballs_executables_and_its_top_folder(tmp_path):
    path = tarball(tmp_path / NAME, member(f"{TOP}/", kind=tarfile.DIRTYPE), member(f"{TOP}/./quillgate", b"one"),
                   member(f"{TOP}/README", b"two", mode=0o644), member(f"{TOP}/helper", b"three"), END)
    assert given(path) == [(f"{TOP}/quillgate", b"one"), (f"{TOP}/helper", b"three")]
    assert unpack.tarball_top(path, NAME) == TOP


@pytest.mark.parametrize("names", [[f"{TOP}/quillgate", "other/x"], ["/etc/passwd"], [f"{TOP}/../x"], []])
def test_a_tarball_without_one_top_folder(tmp_path, names):
    path = tarball(tmp_path / NAME, *(member(name, b"x") for name in names), END)
    with pytest.raises(Refusal, match=f"^{NAME} does not hold one top folder.$"):
        unpack.tarball_top(path, NAME)


QUILLGATE = member(f"{TOP}/quillgate", b"x")
# Tarballs that publish refuses, as their pieces, and what the one line says after their name.
BEYOND = {
    "more entries than the bound": ([(member(f"{TOP}/f"), limits.PACKAGE_TREE_ENTRIES + 1), END],
                                    "holds more than 10,000 entries"),
    "a member larger than the tree's bound, refused by its header alone": (
        [header(f"{TOP}/zeros", limits.PACKAGE_TREE_BYTES + 1, mode=0o644)], "unpacks to more than 256 MiB"),
    "more than the tree's bound after the end of the archive": (
        [QUILLGATE, END, (bytes(MIB), 257)], "unpacks to more than 256 MiB"),
    "a path too deep": ([member(TOP + "/d" * limits.PACKAGE_TREE_DEPTH + "/f"), END], "holds a path of more than 32 parts"),
    "an executable larger than an executable's bound": (
        [member(f"{TOP}/quillgate", bytes(limits.EXECUTABLE_BYTES + 1)), END],
        f"holds {TOP}/quillgate, which is larger than the 32 MiB of an executable"),
    "a long name larger than an extended header's bound": (
        [member(f"{TOP}/" + "n" * (limits.EXTENDED_HEADER_BYTES + 1), form=tarfile.GNU_FORMAT), END],
        "holds an extended tar header larger than 16 KiB"),
    "a run of pax headers, which tarfile reads by recursion": (
        [(pax({"comment": "x"}), limits.EXTENDED_HEADER_RUN + 1), QUILLGATE, END],
        "holds more than 8 extended tar headers in a row or global ones"),
    "global pax headers, which tarfile keeps": (
        [(pax({"comment": "x"}, tarfile.XGLTYPE) + member(f"{TOP}/f"), limits.EXTENDED_HEADER_RUN + 1), END],
        "holds more than 8 extended tar headers in a row or global ones"),
    "an old GNU sparse file": ([member(f"{TOP}/s", kind=tarfile.GNUTYPE_SPARSE, form=tarfile.GNU_FORMAT), END],
                               "cannot be unpacked: a sparse file, which no package holds"),
    "a GNU sparse file of format 1.0, whose map tarfile reads whole": (
        [pax({"GNU.sparse.major": 1, "GNU.sparse.minor": 0, "GNU.sparse.name": f"{TOP}/s", "GNU.sparse.realsize": 1}),
         member(f"{TOP}/s", b"99999999\n"), END], "cannot be unpacked: a sparse file, which no package holds"),
}


@pytest.mark.parametrize("case", BEYOND)
def test_a_tree_beyond_the_bounds_is_refused_in_one_line(case, tmp_path):
    pieces, words = BEYOND[case]
    with pytest.raises(Refusal) as caught:
        given(tarball(tmp_path / NAME, *pieces))
    assert str(caught.value) == f"{NAME} {words}."


DAMAGED = {
    "a .deb cut short": (DEB, lambda data: data[:len(data) // 2]),
    "a .deb that is not one": (DEB, lambda data: b"!<arch>\nnot a package"),
    "a tarball cut short": (NAME, lambda data: data[:len(data) // 2]),
    "a tarball that is not gzip": (NAME, lambda data: b"not gzip" * 100),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_a_damaged_package_cannot_be_unpacked(case, deb, tmp_path):
    name, damage = DAMAGED[case]
    path = deb if name == DEB else tarball(tmp_path / NAME, member(f"{TOP}/quillgate", os.urandom(MIB)), END)
    with open(path, "rb") as package:
        data = package.read()
    with open(path, "wb") as package:
        package.write(damage(data))
    with pytest.raises(Refusal) as caught:
        given(path, name)
    assert str(caught.value).startswith(f"{name} cannot be unpacked") and "\n" not in str(caught.value)


RPM = "quillgate-0.1.0-1.noarch.rpm"


def test_an_rpms_executables_with_their_bytes_from_its_plain_tar(tmp_path):
    """rpm2archive -n writes the payload as a tar that is read as it is, with no compression
    made and undone: the tree, its executables and their bytes are those the RPM holds."""
    path = make_rpm(str(tmp_path), files={"usr/bin/quillgate": (0o755, b"\x7fELF quillgate" * 1000),
                                          "usr/share/doc/quillgate/README": (0o644, b"not executable\n")})
    assert given(path, RPM) == [("usr/bin/quillgate", b"\x7fELF quillgate" * 1000)]
    assert [os.path.normpath(m.name) for m, _ in unpack.members(path, RPM)][-2:] == [
        "usr/bin/quillgate", "usr/share/doc/quillgate/README"]


@pytest.mark.parametrize("damage", [lambda data: data[:len(data) - 200], lambda data: data[:200]])
def test_an_rpm_cut_short_cannot_be_unpacked(damage, tmp_path):
    path = make_rpm(str(tmp_path), files={"usr/bin/quillgate": (0o755, os.urandom(MIB))})
    with open(path, "rb") as package:
        data = package.read()
    with open(path, "wb") as package:
        package.write(damage(data))
    with pytest.raises(Refusal) as caught:
        given(path, RPM)
    assert str(caught.value).startswith(f"{RPM} cannot be unpacked") and "\n" not in str(caught.value)


# The reading, in a child of a small process, whose peak memory is then the child's own: a
# process that execs keeps the peak of the one that started it.
HOLDS = textwrap.dedent("""\
    import contextlib, os, resource, sys
    sys.path.insert(0, sys.argv[1])
    from quillgate_publish import unpack
    from quillgate_publish.process import Refusal
    if os.fork() == 0:
        try:
            with contextlib.closing(unpack.executables(sys.argv[2], sys.argv[3])) as found:
                given = [len(data) for _, data in found]
        except Refusal as refusal:
            given = str(refusal)
        print(given, flush=True)
        os._exit(0)
    os.wait()
    print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss >> 10)
    """)
HELD = {
    # 210 MiB of executables, of which publish holds one, or two while it moves to the next.
    "seven executables of 30 MiB": ([(member(f"{TOP}/quillgate", bytes(30 * MIB)), 7), END], [30 * MIB] * 7),
    "a million entries": ([(member(f"{TOP}/f") * 1000, 1000), END], f"{NAME} holds more than 10,000 entries."),
}


@pytest.mark.parametrize("case", HELD)
def test_reading_holds_little_more_than_two_executables(case, tmp_path):
    pieces, result = HELD[case]
    packaging = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")
    done = subprocess.run([sys.executable, "-c", HOLDS, packaging, tarball(tmp_path / NAME, *pieces), NAME],
                          capture_output=True, text=True, check=True)
    given_back, peak = done.stdout.splitlines()
    assert given_back == str(result)
    assert int(peak) < 2 * 30 + 30, f"a peak of {peak} MiB"
