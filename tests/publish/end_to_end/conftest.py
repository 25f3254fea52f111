"""Fixtures for publish run as users run it, with the real tools: a throwaway key in a GnuPG
home of its own, small quillgate packages built here from commits of a git repository of a
project of the tests' own (a C program that prints a login URL, in a .deb, an RPM and a
tarball), and a helper that runs packaging/publish with that repository as its source."""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile

import pytest

from support import GnuPGHome

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PUBLISH = os.path.join(ROOT, "packaging", "publish")
PROVIDER = "https://login.example.com"
URL = "http://127.0.0.1:8000/quillgate"  # where the tests' folders say they are served
VERSION = "0.1.0"
MACHINE = os.uname().machine
DEB_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()

# The project that the tests' packages are built from (a C program that prints its provider's
# login line, packed by CMake and cpack as the package workflow packs quillgate), and what a
# build of it runs, exactly as publish runs it when it builds a package again.
PROJECT = os.path.join(os.path.dirname(__file__), "source")
PRESET = "package"
CONFIGURE = ["cmake", "--preset", PRESET, "-DBUILD_TESTING=OFF"]  # and a -D for each setting
BUILD = [["cmake", "--build", "--preset", PRESET], ["cpack", "--preset", PRESET]]
SETTINGS = {"providerOrigin": "QUILLGATE_PROVIDER_HOST", "clientId": "QUILLGATE_CLIENT_ID",
            "release": "QUILLGATE_PACKAGE_RELEASE"}
# The commits' author and time; the time is the packages' too (SOURCE_DATE_EPOCH).
GIT = ["-c", "user.name=quillgate tests", "-c", "user.email=tests@quillgate.example",
       "-c", "init.defaultBranch=main", "-c", "advice.detachedHead=false"]
COMMIT_TIME = "2026-12-01T00:00:00Z"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_sums(folder):
    names = sorted(n for n in os.listdir(folder) if n != "SHA256SUMS" and os.path.isfile(os.path.join(folder, n)))
    with open(os.path.join(folder, "SHA256SUMS"), "w") as sums:
        sums.writelines(f"{sha256(os.path.join(folder, n))}  {n}\n" for n in names)


