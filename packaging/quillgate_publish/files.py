"""Files and folders that publish and packaging/rebuild create where others may write: the
rebuild cache and its reports, the state file's folder, the locks and the scratch folders, and
their removal.

Nothing here follows a symbolic link. A new file is created with O_CREAT | O_EXCL | O_NOFOLLOW,
so that a link, a FIFO or a hard link planted at its name is never opened, and checked with
fstat to be the regular file just made; a file that must have a given name is written so under
a new name of its own and renamed over that name, which replaces whatever was planted there
(a link itself, never its target). A folder is used only once opened with O_NOFOLLOW and found
by fstat to be a folder; a lock is a regular file opened without following a link and without
waiting on a FIFO. Nothing is removed across a mount (remove_tree())."""

import contextlib
import errno
import os
import re
import secrets
import shutil
import stat
import tempfile

from .process import Refusal, shown
from .limits import NAME_ATTEMPTS
from .names import SCRATCH

_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
KINDS = {stat.S_IFLNK: "a symbolic link", stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket",
          stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device", stat.S_IFREG: "a file",
          stat.S_IFDIR: "a folder"}


# A folder for rpm and rpmbuild, whose macros and scripts would read more into other characters.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# A scratch folder's name: its prefix, the process that made it (plain_scratch()) and
# tempfile's eight characters.


def _plain_place():
    for place in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if _PLAIN_PATH.fullmatch(place) and os.path.isdir(place):
            return place
    raise Refusal("no temporary folder with a plain path: set TMPDIR to one.")


def plain_scratch(prefix="quillgate-publish."):
    """A new private folder, named prefix and more, under a path of plain characters, for rpm
    and rpmbuild. Its name says which process made it (_maker()), so that once that process
    is gone, killed say, the next publish or rebuild removes the folder (remove_dead_scratch())."""
    maker = _maker()
    return tempfile.mkdtemp(prefix=f"{prefix}{maker}." if maker else prefix, dir=_plain_place())


def _maker(pid=None):
    """The process pid (by default this one) as a scratch folder's name gives it: its PID
    namespace's inode, its number and its start time in clock ticks since boot, which together
    no later process has; "" if /proc cannot say."""
    try:
        namespace = os.stat("/proc/self/ns/pid").st_ino
        with open(f"/proc/{pid or os.getpid()}/stat", "rb") as status:
            # The fields after the command's name, which may hold spaces and parentheses.
            fields = status.read().rpartition(b")")[2].split()
        return f"{namespace}-{pid or os.getpid()}-{int(fields[19])}"
    except (OSError, IndexError, ValueError):
        return ""


def remove_dead_scratch():
    """Removes, from the temporary folder that plain_scratch() uses, the scratch folders of
    this user that processes of this PID namespace made and that are gone: what publishes and
    rebuilds that were killed left. A folder of a process that runs, of another user or of
    another namespace is left as it is, and so is what cannot be removed."""
    try:
        place = _plain_place()
        names = os.listdir(place)
        namespace = os.stat("/proc/self/ns/pid").st_ino
    except (OSError, Refusal):
        return
    for name in names:
        made = SCRATCH.fullmatch(name)
        if not made or int(made.group(1)) != namespace or _maker(int(made.group(2))) == \
                f"{namespace}-{made.group(2)}-{made.group(3)}":
            continue
        path = os.path.join(place, name)
        with contextlib.suppress(OSError):
            found = os.lstat(path)
            if stat.S_ISDIR(found.st_mode) and found.st_uid == os.geteuid():
                remove_tree(path)


def mount_points(top):
    """The mount points at or under the folder top, a path without links, as
    /proc/self/mountinfo names them: other file systems and bind mounts alike, of folders or
    of files. Empty when /proc cannot say."""
    try:
        with open("/proc/self/mountinfo", "rb") as info:
            lines = info.read().splitlines()
    except OSError:
        return set()
    found, under = set(), top.rstrip("/") + "/"
    for line in lines:
        fields = line.split(b" ")
        if len(fields) > 4:
            # Spaces, tabs, new lines and backslashes in a path come as octal escapes.
            point = os.fsdecode(re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), fields[4]))
            if point == top or point.startswith(under):
                found.add(point)
    return found


