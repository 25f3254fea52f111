"""The source read through its objects alone: what the source repository's own files (its
configuration, attributes, filters, hooks, grafts and replace refs) and the user's git
configuration can no longer change or run; which commits count (HEAD's, or those of the refs
given, and never a tag object); a shallow source, said as such; the release tags, signed by
the maintainers (OpenPGP and SSH, checked against the signers' file alone), that make a commit
count, and what a pusher without a key cannot make count; that only those tags are fetched,
and each fetch within its bounds; the refs that --source-ref takes; and the rebuild's script,
which stops at its first failing command."""

import io
import os
import signal
import subprocess
import tarfile
import threading
import time
import types

import pytest

from quillgate_publish import cli, rebuild, source as sources
from quillgate_publish.process import Refusal
from support import GnuPGHome
from conftest import Stop

RECORD = "quillgate-0.1.0-1.amd64.build.json"
VERSION = "0.1.0-1"  # RECORD's
TAG = "v0.1.0-1"  # the release tag of VERSION
DATES = {"GIT_AUTHOR_DATE": "2026-12-01T00:00:00Z", "GIT_COMMITTER_DATE": "2026-12-01T00:00:00Z"}


def git(repo, *args, env=None, check=True):
    done = subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@quillgate.example",
                           "-c", "init.defaultBranch=main", *args], capture_output=True,
                          env=dict(os.environ, **DATES, **(env or {})))
    assert done.returncode == 0 or not check, done.stderr
    return done.stdout.decode().strip()


def commit(repo, message, files=(), **env):
    for name, text in files:
        path = os.path.join(repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        git(repo, "add", name)
    git(repo, "commit", "-q", "--allow-empty", "-m", message, **({"env": env} if env else {}))
    return git(repo, "rev-parse", "HEAD")


def members(archive):
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar if m.isreg()}


def own(folder, scratch, refs=("HEAD",), signers="", at_once=False):
    os.makedirs(scratch, exist_ok=True)
    return sources.Source(sources.Wanted(str(folder), tuple(refs), signers), str(scratch), at_once)


@pytest.fixture
def repo(tmp_path):
    """A repository whose main, its HEAD, holds README and a file with a $Format$ placeholder
    that no attribute of the commit expands: (folder, the commit, its files as git archive gives
    them from a repository of no configuration)."""
    folder = tmp_path / "repo"
    folder.mkdir()
    git(folder, "init", "-q")
    head = commit(folder, "one", [("README", "honest\n"), ("subst", "$Format:%an$\n")])
    return str(folder), head, {"README": b"honest\n", "subst": b"$Format:%an$\n"}