class Source:
    """A git repository of the project, in folder: a commit of the project as it is, and one
    more for each variant that a test builds (C that the program runs first, in first.h, and
    what else its packages hold, in layout.json), each tagged, made once and reused, and merged
    into main, its HEAD, unless a test keeps it off (publish counts only the commits that HEAD
    contains); and the packages of each build, made once and kept to be copied."""

    def __init__(self, folder):
        self.repo, self.kept = os.path.join(folder, "repo"), os.path.join(folder, "builds")
        shutil.copytree(PROJECT, self.repo, ignore=shutil.ignore_patterns("build", "__pycache__"))
        self.git("init", "--quiet")
        self.base = self._commit("the project")
        self.merged = {self.base}
        self.commits, self.builds = {(): self.base}, {}

    def git(self, *args):
        done = subprocess.run(["git", *GIT, "-C", self.repo, *args], capture_output=True, text=True,
                              env=dict(os.environ, GIT_AUTHOR_DATE=COMMIT_TIME, GIT_COMMITTER_DATE=COMMIT_TIME))
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def _commit(self, message):
        self.git("add", "--all")
        self.git("commit", "--quiet", "--allow-empty", "--message", message)
        commit = self.git("rev-parse", "HEAD")
        self.git("tag", f"build-{commit[:12]}", commit)
        return commit

    def commit(self, prefix="", layout=None, merged=True):
        """The commit of the project with prefix as first.h and layout as layout.json, merged
        into main unless merged is false."""
        files = {}
        if prefix:
            files["first.h"] = prefix + "\n"
        if layout:
            files["layout.json"] = json.dumps(layout, indent=2, sort_keys=True) + "\n"
        key = tuple(sorted(files.items()))
        if key not in self.commits:
            self.git("checkout", "--quiet", "--detach", self.base)
            for name, text in files.items():
                with open(os.path.join(self.repo, name), "w") as out:
                    out.write(text)
            self.commits[key] = self._commit(f"a variant: {', '.join(sorted(files))}")
            self.git("checkout", "--quiet", "main")
        if merged:
            self.merge(self.commits[key])
        return self.commits[key]

    def merge(self, commit):
        """commit merged into main, main's tree kept: HEAD then contains it."""
        if commit not in self.merged:
            self.git("merge", "--quiet", "--no-ff", "--strategy=ours", "--message", f"merge {commit[:12]}", commit)
            self.merged.add(commit)

    def build(self, commit, settings, repo=None):
        """The folder of the packages, build record and SHA256SUMS that commit builds with
        settings (a build record's), built as publish builds it again: the tree that git
        archive makes (in repo, by default this one), the preset's commands with a -D for each
        setting, in an environment as bare as publish's sandbox."""
        key = (commit, tuple(sorted(settings.items())), repo)
        if key in self.builds:
            return self.builds[key]
        os.makedirs(self.kept, exist_ok=True)
        work = tempfile.mkdtemp(dir=self.kept, prefix=".work.")
        tree, home = os.path.join(work, "tree"), os.path.join(work, "home")
        os.makedirs(tree)
        os.makedirs(home)
        archive = subprocess.run(["git", "-C", repo or self.repo, "archive", "--format=tar", commit],
                                 capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-f", "-"], cwd=tree, input=archive, check=True)
        defines = [f"-D{SETTINGS[name]}={value}" for name, value in settings.items()]
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C", "TZ": "UTC"}
        for command in [CONFIGURE + defines, *BUILD]:
            done = subprocess.run(command, cwd=tree, env=env, umask=0o022, capture_output=True, text=True)
            assert done.returncode == 0, f"{' '.join(command)}: {done.stdout}{done.stderr}"
        folder = os.path.join(self.kept, str(len(self.builds)))
        os.makedirs(folder)
        made = os.path.join(tree, "build", PRESET)
        # What publish's rebuild takes of the folder: the packages and the record, which
        # SHA256SUMS lists, and nothing that cpack or CMake left under such a name.
        taken = sorted(n for n in os.listdir(made) if re.match(r"quillgate[_-]", n))
        with open(os.path.join(made, "SHA256SUMS")) as sums:
            assert taken == sorted(line.split("  ", 1)[1] for line in sums.read().splitlines()), taken
        for name in [*taken, "SHA256SUMS"]:
            shutil.copyfile(os.path.join(made, name), os.path.join(folder, name))
        shutil.rmtree(work)
        self.builds[key] = folder
        return folder


_source = []  # the session's Source, once the source fixture has made it


@pytest.fixture(scope="session", autouse=True)
def source(tmp_path_factory):
    """The session's git repository of the project (Source), which build() commits to and publish
    builds the new packages again from."""
    _source.append(Source(str(tmp_path_factory.mktemp("source"))))
    yield _source[-1]
    _source.pop()


def build(folder, origin=PROVIDER, release=1, prefix="", described=None, merged=True, client_id="quillgate",
          **layout):
    """A package folder as a build makes it: quillgate's .deb, RPM and tarball of release for
    origin and client_id, its build record and SHA256SUMS, built from a commit of the session's repository,
    merged into its HEAD unless merged is false. prefix is C that the program runs first, as a
    hostile build's would; described is the origin the descriptions name (origin's); layout says
    what else the packages hold (see source/pack.py)."""
    if described:
        layout["described"] = described
    made = _source[-1]
    built = made.build(made.commit(prefix, layout, merged), {"providerOrigin": origin, "clientId": client_id,
                                                                "release": str(release)})
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(built):
        shutil.copyfile(os.path.join(built, name), os.path.join(folder, name))
    return folder


def record_name(version, deb_arch=DEB_ARCH):
    return f"quillgate-{version}.{deb_arch}.build.json"


@pytest.fixture(scope="session")
def gnupg(tmp_path_factory):
    """A GnuPG home with two throwaway keys without passphrase: the publisher's and another.
    Returns (home, publisher's fingerprint, the other's fingerprint)."""
    with GnuPGHome(tmp_path_factory.mktemp("gnupg"), ("publisher", "other"), "rsa2048", "1y") as made:
        yield made.path, *made.keys


class Publisher:
    """Runs packaging/publish with the key as a user would, in the GnuPG home given, with the
    session's repository (repo) as the source it builds new packages again from (source: the
    options that say so, for a test that runs publish itself), and with a state file and a
    rebuild cache of the session's (cache: the folder of rebuilds that publish keeps there)."""

    def __init__(self, home, key, state, cache, repo):
        self.home, self.key, self.repo = home, key, repo
        self.source = ["--source", repo]
        self.env = dict(os.environ, GNUPGHOME=home, LC_ALL="C", XDG_STATE_HOME=state, XDG_CACHE_HOME=cache)
        self.cache = os.path.join(cache, "quillgate", "rebuilds")  # publish's default under XDG_CACHE_HOME

    def __call__(self, *args, key=True, wrap=(), check=False, **env):
        argv = [*wrap, PUBLISH, *(["--key", self.key] if key else []), *self.source, *args]
        done = subprocess.run(argv, env=dict(self.env, **env), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if check:
            assert done.returncode == 0, done.stderr
        return done


@pytest.fixture(scope="session")
def publisher(gnupg, tmp_path_factory, source):
    return Publisher(gnupg[0], gnupg[1], str(tmp_path_factory.mktemp("state")),
                     str(tmp_path_factory.mktemp("cache")), source.repo)


@pytest.fixture(scope="session")
def release1(tmp_path_factory, source):
    """Release 1 for PROVIDER, built once."""
    return build(str(tmp_path_factory.mktemp("release1")))


@pytest.fixture
def dist(tmp_path, publisher, release1):
    """A folder published with release 1, served at URL."""
    out = str(tmp_path / "dist")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, release1, check=True)
    return out


def state(folder):
    """Every file under folder with its digest, a link with its target, a special file with its
    type: what must not change when publish refuses."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            found[os.path.relpath(path, folder)] = (sha256(path) if stat.S_ISREG(mode) else os.readlink(path)
                                                    if stat.S_ISLNK(mode) else stat.S_IFMT(mode))
    return found


def refused(done, words):
    """done must be publish's refusal in one line that holds words."""
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and done.stderr.startswith("publish: "), done.stderr
    assert words in done.stderr, done.stderr


def leftovers(folder):
    """What a publish into folder left beside it: its scratch and new folders must be gone."""
    return [n for n in os.listdir(os.path.dirname(folder)) if n.startswith(".publish.")]


RENAMES = "rename,renameat,renameat2"


def killed_at_rename(publisher, n, log, *args, **env):
    """publisher(*args, **env) under strace, which kills publish at its own n-th rename (a thread of its
    own, or a child before it runs another program: strace leaves the tools that publish runs,
    which rename in their own folders, the moment they start); strace's log in log. gpg-agent is
    started first, outside strace; and as strace leaves whatever publish runs, an agent that gpg
    starts again is not traced either, so strace, which waits for every process it traces, does
    not wait for it. The deadline turns any such wait into a failure."""
    subprocess.run(["gpg-connect-agent", "--homedir", publisher.home, "/bye"], check=True, capture_output=True)
    return publisher(*args, **env, wrap=["timeout", "-k", "10", "300", "strace", "-f", "--detach-on=execve", "-qq",
                                  "-o", log, "-e", f"trace={RENAMES}", "-e", f"inject={RENAMES}:signal=KILL:when={n}"])


def killed_at_each_rename(dist, publisher, tmp_path, args_of, judge, rounds=200, **env):
    """publisher(*args_of(n), **env) killed at its n-th rename (killed_at_rename), for n = 1, 2...
    until a run is killed at none; judge(n) after each, and DIR put back as it was before the
    next. Returns the last n: that of the run that went through."""
    pristine = str(tmp_path / "pristine")
    shutil.copytree(dist, pristine, symlinks=True)
    log = str(tmp_path / "strace.log")
    for n in range(1, rounds):
        killed_at_rename(publisher, n, log, *args_of(n), **env)
        # The process that the kill came to at its rename; a package's executable that publish
        # itself stops with SIGKILL once it has read its line does not count.
        traced = open(log).read()
        killed = bool(set(re.findall(r"^([0-9]+) +\+\+\+ killed by SIGKILL", traced, re.M))
                      & set(re.findall(r"^([0-9]+) +rename", traced, re.M)))
        judge(n)
        if not killed:
            return n
        shutil.rmtree(dist)
        shutil.copytree(pristine, dist, symlinks=True)
    raise AssertionError(f"publish was still killed at its rename {rounds - 1}")
