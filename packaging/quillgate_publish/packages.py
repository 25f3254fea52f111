"""Package files: their names, their checksums, what their headers say, and taking one in.

publish reads a package's name, version, release and architecture from the package itself,
never from its file name, and works on a copy of its own: a file that changes after it was
taken in is not the file that is checked and signed."""

import errno
import filecmp
import hashlib
import os
import re
import shlex
import stat
import time
from dataclasses import dataclass

from . import names
from .names import QUILLGATE
from .files import KINDS
from .limits import HEADER_FIELDS_BYTES, HEADER_SECONDS, READ_BLOCK_BYTES, SUMS_LIMIT
from .process import Late, Refusal, TooMuch, bounded_run, last_line, shown
from .unpack import kind, tarball_top

# What a header field may hold: enough for Debian's and rpm's versions, nothing that a shell,
# rpm's macros or a path could read as more.
_FIELD = re.compile(r"[A-Za-z0-9][A-Za-z0-9.+~_-]*")
# A sha256sum line of a name that it writes as it is: no backslash, which it escapes, and no
# line break.
_SUMS_LINE = re.compile(rb"([0-9a-f]{64}) [ *]([^\\\n\r]+)")


def sha256_of(data):
    """The SHA-256 of what the file object data reads, in hexadecimal."""
    digest = hashlib.sha256()
    for block in iter(lambda: data.read(READ_BLOCK_BYTES), b""):
        digest.update(block)
    return digest.hexdigest()


class Memory:
    """What one run remembers of the files it took in: a Run owns one (Run.files), and each function
    here that reads or adds to it is given it (memory=); no other run sees it."""

    def __init__(self):
        # The digests of the files that copy_file() and take_file() took in this run, by the
        # file: a copy, or a hard link of it that link_copy() made, is not read again while it
        # is unchanged. The copies stay until the run ends, so no other file gets one's inode
        # meanwhile. The identity holds the change time, which no write, utime(2) or chmod(2)
        # leaves as it was, as it does the modification time.
        self.digests = {}
        # The files that take_file() linked from DIR in this run, by device and inode, each with
        # the digest checked then: their data is on the disk already, as the publish that wrote
        # them left it. DIR's owner can still write them through DIR, so one whose identity is
        # not one that publish gave it (take_file(), link_copy(), replace()) is refused,
        # whatever its bytes are then (changed_from_taken(), checked_digest()).
        self.linked = {}
        # The header fields that header_name() read of a copy in this run, by the copy's
        # digest: the provider check, the publisher's fields and the comparisons of RPMs take
        # them from here, so that no package's header is read twice. A file whose digest is not
        # the one taken while it was copied is read again, as sha256() reads it.
        self.headers = {}


def _identity(status):
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


def sha256(path, *, memory):
    """The SHA-256 of publish's own file at path; for a file that copy_file() or take_file()
    took, or a hard link of it, unchanged, the digest taken then."""
    with open(path, "rb") as data:
        known = memory.digests.get(_identity(os.fstat(data.fileno())))
        return known or sha256_of(data)


def copied(path, *, memory):
    """Whether the file at path is one that copy_file() or take_file() took in this run, or a
    hard link of one that link_copy() made, unchanged: its digest is the one taken then, and checked."""
    return _identity(os.stat(path, follow_symlinks=False)) in memory.digests


def linked(path, *, memory):
    """Whether the file at path is one that take_file() linked from DIR in this run, or a hard
    link of it, unchanged since (copied())."""
    status = os.stat(path, follow_symlinks=False)
    return (status.st_dev, status.st_ino) in memory.linked and _identity(status) in memory.digests


def changed_from_taken(path, *, memory):
    """Whether the file at path is one that take_file() linked from DIR in this run, or a hard
    link of it, whose identity is no longer one that publish gave it (copied()): its owner
    wrote it through DIR, or changed its mode or its links, since; whatever its bytes are now,
    an indexer or a tool may have read others meanwhile. It is not opened."""
    status = os.stat(path, follow_symlinks=False)
    return (status.st_dev, status.st_ino) in memory.linked and _identity(status) not in memory.digests


def changed_while_running(name):
    """The refusal of a file that take_file() linked from DIR and that changed while publish
    ran (changed_from_taken()): name is its name in DIR."""
    return Refusal(f"{shown(name)}, taken from DIR, changed while publish ran: publish signs nothing it did not "
                   f"check. Publish again.")


