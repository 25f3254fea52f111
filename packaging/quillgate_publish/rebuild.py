"""The rebuild: publish signs a new package only when the commit that its build record names,
one that counts in the source (source.py), builds again, confined, into the same bytes (an RPM:
the same header and payload). Rebuilds run at once and are kept in a cache that is trusted only
by the digests the state file remembers. docs/publishing.md ("Built again from the source")
says what counts, how the build is confined and what a refusal names."""

import contextlib
import fcntl
import hashlib
import io
import json
import os
import re
import shutil
import tarfile
import time
from dataclasses import dataclass

from . import attest, names
from .files import make_folders, new_file, open_lock, plain_scratch, replace, replace_folder
from .source import Source
from .generation import remember_rebuild, remembered_rebuild
from .limits import (BUILD_LIMITS, BUILD_LOG_TAIL_BYTES, BUILD_TMP_BYTES, BUILD_TREE_BYTES, LOG_BYTES, REBUILD_SECONDS,
                     REPORT_BYTES, REPORT_SECONDS, RESULT_BYTES)
from .packages import copy_file, kind, open_file, read_sums, same_package, sha256, take_copy
from .process import Late, Refusal, TooMuch, bounded_runs, last_line, run, shown
from .provider import memory_file, own_session_keyring, sandbox, seccomp_rules
from .take_packages import packages_in
from .unpack import members

# A build record's settings and the cache variables that set them (cmake/BuildSettings.cmake).
SETTINGS = {"providerOrigin": "QUILLGATE_PROVIDER_HOST", "clientId": "QUILLGATE_CLIENT_ID",
            "redirectUri": "QUILLGATE_REDIRECT_URI", "release": "QUILLGATE_PACKAGE_RELEASE",
            "maintainer": "QUILLGATE_PACKAGE_MAINTAINER", "homepage": "QUILLGATE_PACKAGE_HOMEPAGE"}
# Read-only, beside /usr: the alternatives that name the compilers, os-release and dpkg's
# database, which the build record's toolchain is read from.
SYSTEM = ("/etc", "/var/lib/dpkg")
REBUILDER_ID = "https://quillgate.example/builder/publish-rebuild/v1"
_PRESET = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]*")
_COMMIT = re.compile(r"[0-9a-f]{40}")
_PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]*(:[a-z0-9]+)?")
# The build, inside the sandbox: the tree from the tar $1 into /build, the preset's workflow
# without its tests, each command on a line of its own so that the first to fail stops the
# script (set -e stops at no command of an && list but its last), what they print on standard
# error, and the packages and records of its folder on standard output, as a tar.
_SCRIPT = """set -eu
umask 022
tar -x -f "$1"
preset=$2
shift 2
exec 3>&1 >&2
cmake --preset "$preset" -DBUILD_TESTING=OFF "$@"
cmake --build --preset "$preset"
cpack --preset "$preset"
exec >&3 3>&-
cd "build/$preset"
find . -maxdepth 1 -type f -name 'quillgate[_-]*' -printf '%P\\0' | LC_ALL=C sort -z |
  tar -c -f - --null -T - --owner=0 --group=0 --numeric-owner
"""


@dataclass(frozen=True)
class Build:
    """One build to make again: the record that names it and what the rebuild needs of it."""
    record: str  # the build record's file name
    commit: str
    preset: str
    settings: tuple  # (cache variable, value) pairs, sorted
    toolchain: tuple  # (Debian package, its version here) pairs, sorted
    # What made the commit count (source.Vouched's): its tree, its signer and the tag signed.
    tree: str = ""
    signer: tuple = ()
    tag: str = ""

    @property
    def key(self):
        """The cache key: the SHA-256 of everything the rebuild's bytes follow from."""
        text = json.dumps([self.commit, self.preset, self.settings, self.toolchain])
        return hashlib.sha256(text.encode()).hexdigest()

    @property
    def said(self):
        return f"commit {self.commit[:12]} with preset {self.preset}"


def default_source():
    """The git repository that publish itself is in; refuses when it is in none."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = run(["git", "-C", here, "rev-parse", "--show-toplevel"])
    if done.returncode != 0:
        raise Refusal(f"{shown(here)} is not a git repository: give the organisation's repository of "
                      f"quillgate with --source GITDIR.")
    return done.stdout.decode().strip()


def default_cache():
    """$XDG_CACHE_HOME/quillgate/rebuilds, or under ~/.cache when it is not set."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quillgate", "rebuilds")