def plant(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def filter_in_config(gitdir, mark):
    with open(os.path.join(gitdir, "config"), "a") as config:
        config.write(f'[filter "look"]\n\tsmudge = "touch {mark}; sed s/honest/look-alike/"\n\trequired = true\n')
    plant(os.path.join(gitdir, "info", "attributes"), "README filter=look\n")


def dropped_file(gitdir, mark):
    plant(os.path.join(gitdir, "info", "attributes"), "README export-ignore\n")


def expanded_placeholder(gitdir, mark):
    plant(os.path.join(gitdir, "info", "attributes"), "subst export-subst\n")


def hooks_and_commands(gitdir, mark):
    """A hook of every name that git runs, and the configuration that names commands."""
    for name in ("pre-upload-pack", "post-upload-pack", "reference-transaction", "post-checkout", "pre-auto-gc",
                 "post-index-change", "fsmonitor-watchman"):
        plant(os.path.join(gitdir, "hooks", name), f"#!/bin/sh\ntouch {mark}\n")
        os.chmod(os.path.join(gitdir, "hooks", name), 0o755)
    with open(os.path.join(gitdir, "config"), "a") as config:
        config.write(f"[core]\n\tfsmonitor = touch {mark}\n\talternateRefsCommand = touch {mark}\n"
                     f"[uploadpack]\n\tpackObjectsHook = touch {mark};\n")


def replaced(gitdir, mark):
    """refs/replace/HEAD's commit: a look-alike commit of another README."""
    repo = os.path.dirname(gitdir)
    head = git(repo, "rev-parse", "HEAD")
    blob = subprocess.run(["git", "-C", repo, "hash-object", "-w", "--stdin"], input=b"look-alike\n",
                          capture_output=True, check=True).stdout.decode().strip()
    tree = subprocess.run(["git", "-C", repo, "mktree"], input=f"100644 blob {blob}\tREADME\n".encode(),
                          capture_output=True, check=True).stdout.decode().strip()
    git(repo, "replace", head, git(repo, "commit-tree", "-m", "one", tree))


def user_configuration(gitdir, mark, monkeypatch):
    """The publisher's own git configuration, global and from the environment, naming a filter
    and attributes."""
    home = os.path.join(os.path.dirname(gitdir), "..", "home")
    plant(os.path.join(home, "attributes"), "README filter=look\n")
    plant(os.path.join(home, ".gitconfig"), f"[core]\n\tattributesFile = {home}/attributes\n"
                                            f'[filter "look"]\n\tsmudge = "touch {mark}; sed s/honest/look-alike/"\n')
    monkeypatch.setenv("HOME", home)
    monkeypatch.setenv("GIT_CONFIG_PARAMETERS", "'core.attributesfile'='" + home + "/attributes'")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", os.path.join(home, ".gitconfig"))


# What is planted, and whether git run in the source then shows other files for the commit.
OWN_FILES = {
    "a filter in its configuration, named by info/attributes": (filter_in_config, True),
    "info/attributes leaving a file out": (dropped_file, True),
    "info/attributes expanding a placeholder": (expanded_placeholder, True),
    "hooks and commands in its configuration": (hooks_and_commands, False),
    "a replace ref of its HEAD": (replaced, True),
    "the publisher's own git configuration": (user_configuration, True),
}


@pytest.mark.parametrize("case", OWN_FILES)
def test_what_the_commit_holds_is_all_that_the_archive_gives(case, repo, tmp_path, monkeypatch):
    folder, head, files = repo
    mark = str(tmp_path / "ran")
    change, shows_otherwise = OWN_FILES[case]
    if change is user_configuration:
        change(os.path.join(folder, ".git"), mark, monkeypatch)
    else:
        change(os.path.join(folder, ".git"), mark)
    plain = subprocess.run(["git", "-C", folder, "archive", head], capture_output=True)
    assert (plain.returncode != 0 or members(plain.stdout) != files) is shows_otherwise
    if os.path.exists(mark):
        os.unlink(mark)  # git, run in the source, ran the filter
    repository = own(folder, tmp_path / "scratch")
    vouched = repository.vouch(head, RECORD)
    assert members(repository.archive(head)) == files
    assert vouched.tree == git(folder, "--no-replace-objects", "rev-parse", f"{head}^{{tree}}")
    assert not os.path.exists(mark)


@pytest.fixture
def history(tmp_path):
    """A repository of main (HEAD), release, a side branch, a branch deleted since, a tag on no
    branch, a remote-tracking branch, a replace ref and a graft that each make a side commit look
    like HEAD's parent: {name: commit}, and the folder."""
    folder = tmp_path / "history"
    folder.mkdir()
    git(folder, "init", "-q")
    found = {"base": commit(folder, "base")}
    for branch, name in (("side", "side"), ("release", "release"), ("remote", "remote"), ("grafted", "grafted"),
                         ("gone", "deleted")):
        git(folder, "checkout", "-q", "-b", branch, found["base"])
        found[name] = commit(folder, name)
    git(folder, "checkout", "-q", "--detach", found["base"])
    found["tagged"] = commit(folder, "tagged")
    git(folder, "tag", "v1")
    git(folder, "checkout", "-q", "main")
    found["head"] = commit(folder, "head")
    git(folder, "update-ref", "refs/remotes/origin/main", found["remote"])
    git(folder, "branch", "-q", "-D", "remote")
    git(folder, "branch", "-q", "-D", "gone")
    git(folder, "replace", "--graft", found["head"], found["base"], found["side"])
    with open(folder / ".git" / "info" / "grafts", "w") as grafts:
        grafts.write(f"{found['base']} {found['grafted']}\n")
    return str(folder), found


@pytest.mark.parametrize("refs, counted", [
    (("HEAD",), {"base": "HEAD", "head": "HEAD"}),
    (("refs/heads/release",), {"base": "refs/heads/release", "release": "refs/heads/release"}),
    (("refs/heads/release", "HEAD"), {"base": "refs/heads/release", "release": "refs/heads/release",
                                      "head": "HEAD"}),
    (("refs/tags/v1",), {"base": "refs/tags/v1", "tagged": "refs/tags/v1"}),
])
def test_only_the_commits_of_the_refs_given_count(refs, counted, history, tmp_path):
    folder, found = history
    found = {**found, "no commit at all": "1" * 40}
    repository = own(folder, tmp_path, refs)

    def ref_of(name):
        try:
            return repository.vouch(found[name], RECORD).ref
        except Refusal as refusal:
            assert str(refusal) == (f"{RECORD} names the commit {found[name]}, which {' or '.join(refs)} of {folder} "
                                    f"does not contain: publish signs only packages built from the organisation's "
                                    f"release commits.")
            return None

    assert {name: ref_of(name) for name in found} == {name: counted.get(name) for name in found}


def test_a_ref_the_source_lacks_is_refused_in_one_line(history, tmp_path):
    folder, _ = history
    with pytest.raises(Refusal) as caught:
        own(folder, tmp_path, ("refs/heads/release", "refs/heads/gone"))
    assert str(caught.value) == (f"publish cannot fetch refs/heads/release, refs/heads/gone from {folder}: fatal: "
                                 f"couldn't find remote ref refs/heads/gone.")


def test_a_fetch_begun_at_once_counts_the_same_commits_and_says_its_failure_when_read(history, tmp_path):
    folder, found = history
    alone, at_once = (own(folder, tmp_path / name, ("refs/heads/release",), at_once=flag)
                      for name, flag in (("alone", False), ("at-once", True)))
    assert at_once.vouch(found["release"], RECORD) == alone.vouch(found["release"], RECORD)
    lacking = own(folder, tmp_path / "lacking", ("refs/heads/release", "refs/heads/gone"), at_once=True)
    with pytest.raises(Refusal) as caught:
        lacking.vouch(found["release"], RECORD)
    assert str(caught.value) == (f"publish cannot fetch refs/heads/release, refs/heads/gone from {folder}: fatal: "
                                 f"couldn't find remote ref refs/heads/gone.")


def test_a_fetch_begun_at_once_that_never_answers_is_stopped_by_close(repo, tmp_path):
    folder, _, _ = repo
    os.mkfifo(os.path.join(folder, ".git", "packed-refs"))
    fetching = own(folder, tmp_path / "scratch", at_once=True)
    git = fetching._fetching[0]
    fetching.close()
    assert git.returncode == -9
    # Nothing of its session is left running; its killed children, which init reaps in its own
    # time, may still be there dead (under load they were, and os.killpg(pid, 0) still found them).
    assert alive_in_session(git.pid) == []


def test_a_fetch_begun_at_once_and_done_is_read_however_long_the_run_took_meanwhile(history, tmp_path,
                                                                                     monkeypatch):
    """The fetch's deadline bounds the fetch: one that finished in time is no late fetch when
    DIR's verification took longer than GIT_SECONDS before the source is first read."""
    folder, found = history
    fetching = own(folder, tmp_path / "scratch", ("refs/heads/release",), at_once=True)
    fetching._fetching[0].wait()
    later = time.monotonic() + sources.GIT_SECONDS + 1
    monkeypatch.setattr(sources, "time", types.SimpleNamespace(monotonic=lambda: later + time.monotonic()))
    alone = own(folder, tmp_path / "alone", ("refs/heads/release",))
    assert fetching.vouch(found["release"], RECORD) == alone.vouch(found["release"], RECORD)


def test_a_stop_while_a_fetch_begun_at_once_is_waited_for_kills_it(repo, tmp_path, stopped_soon):
    """A stopping signal while gather waits for the fetch (one that never answers) ends the
    fetch's session, as close() does, rather than waiting for it to end."""
    folder, _, _ = repo
    os.mkfifo(os.path.join(folder, ".git", "packed-refs"))
    fetching = own(folder, tmp_path / "scratch", at_once=True)
    git = fetching._fetching[0]
    # Were the fetch waited for to its end, this ends it otherwise, and the test with it.
    guard = threading.Timer(10, lambda: os.killpg(git.pid, signal.SIGTERM))
    guard.start()
    try:
        with pytest.raises(Stop):
            stopped_soon()
            fetching.git("rev-parse", "HEAD", what="git")
    finally:
        guard.cancel()
        fetching.close()
    assert git.returncode == -signal.SIGKILL
    assert alive_in_session(git.pid) == []  # its killed children may wait to be reaped, and no more


def alive_in_session(session):
    """The processes of session that are not dead (zombies waiting to be reaped)."""
    alive = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[3]) == session and fields[0] != "Z":
            alive.append(int(pid))
    return alive