def unchanged_since_taken(files, *, memory):
    """Refuses the first of files ({name: path}, a name in DIR or in stage) that take_file()
    linked from DIR and whose identity changed since (changed_from_taken()), whatever its bytes
    are now: an indexer, a tool or publish itself may have read other bytes meanwhile. For
    before anything is signed over what was read of them."""
    for name, path in sorted(files.items()):
        if changed_from_taken(path, memory=memory):
            raise changed_while_running(name)



def checked_digest(path, name, *, memory):
    """The SHA-256 that publish checked of its file at path: for a file that copy_file() or
    take_file() took, or a hard link of it, unchanged, the one taken then, unread; for any
    other file of publish's own, one that it wrote in this run, its SHA-256 now. Refuses one
    that take_file() linked from DIR and that changed since (changed_while_running(name))."""
    with open_file(path, shown(name)) as data:
        status = os.fstat(data.fileno())
        known = memory.digests.get(_identity(status))
        if known:
            return known
        if (status.st_dev, status.st_ino) in memory.linked:
            raise changed_while_running(name)
        return sha256_of(data)


def link_copy(copy, path, *, memory):
    """Hard-links path to the file copy; a file that copy_file() or take_file() took, unchanged,
    is one still through the link, which sets its change time: it is read again only when it
    changes."""
    known = memory.digests.get(_identity(os.stat(copy, follow_symlinks=False)))
    os.link(copy, path)
    if known:
        memory.digests[_identity(os.stat(path, follow_symlinks=False))] = known


def replace(new, path, *, memory):
    """Puts the file new at path in one rename. A file that copy_file() or take_file() took, or
    a hard link of it, unchanged, that path named stays one where its other names are: the
    change time that losing a name gives it is publish's own."""
    with open_file(path) as replaced:
        known = memory.digests.get(_identity(os.fstat(replaced.fileno())))
        os.replace(new, path)
        status = os.fstat(replaced.fileno())
        if known and status.st_nlink:
            memory.digests[_identity(status)] = known


def remembered_header(path, *, memory):
    """The header fields that header_name() read in this run of a file with the bytes of
    publish's copy at path ({field: value}: for a .deb, dpkg-deb -f's fields by their names, its
    Description as dpkg-deb -f prints that field alone; for an RPM, "Description" and "digests",
    as rpm_query() gives %{DESCRIPTION} and the query of same_package()), or None: for a file
    that is no unchanged copy, or whose header was not read."""
    try:
        digest = memory.digests.get(_identity(os.stat(path, follow_symlinks=False)))
    except OSError:
        return None
    return memory.headers.get(digest) if digest else None


def _remember_header(path, fields, *, memory):
    digest = memory.digests.get(_identity(os.stat(path, follow_symlinks=False)))
    if digest:
        memory.headers[digest] = fields


def open_file(path, what=None):
    """A file object reading the regular file at path, opened without following a symbolic
    link in its last part; refuses a link or a special file by name. what names it in
    refusals, path by default."""
    what = shown(path) if what is None else what
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise Refusal(f"{what} is a symbolic link: publish reads no file through one.") from None
        raise Refusal(f"{what} cannot be read: {error.strerror}.") from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise Refusal(f"{what} is {KINDS.get(stat.S_IFMT(mode), 'a special file')}, not a file.")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


def _read_as_a_copy(status, folder):
    """Whether the file of status lets read everyone whom a new file of publish's in folder (a
    copy, made under its umask, of the folder's group if the folder is set-group-ID, else of
    publish's) lets read: a file linked keeps its mode and group in the new folder."""
    umask = os.umask(0o022)
    os.umask(umask)
    place = os.stat(folder)
    group = place.st_gid if place.st_mode & stat.S_ISGID else os.getegid()
    return not 0o444 & ~umask & ~status.st_mode and status.st_gid == group


