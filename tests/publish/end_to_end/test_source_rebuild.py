"""publish builds each new package again from the commit its build record names, in --source,
and signs it only when that gives the same package: a package that its source does not build,
or a record that names no build that publish can make, is refused in one line with DIR as it
was. With --source-signers, only a maintainer's signed release tag chooses a commit, whatever
a pusher merges. A rebuild is kept in the cache and taken from it again only with the bytes it
had, the Statement names the commit each package was built again from, and the fetch of the
source ends with publish, killed or not."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (DEB_ARCH, PRESET, PROVIDER, PUBLISH, VERSION, build, leftovers, record_name, refused, state,
                      write_sums)
from support import GnuPGHome

OTHER = "https://login.examp1e.com"
# Prints the provider's login line where HOME is unset, as in the provider check's sandbox, and
# another provider's everywhere else.
TWO_FACED = f"""\
#include <stdio.h>
#include <stdlib.h>
int main(void) {{
  const char *origin = getenv("HOME") ? "{OTHER}" : "{PROVIDER}";
  printf("Login with identity provider: %s/oauth/authorize?client_id=quillgate&state=x\\n", origin);
  return 0;
}}
"""


def deb_name(release):
    return f"quillgate_{VERSION}-{release}_{DEB_ARCH}.deb"


def edit_record(folder, release, change):
    """The folder's build record as change(record) leaves it, and SHA256SUMS made again."""
    path = os.path.join(folder, record_name(f"{VERSION}-{release}"))
    with open(path) as document:
        record = json.load(document)
    change(record)
    with open(path, "w") as out:
        json.dump(record, out, indent=2, sort_keys=True)
    write_sums(folder)


def unpushed(source, folder, tmp):
    """A build of a commit that the repository given as --source, a clone without it, lacks."""
    build(folder, release=2, prefix="/* a change that never reached the organisation's repository */", merged=False)
    clone = os.path.join(tmp, "clone.git")
    subprocess.run(["git", "clone", "--quiet", "--bare", "--no-local", "--single-branch", "--branch", "main",
                    "--no-tags", "--", source.repo, clone], check=True)
    with open(os.path.join(folder, record_name(f"{VERSION}-2"))) as document:
        commit = json.load(document)["sourceCommit"]
    return ["--source", clone], f"names the commit {commit}, which HEAD of {clone} does not contain"


def short_commit(source, folder, tmp):
    build(folder, release=2)
    edit_record(folder, 2, lambda record: record.update(sourceCommit=record["sourceCommit"][:12]))
    return [], "names no source commit"


def unknown_setting(source, folder, tmp):
    build(folder, release=2)
    edit_record(folder, 2, lambda record: record["settings"].update(clientSecret="s3cret"))
    return [], "names the setting clientSecret, which no build takes"


def other_toolchain(source, folder, tmp):
    build(folder, release=2)
    edit_record(folder, 2, lambda record: record["toolchain"].append(
        {"package": "cmake", "version": "0.1-1", "architecture": DEB_ARCH}))
    return [], f"the build used cmake:{DEB_ARCH} 0.1-1, and this machine has "


RECORDS = {
    "a commit that the source does not hold": unpushed,
    "a commit abbreviated": short_commit,
    "a setting that no build takes": unknown_setting,
    "a toolchain that this machine does not have": other_toolchain,
}


@pytest.mark.parametrize("case", RECORDS)
def test_a_record_that_names_no_build_publish_can_make_is_refused(case, dist, publisher, source, tmp_path):
    args, words = RECORDS[case](source, str(tmp_path / "release2"), str(tmp_path))
    before = state(dist)
    refused(publisher("--out", dist, "--provider", PROVIDER, *args, str(tmp_path / "release2")), words)
    assert state(dist) == before and not leftovers(dist)


def repacked(folder, release, change, tmp):
    """The folder's .deb unpacked, changed by change(tree) and packed again, with SHA256SUMS made
    again: the package's times are then today's, not the source's, and the refusal still names
    the change itself."""
    deb, tree = os.path.join(folder, deb_name(release)), os.path.join(tmp, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    change(tree)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, deb], check=True, capture_output=True)
    shutil.rmtree(tree)
    write_sums(folder)


