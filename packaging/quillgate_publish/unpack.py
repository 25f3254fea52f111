"""A package's file tree, read as it is unpacked: the .tar.gz itself, the .deb's data by dpkg-deb
and the RPM's payload by rpm2archive, each streamed through tarfile a member at a time.

What a package holds is outside data, so the reading is bounded: a tree that unpacks to more than
a quillgate package ever holds is refused as soon as it says so or, at the latest, once that much
has been read, so that publish never holds more than one executable of it."""

import contextlib
import gzip
import os
import subprocess
import tarfile
import tempfile
import zlib

from .process import Refusal, last_line, shown
from .limits import (DRAIN_BLOCK_BYTES, EXECUTABLE_BYTES, EXTENDED_HEADER_BYTES, EXTENDED_HEADER_RUN,
                     PACKAGE_TREE_BYTES, PACKAGE_TREE_DEPTH, PACKAGE_TREE_ENTRIES, READ_BLOCK_BYTES, UNPACKER_TAIL_BYTES)

# tarfile's extended headers, whose data it reads into memory as a whole.
_EXTENDED = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.XGLTYPE,
             tarfile.SOLARIS_XHDTYPE)


class _Exceeded(Exception):
    """A bound passed; the message completes "<package> ...": what it holds more of."""


class _Bounded(tarfile.TarInfo):
    """A tar header that refuses, before tarfile reads its data, what would make tarfile hold
    much: too many headers, a large extended header or many of them (tarfile keeps the global
    ones, and reads a run of them by recursion), a sparse file (whose map tarfile reads into
    memory). _proc_member is tarfile's hook for such a subclass."""

    def _proc_member(self, tar):
        tar.headers += 1
        if tar.headers > PACKAGE_TREE_ENTRIES:
            raise _Exceeded(f"holds more than {PACKAGE_TREE_ENTRIES:,} entries")
        if self.type in _EXTENDED:
            tar.run += 1
            tar.globals += self.type == tarfile.XGLTYPE
            if self.size > EXTENDED_HEADER_BYTES:
                raise _Exceeded(f"holds an extended tar header larger than {EXTENDED_HEADER_BYTES >> 10} KiB")
            if tar.run > EXTENDED_HEADER_RUN or tar.globals > EXTENDED_HEADER_RUN:
                raise _Exceeded(f"holds more than {EXTENDED_HEADER_RUN} extended tar headers in a row or global ones")
        else:
            tar.run = 0
        if self.type == tarfile.GNUTYPE_SPARSE:
            raise tarfile.ReadError("a sparse file, which no package holds")
        return super()._proc_member(tar)

    def _proc_gnusparse_10(self, next, pax_headers, tar):
        raise tarfile.ReadError("a sparse file, which no package holds")


class _Tree(tarfile.TarFile):
    tarinfo = _Bounded
    headers = run = globals = 0


class _Counted:
    """A reader of the tar stream that refuses once it has given PACKAGE_TREE_BYTES."""

    def __init__(self, stream):
        self.stream, self.count = stream, 0

    def read(self, size=-1):
        data = self.stream.read(PACKAGE_TREE_BYTES + 1 - self.count if size < 0 else size)
        self.count += len(data)
        if self.count > PACKAGE_TREE_BYTES:
            raise _Exceeded(f"unpacks to more than {PACKAGE_TREE_BYTES >> 20} MiB")
        return data


def kind(name):
    """"deb", "rpm" or "tar.gz" for a package file's name."""
    return "tar.gz" if name.endswith(".tar.gz") else name.rsplit(".", 1)[-1]