def take_file(source, copy, what=None, *, memory):
    """Puts the regular file source at the new name copy, as open_file() reads it, and returns
    its SHA-256. A file of publish's own (owned by the user it runs as, writable by that user
    alone, readable by all who could read a copy, and of the group a copy takes) is taken by a
    hard link and read once: nobody else can change it, and a change by that user through DIR
    gives it another identity, which publish refuses (changed_from_taken(), checked_digest()).
    Any other file is copied (copy_file()), as is one on another file system."""
    try:
        os.link(source, copy, follow_symlinks=False)
    except OSError:
        return copy_file(source, copy, what, memory=memory)
    with open_file(copy, what) as data:
        status = os.fstat(data.fileno())
        if (status.st_uid == os.geteuid() and not status.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
                and _read_as_a_copy(status, os.path.dirname(copy) or ".")):
            digest = memory.digests[_identity(status)] = sha256_of(data)
            memory.linked[status.st_dev, status.st_ino] = digest
            return digest
    os.unlink(copy)
    return copy_file(source, copy, what, memory=memory)


def copy_file(source, copy, what=None, *, memory):
    """Copies the regular file source to the new file copy, as open_file() reads it, and
    returns the copy's SHA-256, taken in the same pass (sha256() of the copy gives it again)."""
    digest = hashlib.sha256()
    with open_file(source, what) as data, open(copy, "xb") as out:
        for block in iter(lambda: data.read(READ_BLOCK_BYTES), b""):
            digest.update(block)
            out.write(block)
        out.flush()
        memory.digests[_identity(os.fstat(out.fileno()))] = digest.hexdigest()
    return digest.hexdigest()


def read_sums(path, what=None):
    """SHA256SUMS at path as {name: digest}, in the order listed, read as sha256sum --check
    reads it: lines end at a line feed alone. Refuses an empty list, a line that sha256sum would
    not write for a plain name, a name listed twice and a name that leaves the folder. what is
    the file's name in refusals, path by default."""
    shown_path = shown(path) if what is None else what
    with open_file(path, shown_path) as sums_file:
        data = sums_file.read(SUMS_LIMIT + 1)
    if len(data) > SUMS_LIMIT:
        raise Refusal(f"{shown_path} is larger than {SUMS_LIMIT >> 20} MiB.")
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    if not lines:
        raise Refusal(f"{shown_path} lists no file.")
    sums = {}
    for number, line in enumerate(lines, 1):
        found = _SUMS_LINE.fullmatch(line)
        try:
            name = found.group(2).decode("utf-8") if found else ""
        except UnicodeDecodeError:
            name = ""
        parts = name.split("/")
        if (not found or not name.isprintable() or name.startswith("/") or ".." in parts or "" in parts
                or "." in parts):
            raise Refusal(f"{shown_path}, line {number}, is not a checksum line of a file in its folder.")
        if name in sums:
            raise Refusal(f"{shown_path} lists {shown(name)} twice.")
        sums[name] = found.group(1).decode()
    return sums


def header_fields(args, what, cwd=None, deadline=None):
    """The output of args, a tool that prints fields of a package's header, read up to
    HEADER_FIELDS_BYTES by deadline (a time.monotonic() value; HEADER_SECONDS on by default); what
    names the package in refusals."""
    if deadline is None:
        deadline = time.monotonic() + HEADER_SECONDS
    try:
        status, output, errors = bounded_run(args, deadline, (HEADER_FIELDS_BYTES, HEADER_FIELDS_BYTES), cwd=cwd,
                                             env=dict(os.environ, LC_ALL="C"))
    except TooMuch:
        raise Refusal(f"{what} has header fields of more than {HEADER_FIELDS_BYTES >> 10} KiB.") from None
    except Late:
        raise Refusal(f"{what}: {args[0]} did not read its header in time.") from None
    if status != 0:
        reason = last_line(errors)
        raise Refusal(f"{what} cannot be read{': ' + reason if reason else ''}.")
    return output.decode(errors="replace")


RPM_LEAD = b"\xed\xab\xee\xdb"  # the first bytes of an RPM


def begins_as_rpm(path, what=None):
    """Whether the regular file at path (open_file()) begins as an RPM does. rpm -qp reads any
    other file as a list of packages to read, with the macros in it expanded, which can run
    commands; so rpm is given no other."""
    with open_file(path, what) as data:
        return data.read(len(RPM_LEAD)) == RPM_LEAD