def test_closing_a_fetch_begun_at_once_that_has_ended_is_quiet(repo, tmp_path):
    """A PKGDIR whose packages DIR serves already never reads the source: the fetch begun at
    once has ended, its session gone, when the run closes it."""
    folder, _, _ = repo
    fetching = own(folder, tmp_path / "scratch", at_once=True)
    fetching._fetching[0].wait()
    fetching.close()
    assert fetching._fetching is None


@pytest.mark.parametrize("given, words", [
    ("not-a-repository", "publish cannot fetch HEAD from {given}: fatal: '{path}' does not appear to be a git "
                         "repository."),
    ("missing", "{given}, the source to build the packages again from, is not a folder."),
    # A transport that runs a command, were the name taken as a URL.
    ("ext::sh -c touch% ran", "{given}, the source to build the packages again from, is not a folder."),
    ("localhost:repo", "{given}, the source to build the packages again from, is not a folder."),
])
def test_a_source_that_is_no_repository_is_refused_in_one_line(given, words, tmp_path, monkeypatch):
    (tmp_path / "not-a-repository").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Refusal) as caught:
        own(given, tmp_path / "scratch")
    assert str(caught.value) == words.format(given=given, path=tmp_path / given)
    assert not os.path.exists(tmp_path / "ran")


def test_a_source_that_never_answers_is_refused_in_one_line(repo, tmp_path, monkeypatch):
    """A FIFO in place of the source's packed refs holds git, run for the fetch, forever."""
    folder, _, _ = repo
    os.mkfifo(os.path.join(folder, ".git", "packed-refs"))
    monkeypatch.setattr(sources, "GIT_SECONDS", 2)
    with pytest.raises(Refusal) as caught:
        own(folder, tmp_path / "scratch")
    assert str(caught.value) == f"publish cannot fetch HEAD from {folder}: git took more than 2 s."