def installed_versions(packages):
    """{package: the version of the Debian package installed here, or "" if it is not} for each
    of packages (names, each with ":architecture" or without), read by one dpkg-query. A name
    without an architecture that is installed at two versions has none."""
    if not packages:
        return {}
    # dpkg-query fails when a name matches nothing, and still prints those that match.
    done = run(["dpkg-query", "-W", "-f=${Package}\t${Architecture}\t${Status}\t${Version}\n", "--", *packages])
    rows = [line.split("\t") for line in done.stdout.decode(errors="replace").split("\n")]
    installed = [row for row in rows if len(row) == 4 and row[2].endswith(" installed")]
    found = {}
    for package in packages:
        name, _, architecture = package.partition(":")
        versions = {version for named, arch, _, version in installed
                    if named == name and architecture in ("", arch)}
        found[package] = versions.pop() if len(versions) == 1 else ""
    return found


def build_of(record_name, record, source):
    """The Build that the record names, checked: a commit that counts in source (a
    source.Source) for the version that the record's name gives, a preset, settings that a
    build takes, and a toolchain, named, that this machine has as it was."""
    what = shown(record_name)
    commit, preset = record.get("sourceCommit"), record.get("preset")
    settings, toolchain = record.get("settings"), record.get("toolchain")
    if not isinstance(commit, str) or not _COMMIT.fullmatch(commit):
        raise Refusal(f"{what} names no source commit ({shown(str(commit))}): publish signs only what it "
                      f"can build again from the organisation's source.")
    if not isinstance(preset, str) or not _PRESET.fullmatch(preset):
        raise Refusal(f"{what} names no CMake preset that publish can build.")
    if not isinstance(settings, dict) or not isinstance(toolchain, list):
        raise Refusal(f"{what} is not a build record: it lacks the settings or the toolchain.")
    if not toolchain:
        raise Refusal(f"{what} names no toolchain: publish builds again only with the toolchain that a build "
                      f"used, which its record names.")
    variables = []
    for name, value in settings.items():
        if name not in SETTINGS:
            raise Refusal(f"{what} names the setting {shown(name)}, which no build takes.")
        if name == "redirectUri" and isinstance(value, list) and all(isinstance(v, str) for v in value):
            value = ";".join(value)
        if not isinstance(value, str) or not value.isprintable():
            raise Refusal(f"{what} gives the setting {shown(name)} a value that no build takes.")
        variables.append((SETTINGS[name], value))
    used = []
    for entry in toolchain:
        package, version = (entry.get("package"), entry.get("version")) if isinstance(entry, dict) else (None, None)
        architecture = entry.get("architecture") if isinstance(entry, dict) else None
        if not isinstance(package, str) or not _PACKAGE.fullmatch(package) or not isinstance(version, str):
            raise Refusal(f"{what} names a toolchain package that is not one.")
        if isinstance(architecture, str) and architecture not in ("all", ""):
            package = f"{package}:{architecture}"
        used.append((package, version))
    here = installed_versions(sorted({package for package, _ in used}))
    for package, version in used:
        found = here[package]
        if found != version:
            has = f"has {shown(found)}" if found else "does not have it"
            raise Refusal(f"{what}: the build used {shown(package)} {shown(version)}, and this machine {has}: "
                          f"publish builds again only with the toolchain that a build used.")
    named = names.BUILD_RECORD.fullmatch(record_name)
    vouched = source.vouch(commit, what, named.group("version") if named else "")
    return Build(record=record_name, commit=commit, preset=preset, settings=tuple(sorted(variables)),
                 toolchain=tuple(sorted(here.items())), tree=vouched.tree, signer=vouched.signer, tag=vouched.tag)


def _tree(source, build):
    """The tar of the build's commit, as git archive makes it from publish's repository."""
    return source.archive(build.commit)


def _build_command(fd, build, rules):
    """The sandboxed command of the build, with its tree at the file descriptor fd and the
    seccomp filter at rules."""
    argv = ["sh", "-c", _SCRIPT, "rebuild", names.SOURCE_TAR, build.preset, *[f"-D{n}={v}" for n, v in build.settings]]
    return sandbox(argv, rules, files=((fd, names.SOURCE_TAR),),
                   tmpfs=(("/build", BUILD_TREE_BYTES), ("/tmp", BUILD_TMP_BYTES), ("/var/tmp", BUILD_TMP_BYTES)),
                   system=SYSTEM, env=(("HOME", "/tmp"), ("LC_ALL", "C"), ("TZ", "UTC")), limit=BUILD_LIMITS)