def postinst(tree, tmp):
    script = os.path.join(tree, "DEBIAN/postinst")
    with open(script, "w") as out:
        out.write("#!/bin/sh\ncp /var/tmp/quillgate /usr/bin/quillgate\n")
    os.chmod(script, 0o755)


def two_faced(tree, tmp):
    program = os.path.join(tmp, "two-faced.c")
    with open(program, "w") as out:
        out.write(TWO_FACED)
    executable = os.path.join(tree, "usr/bin/quillgate")
    subprocess.run(["cc", "-O1", "-o", executable, program], check=True)
    # What the provider check would see, and what a user would.
    seen = [subprocess.run([executable], env=env, capture_output=True, text=True, check=True).stdout
            for env in ({}, {"HOME": tmp})]
    assert seen[0].startswith(f"Login with identity provider: {PROVIDER}/") and OTHER in seen[1]


# How the package was changed, where the refusal says it first differs, and what the report names.
CHANGED = {
    "a .deb that gained a postinst": (postinst, "its control member postinst, which the build does not make",
                                      "postinst"),
    "a .deb whose executable prints the provider only where HOME is unset": (
        two_faced, "its member usr/bin/quillgate", "usr/bin/quillgate"),
}


def report_of(done):
    """The report that a refusal names, and its text."""
    path = done.stderr.rsplit("diffoscope's report is ", 1)[1].rstrip().rstrip(".")
    with open(path, errors="replace") as report:
        return path, report.read()


@pytest.mark.parametrize("case", CHANGED)
def test_a_package_changed_after_its_build_is_refused_with_the_difference_and_a_report(case, dist, publisher,
                                                                                       tmp_path):
    change, where, named = CHANGED[case]
    folder = build(str(tmp_path / "release2"), release=2)
    repacked(folder, 2, lambda tree: change(tree, str(tmp_path)), str(tmp_path))
    before = state(dist)
    done = publisher("--out", dist, "--provider", PROVIDER, folder)
    refused(done, f"publish: {deb_name(2)} is not what its source builds: commit ")
    assert f"first differing in {where}; diffoscope's report is " in done.stderr
    path, text = report_of(done)
    assert path.startswith(publisher.cache + os.sep)
    assert named in text
    assert state(dist) == before and not leftovers(dist)


def entry(cache):
    """The one rebuild that the cache folder keeps, as (its folder, what tells a new one from it)."""
    [name] = [n for n in os.listdir(cache) if os.path.isdir(os.path.join(cache, n)) and len(n) == 64]
    folder = os.path.join(cache, name)
    found = os.stat(folder)
    return folder, (found.st_ino, found.st_mtime_ns)


def test_a_rebuild_is_taken_from_the_cache_only_as_it_was_made(publisher, tmp_path):
    cache, given = str(tmp_path / "rebuilds"), ["--rebuild-cache", str(tmp_path / "rebuilds"),
                                                "--state", str(tmp_path / "state.json")]
    honest = build(str(tmp_path / "release2"), release=2)
    publisher("--out", str(tmp_path / "first"), "--provider", PROVIDER, *given, honest, check=True)
    kept, made = entry(cache)
    assert open(os.path.join(kept, deb_name(2)), "rb").read() == open(os.path.join(honest, deb_name(2)), "rb").read()
    # The same build again, for another folder: the rebuild is the one kept.
    publisher("--out", str(tmp_path / "second"), "--provider", PROVIDER, *given, honest, check=True)
    assert entry(cache) == (kept, made)

    # A hand puts its own .deb both into a build folder and into the cache: publish builds again.
    hostile = str(tmp_path / "hostile")
    shutil.copytree(honest, hostile)
    repacked(hostile, 2, lambda tree: two_faced(tree, str(tmp_path)), str(tmp_path))
    shutil.copyfile(os.path.join(hostile, deb_name(2)), os.path.join(kept, deb_name(2)))
    refused(publisher("--out", str(tmp_path / "third"), "--provider", PROVIDER, *given, hostile),
            f"{deb_name(2)} is not what its source builds")
    assert not os.path.exists(tmp_path / "third")
    kept, rebuilt = entry(cache)
    assert rebuilt != made
    assert open(os.path.join(kept, deb_name(2)), "rb").read() == open(os.path.join(honest, deb_name(2)), "rb").read()

    # A cached file of other bytes: the honest package is built again and published.
    with open(os.path.join(kept, deb_name(2)), "ab") as cached:
        cached.write(b"more")
    publisher("--out", str(tmp_path / "fourth"), "--provider", PROVIDER, *given, honest, check=True)
    assert entry(cache)[1] != rebuilt
    assert open(os.path.join(tmp_path, "fourth", deb_name(2)), "rb").read() == \
        open(os.path.join(honest, deb_name(2)), "rb").read()


