"""The organisation's source, read through its objects alone.

publish reads the source repository (--source GITDIR) only to fetch, into a bare repository of
its own in its scratch folder, the refs whose commits count (by default the source's HEAD;
--source-ref REF names others in its place) and, where signatures are asked for, the source's
tags. Nothing else of the source is used: its configuration, info/attributes, filters, hooks,
grafts, shallow file and replace refs stay behind, and every git that publish runs is told to
ignore replacement objects and every configuration but publish's own (no system or global
file, no HOME of the user's). The trees that the rebuild archives come from that repository.

A commit counts when one of those refs contains it. With --source-signers FILE, it must also
carry, itself or through a tag object that names it, a good signature by a key in FILE: an
OpenPGP keyring as gpgv --keyring takes it, or an SSH allowed-signers file as git's
gpg.ssh.allowedSignersFile has it. Signatures are checked against FILE alone, with gpgv or
ssh-keygen -Y verify in a GnuPG home of publish's that is empty."""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

from .keys import signatures
from .process import Refusal, last_line, run, shown

# What every git here runs with: no configuration, attributes or replacement objects but
# publish's, no terminal to ask on, and no transport but the local one.
_GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_ATTR_NOSYSTEM": "1",
            "GIT_NO_REPLACE_OBJECTS": "1", "GIT_TERMINAL_PROMPT": "0", "GIT_PROTOCOL_FROM_USER": "0",
            "GIT_ALLOW_PROTOCOL": "file"}
GIT_SECONDS = 600  # for each git that publish runs on the source, the fetch among them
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
    file of the keys whose signatures make a commit count ("" for none asked)."""
    gitdir: str
    refs: tuple = ("HEAD",)
    signers: str = ""


@dataclass(frozen=True)
class Vouched:
    """What makes a commit one of the organisation's: its tree, the ref that contains it, and,
    where signatures were asked for, its signer (("openpgp", fingerprint) or ("ssh", principal,
    key fingerprint)) and the tag ("" for the commit's own signature) that carries it."""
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


class Source:
    """The repository of publish's own that holds what Wanted names, fetched once into a new
    folder of scratch; refuses in one line when the source cannot give it. Made with
    at_once, the fetch runs on while its maker goes on, until the repository is first read (or
    close() stops it); its failure is said then."""

    def __init__(self, wanted, scratch, at_once=False):
        self._fetching = None
        self.wanted = wanted
        self.home = tempfile.mkdtemp(prefix="source-home-", dir=scratch)
        self.repo = tempfile.mkdtemp(prefix="source-", dir=scratch)
        self.signers = _signers(wanted.signers) if wanted.signers else None
        gitdir = os.path.abspath(wanted.gitdir)
        if not os.path.isdir(gitdir):
            raise Refusal(f"{shown(wanted.gitdir)}, the source to build the packages again from, is not a folder.")
        self.git("init", "--quiet", "--bare", "--template=", what="publish cannot make a repository of its own")
        self.git("config", "fetch.fsckObjects", "true", what="publish cannot set up its repository")
        specs = [f"+{ref}:{_COUNTED}{n}" for n, ref in enumerate(wanted.refs)]
        if self.signers:
            specs.append(f"+{_TAGS}*:{_TAGS}*")
        fetch = ("-c", "protocol.allow=never", "-c", "protocol.file.allow=always", "fetch", "--quiet", "--no-tags",
                 "--no-write-fetch-head", "--no-recurse-submodules", "--", gitdir, *specs)
        what = f"publish cannot fetch {', '.join(wanted.refs)} from {shown(wanted.gitdir)}"
        if at_once:
            self._fetching = (self._start(fetch), time.monotonic() + GIT_SECONDS, what)
        else:
            self.git(*fetch, what=what)

    def _fetched(self):
        """Waits for the fetch that runs at once, if any; refuses as git() does if it failed."""
        if self._fetching:
            git, deadline, what = self._fetching
            self._fetching = None
            status, _, errors = self._finish(git, deadline, what)
            if status != 0:
                reason = _reason(errors)
                raise Refusal(f"{what}{': ' + reason if reason else ''}.")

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

    def _start(self, args):
        return subprocess.Popen(["git", f"--git-dir={self.repo}", *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(_git_env(self.home), LC_ALL="C"), start_new_session=True)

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

    def vouch(self, commit, what):
        """The Vouched of commit (40 hex digits); refuses in one line, naming what (the record),
        unless a ref that counts contains it and, where asked, a key of the signers signed it."""
        refs = self.wanted.refs
        containing = [ref for n, ref in enumerate(refs)
                      if self._ok("cat-file", "-e", f"{commit}^{{commit}}")
                      and self._ok("merge-base", "--is-ancestor", commit, f"{_COUNTED}{n}")]
        if not containing:
            said = " or ".join(refs)
            raise Refusal(f"{what} names the commit {commit}, which {said} of {shown(self.wanted.gitdir)} does "
                          f"not contain: publish signs only packages built from the organisation's release commits.")
        tree = self.git("rev-parse", "--verify", f"{commit}^{{tree}}", what=f"{commit} has no tree").decode().strip()
        if self.signers is None:
            return Vouched(commit=commit, tree=tree, ref=containing[0])
        signer = self.signers.check(*_signed_commit(self.git("cat-file", "commit", commit, what="no commit")))
        if signer:
            return Vouched(commit=commit, tree=tree, ref=containing[0], signer=signer)
        for tag in self._tags_of(commit):
            name, payload, signature = _signed_tag(self.git("cat-file", "tag", tag, what="no tag"))
            signer = self.signers.check(payload, signature)
            if signer:
                return Vouched(commit=commit, tree=tree, ref=containing[0], signer=signer, tag=name)
        raise Refusal(f"{what} names the commit {commit}, which neither itself nor a tag on it carries a good "
                      f"signature by a key of {shown(self.wanted.signers)}: publish signs only the commits that "
                      f"the organisation's maintainers signed.")

    def _tags_of(self, commit):
        """The tag objects among the fetched tags that name commit itself."""
        listed = self.git("for-each-ref", "--format=%(objecttype) %(objectname) %(*objectname)", _TAGS,
                          what="publish cannot list the source's tags").decode().splitlines()
        return sorted({line.split()[1] for line in listed
                       if line.startswith("tag ") and len(line.split()) == 3 and line.split()[2] == commit})

    def archive(self, commit):
        """The tar of commit's tree, as git archive makes it from publish's repository."""
        return self.git("archive", "--format=tar", commit, what=f"publish cannot export the commit {commit}")


def _reason(stderr):
    """git's own reason in its messages: its first fatal or error line, else its last line."""
    for line in stderr.decode(errors="replace").splitlines():
        if line.startswith(("fatal: ", "error: ")):
            return shown(line.strip().rstrip("."))
    return last_line(stderr).rstrip(".")


def _signed_commit(raw):
    """(payload, signature) of a commit object: the commit without its gpgsig header, and that
    header's value; the signature is b"" when there is none."""
    head, _, body = raw.partition(b"\n\n")
    kept, signature, inside = [], [], False
    for line in head.split(b"\n"):
        if line.startswith(b"gpgsig "):
            inside = True
            signature.append(line[len(b"gpgsig "):])
        elif inside and line.startswith(b" "):
            signature.append(line[1:])
        else:
            inside = False
            kept.append(line)
    return b"\n".join(kept) + b"\n\n" + body, b"\n".join(signature) + b"\n" if signature else b""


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