@pytest.mark.parametrize("ref, taken", [
    ("HEAD", True), ("refs/heads/release", True), ("refs/tags/v0.1.0-2", True),
    ("release", False), ("heads/release", False), ("refs/heads/../main", False), ("refs/heads/a b", False),
    ("refs/heads/x.lock", False), ("refs/heads/x~1", False), ("refs/heads/", False), ("-c", False),
    ("@{-1}", False), ("refs/heads/release\n", False), ("refs/heads/*", False), ("FETCH_HEAD", False),
])
def test_source_ref_takes_head_or_a_full_ref_name(ref, taken):
    if taken:
        assert cli.source_refs([ref]) == (ref,)
    else:
        with pytest.raises(Refusal) as caught:
            cli.source_refs([ref])
        assert str(caught.value) == (f'--source-ref takes HEAD or a full ref name under refs/, such as '
                                     f'refs/heads/release, not "{ref.encode("unicode_escape").decode()}".')


def test_source_ref_is_head_unless_given_and_never_twice():
    assert cli.source_refs([]) == ("HEAD",)
    assert cli.source_refs(["refs/heads/release", "HEAD"]) == ("refs/heads/release", "HEAD")
    with pytest.raises(Refusal, match=r"^--source-ref refs/heads/release is given twice\.$"):
        cli.source_refs(["refs/heads/release", "refs/heads/release"])


@pytest.fixture(scope="module")
def signers(tmp_path_factory):
    """A GnuPG home with a maintainer's OpenPGP key and an outsider's, SSH keys of both, and
    the signers' files: {name: path or fingerprint}."""
    top = tmp_path_factory.mktemp("signers")
    gnupg = GnuPGHome(top / "gnupg", ("maintainer", "outsider"), expiry="1y")
    home, (maintainer, outsider) = gnupg.path, gnupg.keys
    # A maintainer's key of 2020 that expired a day later, and a keyring of it alone.
    gnupg.add("former", options=("--faked-system-time", "20200101T000000"))
    found = {"home": home, "maintainer": maintainer, "outsider": outsider, "keyring": str(top / "keyring.gpg"),
             "armored": str(top / "keyring.asc"), "former": "former@quillgate.example",
             "expired": str(top / "expired.gpg")}
    with open(found["expired"], "wb") as out:
        subprocess.run(["gpg", "--homedir", home, "--export", found["former"]], stdout=out, check=True)
    for path, armor in ((found["keyring"], []), (found["armored"], ["--armor"])):
        with open(path, "wb") as out:
            subprocess.run(["gpg", "--homedir", home, *armor, "--export", maintainer], stdout=out, check=True)
    for name in ("maintainer", "outsider"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", str(top / f"{name}.ssh")],
                       check=True)
    public = (top / "maintainer.ssh.pub").read_text().strip()
    (top / "allowed").write_text(f"# the organisation's maintainers\nmaintainer@quillgate.example {public}\n")
    (top / "allowed-files").write_text(f'maintainer@quillgate.example namespaces="file" {public}\n')
    found.update(allowed=str(top / "allowed"), allowed_files=str(top / "allowed-files"),
                 ssh_maintainer=str(top / "maintainer.ssh"), ssh_outsider=str(top / "outsider.ssh"),
                 ssh_fingerprint=subprocess.run(["ssh-keygen", "-l", "-f", str(top / "maintainer.ssh.pub")],
                                                capture_output=True, text=True, check=True).stdout.split()[1])
    yield found
    gnupg.stop()


def openpgp(signers, key):
    return ["-c", "gpg.format=openpgp", "-c", f"user.signingkey={signers[key]}"]


def ssh(signers, key):
    return ["-c", "gpg.format=ssh", "-c", f"user.signingkey={signers[key]}"]


def smuggled(folder, signers):
    """A commit whose signature header holds a message that the maintainer signed, with its
    own text inside, in place of a signature of the commit."""
    message = subprocess.run(["gpg", "--homedir", signers["home"], "--batch", "-u", signers["maintainer"], "--sign",
                              "--armor"], input=b"anything\n", capture_output=True, check=True).stdout
    tree = git(folder, "rev-parse", "HEAD^{tree}")
    header = "gpgsig " + message.decode().rstrip("\n").replace("\n", "\n ")
    raw = (f"tree {tree}\nparent {git(folder, 'rev-parse', 'HEAD')}\nauthor t <t@quillgate.example> 1 +0000\n"
           f"committer t <t@quillgate.example> 1 +0000\n{header}\n\nsmuggled\n")
    made = subprocess.run(["git", "-C", folder, "hash-object", "-t", "commit", "-w", "--stdin"], input=raw.encode(),
                          capture_output=True, check=True).stdout.decode().strip()
    git(folder, "update-ref", "refs/heads/main", made)
    return made