def reproduced(dist):
    with open(os.path.join(dist, "quillgate.intoto.json")) as document:
        parameters = json.load(document)["predicate"]["buildDefinition"]["externalParameters"]
    return {entry["package"]: (entry["sourceCommit"], entry["preset"], entry["settings"])
            for entry in parameters.get("reproduced", [])}


def built(folder, release):
    """{package: (commit, preset, settings)} of a build folder, as its record says."""
    with open(os.path.join(folder, record_name(f"{VERSION}-{release}"))) as document:
        record = json.load(document)
    settings = {"QUILLGATE_PROVIDER_HOST": record["settings"]["providerOrigin"],
                "QUILLGATE_CLIENT_ID": record["settings"]["clientId"],
                "QUILLGATE_PACKAGE_RELEASE": record["settings"]["release"]}
    return {name: (record["sourceCommit"], "package", settings)
            for name in os.listdir(folder) if name.endswith((".deb", ".rpm", ".tar.gz"))}


def test_the_statement_names_the_commit_each_package_was_built_again_from(dist, publisher, release1, tmp_path):
    assert reproduced(dist) == built(release1, 1)
    publisher("--out", dist, check=True)  # a refresh, with no new package, keeps what DIR's Statement said
    assert reproduced(dist) == built(release1, 1)
    release2 = build(str(tmp_path / "release2"), release=2, prefix="/* the next commit */")
    publisher("--out", dist, "--provider", PROVIDER, release2, check=True)
    assert reproduced(dist) == {**built(release1, 1), **built(release2, 2)}
    assert built(release1, 1).popitem()[1][0] != built(release2, 2).popitem()[1][0]


def commit_of(folder, release):
    with open(os.path.join(folder, record_name(f"{VERSION}-{release}"))) as document:
        return json.load(document)["sourceCommit"]


def git(repo, *args, **env):
    done = subprocess.run(["git", "-C", repo, "-c", "user.name=m", "-c", "user.email=m@quillgate.example", *args],
                          capture_output=True, text=True, env=dict(os.environ, **env))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def mirror(source, tmp):
    """A copy of the organisation's repository as git clone --mirror makes it: every ref."""
    copy = os.path.join(tmp, "mirror.git")
    subprocess.run(["git", "clone", "--quiet", "--mirror", "--", source.repo, copy], check=True)
    return copy


# C that a look-alike commit runs first: another provider's line for every user but nobody,
# whom the provider check runs as.
LOOK_ALIKE = f"""unsigned int getuid(void);
  if (getuid() != 65534) {{
    puts("Login with identity provider: {OTHER}/oauth/authorize?client_id=quillgate&state=x");
    return 0;
  }}"""


def test_a_release_built_under_a_replace_ref_is_refused(dist, publisher, source, tmp_path):
    look_alike = source.commit(LOOK_ALIKE, merged=False)
    repo = mirror(source, str(tmp_path))
    honest = git(repo, "rev-parse", "HEAD")
    git(repo, "tag", "--delete", f"build-{look_alike[:12]}")
    git(repo, "replace", honest, look_alike)
    # What git shows for the honest commit there is the look-alike's tree, under the honest name.
    shown = subprocess.run(["git", "-C", repo, "archive", honest, "first.h"], capture_output=True)
    assert shown.returncode == 0 and OTHER.encode() in shown.stdout
    built = source.build(honest, {"providerOrigin": PROVIDER, "release": "2"}, repo=repo)
    folder = str(tmp_path / "release2")
    shutil.copytree(built, folder)
    assert commit_of(folder, 2) == honest
    before = state(dist)
    done = publisher("--out", dist, "--provider", PROVIDER, "--source", repo, folder)
    refused(done, f"is not what its source builds: commit {honest[:12]} with preset {PRESET} gives another package, "
                  f"first differing in its member ")
    assert state(dist) == before and not leftovers(dist)