def rpm_query(path, query, what=None, deadline=None):
    """rpm -qp's answer to query on the RPM at path, as header_fields() reads it (what names it
    in refusals); refuses a file that does not begin as an RPM does (begins_as_rpm()). rpm
    expands macros in the names it is given, so it is given only the file's own name, which
    publish chooses."""
    folder, name = os.path.split(path)
    if not begins_as_rpm(path, what or name):
        raise Refusal(f"{what or name} is not an RPM: its first bytes are not an RPM's.")
    return header_fields(["rpm", "-qp", "--nosignature", "--qf", query, "--", name], what or name,
                         cwd=folder or None, deadline=deadline)


_DIGESTS_QUERY = "%{SHA256HEADER} %{PAYLOADDIGEST}"
# A path part that rpm reads as it is: no macro, no glob, no tilde, no part that leaves its folder.
_PLAIN_PART = re.compile(r"\.?[A-Za-z0-9_-][A-Za-z0-9._+~-]*")


def _plain_names(paths):
    """(folder, [each of paths relative to it]) when every part of those names is plain, else
    None: rpm is then given names that it reads as they are."""
    folder = os.path.commonpath([os.path.abspath(path) for path in paths])
    relative = [os.path.relpath(os.path.abspath(path), folder) for path in paths]
    if all(_PLAIN_PART.fullmatch(part) for name in relative for part in name.split("/")):
        return folder, relative
    return None


def _all_rpms(paths):
    try:
        return all(map(begins_as_rpm, paths))
    except Refusal:  # for rpm_query() to say
        return False


def known_digests(paths, *, memory):
    """{path: its header and payload digests, as rpm_query() answers "%{SHA256HEADER}
    %{PAYLOADDIGEST}"} for those RPMs of paths that can be answered at once: a copy whose
    header header_name() read gives those it read then; the others are read by one rpm -qp,
    when there are several, each begins as an RPM does and their names relative to a common
    folder are plain. An RPM that this leaves out (that one read failed, say) is for
    rpm_query() to read, and refuse."""
    known = {}
    for path in paths:
        fields = remembered_header(path, memory=memory) or {}
        if "digests" in fields:  # read as an RPM's
            known[path] = fields["digests"]
    wanted = list(dict.fromkeys(path for path in paths if path not in known))
    together = _plain_names(wanted) if len(wanted) > 1 and _all_rpms(wanted) else None
    if together:
        try:
            output = header_fields(["rpm", "-qp", "--nosignature", "--qf", _DIGESTS_QUERY + "\n", "--",
                                    *together[1]], "", cwd=together[0])
        except Refusal:
            output = ""
        # Each answer ends at the line feed that the query ends with: one line each, or none taken.
        lines = output.split("\n")
        if len(lines) == len(wanted) + 1 and lines[-1] == "":
            known.update(zip(wanted, lines))
    return known


def same_package(a, b, *, memory):
    """Whether a and b are the same package; RPMs are compared by the header and payload digests,
    which signing leaves as they are (known_digests(), or else rpm_query() of a and then of b)."""
    if not a.endswith(".rpm"):
        return filecmp.cmp(a, b, shallow=False)
    known = known_digests([a, b], memory=memory)
    first = known[a] if a in known else rpm_query(a, _DIGESTS_QUERY)
    return bool(first.strip()) and first == (known[b] if b in known else rpm_query(b, _DIGESTS_QUERY))


# The fields of a .deb that publish reads, in one dpkg-deb -f: its name's, the description that
# the provider check reads and the publisher's.
DEB_FIELDS = ("Package", "Version", "Architecture", "Description", "Maintainer", "Homepage")
# An RPM's, each escaped by rpm as a shell word, so that no value can pass for another.
_RPM_FIELDS = ("NAME", "VERSION", "RELEASE", "ARCH", "SHA256HEADER", "PAYLOADDIGEST", "DESCRIPTION")
_RPM_QUERY = " ".join(f"%{{{tag}:shescape}}" for tag in _RPM_FIELDS) + "\n"


def deb_fields(output):
    """{field: value} of dpkg-deb -f's output of several fields: a field's first line, and
    for Description, all its lines as dpkg-deb -f prints that field alone. Only a line feed
    ends a line, and only a line that begins with no blank names a field."""
    fields, lines = {}, {}
    current = None
    for line in output.split("\n"):
        if line[:1] not in (" ", "\t", "") and ": " in line:
            current, value = line.split(": ", 1)
            fields[current], lines[current] = value, [value]
        elif line and current is not None:
            lines[current].append(line)
    if "Description" in lines:
        fields["Description"] = "\n".join(lines["Description"]) + "\n"
    return fields