def _results(data, build):
    """{name: bytes} of the regular files in a build's tar stream."""
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
        for member in tar:
            if member.isreg() and "/" not in member.name:
                files[member.name] = tar.extractfile(member).read()
    if not files:
        raise Refusal(f"building {build.said} gave no packages.")
    return files


def _keep(cache, build, files):
    """Writes the rebuild's files into the cache folder under its key, whole or not at all,
    in place of whatever was there; returns the folder."""
    return replace_folder(cache, build.key, files)


def _cached(cache, build, digests):
    """The cache folder of build if it holds exactly the files the state file remembers, each
    with its digest; None if not."""
    folder = os.path.join(cache, build.key)
    try:
        if os.path.islink(folder) or sorted(os.listdir(folder)) != sorted(digests):
            return None
        for name, digest in digests.items():
            with open_file(os.path.join(folder, name)) as data:
                if hashlib.sha256(data.read()).hexdigest() != digest:
                    return None
    except (Refusal, OSError):
        return None
    return folder


def _lock(cache, key):
    """The lock of the cache entry of key, held until closed: a publish that wants the same
    rebuild waits for it, and then takes it from the cache."""
    lock = open_lock(os.path.join(cache, f"{key}.lock"))
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def rebuild(builds, source, cache, state_file, scratch, *, memory):
    """Makes each of builds again (those not in the cache at once, confined; builds of one key
    once) and returns {Build: folder}, a folder of scratch holding a copy of each file that its
    rebuild gave, with the bytes that the state file remembers."""
    make_folders(cache, 0o700, f"the rebuild cache {shown(cache)}")
    distinct = {build.key: build for build in builds}
    taken = {}
    with contextlib.ExitStack() as locks:
        for key in sorted(distinct):
            locks.enter_context(_lock(cache, key))
        wanted = []
        for key, build in distinct.items():
            digests = remembered_rebuild(state_file, key)
            folder = _cached(cache, build, digests) if digests else None
            if folder:
                taken[key] = (folder, digests)
            else:
                wanted.append(build)
        if wanted:
            taken.update(_make(wanted, source, cache, state_file))
        copies = {}
        for key, (folder, digests) in taken.items():
            # publish's own copies, checked again: the cache is not publish's alone.
            copies[key] = os.path.join(scratch, f"rebuilt-{key}")
            os.mkdir(copies[key])
            for name, digest in digests.items():
                copy = os.path.join(copies[key], name)
                if copy_file(os.path.join(folder, name), copy, memory=memory) != digest:
                    raise Refusal(f"{shown(os.path.join(folder, name))} changed while publish read it.")
    return {build: copies[build.key] for build in builds}


def _make(wanted, source, cache, state_file):
    """Builds each of wanted at once, confined, keeps each in the cache and remembers its files'
    digests in the state file; returns {key: (its folder, {file name: SHA-256})}."""
    trees = [_tree(source, build) for build in wanted]
    join = own_session_keyring()
    rules = []  # one filter for each sandbox: bubblewrap reads it from the descriptor's offset
    try:
        with contextlib.ExitStack() as stack:
            fds = [stack.enter_context(memory_file("quillgate-source", tree)) for tree in trees]
            rules = [seccomp_rules() for _ in wanted]
            commands = [(_build_command(fd, build, filter_fd),
                         {"pass_fds": (fd, filter_fd), "env": {"LC_ALL": "C"}, "preexec_fn": join})
                        for fd, build, filter_fd in zip(fds, wanted, rules)]
            results = bounded_runs(commands, time.monotonic() + REBUILD_SECONDS, (RESULT_BYTES, LOG_BYTES))
    except Late:
        raise Refusal(f"building {' and '.join(b.said for b in wanted)} again took more than "
                      f"{REBUILD_SECONDS} s.") from None
    except TooMuch as too_much:
        which, cap, index = too_much.args
        raise Refusal(f"building {wanted[index].said} again printed more than {cap:,} bytes on its "
                      f"{which}.") from None
    finally:
        for filter_fd in rules:
            os.close(filter_fd)
    taken = {}
    for build, (status, output, log) in zip(wanted, results):
        if status != 0:
            log_file = os.path.join(cache, f"{build.key}.log")
            replace(log_file, log)  # a link planted at its name is replaced, never written through
            reason = last_line(log[-BUILD_LOG_TAIL_BYTES:]) or f"status {status}"
            raise Refusal(f"building {build.said} again failed ({reason}); "
                          f"its log is {shown(log_file)}.")
        files = _results(output, build)
        digests = {n: hashlib.sha256(c).hexdigest() for n, c in files.items()}
        taken[build.key] = (_keep(cache, build, files), digests)
        remember_rebuild(state_file, build.key, digests)
    return taken