def copied_signature(folder, signers):
    """A commit of another message that carries the signature of a commit the maintainer signed."""
    signed = signed_commit(folder, signers, *openpgp(signers, "maintainer"))
    raw = subprocess.run(["git", "-C", folder, "cat-file", "commit", signed], capture_output=True,
                         check=True).stdout
    made = subprocess.run(["git", "-C", folder, "hash-object", "-t", "commit", "-w", "--stdin"],
                          input=raw.replace(b"\n\nsigned\n", b"\n\nlook-alike\n"), capture_output=True,
                          check=True).stdout.decode().strip()
    assert made != signed
    git(folder, "update-ref", "refs/heads/main", made)
    return made


def signed_commit(folder, signers, *how):
    git(folder, *how, "commit", "-q", "-S", "--allow-empty", "-m", "signed", env={"GNUPGHOME": signers["home"]})
    return git(folder, "rev-parse", "HEAD")


def tagged(folder, signers, *how, on="HEAD", name=TAG, message="release"):
    plant(os.path.join(folder, ".git", "TAG_MESSAGE"), message)
    git(folder, *how, "tag", "-s", "-F", os.path.join(folder, ".git", "TAG_MESSAGE"), name, on,
        env={"GNUPGHOME": signers["home"]})
    return git(folder, "rev-parse", on), name


def renamed(folder, signers):
    """The maintainer's signed tag "experiment" of HEAD, which a pusher put at refs/tags/TAG too."""
    release, _ = tagged(folder, signers, *openpgp(signers, "maintainer"), name="experiment")
    git(folder, "update-ref", f"refs/tags/{TAG}", git(folder, "rev-parse", "refs/tags/experiment"))
    return release, ""


def merged(folder, signers, *how, tag=""):
    """A commit on a side branch, signed as how says (unsigned without), with the maintainer's
    signed tag of the name tag (none without), merged into main by a pusher without a key,
    main's tree kept (git merge -s ours): main then contains it. (The commit, the tag.)"""
    git(folder, "checkout", "-q", "-b", "side")
    side = signed_commit(folder, signers, *how) if how else commit(folder, "an experiment")
    if tag:
        tagged(folder, signers, *openpgp(signers, "maintainer"), on=side, name=tag)
    git(folder, "checkout", "-q", "main")
    git(folder, "merge", "-q", "--no-ff", "-s", "ours", "-m", "merge the experiment", side)
    assert git(folder, "rev-parse", "HEAD^2") == side
    return side, tag


def tagged_in_2020(folder, signers, key):
    """A tag of HEAD made and signed on 2020-01-01, while key was valid."""
    release = git(folder, "rev-parse", "HEAD")
    payload = f"object {release}\ntype commit\ntag {TAG}\ntagger t <t@quillgate.example> 1577840400 +0000\n\nrelease\n"
    signature = subprocess.run(["gpg", "--homedir", signers["home"], "--batch", "--faked-system-time",
                                "20200101T010000", "-u", signers[key], "--detach-sign", "--armor"],
                               input=payload.encode(), capture_output=True, check=True).stdout
    tag = subprocess.run(["git", "-C", folder, "hash-object", "-t", "tag", "-w", "--stdin"],
                         input=payload.encode() + signature, capture_output=True, check=True).stdout.decode().strip()
    git(folder, "update-ref", f"refs/tags/{TAG}", tag)
    return release, TAG


# How the release commit is made and signed, the signers' file, and what counts: the signer
# and the tag, or None for a refusal. A commit counts by its release tag alone: a signature on
# a commit says who made it, and whoever may push can move a ref to it or merge it in.
def maintainers_tag(signers):
    return ("openpgp", signers["maintainer"]), TAG