def _rpm_fields(output, what):
    """{tag: value} of the answer to _RPM_QUERY; refuses an answer that is not one shell word for
    each tag."""
    try:
        words = shlex.split(output)
    except ValueError:
        words = []
    if len(words) != len(_RPM_FIELDS):
        raise Refusal(f"{what} cannot be read as an RPM.")
    return dict(zip(_RPM_FIELDS, words))


def header_name(path, what, *, memory):
    """The file name that the package at path has by its own header: name_version_arch.deb,
    name-version-release.arch.rpm, or for a tarball its top folder's name and .tar.gz. what
    names the package in refusals. The header is read once, with every field that publish reads
    of it later, and remembered for the run (remembered_header()) when path is a copy that
    copy_file() made."""
    package_kind = kind(what)
    if package_kind == "deb":
        fields = deb_fields(header_fields(["dpkg-deb", "-f", "--", path, *DEB_FIELDS], what))
        values = [fields.get(f, "") for f in ("Package", "Version", "Architecture")]
        template = "{}_{}_{}.deb"
        remembered = dict(fields, Description=fields.get("Description", "\n"))
    elif package_kind == "rpm":
        fields = _rpm_fields(rpm_query(path, _RPM_QUERY, what), what)
        values = [fields[tag] for tag in ("NAME", "VERSION", "RELEASE", "ARCH")]
        if not values[0]:
            raise Refusal(f"{what} cannot be read as an RPM.")
        template = "{}-{}-{}.{}.rpm"
        remembered = {"Description": fields["DESCRIPTION"],
                      "digests": f"{fields['SHA256HEADER']} {fields['PAYLOADDIGEST']}"}
    else:
        values, template, remembered = [tarball_top(path, what)], "{}.tar.gz", None
    if not all(_FIELD.fullmatch(value) for value in values):
        raise Refusal(f"{what}: its header names it {shown(' '.join(values))}, which is not a package name.")
    if remembered is not None:
        _remember_header(path, remembered, memory=memory)
    return template.format(*values)


@dataclass
class Package:
    name: str  # the file name by the package's header
    path: str  # publish's own copy
    source: str  # where it was taken from, for messages


def take_copy(source, digest, copy, *, memory):
    """Copies the file source to copy and checks the copy against digest, source's checksum
    in the SHA256SUMS beside it."""
    if copy_file(source, copy, memory=memory) != digest:
        raise Refusal(f"{shown(source)} does not match its checksum in "
                      f"{shown(os.path.join(os.path.dirname(source), 'SHA256SUMS'))}.")


def take_in(source, digest, folder, number, *, memory):
    """Copies the package file source into folder under a name of publish's own, checks the
    copy against digest, and returns it as a Package named by its header; refuses a package
    whose file name is not the one its header gives."""
    what = shown(source)
    copy = os.path.join(folder, f"{number}.{kind(source)}")
    take_copy(source, digest, copy, memory=memory)
    name = header_name(copy, os.path.basename(source), memory=memory)
    if name != os.path.basename(source):
        raise Refusal(f"{what} is {shown(name)} by its header: a package is published under its own name.")
    return Package(name=name, path=copy, source=source)


def packages_of(folder, scratch, *, memory):
    """The quillgate packages of the build folder, each taken into scratch (take_in), checked
    against the folder's SHA256SUMS."""
    try:
        found = sorted(name for name in os.listdir(folder) if QUILLGATE.fullmatch(name))
    except OSError as error:
        raise Refusal(f"{shown(folder)} cannot be read: {error.strerror}.") from None
    if not found:
        return []
    sums_path = os.path.join(folder, names.SUMS)
    if not os.path.isfile(sums_path):
        raise Refusal(f"{shown(folder)} has no SHA256SUMS to check its packages against.")
    sums = read_sums(sums_path)
    taken = []
    for name in found:
        if name not in sums:
            raise Refusal(f"{shown(os.path.join(folder, name))} is not listed in {shown(sums_path)}.")
        taken.append(take_in(os.path.join(folder, name), sums[name], scratch, len(os.listdir(scratch)), memory=memory))
    return taken
