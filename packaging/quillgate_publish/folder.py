"""The published folder DIR: its lock, what publish takes from it, and the swap that puts a new
one in its place.

DIR is present and whole at every moment: the new folder is written beside it, checked, flushed
to disk and exchanged with DIR by one renameat2(RENAME_EXCHANGE), Linux's atomic swap of two
paths. Whatever a publish that was killed left beside DIR, the next one removes under the lock.
A DIR given through a symbolic link is the folder it points to; the link stays as it is.

Nothing that publish removes lies on another file system than DIR's: a DIR that holds a mount
point is refused, and no removal enters a mount (files.remove_tree())."""

import ctypes
import errno
import fcntl
import os
import re
import stat
import tempfile

from . import names
from .files import check_folder, files_under, mount_points, open_lock, remove_tree
from .keys import signatures_of, vouching
from .packages import copy_file, linked, open_file, read_sums, sha256, sha256_of, take_file
from .process import Refusal, hold_stops, let_stops, os_failure, shown

_AT_FDCWD = -100
_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_libc = ctypes.CDLL(None, use_errno=True)


def real_path(out):
    """out with every symbolic link resolved: the folder publish locks, reads and replaces."""
    return os.path.realpath(out)


def work_prefix(real_out):
    return f".publish.{os.path.basename(real_out)}."


def take_lock(real_out, out, warn):
    """Holds the lock of DIR until publish exits; says once that it waits for another publish."""
    parent, base = os.path.split(real_out)
    lock_path = os.path.join(parent, f".{base}.lock")
    # Held, and so locked, until publish exits; never a file that a link points to.
    lock = open_lock(lock_path, 0o644, f"{shown(lock_path)} (the lock of {shown(out)})")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        warn(f"waiting for another publish into {shown(out)} to finish")
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def remove_leftovers(real_out, warn):
    """Removes what publishes into DIR that were killed left beside it, but for a mount point
    in it, which stays with the folders that lead to it, and which warn says. Runs under the
    lock."""
    parent = os.path.dirname(real_out)
    pattern = re.compile(re.escape(work_prefix(real_out)) + r"[a-z0-9_]{8}")
    for name in os.listdir(parent):
        path = os.path.join(parent, name)
        if pattern.fullmatch(name) and os.path.isdir(path) and not os.path.islink(path):
            for mount in remove_tree(path):
                warn(f"{shown(mount)} is a mount point, left by a publish that was stopped: publish "
                     f"removes nothing across a mount. Unmount it, and the next publish removes the rest.")


def unswapped(stage, sums):
    """Whether the new folder that a publish made at stage, whose SHA256SUMS has the SHA-256
    sums, is still there, never swapped with DIR: stage a folder of this user's, in a folder of
    this user's that no one else may enter (the work folder, as make_work() made it), holding
    that SHA256SUMS. After the swap, stage holds the DIR before, whose SHA256SUMS is another."""
    try:
        work, found = os.lstat(os.path.dirname(stage)), os.lstat(stage)
        if not (stat.S_ISDIR(work.st_mode) and stat.S_ISDIR(found.st_mode) and work.st_mode & 0o077 == 0
                and work.st_uid == found.st_uid == os.geteuid()):
            return False
        with open_file(os.path.join(stage, names.SUMS), names.SUMS) as listed:
            return sha256_of(listed) == sums
    except (OSError, Refusal):
        return False


def no_mount_inside(real_out, what):
    """Refuses a DIR that holds a mount point, of another file system or a bind mount, in one
    line naming it: the folder that DIR replaces is removed, and with it would go what the mount
    shows."""
    inside = sorted(point for point in mount_points(real_out) if point != real_out)
    if inside:
        raise _mounted(what, inside[0][len(real_out) + 1:])


def _mounted(what, relative):
    return Refusal(f"{what}/{shown(relative)} is a mount point: publish puts a new folder in {what}'s place "
                   f"and removes the one before, never across a mount. Unmount it, and keep {what} on one "
                   f"file system.")