_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def remove_tree(path):
    """Removes the folder path with everything under it that lies on its file system, following
    no link, and returns the mount points under it, which it leaves as they are, with the
    folders that lead to them: it never enters another file system, nor a bind mount of its
    own that /proc/self/mountinfo names. A path that is not there is nothing to remove."""
    try:
        top = os.lstat(path)
    except FileNotFoundError:
        return []
    if not stat.S_ISDIR(top.st_mode):
        os.unlink(path)
        return []
    real = os.path.realpath(path)
    mounts = mount_points(real)
    if real in mounts:
        return [real]
    left = []
    fd = os.open(path, _FOLDER)
    try:
        _empty(fd, real, os.fstat(fd).st_dev, mounts, left)
    finally:
        os.close(fd)
    if not left:
        os.rmdir(path)
    return left


def _empty(fd, where, device, mounts, left):
    """Removes what the folder fd (at the path where) holds on the file system device, but the
    mount points, which it adds to left."""
    with os.scandir(fd) as listed:
        entries = [(entry.name, entry.stat(follow_symlinks=False)) for entry in listed]
    for name, found in entries:
        path = os.path.join(where, name)
        if path in mounts or stat.S_ISDIR(found.st_mode) and found.st_dev != device:
            left.append(path)
        elif not stat.S_ISDIR(found.st_mode):
            os.unlink(name, dir_fd=fd)
        else:
            before = len(left)
            inner = os.open(name, _FOLDER, dir_fd=fd)
            try:
                if os.fstat(inner).st_dev != device:  # mounted since it was listed
                    left.append(path)
                else:
                    _empty(inner, path, device, mounts, left)
            finally:
                os.close(inner)
            if len(left) == before:
                os.rmdir(name, dir_fd=fd)


def _kind(mode):
    return KINDS.get(stat.S_IFMT(mode), "a special file")


def _planted(path, what, wanted):
    """The Refusal for path, found to be something other than wanted ("a file", "a folder")."""
    try:
        found = _kind(os.lstat(path).st_mode)
    except OSError:
        found = "something publish did not make"
    return Refusal(f"{what} is {found}, not {wanted}: publish follows no link and writes into nothing "
                   f"else where others may write. Remove it.")


def check_folder(path, what=None):
    """Refuses unless path is a folder itself, not a symbolic link to one (its parents are the
    operator's and may be links)."""
    os.close(open_folder(path, what))


def open_folder(path, what=None):
    """A descriptor of the folder at path, opened without following a link in its last part;
    refuses a link or anything else that is not a folder, in one line."""
    what = shown(path) if what is None else what
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR):
            raise _planted(path, what, "a folder") from None
        raise Refusal(f"{what} cannot be opened: {error.strerror}.") from None
    if not stat.S_ISDIR(os.fstat(fd).st_mode):
        os.close(fd)
        raise _planted(path, what, "a folder")
    return fd


def make_folders(path, mode=0o700, what=None):
    """The folder path, made with its missing parents as os.makedirs makes them, then checked as
    check_folder() checks it; refuses in one line when it cannot be made."""
    what = shown(path) if what is None else what
    try:
        os.makedirs(path, mode=mode, exist_ok=True)
    except FileExistsError:
        raise _planted(path, what, "a folder") from None
    except OSError as error:
        raise Refusal(f"{what} cannot be made: {error.strerror}.") from None
    check_folder(path, what)


def create(path, mode=0o600, what=None):
    """A binary file object writing the new regular file path, which must not exist yet; refuses
    in one line whatever is at that name, a link or a FIFO among them, and never opens it."""
    what = shown(path) if what is None else what
    try:
        fd = os.open(path, _NEW, mode)
    except OSError as error:
        if error.errno in (errno.EEXIST, errno.ELOOP):
            raise _planted(path, what, "a new file") from None
        raise Refusal(f"{what} cannot be written: {error.strerror}.") from None
    return _made(fd, path, what)


def _made(fd, path, what):
    """The binary file object of fd, once fstat finds it the new regular file that publish just
    made: no other name for it, nothing in it."""
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode) or found.st_nlink != 1 or found.st_size != 0:
        os.close(fd)
        raise _planted(path, what, "a new file")
    return os.fdopen(fd, "wb")


def new_file(folder, prefix, suffix="", mode=0o600):
    """(path, binary file object) of a file of a new name prefix + random + suffix in folder,
    created as create() creates one, in the folder that open_folder() opened."""
    fd = open_folder(folder)
    try:
        name, out = _new_in(fd, folder, prefix, suffix, mode)
    finally:
        os.close(fd)
    return os.path.join(folder, name), out


