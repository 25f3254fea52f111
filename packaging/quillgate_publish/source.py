"""The organisation's source, read through its objects alone.

publish reads the source repository (--source GITDIR) only to fetch, into a bare repository of
its own in its scratch folder, the refs whose commits count (by default the source's HEAD;
--source-ref REF names others in its place) and, where signatures are asked for, the release
tag of each version built, once the source lists it as naming the commit built. Nothing else
of the source is used: its configuration, info/attributes, filters, hooks, grafts, shallow
file, replace refs and other tags stay behind, and every git that publish runs is told to
ignore replacement objects and every configuration but publish's own (no system or global
file, no HOME of the user's). Each fetch is bounded in bytes and time, and every git ends
with publish. The trees that the rebuild archives come from that repository.

A commit counts when one of those refs contains it. With --source-signers FILE, a maintainer
must also have chosen it for the release: the tag object refs/tags/vVERSION (VERSION the
build's, such as 0.1.0-2) names the commit itself, is named vVERSION inside, and carries a
good signature by a key in FILE: an OpenPGP keyring as gpgv --keyring takes it, or an SSH
allowed-signers file as git's gpg.ssh.allowedSignersFile has it. A commit's own signature,
a merge or a tag of another name chooses nothing: whoever may push can move a ref to any
commit that a maintainer signed, or merge one in. Signatures are checked against FILE alone,
with gpgv or ssh-keygen -Y verify in a GnuPG home of publish's that is empty."""

import contextlib
import os
import re
import resource
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

from .keys import signatures
from .limits import FETCH_BYTES, GIT_KILL_AFTER_SECONDS, GIT_SECONDS, TAG_BYTES
from .process import Refusal, last_line, run, shown, tied_to

# What every git here runs with: no configuration, attributes or replacement objects but
# publish's, no terminal to ask on, and no transport but the local one.
_GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_ATTR_NOSYSTEM": "1",
            "GIT_NO_REPLACE_OBJECTS": "1", "GIT_TERMINAL_PROMPT": "0", "GIT_PROTOCOL_FROM_USER": "0",
            "GIT_ALLOW_PROTOCOL": "file"}
_SHALLOW = b"shallow roots are not allowed to be updated"
_COUNTED = "refs/counted/"  # the refs that count, in publish's repository, numbered as given
_TAGS = "refs/tags/"
_REF = re.compile(r"HEAD|refs/[A-Za-z0-9._/-]+")
_OPENPGP_SIGNATURE = b"-----BEGIN PGP SIGNATURE-----"
_SSH_SIGNATURE = b"-----BEGIN SSH SIGNATURE-----"
_SIGNATURE_STARTS = (_OPENPGP_SIGNATURE, _SSH_SIGNATURE, b"-----BEGIN PGP MESSAGE-----",
                     b"-----BEGIN SIGNED MESSAGE-----")
_GOOD_SSH = re.compile(r'Good "git" signature for (?P<principal>.+) with [A-Z0-9-]+ key (?P<key>SHA256:[A-Za-z0-9+/]+)')


@dataclass(frozen=True)
class Wanted:
    """Which source publish builds from: the repository, the refs whose commits count, and the
    file of the keys whose signed release tags make a commit count ("" for none asked)."""
    gitdir: str
    refs: tuple = ("HEAD",)
    signers: str = ""


@dataclass(frozen=True)
class Vouched:
    """What makes a commit one of the organisation's: its tree, the ref that contains it, and,
    where signatures were asked for, the signer (("openpgp", fingerprint) or ("ssh", principal,
    key fingerprint)) of the release tag that names it, and the tag's name."""
    commit: str
    tree: str
    ref: str
    signer: tuple = ()
    tag: str = ""


def check_ref(option, ref):
    """ref, if it is one that option can name: HEAD or a full name under refs/ that git takes."""
    if ref != "HEAD" and (not _REF.fullmatch(ref) or
                          run(["git", "check-ref-format", ref], env=_git_env(os.devnull)).returncode != 0):
        raise Refusal(f'{option} takes HEAD or a full ref name under refs/, such as refs/heads/release, '
                      f'not "{shown(ref)}".')
    return ref


def _git_env(home):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": home, **_GIT_ENV}