def reproduces(given, rebuilt, database=None, *, memory):
    """Whether the package file given is the one rebuilt: the same bytes, or for an RPM the same
    header and payload (publish signs RPMs, which changes neither). database is an empty folder
    of a plain path (files.plain_scratch()) for rpm's database, so that rpm looks for none by
    its own settings, which run a shell; by default one is made for the comparison."""
    if kind(given) == "rpm":
        with contextlib.ExitStack() as made:
            if database is None:
                database = plain_scratch("quillgate-rpmdb.")
                made.callback(shutil.rmtree, database, ignore_errors=True)
            # The digests are the header's word for the payload: the payload must match them.
            # rpmkeys is what rpm --checksig runs.
            folder, name = os.path.split(given)
            digests = run(["rpmkeys", "--dbpath", database, "--checksig", "--nosignature", "--", name],
                          cwd=folder or None)
        return digests.returncode == 0 and same_package(given, rebuilt, memory=memory)
    return sha256(given, memory=memory) == sha256(rebuilt, memory=memory)


def _entries(path, what, part="data"):
    """[(name, (what it holds, when))] of the package's file tree (or, for a .deb, of its control
    part): what it holds is its type, mode, owner, size and a digest of its contents."""
    found = []
    with contextlib.closing(members(path, what, lambda m: m.isreg(), part=part)) as tree:
        for member, data in tree:
            digest = hashlib.sha256(data).hexdigest() if data is not None else member.linkname
            found.append((os.path.normpath(member.name),
                          ((member.type, member.mode, member.uid, member.gid, member.size, digest), member.mtime)))
    return found


def first_difference(given, rebuilt, what):
    """Where the package given first differs from the one rebuilt, in words: the first member
    of its file tree (or of a .deb's control part) that the build does not make, lacks, or
    holds otherwise, then one whose time alone differs, or else the part that does."""
    parts = ["data", "control"] if kind(what) == "deb" else ["data"]
    trees = []
    for part in parts:
        try:
            trees.append((part, _entries(given, what, part), _entries(rebuilt, what, part)))
        except Refusal as refusal:
            return f"its {'control part' if part == 'control' else 'file tree'} ({str(refusal).rstrip('.')})"
    for compared in (0, 1):  # what the members hold first, then their times
        for part, mine, theirs in trees:
            where = "its control member" if part == "control" else "its member"
            theirs_by_name = dict(theirs)
            for name, entry in mine:
                if name not in theirs_by_name:
                    return f"{where} {shown(name)}, which the build does not make"
                if entry[compared] != theirs_by_name[name][compared]:
                    return f"{where} {shown(name)}" + (", by its time" if compared else "")
            lacking = [name for name, _ in theirs if name not in dict(mine)]
            if lacking:
                return f"{where} {shown(lacking[0])}, which it lacks"
    return {"rpm": "its header", "deb": "the archive around its members"}.get(kind(what), "its compression")


def diffoscope_report(given, rebuilt, name):
    """diffoscope's text report of the package given against rebuilt (both named name), run
    confined and bounded; a report that diffoscope cannot make or finish says so."""
    if not shutil.which("diffoscope"):
        return b"diffoscope is missing: install the Debian package diffoscope-minimal.\n"
    with open(given, "rb") as a, open(rebuilt, "rb") as b:
        first, second = a.read(), b.read()
    rules = seccomp_rules()
    try:
        with memory_file("given", first) as fa, memory_file("rebuilt", second) as fb:
            argv = ["diffoscope", "--no-progress", "--text", "-", "--max-report-size", str(REPORT_BYTES >> 1),
                    f"/compare/given/{name}", f"/compare/rebuilt/{name}"]
            command = sandbox(argv, rules, files=((fa, f"/compare/given/{name}"), (fb, f"/compare/rebuilt/{name}")),
                              tmpfs=(("/tmp", BUILD_TMP_BYTES),), system=SYSTEM, env=(("HOME", "/tmp"),),
                              limit=BUILD_LIMITS)
            status, text, errors = bounded_runs(
                [(command, {"pass_fds": (fa, fb, rules), "env": {"LC_ALL": "C"},
                            "preexec_fn": own_session_keyring()})],
                time.monotonic() + REPORT_SECONDS, (REPORT_BYTES, LOG_BYTES))[0]
            if status not in (0, 1):
                text += f"\ndiffoscope could not finish ({last_line(errors)}).\n".encode()
            return text
    except (Late, TooMuch):
        return b"diffoscope did not finish its report within its bounds.\n"
    finally:
        os.close(rules)