def _new_in(folder_fd, folder, prefix, suffix, mode):
    for _ in range(NAME_ATTEMPTS):
        name = f"{prefix}{secrets.token_hex(6)}{suffix}"
        try:
            fd = os.open(name, _NEW, mode, dir_fd=folder_fd)
        except FileExistsError:
            continue
        except OSError as error:
            raise Refusal(f"{shown(os.path.join(folder, name))} cannot be written: {error.strerror}.") from None
        return name, _made(fd, name, shown(os.path.join(folder, name)))
    raise Refusal(f"no new file name is free in {shown(folder)}.")


def replace(path, content, mode=0o600, what=None):
    """Writes content as the file path, whole: a new file beside it, flushed, then renamed over
    path, so that a link planted at path is replaced, never written through. Refuses in one line
    when path is a folder, or its folder is a link."""
    what = shown(path) if what is None else what
    folder, base = os.path.split(path)
    folder_fd = open_folder(folder or ".")
    try:
        new, out = _new_in(folder_fd, folder or ".", f".{base}.", ".new", mode)
        try:
            with out:
                out.write(content)
                out.flush()
                os.fsync(out.fileno())
            os.rename(new, base, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        except OSError as error:
            with contextlib.suppress(OSError):
                os.unlink(new, dir_fd=folder_fd)
            if error.errno in (errno.EISDIR, errno.ENOTEMPTY, errno.EEXIST):
                raise _planted(path, what, "a file") from None
            raise Refusal(f"{what} cannot be written: {error.strerror}.") from None
    finally:
        os.close(folder_fd)


def replace_folder(parent, name, contents):
    """Writes contents ({file name: bytes}) as the folder name in the folder parent, whole: a new
    private folder beside it, each file created as create() creates one, then renamed in place
    of whatever was at name (a link itself replaced, a folder removed). parent is opened once,
    as open_folder() opens it, and everything is done in it, so that a link put in its place
    meanwhile is never written through."""
    parent_fd = open_folder(parent)
    try:
        new = _new_folder_in(parent_fd, parent, f".{name}.")
        try:
            new_fd = os.open(new, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)
            try:
                for file, content in contents.items():
                    with _made(os.open(file, _NEW, 0o600, dir_fd=new_fd), file, shown(file)) as out:
                        out.write(content)
            finally:
                os.close(new_fd)
            with contextlib.suppress(FileNotFoundError):
                if stat.S_ISDIR(os.lstat(name, dir_fd=parent_fd).st_mode):
                    shutil.rmtree(name, dir_fd=parent_fd)
                else:
                    os.unlink(name, dir_fd=parent_fd)
            os.rename(new, name, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
        except BaseException:
            with contextlib.suppress(OSError):
                shutil.rmtree(new, dir_fd=parent_fd)
            raise
    finally:
        os.close(parent_fd)
    return os.path.join(parent, name)


def _new_folder_in(parent_fd, parent, prefix):
    for _ in range(NAME_ATTEMPTS):
        name = f"{prefix}{secrets.token_hex(6)}"
        try:
            os.mkdir(name, 0o700, dir_fd=parent_fd)
        except FileExistsError:
            continue
        return name
    raise Refusal(f"no new folder name is free in {shown(parent)}.")


def open_lock(path, mode=0o600, what=None):
    """A file object on the lock file path, made if missing, for fcntl.flock: never a file that
    a link points to, and never a FIFO, a device or a folder planted at its name, which would
    make the opening wait or lock nothing."""
    what = shown(path) if what is None else what
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, mode)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
            raise _planted(path, what, "a lock file") from None
        raise Refusal(f"cannot open {what}: {error.strerror}.") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise _planted(path, what, "a lock file")
    os.set_blocking(fd, True)
    return os.fdopen(fd, "w")


def files_under(top):
    """The relative paths of the files under the folder top (everything that os.walk() lists
    that is no folder), its folders taken in sorted order."""
    found = []
    for folder, dirs, names in os.walk(top):
        dirs.sort()
        prefix = folder[len(top):].lstrip("/")
        found += [f"{prefix}/{name}" if prefix else name for name in names]
    return found


def copy_new(source, target):
    """Copies the file source to target, which must not exist yet: a name that exists, a link
    among them, is never written through."""
    with open(source, "rb") as data, open(target, "xb") as out:
        shutil.copyfileobj(data, out)
