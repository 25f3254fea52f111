"""One run of publish: opened once from the options, every default worked out once (the state
file, the source, the rebuild cache); holding DIR's lock, the work folders and scratch, the fetch
of the source begun at once, and everything the run remembers (the keys' exports, the rpm
databases, the digests and headers of the files taken); closed, all of it removed or forgotten,
however the run ends. No module keeps any of it."""

import contextlib
import fcntl
import functools
import os
import re
import tempfile
import time

from . import packages, rebuild, source as sources
from .files import check_folder, open_lock, plain_scratch, remove_dead_scratch, remove_tree
from .generation import default_state_file, settle
from .keys import Exports, check_keys, check_next_keys
from .process import Refusal, UsageError, os_failure, shown
from .rpm_verify import Databases
from .swap import unswapped
from .take_dir import not_vanished
from .take_packages import adds_packages, check_provider_given


class Defaults:
    """The settings that publish and packaging/rebuild both take, each default worked out once,
    when first asked for: the state file, the source to build packages again from and the
    rebuild cache."""

    def __init__(self, state="", source="", source_refs=(), source_signers="", rebuild_cache=""):
        self._given = state, source, source_refs, source_signers, rebuild_cache

    @classmethod
    def of(cls, options):
        return cls(options.state, options.source, options.source_refs, options.source_signers, options.rebuild_cache)

    @functools.cached_property
    def state_file(self):
        """The state file: the one given, or generation.default_state_file()."""
        return self._given[0] or default_state_file()

    @functools.cached_property
    def source(self):
        """The source to build new packages again from (source.Wanted), as given or as
        rebuild.default_source() finds it; refuses when it cannot be named."""
        _, source, refs, signers, _ = self._given
        return sources.Wanted(source or rebuild.default_source(), refs, signers)

    @functools.cached_property
    def cache(self):
        """The rebuild cache: the one given, or rebuild.default_cache()."""
        return self._given[4] or rebuild.default_cache()


class Run:
    """A publish under way, as Run.open() opens it: its options, DIR's real path, the state file,
    the time it began, the work folder (beside DIR) with its folders and the scratch folder (of
    a plain path), the run's memory (exports, databases, and files: what it remembers of the files
    it took in, given to each function that reads or adds to it), and once the checks have made it,
    the plan, which every signing step asks for."""

    def __init__(self, options, warn, now, defaults):
        self.options, self.warn, self.now, self.defaults = options, warn, now, defaults
        self.state_file = defaults.state_file
        self.real_out = real_path(options.out)
        self.work = self.scratch = self.early = None
        self.files, self.exports = packages.Memory(), Exports()
        self.databases = None
        self.plan = None

    @classmethod
    @contextlib.contextmanager
    def open(cls, options, warn):
        """The run of options, its options checked and DIR locked (the checks before the lock,
        which need no lock and say a missing option first), its work folders made, the rpm
        databases of the keys prepared in the background and the source's fetch begun; on
        leaving, whatever the run made removed, what it remembers forgotten, the lock let go."""
        defaults = Defaults.of(options)
        now = checked_before_lock(options, warn, defaults.state_file)
        run = cls(options, warn, now, defaults)
        lock = take_lock(run.real_out, options.out, warn)  # held until publish exits
        try:
            yield from run._opened()
        finally:
            lock.close()

    def _opened(self):
        """The run's work made, yielded, and removed, under the lock and the run's memory."""
        run, options, warn = self, self.options, self.warn
        try:
            settle(run.state_file, run.real_out, unswapped)  # before the leftovers, which say how it ended
            remove_leftovers(run.real_out, warn)
            remove_dead_scratch()
            run.work, run.scratch = make_work(run.real_out), plain_scratch()
            for name in ("published", "new", "rebuilt", "out"):
                os.mkdir(run.folder(name))
            run.databases = Databases(run.scratch)
            # The rpm databases of the public keys, which the RPMs are checked with once signed,
            # are made while the checks run.
            keys = options.keys
            for carried in {tuple(keys), tuple(keys) + tuple(options.next_keys)}:
                run.databases.prepare(run.exports.of(list(carried))[1])
            run.early = early_source(run)
            yield run
        except OSError as error:
            raise os_failure(error) from None
        finally:
            run.close_source()
            if run.databases:
                run.databases.stop()  # what runs in the background in scratch ends first
            for path in (run.work, run.scratch):
                if path:
                    with contextlib.suppress(OSError):
                        remove_tree(path)  # never across a mount

    def folder(self, name):
        """The work folder's folder name: published, new, rebuilt or out."""
        return os.path.join(self.work, name)

    @property
    def stage(self):
        """The folder that the new folder is written in, and that is put in DIR's place."""
        return self.folder("out")

    @property
    def source(self):
        """The source to build new packages again from (Defaults.source)."""
        return self.defaults.source

    @property
    def cache(self):
        """The rebuild cache (Defaults.cache)."""
        return self.defaults.cache

    def planned(self, plan):
        """Records that the checks have made plan, complete: the fetch begun at once is no
        longer needed, and the keys may be used (sign.Signer.unlocked())."""
        self.close_source()
        self.plan = plan
        return plan

    def close_source(self):
        if self.early:
            self.early.close()
            self.early = None


def checked_before_lock(options, warn, state_file):
    """Refuses, before DIR is locked, options that cannot publish: a publish that adds packages
    without --provider, a key that cannot sign or be carried, a DIR whose folder is missing or
    that publish remembers and is missing (but for a generation not yet settled), and no PKGDIR
    for a new DIR. Returns the time the run began."""
    keys, out = options.keys, options.out
    check_provider_given(options, adds_packages(options.pkgdirs, real_path(out)))
    if os.isatty(0):  # standard input, which publish may have been started without (sys.stdin None)
        # gpg-agent asks for a key's passphrase on the terminal that publish runs in.
        os.environ["GPG_TTY"] = os.ttyname(0)
    now = time.time()
    check_keys(keys, now, warn)
    check_next_keys(options.next_keys, now, warn)
    real_out = real_path(out)
    if not os.path.isdir(os.path.dirname(real_out)):
        raise Refusal(f"{shown(os.path.dirname(out) or '.')}, the folder to hold {shown(out)}, does not exist.")
    # Before the lock, so that a refresh of a vanished DIR says what it is; take_dir.take() asks
    # again under DIR's lock, once a publish stopped at its swap is settled.
    not_vanished(options, state_file, real_out, settled=False)
    if not os.path.exists(real_out) and not options.pkgdirs:
        raise UsageError(f"no PKGDIR is given, and {shown(out)} does not exist yet")
    return now


def early_source(run):
    """The source to build new packages again from, its fetch begun now so that it runs while
    DIR is verified, when PKGDIRs are given; None when there are none, or when the source cannot
    be named yet (the rebuild check then names it, and refuses, if a package is new)."""
    if not run.options.pkgdirs:
        return None
    try:
        return sources.Source(run.source, run.folder("rebuilt"), at_once=True)
    except Refusal:
        return None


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


def make_work(real_out):
    """A new private folder beside DIR, on its file system, for publish's work."""
    work = tempfile.mkdtemp(prefix=work_prefix(real_out), dir=os.path.dirname(real_out))
    check_folder(work)
    return work