def _kill_session(git):
    """Kills the session of git, which leads it, if anything of it is left."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(git.pid, signal.SIGKILL)


def _tied(parent, file_bytes):
    """What the child runs before timeout(1) starts git: the kernel sends it SIGTERM when the
    thread of publish that started it ends, and timeout passes that on to the session. A child
    whose publish has gone already ends at once; file_bytes, if given, bounds each file that
    the session writes."""
    def tie():
        signal.pthread_sigmask(signal.SIG_SETMASK, ())  # publish may hold its stopping signals back
        if not tied_to(parent, signal.SIGTERM):
            os._exit(125)
        if file_bytes:
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            bound = file_bytes if hard == resource.RLIM_INFINITY else min(file_bytes, hard)
            resource.setrlimit(resource.RLIMIT_FSIZE, (bound, bound))
    return tie


class Source:
    """The repository of publish's own that holds what Wanted names, fetched into a new folder
    of scratch (the refs that count at once, each release tag when it is first asked for);
    refuses in one line when the source cannot give it. Made with at_once, the fetch of the
    refs runs on while its maker goes on, until the repository is first read (or close()
    stops it); its failure is said then."""

    def __init__(self, wanted, scratch, at_once=False):
        self._fetching = None
        self._tags = {}
        self.wanted = wanted
        self.home = tempfile.mkdtemp(prefix="source-home-", dir=scratch)
        self.repo = tempfile.mkdtemp(prefix="source-", dir=scratch)
        self.signers = _signers(wanted.signers) if wanted.signers else None
        self.gitdir = os.path.abspath(wanted.gitdir)
        if not os.path.isdir(self.gitdir):
            raise Refusal(f"{shown(wanted.gitdir)}, the source to build the packages again from, is not a folder.")
        self.git("init", "--quiet", "--bare", "--template=", what="publish cannot make a repository of its own")
        for name, value in (("fetch.fsckObjects", "true"), ("fetch.unpackLimit", "1")):
            self.git("config", name, value, what="publish cannot set up its repository")
        fetch = self._fetch_args(f"+{ref}:{_COUNTED}{n}" for n, ref in enumerate(wanted.refs))
        what = f"publish cannot fetch {', '.join(wanted.refs)} from {shown(wanted.gitdir)}"
        fetching = (self._start(fetch, FETCH_BYTES), time.monotonic() + GIT_SECONDS, what)
        if at_once:
            self._fetching = fetching
        else:
            self._fetched_refs(*fetching)

    def _fetch_args(self, specs):
        return ("-c", "protocol.allow=never", "-c", "protocol.file.allow=always", "fetch", "--quiet", "--no-tags",
                "--no-write-fetch-head", "--no-recurse-submodules", "--", self.gitdir, *specs)

    def _fetched(self):
        """Waits for the fetch that runs at once, if any; refuses as git() does if it failed."""
        if self._fetching:
            fetching = self._fetching
            self._fetching = None
            self._fetched_refs(*fetching)

    def _fetched_refs(self, git, deadline, what):
        """Waits for the fetch of the refs that count; refuses unless it gave each of them."""
        errors = self._fetch(git, deadline, what, FETCH_BYTES)
        fetched = self.git("for-each-ref", "--format=%(refname)", _COUNTED,
                           what="publish cannot list the refs it fetched").decode().split()
        lacking = [ref for n, ref in enumerate(self.wanted.refs) if f"{_COUNTED}{n}" not in fetched]
        if lacking and _SHALLOW in errors:
            raise Refusal(f"{shown(self.wanted.gitdir)} is a shallow clone, which lacks the history that shows what "
                          f"{' and '.join(lacking)} contains: give a whole clone as --source (git fetch "
                          f"--unshallow in it makes it one).")
        if lacking:
            raise Refusal(f"{what}: git fetched nothing of {', '.join(lacking)}.")

    def _fetch(self, git, deadline, what, file_bytes):
        """The standard error of the fetch git (a _start() of it, bounded to file_bytes), once
        it has ended; refuses in one line with what if it failed, saying so when the bound
        stopped it."""
        status, _, errors = self._finish(git, deadline, what)
        if status != 0:
            if self._filled(file_bytes):
                raise Refusal(f"{what}: it is more than {file_bytes:,} bytes.")
            reason = _reason(errors)
            raise Refusal(f"{what}{': ' + reason if reason else ''}.")
        return errors

    def _filled(self, file_bytes):
        """Whether a fetch that failed was stopped at file_bytes: it leaves its pack unfinished,
        under a temporary name, that long."""
        pack = os.path.join(self.repo, "objects", "pack")
        return any(name.startswith("tmp_") and os.lstat(os.path.join(pack, name)).st_size >= file_bytes
                   for name in os.listdir(pack))

    def close(self):
        """Stops the fetch that runs at once, if it still runs, with what the source runs for it."""
        if self._fetching:
            git = self._fetching[0]
            self._fetching = None
            _kill_session(git)
            git.communicate()

    def git(self, *args, what):
        """git's standard output of args, run in publish's repository; refuses with what."""
        self._fetched()
        status, output, errors = self._run(args, what)
        if status != 0:
            reason = _reason(errors)
            raise Refusal(f"{what}{': ' + reason if reason else ''}.")
        return output

    def _ok(self, *args):
        self._fetched()
        return self._run(args, "git")[0] == 0

    def _start(self, args, file_bytes=0):
        return subprocess.Popen(["timeout", "--signal=KILL", str(GIT_SECONDS + GIT_KILL_AFTER_SECONDS), "git",
                                 f"--git-dir={self.repo}", *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(_git_env(self.home), LC_ALL="C"), start_new_session=True,
                                preexec_fn=_tied(os.getpid(), file_bytes))

    @staticmethod
    def _finish(git, deadline, what):
        """(status, output, errors) of the git started; one still running at deadline, or when
        anything stops the wait (a stopping signal), is killed with its session. One that has
        exited by then, as a fetch begun at once may have long before, is read to its end."""
        with git:
            try:
                left = GIT_SECONDS if git.poll() is not None else max(0.0, deadline - time.monotonic())
                output, errors = git.communicate(timeout=left)
            except subprocess.TimeoutExpired:
                _kill_session(git)
                git.communicate()
                raise Refusal(f"{what}: git took more than {GIT_SECONDS} s.") from None
            except BaseException:
                _kill_session(git)
                raise
        return git.returncode, output, errors

    def _run(self, args, what):
        """(status, output, errors) of git with args in publish's repository, in a session of its
        own that is killed whole, with what the source runs for it, after GIT_SECONDS."""
        return self._finish(self._start(args), time.monotonic() + GIT_SECONDS, what)

    def vouch(self, commit, what, version=""):
        """The Vouched of commit (40 hex digits), built as version (such as 0.1.0-2); refuses in
        one line, naming what (the record), unless it is a commit that a ref that counts
        contains and, where signers are asked for, that their release tag of version names."""
        refs = self.wanted.refs
        self._fetched()
        found = self._run(("cat-file", "-t", commit), "git")
        kind = found[1].decode().strip() if found[0] == 0 else ""
        if kind == "tag":
            raise Refusal(f"{what} names the commit {commit}, which is a tag object, not a commit: a build record "
                          f"names the commit that its build was made from.")
        containing = [ref for n, ref in enumerate(refs)
                      if kind == "commit" and self._ok("merge-base", "--is-ancestor", commit, f"{_COUNTED}{n}")]
        if not containing:
            said = " or ".join(refs)
            raise Refusal(f"{what} names the commit {commit}, which {said} of {shown(self.wanted.gitdir)} does "
                          f"not contain: publish signs only packages built from the organisation's release commits.")
        tree = self.git("rev-parse", "--verify", f"{commit}^{{tree}}", what=f"{commit} has no tree").decode().strip()
        if self.signers is None:
            return Vouched(commit=commit, tree=tree, ref=containing[0])
        name = f"v{version}"
        tag = self._release_tag(name, commit)
        signer = self.signers.check(*tag) if tag else ()
        if signer:
            return Vouched(commit=commit, tree=tree, ref=containing[0], signer=signer, tag=name)
        raise Refusal(f"{what} names the commit {commit}, which is not the commit of a release tag {shown(name)} "
                      f"signed by a key of {shown(self.wanted.signers)}: publish signs only the releases that the "
                      f"organisation's maintainers tagged.")

    def _release_tag(self, name, commit):
        """(payload, signature) of the tag object refs/tags/NAME of the source, fetched alone,
        when it names commit itself and NAME inside; None when the source has no such tag."""
        ref = f"{_TAGS}{name}"
        if (ref, commit) in self._tags:
            return self._tags[ref, commit]
        self._tags[ref, commit] = None
        if not _REF.fullmatch(ref) or run(["git", "check-ref-format", ref], env=_git_env(os.devnull)).returncode:
            return None
        source = shown(self.wanted.gitdir)
        listed = self.git("-c", "protocol.allow=never", "-c", "protocol.file.allow=always", "ls-remote", "--",
                          self.gitdir, ref, f"{ref}^{{}}", what=f"publish cannot list {ref} of {source}")
        names = {line.partition(b"\t")[2]: line.partition(b"\t")[0] for line in listed.splitlines()}
        if names.get(f"{ref}^{{}}".encode()) != commit.encode():
            return None  # no tag, a tag of something else, or no tag object: nothing to fetch
        what = f"publish cannot fetch {ref} from {source}"
        self._fetch(self._start(self._fetch_args([f"+{ref}:{ref}"]), TAG_BYTES), time.monotonic() + GIT_SECONDS,
                    what, TAG_BYTES)
        tag = self.git("rev-parse", "--verify", "--end-of-options", ref, what=what).decode().strip()
        if self.git("cat-file", "-t", tag, what=what).strip() != b"tag":
            return None
        if int(self.git("cat-file", "-s", tag, what=what)) > TAG_BYTES:
            raise Refusal(f"{what}: it is more than {TAG_BYTES:,} bytes.")
        raw = self.git("cat-file", "tag", tag, what=what)
        headers = raw.split(b"\n\n", 1)[0].split(b"\n")
        if headers[:3] != [f"object {commit}".encode(), b"type commit", f"tag {name}".encode()]:
            return None
        self._tags[ref, commit] = _signed_tag(raw)[1:]
        return self._tags[ref, commit]

    def archive(self, commit):
        """The tar of commit's tree, as git archive makes it from publish's repository."""
        return self.git("archive", "--format=tar", commit, what=f"publish cannot export the commit {commit}")


def _reason(stderr):
    """git's own reason in its messages: its first fatal or error line, else its last line."""
    for line in stderr.decode(errors="replace").splitlines():
        if line.startswith(("fatal: ", "error: ")):
            return shown(line.strip().rstrip("."))
    return last_line(stderr).rstrip(".")