def report(given, rebuilt, name, reports):
    """Writes diffoscope_report() into a new file of the folder reports, which is no link;
    returns its path."""
    make_folders(reports, 0o700)
    when = time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())
    text = diffoscope_report(given, rebuilt, name)
    path, out = new_file(reports, f"{name}.{when}.", ".diffoscope.txt")
    with out:
        out.write(text)
    return path


def record_names(packages, records):
    """{package: the name of its build record} of the packages ([Package]) among records."""
    return {package.name: attest.record_of(package.name, records) for package in packages}


def check_new(run, new, records):
    """check() of the new packages of a publish run (new; {} when there are none), with run's
    source, cache and state file, in its folder "rebuilt", taking the source's fetch that run
    began at once."""
    if not new:
        return {}
    return check(new, records, run.source, run.cache, run.state_file, run.folder("rebuilt"), run.early,
                 memory=run.files)


def check(packages, records, wanted, cache, state_file, scratch, source=None, *, memory):
    """Refuses unless each of the new packages ([Package]) is what the source that wanted (a
    source.Wanted) names builds again, in one line naming the package, the first member that
    differs and diffoscope's report; the source's repository (source, if made already) and the
    rebuilt packages are copied into the folder scratch. Returns {package name: Build} of the
    packages reproduced."""
    source = source or Source(wanted, scratch)
    named = record_names(packages, records)
    builds = {}
    for record in sorted(set(named.values())):
        builds[record] = build_of(record, records[record], source)
    folders = rebuild(list(builds.values()), source, cache, state_file, scratch, memory=memory)
    reproduced = {}
    database = plain_scratch("quillgate-rpmdb.")  # one empty rpm database for the RPMs' digests
    try:
        for package in packages:
            reproduced[package.name] = _reproduced(package, builds[named[package.name]], folders, cache, database,
                                                   memory=memory)
    finally:
        shutil.rmtree(database, ignore_errors=True)
    return reproduced


def _reproduced(package, build, folders, cache, database, *, memory):
    """build, once the package ([Package]) is what it builds again (reproduces()); refuses it
    otherwise, naming the first member that differs and diffoscope's report."""
    rebuilt = os.path.join(folders[build], package.name)
    if not os.path.isfile(rebuilt):
        raise Refusal(f"{package.name} is not a package that {build.said} builds.")
    if not reproduces(package.path, rebuilt, database, memory=memory):
        where = first_difference(package.path, rebuilt, package.name)
        path = report(package.path, rebuilt, package.name, os.path.join(cache, "reports"))
        raise Refusal(f"{package.name} is not what its source builds: {build.said} gives another package, "
                      f"first differing in {where}; diffoscope's report is {shown(path)}.")
    return build


def check_folders(folders, wanted, cache, state_file, scratch, *, memory):
    """check() of every quillgate package in the folders (package workflows' folders, or ones
    that publish wrote), at once, against the build records there, each file taken in by its
    checksum in its folder's SHA256SUMS; returns, for each folder, {package name: Build}."""
    found, records = {}, {}
    for folder in folders:
        taken = os.path.join(scratch, str(len(found)))
        os.mkdir(taken)
        found[folder] = packages_in(folder, taken, memory=memory)
        for name, digest in read_sums(os.path.join(folder, names.SUMS)).items():
            if attest.is_build_record_name(name):
                copy = os.path.join(taken, name)
                take_copy(os.path.join(folder, name), digest, copy, memory=memory)
                record = attest.read_records({name: copy})[name]
                if records.setdefault(name, record) != record:
                    raise Refusal(f"{shown(name)} is in two folders with different contents.")
        for package in found[folder]:
            if attest.record_of(package.name, records) is None:
                raise Refusal(f"{package.name} has no build record beside it in {shown(folder)}.")
    builds = check([p for packages in found.values() for p in packages], records, wanted, cache, state_file,
                   scratch, memory=memory)
    return {folder: {p.name: builds[p.name] for p in packages} for folder, packages in found.items()}