@contextlib.contextmanager
def _tar_stream(path, what, part="data"):
    """The uncompressed tar stream of the file tree of the package at path (or, with part
    "control", of a .deb's control part), as a file object; the tool that unpacks it runs while
    the stream is read, and is stopped if it is left early."""
    if kind(what) == "tar.gz":
        with open(path, "rb") as tarball:
            yield gzip.GzipFile(fileobj=tarball, mode="rb")
        return
    with open(path, "rb") as package, tempfile.TemporaryFile() as errors:
        environment = dict(os.environ, LC_ALL="C")
        if kind(what) == "deb":
            option = "--ctrl-tarfile" if part == "control" else "--fsys-tarfile"
            tool = subprocess.Popen(["dpkg-deb", option, "--", path], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=errors, env=environment)
            stream = tool.stdout
        else:  # rpm2archive -n writes the payload as a plain tar (rpm 4.17 on)
            tool = subprocess.Popen(["rpm2archive", "-n", "-"], stdin=package, stdout=subprocess.PIPE,
                                    stderr=errors, env=environment)
            stream = tool.stdout
        try:
            yield stream
        except BaseException:
            tool.kill()
            raise
        finally:
            tool.stdout.close()
            status = tool.wait()
        if status != 0:
            errors.seek(max(0, errors.seek(0, os.SEEK_END) - UNPACKER_TAIL_BYTES))
            reason = last_line(errors.read())
            raise Refusal(f"{what} cannot be unpacked{': ' + reason if reason else ''}.")


def _read(stream, size):
    """The size bytes of a member, read a block at a time into one buffer: tarfile's read() of a
    whole member holds three copies of it while it joins its blocks."""
    data = bytearray(size)
    at = 0
    while at < size:
        block = stream.read(min(READ_BLOCK_BYTES, size - at))
        if not block:
            raise tarfile.ReadError("unexpected end of data")
        data[at:at + len(block)] = block
        at += len(block)
    return data


def members(path, what, read=lambda member: False, part="data"):
    """Yields each member of the file tree of the package at path (of a .deb's control part with
    part "control"), while the tree is unpacked, as
    tarfile's header and, for a member that read(header) picks, its bytes (a bytearray; None for
    the others). Refuses, naming what, a tree past the bounds above, one that cannot be read, and
    a picked member larger than EXECUTABLE_BYTES. Close it (contextlib.closing) to leave early."""
    try:
        with _tar_stream(path, what, part) as stream:
            counted = _Counted(stream)
            with _Tree.open(fileobj=counted, mode="r|") as tar:
                declared = 0
                while (member := tar.next()) is not None:
                    tar.members.clear()  # tarfile keeps every header it read; publish needs none
                    declared += member.size
                    if declared > PACKAGE_TREE_BYTES:
                        raise _Exceeded(f"unpacks to more than {PACKAGE_TREE_BYTES >> 20} MiB")
                    if len([part for part in member.name.split("/") if part not in ("", ".")]) > PACKAGE_TREE_DEPTH:
                        raise _Exceeded(f"holds a path of more than {PACKAGE_TREE_DEPTH} parts")
                    data = None
                    if read(member):
                        if member.size > EXECUTABLE_BYTES:
                            raise _Exceeded(f"holds {shown(os.path.normpath(member.name))}, which is larger "
                                            f"than the {EXECUTABLE_BYTES >> 20} MiB of an executable")
                        data = _read(tar.extractfile(member), member.size)
                    yield member, data
            while counted.read(DRAIN_BLOCK_BYTES):  # the rest, so that the tool finishes and says how it did
                pass
    except _Exceeded as bound:
        raise Refusal(f"{what} {bound}.") from None
    except (tarfile.TarError, EOFError, OSError, zlib.error) as error:
        raise Refusal(f"{what} cannot be unpacked: {shown(str(error) or type(error).__name__)}.") from None


def executables(path, what):
    """Yields the executable regular files of the package at path as (path normalised, bytes), one
    at a time while its tree is unpacked, as members() does."""
    for member, data in members(path, what, lambda member: member.isreg() and member.mode & 0o111):
        if data is not None:
            yield os.path.normpath(member.name), data


def tarball_top(path, what=None):
    """The one top folder of the tarball at path; refuses a tarball with any other member, and
    one past members()' bounds. what names it in refusals, path's file name by default."""
    what = shown(os.path.basename(path)) if what is None else what
    tops = set()
    with contextlib.closing(members(path, what)) as tree:
        for member, _ in tree:
            parts = member.name.split("/")
            tops.add(parts[0])
            if len(tops) > 1 or member.name.startswith("/") or ".." in parts:
                raise Refusal(f"{what} does not hold one top folder.")
    if len(tops) != 1:
        raise Refusal(f"{what} does not hold one top folder.")
    return tops.pop()