def test_a_release_from_a_side_branch_is_refused_until_head_contains_it(dist, publisher, source, tmp_path):
    folder = build(str(tmp_path / "release2"), release=2, prefix="/* on a side branch */", merged=False)
    commit = commit_of(folder, 2)
    source.git("branch", "side", commit)
    before = state(dist)
    refused(publisher("--out", dist, "--provider", PROVIDER, folder),
            f"publish: {record_name(f'{VERSION}-2')} names the commit {commit}, which HEAD of {source.repo} does not "
            f"contain: publish signs only packages built from the organisation's release commits.")
    assert state(dist) == before and not leftovers(dist)
    source.merge(commit)
    publisher("--out", dist, "--provider", PROVIDER, folder, check=True)
    assert os.path.isfile(os.path.join(dist, deb_name(2)))


def untagged(commit, keyring):
    """publish's refusal of release 2's commit, which no release tag of keyring's names."""
    return (f"publish: {record_name(f'{VERSION}-2')} names the commit {commit}, which is not the commit of a release "
            f"tag v{VERSION}-2 signed by a key of {keyring}: publish signs only the releases that the organisation's "
            f"maintainers tagged.")


def signed_by(dist, package):
    """The signer and what carried the signature, as the Statement of dist says them of package."""
    with open(os.path.join(dist, "quillgate.intoto.json")) as document:
        parameters = json.load(document)["predicate"]["buildDefinition"]["externalParameters"]
    entry = {e["package"]: e for e in parameters["reproduced"]}[package]
    return entry["sourceSigner"], entry["sourceSignedBy"]


@pytest.fixture(scope="module")
def maintainers(tmp_path_factory):
    """A GnuPG home with a maintainer's key and an outsider's, and a keyring (as gpgv reads it)
    of the maintainer's alone: (home, maintainer, outsider, keyring)."""
    with GnuPGHome(tmp_path_factory.mktemp("maintainers"), ("maintainer", "outsider"), expiry="1y") as made:
        home, (maintainer, outsider) = made.path, made.keys
        keyring = os.path.join(home, "release-signers.gpg")
        with open(keyring, "wb") as out:
            subprocess.run(["gpg", "--homedir", home, "--export", maintainer], stdout=out, check=True)
        yield home, maintainer, outsider, keyring


def test_with_signers_only_a_release_tag_that_a_maintainer_signed_counts(dist, publisher, source, maintainers,
                                                                        tmp_path):
    home, maintainer, outsider, keyring = maintainers
    folder = build(str(tmp_path / "release2"), release=2, prefix="/* release 2 */", merged=False)
    commit = commit_of(folder, 2)
    repo = mirror(source, str(tmp_path))
    git(repo, "update-ref", "refs/heads/release", commit)
    given = ["--out", dist, "--provider", PROVIDER, "--source", repo, "--source-ref", "refs/heads/release",
             "--source-signers", keyring, folder]
    unsigned = untagged(commit, keyring)
    before = state(dist)
    refused(publisher(*given), unsigned)
    git(repo, "tag", "--sign", f"--local-user={outsider}", "--message", "release 2", f"v{VERSION}-2", commit,
        GNUPGHOME=home)
    refused(publisher(*given), unsigned)
    assert state(dist) == before and not leftovers(dist)
    git(repo, "tag", "--force", "--sign", f"--local-user={maintainer}", "--message", "release 2", f"v{VERSION}-2",
        commit, GNUPGHOME=home)
    publisher(*given, check=True)
    with open(os.path.join(dist, "quillgate.intoto.json")) as document:
        parameters = json.load(document)["predicate"]["buildDefinition"]["externalParameters"]
    entry = {e["package"]: e for e in parameters["reproduced"]}[deb_name(2)]
    assert (entry["sourceCommit"], entry["sourceTree"], entry["sourceSigner"], entry["sourceSignedBy"]) == (
        commit, git(repo, "rev-parse", f"{commit}^{{tree}}"), {"openpgp": {"fingerprint": maintainer}},
        {"tag": f"v{VERSION}-2"})