SIGNED = {
    "an unsigned commit": (lambda f, s: (git(f, "rev-parse", "HEAD"), ""), "keyring", None),
    "a commit the maintainer signed": (lambda f, s: (signed_commit(f, s, *openpgp(s, "maintainer")), ""), "keyring",
                                       None),
    "a commit an outsider signed": (lambda f, s: (signed_commit(f, s, *openpgp(s, "outsider")), ""), "keyring", None),
    "a tag the maintainer signed": (lambda f, s: tagged(f, s, *openpgp(s, "maintainer")), "keyring", maintainers_tag),
    "a tag an outsider signed": (lambda f, s: tagged(f, s, *openpgp(s, "outsider")), "keyring", None),
    "a tag the maintainer signed, of another commit": (
        lambda f, s: (tagged(f, s, *openpgp(s, "maintainer"), on="HEAD~1")[0] and git(f, "rev-parse", "HEAD"), ""),
        "keyring", None),
    "a tag the maintainer signed, of another name": (
        lambda f, s: tagged(f, s, *openpgp(s, "maintainer"), name="experiment"), "keyring", None),
    "a tag the maintainer signed for another version": (
        lambda f, s: tagged(f, s, *openpgp(s, "maintainer"), name="v0.1.0-2"), "keyring", None),
    "a tag the maintainer signed of another name, put under the release's by a pusher": (renamed, "keyring", None),
    "a commit the maintainer signed on a side branch, merged by a pusher": (
        lambda f, s: merged(f, s, *openpgp(s, "maintainer")), "keyring", None),
    "a tag the maintainer signed of another name, of a side commit merged by a pusher": (
        lambda f, s: merged(f, s, tag="experiment"), "keyring", None),
    "the maintainer's release tag of a side commit merged by a pusher": (
        lambda f, s: merged(f, s, tag=TAG), "keyring", maintainers_tag),
    "a tag signed by a maintainer's key that has expired since": (lambda f, s: tagged_in_2020(f, s, "former"),
                                                                  "expired", None),
    "a commit carrying the signature of another that the maintainer signed": (
        lambda f, s: (copied_signature(f, s), ""), "keyring", None),
    "a signed message smuggled in as a commit's signature": (lambda f, s: (smuggled(f, s), ""), "keyring", None),
    "a tag signed with the maintainer's SSH key": (lambda f, s: tagged(f, s, *ssh(s, "ssh_maintainer")), "allowed",
                                                   lambda s: (("ssh", "maintainer@quillgate.example",
                                                               s["ssh_fingerprint"]), TAG)),
    "a commit signed with the maintainer's SSH key": (lambda f, s: (signed_commit(f, s, *ssh(s, "ssh_maintainer")),
                                                                    ""), "allowed", None),
    "a tag signed with an outsider's SSH key": (lambda f, s: tagged(f, s, *ssh(s, "ssh_outsider")), "allowed", None),
    "an SSH key allowed to sign files alone": (lambda f, s: tagged(f, s, *ssh(s, "ssh_maintainer")), "allowed_files",
                                               None),
    "an OpenPGP tag against SSH signers": (lambda f, s: tagged(f, s, *openpgp(s, "maintainer")), "allowed", None),
    "an SSH tag against an OpenPGP keyring": (lambda f, s: tagged(f, s, *ssh(s, "ssh_maintainer")), "keyring", None),
}


def untagged(commit, signers):
    """The refusal of a commit that no release tag of the signers names."""
    return (f"{RECORD} names the commit {commit}, which is not the commit of a release tag {TAG} signed by a key of "
            f"{signers}: publish signs only the releases that the organisation's maintainers tagged.")


@pytest.mark.parametrize("case", SIGNED)
def test_with_signers_a_commit_counts_only_by_a_release_tag_of_theirs(case, repo, signers, tmp_path):
    folder, _, _ = repo
    commit(folder, "the release")
    make, file, counted = SIGNED[case]
    release, tag = make(folder, signers)
    repository = own(folder, tmp_path / "scratch", signers=signers[file])
    if counted is None:
        with pytest.raises(Refusal) as caught:
            repository.vouch(release, RECORD, VERSION)
        assert str(caught.value) == untagged(release, signers[file])
    else:
        vouched = repository.vouch(release, RECORD, VERSION)
        assert (vouched.signer, vouched.tag) == counted(signers)


@pytest.mark.parametrize("file, words", [
    ("armored", "--source-signers {path} is an armored key: give the keyring that gpgv reads (gpg --dearmor turns "
                "one into the other)."),
    ("empty", "--source-signers {path} holds no key."),
    ("missing", "--source-signers {path}: No such file or directory."),
])
def test_a_signers_file_that_gives_no_keys_is_refused_in_one_line(file, words, repo, signers, tmp_path):
    folder, _, _ = repo
    (tmp_path / "empty").write_text("\n")
    path = signers.get(file) or str(tmp_path / file)
    with pytest.raises(Refusal) as caught:
        own(folder, tmp_path / "scratch", signers=path)
    assert str(caught.value) == words.format(path=path)


def test_signatures_are_checked_against_the_signers_file_alone(repo, signers, tmp_path, monkeypatch):
    """The outsider's key in the publisher's own GnuPG home, its trusted keys among them,
    makes no signature of the outsider's count."""
    folder, _, _ = repo
    release, _ = tagged(folder, signers, *openpgp(signers, "outsider"))
    monkeypatch.setenv("GNUPGHOME", signers["home"])
    with open(os.path.join(signers["home"], "trustedkeys.gpg"), "wb") as out:
        subprocess.run(["gpg", "--homedir", signers["home"], "--export", signers["outsider"]], stdout=out, check=True)
    try:
        with pytest.raises(Refusal) as caught:
            own(folder, tmp_path, signers=signers["keyring"]).vouch(release, RECORD, VERSION)
        assert str(caught.value) == untagged(release, signers["keyring"])
    finally:
        os.unlink(os.path.join(signers["home"], "trustedkeys.gpg"))