def _signed_tag(raw):
    """(the tag's name, payload, signature) of a tag object: the signature is what follows the
    first line that begins one, as git reads it; b"" when there is none."""
    name = next((line[4:].decode(errors="replace") for line in raw.split(b"\n\n", 1)[0].split(b"\n")
                 if line.startswith(b"tag ")), "")
    at = 0
    for line in raw.splitlines(keepends=True):
        if line.startswith(_SIGNATURE_STARTS):
            return name, raw[:at], raw[at:]
        at += len(line)
    return name, raw, b""


def _signers(path):
    """The keys of path, as OpenPGP or SSH signers; refuses in one line if it holds neither."""
    try:
        with open(path, "rb") as keys:
            start = keys.read(64)
    except OSError as error:
        raise Refusal(f"--source-signers {shown(path)}: {error.strerror}.") from None
    if not start.strip():
        raise Refusal(f"--source-signers {shown(path)} holds no key.")
    if start.startswith(b"-----BEGIN PGP"):
        raise Refusal(f"--source-signers {shown(path)} is an armored key: give the keyring that gpgv reads "
                      f"(gpg --dearmor turns one into the other).")
    if start[:1] and (start[0] & 0x80 or start[8:12] == b"KBXf"):
        return _OpenPGP(os.path.abspath(path))
    return _Ssh(os.path.abspath(path))