def make_work(real_out):
    """A new private folder beside DIR, on its file system, for publish's work."""
    work = tempfile.mkdtemp(prefix=work_prefix(real_out), dir=os.path.dirname(real_out))
    check_folder(work)
    return work


def _older_layout(sums, real_out):
    """Whether DIR is of the layout of an earlier publish, which listed only its packages in
    SHA256SUMS and wrote the rest anew every time without listing it."""
    return names.KEYRING_FILE not in sums and os.path.lexists(os.path.join(real_out, names.KEYRING_FILE))


def take_published(real_out, out, copies, keys, wanted=lambda name: "/" not in name, handed_over=()):
    """Verifies DIR and takes the files it lists that publish reads again into copies (wanted
    names them: by default the files at its top, the packages among them); returns
    {path in DIR: file taken}: its signed list (signed_sums), in today's layout, naming every file in
    it (unlisted), each file as listed (copied_as_listed). Nothing is read through a symbolic
    link."""
    what = shown(out)
    if not os.path.isdir(real_out) or not os.path.lexists(os.path.join(real_out, names.SUMS_SIGNATURE)):
        raise Refusal(f"{what} exists and is not a folder that publish wrote (it has no {names.SUMS_SIGNATURE}).")
    no_mount_inside(real_out, what)
    sums = signed_sums(real_out, what, copies, keys, handed_over)
    if _older_layout(sums, real_out):
        raise Refusal(f"{what} was written by an earlier publish, whose {names.SUMS} listed only the "
                      f"packages: move it to today's layout by hand, as docs/publishing.md shows "
                      f"(\"A folder of an earlier publish\"), then publish again.")
    unlisted(real_out, what, sums)
    return copied_as_listed(real_out, what, sums, copies, wanted)


def signed_sums(real_out, what, copies, keys, handed_over):
    """DIR's SHA256SUMS as {name: digest}, read from the copy in copies whose signature, copied
    beside it, was checked: SHA256SUMS.asc must carry a good signature by one of keys, the keys
    publish signs with this time, each valid now: no other key of the keyring vouches for DIR,
    and DIR supplies none; but for handed_over, the keys that publish itself signed DIR with
    last, when it carried keys as their next keys, whose good signature counts though they have
    expired since."""
    for name in (names.SUMS, names.SUMS_SIGNATURE):
        copy_file(os.path.join(real_out, name), os.path.join(copies, name), f"{what}/{name}")
    found = signatures_of(names.SUMS_SIGNATURE, names.SUMS, cwd=copies)
    if not vouching(found, keys) and not any(found.get(key) in ("GOODSIG", "EXPKEYSIG") for key in handed_over):
        given = " and ".join(keys)
        if not found:
            raise Refusal(f"{what}/{names.SUMS_SIGNATURE} carries no good signature by {given}: it is not "
                          f"a folder that these keys published.")
        raise Refusal(f"{what}/{names.SUMS_SIGNATURE} is signed by {' and '.join(sorted(found))}, not by "
                      f"{given}, each valid now: to move {what} to new keys, publish once with the keys "
                      f"that signed it and the new ones as next keys (--key OLD --next-key NEW) or "
                      f"signing too (--key OLD --key NEW), as a rotation does.")
    return read_sums(os.path.join(copies, names.SUMS), f"{what}/{names.SUMS}")


def unlisted(real_out, what, sums):
    """Refuses anything in DIR but folders and the files that sums lists (and the list and its
    signature): what publish did not write is never published again. A folder on another file
    system is a mount point, refused as no_mount_inside() refuses one."""
    device = os.lstat(real_out).st_dev
    for folder, dirs, files in os.walk(real_out):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            relative = path[len(real_out):].lstrip("/")
            found = os.lstat(path)
            mode = found.st_mode
            if stat.S_ISDIR(mode) and found.st_dev != device:
                raise _mounted(what, relative)
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise Refusal(f"{what}/{shown(relative)} is not a file or folder that publish wrote.")
            if stat.S_ISREG(mode) and relative not in sums and relative not in (names.SUMS, names.SUMS_SIGNATURE):
                raise Refusal(f"{what}/{shown(relative)} is not listed in {what}/{names.SUMS}: publish did not "
                              f"write it. Remove it, or publish into a new folder.")