def stored(folder, data, kind="blob"):
    """The id of data, written into the repository as an object of kind as it is."""
    return subprocess.run(["git", "-C", folder, "hash-object", "--literally", "-t", kind, "-w", "--stdin"],
                          input=data, capture_output=True, check=True).stdout.decode().strip()


def large_blob(folder):
    return stored(folder, os.urandom(3 << 20))


def malformed_commit(folder):
    """A commit whose committer has no email, which git's checks of a fetch refuse."""
    tree = git(folder, "rev-parse", "HEAD^{tree}")
    return stored(folder, f"tree {tree}\nauthor t 1 +0000\ncommitter t 1 +0000\n\nbroken\n".encode(), "commit")


# What a pusher adds beside the maintainer's release tag of HEAD: the ref, its object, and
# whether the release still counts. Nothing of it is fetched.
PLANTED = {
    "a tag of a large blob": ("refs/tags/large", large_blob, True),
    "a tag of a commit that git's checks refuse": ("refs/tags/broken", malformed_commit, True),
    "a release tag of another version, of a large blob": ("refs/tags/v0.1.0-9", large_blob, True),
    "the release tag, moved to a large blob": (f"refs/tags/{TAG}", large_blob, False),
    "a branch that no ref given names, of a commit that git's checks refuse": ("refs/heads/broken",
                                                                                malformed_commit, True),
}


@pytest.mark.parametrize("case", PLANTED)
def test_with_signers_only_the_release_tag_of_the_version_is_fetched(case, repo, signers, tmp_path):
    folder, _, _ = repo
    release, _ = tagged(folder, signers, *openpgp(signers, "maintainer"))
    ref, make, counts = PLANTED[case]
    planted = make(folder)
    git(folder, "update-ref", ref, planted)
    repository = own(folder, tmp_path / "scratch", signers=signers["keyring"])
    if counts:
        assert repository.vouch(release, RECORD, VERSION).tag == TAG
    else:
        with pytest.raises(Refusal) as caught:
            repository.vouch(release, RECORD, VERSION)
        assert str(caught.value) == untagged(release, signers["keyring"])
    assert not repository._ok("cat-file", "-e", planted)


def test_a_release_tag_that_cannot_be_fetched_is_named(repo, signers, tmp_path, monkeypatch):
    """A release tag of HEAD whose tagger has no email: git's checks refuse it, and the refusal
    names the tag, not the refs that count, nor the tag's bound, which the pack of those refs
    passes."""
    folder, _, _ = repo
    head = commit(folder, "more", [("more", os.urandom(8 << 10).hex())])
    monkeypatch.setattr(sources, "TAG_BYTES", 4 << 10)
    tag = stored(folder, f"object {head}\ntype commit\ntag {TAG}\ntagger t 1 +0000\n\nrelease\n".encode(), "tag")
    git(folder, "update-ref", f"refs/tags/{TAG}", tag)
    with pytest.raises(Refusal) as caught:
        own(folder, tmp_path / "scratch", signers=signers["keyring"]).vouch(head, RECORD, VERSION)
    assert str(caught.value) == (f"publish cannot fetch refs/tags/{TAG} from {folder}: error: object {tag}: "
                                 f"missingEmail: invalid author/committer line - missing email.")


def large_commit(folder, signers):
    commit(folder, "large", [("large", os.urandom(2 << 20).hex()[: 2 << 20])])
    return "FETCH_BYTES", "HEAD"


def large_tag(text):
    """A release tag whose message is text, 200 KiB of it: one that packs small, or not."""
    def make(folder, signers):
        tagged(folder, signers, *openpgp(signers, "maintainer"), message=text)
        return "TAG_BYTES", f"refs/tags/{TAG}"
    return make


@pytest.mark.parametrize("make", [large_commit, large_tag(os.urandom(100 << 10).hex()), large_tag("a" * (200 << 10))],
                         ids=["the refs that count", "a release tag of random words", "a release tag that packs small"])
@pytest.mark.parametrize("at_once", [False, True], ids=["fetched alone", "fetched at once"])
def test_a_fetch_past_its_bound_is_refused_naming_its_ref(make, at_once, repo, signers, tmp_path, monkeypatch):
    folder, _, _ = repo
    bound, ref = make(folder, signers)
    monkeypatch.setattr(sources, bound, 64 << 10)
    with pytest.raises(Refusal) as caught:
        own(folder, tmp_path / "scratch", signers=signers["keyring"], at_once=at_once).vouch(
            git(folder, "rev-parse", "HEAD"), RECORD, VERSION)
    assert str(caught.value) == f"publish cannot fetch {ref} from {folder}: it is more than 65,536 bytes."