class _OpenPGP:
    def __init__(self, keyring):
        self.keyring = keyring

    def check(self, payload, signature):
        """("openpgp", the primary key's fingerprint) of a good detached signature by a key of
        the keyring alone; () for any other."""
        if not signature.startswith(_OPENPGP_SIGNATURE):
            return ()
        with tempfile.TemporaryDirectory() as home:
            for name, data in (("signature", signature), ("payload", payload)):
                with open(os.path.join(home, name), "wb") as out:
                    out.write(data)
            gnupg = os.path.join(home, "gnupg")
            os.mkdir(gnupg, 0o700)
            done = run(["gpgv", "--status-fd", "1", "--keyring", self.keyring, "--", os.path.join(home, "signature"),
                        os.path.join(home, "payload")], env={"PATH": os.environ.get("PATH", ""), "GNUPGHOME": gnupg})
        status = done.stdout.decode(errors="replace")
        found = signatures(status)  # a key that has expired since signs nothing that counts
        if done.returncode != 0 or status.count("[GNUPG:] NEWSIG") != 1 or list(found.values()) != ["GOODSIG"]:
            return ()
        return ("openpgp", next(iter(found)))


class _Ssh:
    def __init__(self, allowed):
        self.allowed = allowed

    def check(self, payload, signature):
        """("ssh", principal, key fingerprint) of a good signature in git's namespace by a key
        that the allowed-signers file gives a principal; () for any other."""
        if not signature.startswith(_SSH_SIGNATURE):
            return ()
        with tempfile.TemporaryDirectory() as home:
            path = os.path.join(home, "signature")
            with open(path, "wb") as out:
                out.write(signature)
            env = {"PATH": os.environ.get("PATH", ""), "HOME": home}
            found = run(["ssh-keygen", "-Y", "find-principals", "-f", self.allowed, "-s", path], env=env)
            for principal in found.stdout.decode(errors="replace").splitlines() if found.returncode == 0 else ():
                with open(os.path.join(home, "payload"), "wb") as out:
                    out.write(payload)
                with open(os.path.join(home, "payload"), "rb") as data:
                    done = run(["ssh-keygen", "-Y", "verify", "-f", self.allowed, "-I", principal, "-n", "git",
                                "-s", path], stdin=data, env=env)
                good = _GOOD_SSH.fullmatch(done.stdout.decode(errors="replace").strip())
                if done.returncode == 0 and good and good.group("principal") == principal:
                    return ("ssh", principal, good.group("key"))
        return ()