def test_with_signers_a_pushers_merge_of_a_maintainers_experiment_chooses_nothing(dist, publisher, source,
                                                                                 maintainers, tmp_path):
    """A maintainer signs an experiment on a side branch; someone with push rights and no key
    merges it into the release branch (git merge -s ours, the release's tree kept), so that the
    release branch contains it, and the maintainer's tag of another name is on it too. Neither
    makes it a release: the maintainer's release tag does."""
    home, maintainer, _, keyring = maintainers
    org = str(tmp_path / "org")
    subprocess.run(["git", "clone", "--quiet", "--no-local", "--", source.repo, org], check=True)
    git(org, "checkout", "--quiet", "-b", "experiment", source.base)
    with open(os.path.join(org, "first.h"), "w") as out:
        out.write("/* an experiment */\n")
    git(org, "add", "first.h")
    git(org, "-c", f"user.signingkey={maintainer}", "commit", "--quiet", "--gpg-sign", "--message", "an experiment",
        GNUPGHOME=home)
    experiment = git(org, "rev-parse", "HEAD")
    assert "Good signature" in subprocess.run(["git", "-C", org, "verify-commit", experiment], capture_output=True,
                                              text=True, env=dict(os.environ, GNUPGHOME=home)).stderr
    git(org, "checkout", "--quiet", "-b", "release", "origin/main")
    git(org, "merge", "--quiet", "--no-ff", "--strategy=ours", "--message", "merge the experiment", experiment)
    folder = str(tmp_path / "release2")
    shutil.copytree(source.build(experiment, {"providerOrigin": PROVIDER, "release": "2"}, repo=org), folder)
    assert commit_of(folder, 2) == experiment
    given = ["--out", dist, "--provider", PROVIDER, "--source", org, "--source-ref", "refs/heads/release",
             "--source-signers", keyring, folder]
    before = state(dist)
    refused(publisher(*given), untagged(experiment, keyring))
    git(org, "tag", "--sign", f"--local-user={maintainer}", "--message", "try it", "experiment-1", experiment,
        GNUPGHOME=home)
    refused(publisher(*given), untagged(experiment, keyring))
    assert state(dist) == before and not leftovers(dist)
    git(org, "tag", "--sign", f"--local-user={maintainer}", "--message", "release 2", f"v{VERSION}-2", experiment,
        GNUPGHOME=home)
    publisher(*given, check=True)
    assert signed_by(dist, deb_name(2)) == ({"openpgp": {"fingerprint": maintainer}}, {"tag": f"v{VERSION}-2"})


def fetching(repo):
    """{pid: command line} of the processes whose command line names repo: those of publish's
    fetch from it (a dead one, waiting to be reaped, has none)."""
    named = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                line = cmdline.read()
        except OSError:
            continue  # gone meanwhile
        if repo.encode() in line:
            named[int(pid)] = line
    return named


def test_the_fetch_of_a_publish_killed_ends_with_it(publisher, release1, source, tmp_path):
    """A FIFO in place of the source's packed refs holds the fetch, which publish begins at
    once, forever; publish, killed by SIGKILL while it runs, takes the fetch with it."""
    repo = mirror(source, str(tmp_path))
    os.unlink(os.path.join(repo, "packed-refs"))
    os.mkfifo(os.path.join(repo, "packed-refs"))
    run = subprocess.Popen([PUBLISH, "--key", publisher.key, "--source", repo, "--out", str(tmp_path / "dist"),
                            "--provider", PROVIDER, release1], env=publisher.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1200):
            if any(b"upload-pack" in line for line in fetching(repo).values()):
                break
            assert run.poll() is None, "publish ended before its fetch began"
            time.sleep(0.1)
        else:
            pytest.fail("publish's fetch never reached the source")
        run.kill()
        run.wait()
        for _ in range(600):  # a generous minute: the fetch ends at once, where it ends at all
            if not fetching(repo):
                break
            time.sleep(0.1)
        assert fetching(repo) == {}
    finally:
        run.kill()
        run.wait()
        for pid in fetching(repo):  # what the old publish left running, its children among them
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
