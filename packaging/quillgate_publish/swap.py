"""The swap, the last step: the new folder put in DIR's place in one step, with publish's memory
of the generation it is.

DIR is present and whole at every moment: the new folder is written beside it, checked, flushed
to disk and exchanged with DIR by one renameat2(RENAME_EXCHANGE), Linux's atomic swap of two
paths. The generation is remembered before it is served; a publish stopped before the swap is
recorded done leaves a note, which the next one settles (generation.settle(), unswapped())."""

import contextlib
import ctypes
import errno
import os
import stat

from . import names
from .generation import remember, settle
from .packages import linked, open_file, sha256, sha256_of
from .process import Refusal, hold_stops, let_stops, os_failure, shown

_AT_FDCWD = -100
_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_libc = ctypes.CDLL(None, use_errno=True)


def swap_and_remember(run, plan, written):
    """run's stage put in DIR's place (swap()), the generation of plan remembered in run's state
    file just before, and recorded done after; a swap that fails takes the memory back."""
    options, stage, real_out, state_file = run.options, run.stage, run.real_out, run.state_file
    keys, out = options.keys, options.out
    version = written.keyring_version
    sums = sha256(os.path.join(stage, names.SUMS), memory=run.files)
    try:
        swap(stage, real_out, out, lambda: remember(state_file, real_out, plan.generation, version,
                                                    keys, options.next_keys, plan.withdrawn, (stage, sums)),
             memory=run.files)
    except (OSError, Refusal):
        with contextlib.suppress(OSError, Refusal):
            settle(state_file, real_out, unswapped)  # unswapped: the memory goes back
        raise
    try:
        remember(state_file, real_out, plan.generation, version, keys, options.next_keys, plan.withdrawn)
    except (OSError, Refusal) as error:
        reason = error.strerror if isinstance(error, OSError) else str(error)
        raise Refusal(f"{shown(out)} is published as generation {plan.generation.number}, but "
                      f"publish could not record that in {shown(state_file)}: {shown(str(reason))}") from None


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


def flush(folder, *, memory):
    """Writes every file and folder under folder, and folder itself, through to the disk. A
    file linked from DIR needs only its data written out, if any (_write_out()); each folder's
    fsync(2) comes after its files'. (One syncfs(2) would write every other file of the file
    system too, and wait for them.)"""
    for parent, dirs, files in os.walk(folder, topdown=False):
        for name in files:
            path = os.path.join(parent, name)
            (_write_out if linked(path, memory=memory) else _fsync)(path)
        for name in dirs:
            _fsync(os.path.join(parent, name))
        _fsync(parent)


def _renameat2(source, target, flags):
    if _libc.renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), source, None, target)


def swap(stage, real_out, out, before=lambda: None, *, memory):
    """Puts the folder stage in DIR's place in one step; stage then holds the DIR before, if
    any. before() runs once stage is on the disk, just before the step (publish remembers the
    new generation then). The stopping signals wait from before() until the swap is done, and
    after: publish has published then."""
    flush(stage, memory=memory)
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