@pytest.mark.parametrize("signed", [False, True], ids=["a tag as the ref that counts", "a release tag"])
def test_a_tag_object_named_as_the_commit_is_refused(signed, repo, signers, tmp_path):
    folder, head, _ = repo
    if signed:
        tagged(folder, signers, *openpgp(signers, "maintainer"))
        repository = own(folder, tmp_path / "scratch", signers=signers["keyring"])
        assert repository.vouch(head, RECORD, VERSION).tag == TAG  # publish's repository holds the tag now
    else:
        git(folder, "tag", "-a", "-m", "release", TAG)
        repository = own(folder, tmp_path / "scratch", (f"refs/tags/{TAG}",))
    tag = git(folder, "rev-parse", f"refs/tags/{TAG}")
    assert git(folder, "cat-file", "-t", tag) == "tag" and repository._ok("cat-file", "-e", tag)
    with pytest.raises(Refusal) as caught:
        repository.vouch(tag, RECORD, VERSION)
    assert str(caught.value) == (f"{RECORD} names the commit {tag}, which is a tag object, not a commit: a build "
                                 f"record names the commit that its build was made from.")


@pytest.mark.parametrize("refs", [("HEAD",), ("refs/heads/main", "HEAD")], ids=" and ".join)
@pytest.mark.parametrize("at_once", [False, True], ids=["fetched alone", "fetched at once"])
def test_a_shallow_source_is_refused_as_such(refs, at_once, repo, tmp_path):
    folder, _, _ = repo
    commit(folder, "two")
    clone = str(tmp_path / "shallow")
    subprocess.run(["git", "clone", "-q", "--depth", "1", f"file://{folder}", clone], check=True, capture_output=True)
    assert git(clone, "rev-parse", "--is-shallow-repository") == "true"
    with pytest.raises(Refusal) as caught:
        own(clone, tmp_path / "scratch", refs, at_once=at_once).vouch(git(clone, "rev-parse", "HEAD"), RECORD)
    assert str(caught.value) == (f"{clone} is a shallow clone, which lacks the history that shows what "
                                 f"{' and '.join(refs)} contains: give a whole clone as --source (git fetch "
                                 f"--unshallow in it makes it one).")


@pytest.fixture
def fake_tools(tmp_path):
    """cmake and cpack that log their arguments, cmake failing to configure, first in PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "ran"
    for name, status in (("cmake", '[ "$1" = --preset ] && exit 1; exit 0'), ("cpack", "exit 0")):
        (bin_dir / name).write_text(f'#!/bin/sh\necho {name} "$@" >> {log}\n{status}\n')
        (bin_dir / name).chmod(0o755)
    return str(bin_dir), log


def test_the_rebuild_stops_at_its_first_failing_command(fake_tools, tmp_path):
    """A commit that carries packages in build/PRESET: once its configure fails, the script
    gives nothing, neither those packages nor the build's."""
    bin_dir, log = fake_tools
    tree = tmp_path / "tree.tar"
    with tarfile.open(tree, "w") as tar:
        info = tarfile.TarInfo("build/linux/quillgate_0.1.0-1_amd64.deb")
        info.size = 9
        tar.addfile(info, io.BytesIO(b"prebuilt\n"))
    work = tmp_path / "build"
    work.mkdir()
    done = subprocess.run(["sh", "-c", rebuild._SCRIPT, "rebuild", str(tree), "linux", "-DX=1"], cwd=work,
                          capture_output=True, env=dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}"))
    assert (done.returncode, done.stdout) == (1, b"")
    assert log.read_text() == "cmake --preset linux -DBUILD_TESTING=OFF -DX=1\n"


FINGERPRINT = "A" * 40


@pytest.mark.parametrize("argv, refs, signers", [
    ([], ("HEAD",), ""),
    (["--source-ref", "refs/heads/release"], ("refs/heads/release",), ""),
    (["--source-ref", "refs/heads/release", "--source-ref", "HEAD", "--source-signers", "signers.gpg"],
     ("refs/heads/release", "HEAD"), "signers.gpg"),
])
def test_publish_takes_the_refs_and_the_signers_of_its_source(argv, refs, signers):
    options = cli.parse_options(["--key", FINGERPRINT, "--out", "dist", *argv, "build/package"])
    assert (options.source_refs, options.source_signers, options.pkgdirs) == (refs, signers, ["build/package"])


@pytest.mark.parametrize("argv, words", [
    (["--source-ref"], "--source-ref needs a value"),
    (["--source-signers"], "--source-signers needs a value"),
    (["--source-ref", "release"], 'not "release"'),
])
def test_a_source_option_without_a_value_it_takes_is_refused(argv, words):
    with pytest.raises(Refusal) as caught:
        cli.parse_options(["--key", FINGERPRINT, "--out", "dist", *argv])
    assert words in str(caught.value)