def copied_as_listed(real_out, what, sums, copies, wanted):
    """Every file that sums lists, there and matching its digest, checked on the file taken into
    copies (take_file()) for those that wanted names and read in place for the rest; returns
    {name: file taken}."""
    taken = {}
    for number, (name, digest) in enumerate(sums.items()):
        path = os.path.join(real_out, name)
        listed = f"{what}/{shown(name)}"
        if not os.path.lexists(path):
            raise Refusal(f"{listed} is listed in {what}/{names.SUMS} and missing.")
        if wanted(name):
            path = taken[name] = os.path.join(copies, str(number))
            matches = take_file(os.path.join(real_out, name), path, listed) == digest
        else:
            with open_file(path, listed) as data:
                matches = sha256_of(data) == digest
        if not matches:
            raise Refusal(f"{listed} does not match its checksum in {what}/{names.SUMS}.")
    return taken


def write_sums(stage):
    """SHA256SUMS in stage, listing every file in it, folders' files by their relative paths."""
    lines = [f"{sha256(os.path.join(stage, n))}  {n}\n" for n in sorted(files_under(stage))
             if n not in (names.SUMS, names.SUMS_SIGNATURE)]
    with open(os.path.join(stage, names.SUMS), "x", encoding="utf-8") as sums:
        sums.write("".join(lines))


def _fsync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


_SYNC_FILE_RANGE_ALL = 7  # SYNC_FILE_RANGE_WAIT_BEFORE | _WRITE | _WAIT_AFTER
_libc.sync_file_range.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)


def _write_out(path):
    """Writes the data of the file at path to the disk, as far as it is not there yet, without
    waiting for the journal: a file linked from DIR, whose data is there unless it was put in
    DIR by other means. The folders' fsync(2) that follow commit its new names and flush the
    disk's cache. Where the file system does not take sync_file_range(2), fsync(2)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.sync_file_range(fd, 0, 0, _SYNC_FILE_RANGE_ALL) != 0:
            os.fsync(fd)
    finally:
        os.close(fd)


def flush(folder):
    """Writes every file and folder under folder, and folder itself, through to the disk. A
    file linked from DIR needs only its data written out, if any (_write_out()); each folder's
    fsync(2) comes after its files'. (One syncfs(2) would write every other file of the file
    system too, and wait for them.)"""
    for parent, dirs, files in os.walk(folder, topdown=False):
        for name in files:
            path = os.path.join(parent, name)
            (_write_out if linked(path) else _fsync)(path)
        for name in dirs:
            _fsync(os.path.join(parent, name))
        _fsync(parent)


def _renameat2(source, target, flags):
    if _libc.renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), source, None, target)


def swap(stage, real_out, out, before=lambda: None):
    """Puts the folder stage in DIR's place in one step; stage then holds the DIR before, if
    any. before() runs once stage is on the disk, just before the step (publish remembers the
    new generation then). The stopping signals wait from before() until the swap is done, and
    after: publish has published then."""
    flush(stage)
    hold_stops()
    try:
        before()
        _renameat2(stage, real_out, _RENAME_EXCHANGE if os.path.exists(real_out) else _RENAME_NOREPLACE)
    except (OSError, Refusal) as error:
        let_stops()
        if isinstance(error, Refusal):
            raise
        if error.errno == errno.EBUSY:
            raise Refusal(f"{shown(out)} cannot be replaced ({error.strerror}): publish puts a new folder "
                          f"in its place, which a mount point does not allow; publish into a folder "
                          f"inside it.") from None
        raise os_failure(error) from None
    _fsync(os.path.dirname(real_out))
