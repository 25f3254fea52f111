"""Releases taken out of DIR (--withdraw VERSION, --keep-releases K), judged with the clients'
tools: every file of a withdrawn release gone, its packages and its entries in the current
indexes, while the indexes of earlier publications stay for their time; DIR whole after each; refusals that leave DIR as it was; and a
withdrawn release that does not come back."""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import (DEB_ARCH, PROVIDER, URL, VERSION, build, killed_at_each_rename,
                      leftovers, sha256, state, write_sums)
from quillgate_publish import names
from test_publish import whole

RELEASES = [f"{VERSION}-{n}" for n in (1, 2, 3)]


@pytest.fixture(scope="module")
def releases(tmp_path_factory):
    """The package folders of releases 1, 2 and 3, built once."""
    return [build(str(tmp_path_factory.mktemp(f"release{n}")), release=n) for n in (1, 2, 3)]


@pytest.fixture(scope="module")
def three(tmp_path_factory, publisher, releases):
    """A folder into which releases 1, 2 and 3 were published one after another, so that it
    keeps the indexes of the first two publications too; each test takes a copy."""
    out = str(tmp_path_factory.mktemp("three") / "dist")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, releases[0], check=True)
    for folder in releases[1:]:
        publisher("--out", out, "--provider", PROVIDER, folder, check=True)
    memory = str(tmp_path_factory.mktemp("three-state") / "state")
    shutil.copytree(publisher.env["XDG_STATE_HOME"], memory, symlinks=True)
    return out, memory


@pytest.fixture
def dist(three, tmp_path, publisher, monkeypatch):
    """A copy of three, with a copy of publish's memory of it: each copy is the same
    publication, which publish would otherwise take for an older one put back once another
    test published into its own."""
    out = str(tmp_path / "dist")
    shutil.copytree(three[0], out, symlinks=True)
    shutil.copytree(three[1], tmp_path / "state", symlinks=True)
    monkeypatch.setitem(publisher.env, "XDG_STATE_HOME", str(tmp_path / "state"))
    return out


def files_of(folder, version):
    """The files under folder whose names carry version."""
    return sorted(p for p in state(folder) if version in os.path.basename(p))


def contents(folder):
    """{path: bytes} of every file under folder, unpacked where it is gzip."""
    found = {}
    for path in state(folder):
        data = open(os.path.join(folder, path), "rb").read()
        found[path] = gzip.decompress(data) if data[:2] == b"\x1f\x8b" and not path.endswith(".tar.gz") else data
    return found


def package_digests(folder, version):
    """The SHA-256 of each package of version that folder serves."""
    return {n: sha256(os.path.join(folder, n)) for n in os.listdir(folder)
            if re.fullmatch(rf"quillgate[_-]{re.escape(version)}[_.-].*\.(deb|rpm|tar\.gz)", n)}


def apt_versions(folder):
    """The versions that apt's Packages of each architecture list, read by apt's own parser,
    and whether each file they name is in the pool."""
    import apt_pkg
    found = set()
    index_folder = os.path.join(folder, "deb/dists/stable/main")
    for arch in os.listdir(index_folder):
        with apt_pkg.TagFile(os.path.join(index_folder, arch, "Packages")) as packages:
            for section in packages:
                found.add(section["Version"])
                assert os.path.isfile(os.path.join(folder, "deb", section["Filename"])), section["Filename"]
    return found


def rpm_versions(folder):
    """The VERSION-RELEASE of each quillgate RPM in rpm/ by rpm -qp, and of each that the
    current primary metadata lists, whose every file must be in rpm/."""
    rpms = sorted(n for n in os.listdir(os.path.join(folder, "rpm")) if n.endswith(".rpm"))
    queried = subprocess.run(["rpm", "-qp", "--nosignature", "--qf", "%{NAME} %{VERSION}-%{RELEASE}\n", *rpms],
                             cwd=os.path.join(folder, "rpm"), capture_output=True, text=True, check=True).stdout
    served = {line.split()[1] for line in queried.splitlines() if line.startswith("quillgate ")}
    repomd = open(os.path.join(folder, names.REPOMD)).read()
    primary = re.search(r'<location href="(repodata/[0-9a-f]+-primary\.xml\.gz)"', repomd).group(1)
    listed = gzip.decompress(open(os.path.join(folder, "rpm", primary), "rb").read()).decode()
    indexed = {f"{v}-{r}" for v, r in re.findall(r'<name>quillgate</name>.*?<version epoch="0" ver="([^"]+)" '
                                                 r'rel="([^"]+)"/>', listed, re.DOTALL)}
    assert set(re.findall(r'<location href="([^"]+)"', listed)) <= set(rpms)
    return served, indexed


def apt_offers(folder, work):
    """The versions of quillgate that apt, set up in work with DIR's keyring, offers from folder."""
    lists, etc = os.path.join(work, "lists"), os.path.join(work, "etc")
    for path in (os.path.join(lists, "partial"), os.path.join(work, "cache/archives/partial"),
                 os.path.join(etc, "sources.list.d")):
        os.makedirs(path)
    with open(os.path.join(etc, "sources.list.d/quillgate.sources"), "w") as source:
        source.write(f"Types: deb\nURIs: file://{folder}/deb\nSuites: stable\nComponents: main\n"
                     f"Signed-By: {folder}/{names.KEYRING_FILE}\n")
    open(os.path.join(work, "status"), "w").close()
    options = [f"-oDir::Etc={etc}", "-oDir::Etc::sourcelist=/dev/null", f"-oDir::Etc::sourceparts={etc}/sources.list.d",
               f"-oDir::State::Lists={lists}", f"-oDir::State::status={work}/status", f"-oDir::Cache={work}/cache",
               "-oDebug::NoLocking=1", "-oAPT::Sandbox::User=root"]
    updated = subprocess.run(["apt-get", *options, "update"], capture_output=True, text=True)
    assert updated.returncode == 0 and "W:" not in updated.stdout + updated.stderr, updated.stdout + updated.stderr
    madison = subprocess.run(["apt-cache", *options, "madison", "quillgate"], capture_output=True, text=True,
                             check=True).stdout
    return {line.split("|")[1].strip() for line in madison.splitlines()}


def dnf_offers(folder, work):
    """The VERSION-RELEASE of quillgate that dnf offers from folder's rpm/, its repomd.xml's
    signature and the packages' checked against DIR's key."""
    done = subprocess.run(["dnf", "-q", "-y", f"--installroot={work}/root", "--setopt=reposdir=/dev/null",
                           f"--setopt=cachedir={work}/dnf", f"--repofrompath=quillgate,file://{folder}/rpm",
                           "--repo=quillgate", "--setopt=quillgate.gpgcheck=1", "--setopt=quillgate.repo_gpgcheck=1",
                           f"--setopt=quillgate.gpgkey=file://{folder}/{names.RPM_KEY_FILE}", "--releasever=1",
                           "repoquery", "--qf", "%{name} %{version}-%{release}\n"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return {line.split()[1] for line in done.stdout.splitlines() if line.startswith("quillgate ")}


def statement_subjects(folder):
    """The subjects of the signed Statement, its signature checked by gpgv."""
    subprocess.run(["gpgv", "--keyring", os.path.join(folder, names.KEYRING_FILE), "quillgate.intoto.json.asc",
                    "quillgate.intoto.json"], cwd=folder, check=True, capture_output=True)
    return {s["name"] for s in json.load(open(os.path.join(folder, "quillgate.intoto.json")))["subject"]}


def current_indexes(folder):
    """The paths of the indexes that DIR's signed InRelease and repomd.xml name now: apt's
    Packages files (and their by-hash copies, by digest) and the rpm metadata files."""
    release = open(os.path.join(folder, names.IN_RELEASE)).read()
    named = set()
    for digest, path in re.findall(r"^ ([0-9a-f]{64}) +[0-9]+ (\S+)$", release, re.M):
        named |= {f"deb/dists/stable/{path}",
                  f"deb/dists/stable/{os.path.dirname(path)}/by-hash/SHA256/{digest}"}
    repomd = open(os.path.join(folder, names.REPOMD)).read()
    named |= {f"rpm/{href}" for href in re.findall(r'<location href="([^"]+)"', repomd)}
    return {path for path in named if os.path.isfile(os.path.join(folder, path))}


def served_releases(folder):
    """The versions of quillgate that folder serves, by every measure: what apt and dnf offer
    from it, its .debs as apt's index lists them, its RPMs by rpm -qp and by their metadata, its
    tarballs, its Statement, its page's releases and its SHA256SUMS; asserts that they agree, and
    that the page's withdrawn releases are those of DIR's record."""
    work = tempfile.mkdtemp(prefix="clients.", dir=os.path.dirname(folder))
    apt, dnf = apt_offers(folder, os.path.join(work, "apt")), dnf_offers(folder, os.path.join(work, "dnf"))
    shutil.rmtree(work)
    debs = apt_versions(folder) - {v for v in apt_versions(folder) if not v.startswith(VERSION)}
    served, indexed = rpm_versions(folder)
    tarballs = {m for n in os.listdir(folder)
                for m in re.findall(rf"^quillgate-({VERSION}-[0-9]+)-linux-.*\.tar\.gz$", n)}
    subjects = {m for n in statement_subjects(folder) for m in re.findall(rf"({VERSION}-[0-9]+)", n)}
    sums = set(re.findall(rf"quillgate[_-]({VERSION}-[0-9]+)", open(os.path.join(folder, names.SUMS)).read()))
    top, _, shown = open(os.path.join(folder, names.PAGE)).read().partition("<h2>Releases</h2>")
    shown, _, withdrawn = shown.partition("<h2>Withdrawn releases</h2>")
    page = set(re.findall(rf"({VERSION}-[0-9]+)", shown))
    record = os.path.join(folder, names.WITHDRAWN)
    record = set(open(record).read().split()) if os.path.exists(record) else set()
    assert set(re.findall(rf"({VERSION}-[0-9]+)", withdrawn)) == record, (withdrawn, record)
    assert set(re.findall(rf"({VERSION}-[0-9]+)", top)) <= page | record, top
    assert apt == dnf == debs == served == indexed == tarballs == subjects == sums == page, (
        apt, dnf, debs, served, indexed, tarballs, subjects, sums, page)
    return debs


def test_a_withdrawn_release_leaves_every_file_and_index_and_keep_releases_leaves_the_newest(dist, publisher,
                                                                                             releases):
    assert served_releases(dist) == set(RELEASES)
    gone = package_digests(dist, RELEASES[1])
    assert len(gone) >= 3
    kept = {p for p in state(dist) if "/by-hash/" in p or p.startswith("rpm/repodata/")}
    done = publisher("--out", dist, "--withdraw", RELEASES[1], check=True)
    assert done.stdout.startswith(f"{dist}: 6 packages, 0 of them new, withdrew {RELEASES[1]}, keyring packages 1, ")
    assert whole(dist) and not leftovers(dist)
    assert served_releases(dist) == {RELEASES[0], RELEASES[2]}
    assert files_of(dist, RELEASES[1]) == [], files_of(dist, RELEASES[1])
    # No current index names a package of release 2 by its digest; the indexes of earlier
    # publications, which did, stay for their time, as when no release leaves.
    now = contents(dist)
    indexes = current_indexes(dist)
    assert any("/by-hash/" in p for p in indexes) and any(p.startswith("rpm/") for p in indexes)
    for path in indexes:
        assert not any(d.encode() in now[path] for d in gone.values()), path
    assert kept <= set(now), sorted(kept - set(now))
    assert open(os.path.join(dist, "withdrawn")).read() == f"{RELEASES[1]}\n"
    publisher("--out", dist, check=True)
    assert whole(dist) and served_releases(dist) == {RELEASES[0], RELEASES[2]}
    done = publisher("--out", dist, "--keep-releases", "1", check=True)
    assert f", withdrew {RELEASES[0]}, " in done.stdout
    assert whole(dist) and served_releases(dist) == {RELEASES[2]}
    assert files_of(dist, RELEASES[0]) == []
    assert open(os.path.join(dist, "withdrawn")).read() == f"{RELEASES[0]}\n{RELEASES[1]}\n"
    publisher("--out", dist, check=True)
    publisher("--out", dist, "--keep-releases", "1", check=True)
    assert whole(dist) and served_releases(dist) == {RELEASES[2]}
    # The keyring packages stay, and the next publication still carries them.
    assert any(n.startswith("quillgate-archive-keyring_") for n in os.listdir(dist))


def cpack_folder(folder, *built):
    """The build folder as cpack leaves it after building each of built (package folders) in
    it: every release's packages and build records beside each other, all in its SHA256SUMS."""
    os.makedirs(folder, exist_ok=True)
    for made in built:
        for name in os.listdir(made):
            if name != names.SUMS:
                shutil.copyfile(os.path.join(made, name), os.path.join(folder, name))
    write_sums(folder)
    return folder


def test_the_release_flow_works_with_the_build_folder_as_cpack_leaves_it(dist, publisher, releases, tmp_path):
    # Releases 1 to 3 published one by one from their build folder; the same folder then builds
    # release 4, which is published, found faulty and withdrawn with release 5, its replacement,
    # while the newest three are kept.
    fourth, fifth = (build(str(tmp_path / f"release{n}"), release=n) for n in (4, 5))
    package = cpack_folder(str(tmp_path / "package"), *releases, fourth)
    done = publisher("--out", dist, "--provider", PROVIDER, package, check=True)
    assert done.stdout.startswith(f"{dist}: 12 packages, 3 of them new, keyring packages 1, "), done.stdout
    cpack_folder(package, fifth)
    done = publisher("--out", dist, "--withdraw", f"{VERSION}-4", "--keep-releases", "3", "--provider", PROVIDER,
                     package, check=True)
    assert done.stdout.startswith(f"{dist}: 9 packages, 3 of them new, withdrew {VERSION}-1 and {VERSION}-4, "
                                  f"keyring packages 1, "), done.stdout
    assert whole(dist) and not leftovers(dist)
    assert served_releases(dist) == {f"{VERSION}-{n}" for n in (2, 3, 5)}
    assert open(os.path.join(dist, "withdrawn")).read() == f"{VERSION}-1\n{VERSION}-4\n"
    # The same folder again, keeping two: what left before stays out, and is said to be left out.
    done = publisher("--out", dist, "--keep-releases", "2", "--provider", PROVIDER, package, check=True)
    assert done.stdout.startswith(f"{dist}: 6 packages, 0 of them new, withdrew {VERSION}-2, left out the "
                                  f"PKGDIRs' {VERSION}-1 and {VERSION}-4, keyring packages 1, "), done.stdout
    assert whole(dist) and served_releases(dist) == {f"{VERSION}-3", f"{VERSION}-5"}
    assert open(os.path.join(dist, "withdrawn")).read() == f"{VERSION}-1\n{VERSION}-2\n{VERSION}-4\n"
    assert done.stderr == ""


REFUSALS = {
    "a version DIR does not serve": (["--withdraw", f"{VERSION}-9"],
                                     f"--withdraw {VERSION}-9: DIR serves no such release "
                                     f"(it serves {', '.join(RELEASES)})."),
    "a malformed version": (["--withdraw", "0.1.0-2/../x"], '--withdraw takes the version of a release as its '
                                                            '.deb names it (0.1.0-2), not "0.1.0-2/../x".'),
    "an epoch, which no .deb's name carries": (["--withdraw", "1:0.1.0-2"], "--withdraw takes the version"),
    "no revision": (["--withdraw", VERSION], "--withdraw takes the version"),
    "the same version twice": (["--withdraw", RELEASES[1], "--withdraw", RELEASES[1]],
                               f"--withdraw {RELEASES[1]} is given twice."),
    "no release kept": (["--keep-releases", "0"], '--keep-releases takes a whole number of releases from 1 to '
                                                  '9999, not "0".'),
    "a negative number kept": (["--keep-releases", "-1"], "--keep-releases"),
    "every release": ([a for v in RELEASES for a in ("--withdraw", v)],
                      f"withdrawing {', '.join(RELEASES)} would leave DIR without a release: publish the "
                      f"release that replaces them in the same run."),
    # A folder that brings nothing but what leaves: the folder and the withdrawal contradict
    # each other. ({0} is the folder's path.)
    "a PKGDIR that brings the version withdrawn": (["--withdraw", RELEASES[1], "--provider", PROVIDER, 1],
                                                   f"{{0}}/quillgate_{RELEASES[1]}_{DEB_ARCH}.deb is of release "
                                                   f"{RELEASES[1]}, which this publish withdraws, and {{0}} brings no "
                                                   f"release that stays: give either the folder or the withdrawal."),
    "a PKGDIR that brings a version that --keep-releases takes out": (
        ["--keep-releases", "2", "--provider", PROVIDER, 0], f"is of release {RELEASES[0]}, which this publish "
                                                             f"withdraws, and {{0}} brings no release that stays"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_are_one_line_and_leave_dir_as_it_was(case, dist, publisher, releases):
    args, words = REFUSALS[case]
    folders = [a for a in args if isinstance(a, int)]
    args = [releases[a] if isinstance(a, int) else a for a in args]
    before = state(dist)
    done = publisher("--out", dist, *args)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert words.replace("DIR", dist).format(*(releases[a] for a in folders)) in done.stderr, done.stderr
    assert state(dist) == before and not leftovers(dist)


def test_a_withdrawn_release_does_not_come_back(dist, publisher, releases, tmp_path):
    before = str(tmp_path / "before")
    shutil.copytree(dist, before, symlinks=True)
    publisher("--out", dist, "--withdraw", RELEASES[1], check=True)
    after = state(dist)
    # Its own folder again, later: refused, whatever else comes with it.
    for extra in ([], [releases[2]]):
        done = publisher("--out", dist, "--provider", PROVIDER, releases[1], *extra)
        assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
        assert (f"is of release {RELEASES[1]}, which was withdrawn from {dist}: a withdrawn release does not "
                f"come back; build a higher QUILLGATE_PACKAGE_RELEASE.") in done.stderr
        assert state(dist) == after
    # Nor a second withdrawal of it.
    done = publisher("--out", dist, "--withdraw", RELEASES[1])
    assert done.returncode == 1 and f"--withdraw {RELEASES[1]}: {dist} serves no such release" in done.stderr
    # Nor the folder as it was before the withdrawal, put back in its place.
    shutil.rmtree(dist)
    shutil.copytree(before, dist, symlinks=True)
    done = publisher("--out", dist)
    assert done.returncode == 1 and "an earlier publication was put back" in done.stderr
    assert state(dist) == state(before)


def generation(dist):
    return int(re.search(r"^Generation: ([0-9]+)$", open(os.path.join(dist, names.PUBLICATION)).read(), re.M).group(1))


def test_what_was_withdrawn_stays_withdrawn_in_a_dir_put_back_or_begun_anew(dist, publisher, releases, tmp_path):
    before = str(tmp_path / "before")
    shutil.copytree(dist, before, symlinks=True)
    publisher("--out", dist, "--withdraw", RELEASES[1], check=True)
    # The folder from before the withdrawal, put back on purpose: the release leaves again.
    shutil.rmtree(dist)
    shutil.copytree(before, dist, symlinks=True)
    publisher("--out", dist, "--accept-generation", str(generation(before)), check=True)
    assert whole(dist) and served_releases(dist) == {RELEASES[0], RELEASES[2]}
    assert open(os.path.join(dist, "withdrawn")).read() == f"{RELEASES[1]}\n"
    # DIR lost and begun anew: the withdrawn release is refused, and the record carried on.
    shutil.rmtree(dist)
    done = publisher("--out", dist, "--new-publication", "--provider", PROVIDER, releases[1])
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert (f"is of release {RELEASES[1]}, which was withdrawn from {dist}: a withdrawn release does not come "
            f"back; build a higher QUILLGATE_PACKAGE_RELEASE.") in done.stderr
    assert not os.path.lexists(dist) and not leftovers(dist)
    publisher("--out", dist, "--new-publication", "--url", URL, "--provider", PROVIDER, releases[2], check=True)
    assert whole(dist) and served_releases(dist) == {RELEASES[2]}
    assert open(os.path.join(dist, "withdrawn")).read() == f"{RELEASES[1]}\n"
    # And from then on DIR's own record refuses it too.
    done = publisher("--out", dist, "--provider", PROVIDER, releases[1], "--state", str(tmp_path / "new-state.json"))
    assert done.returncode == 1 and f"is of release {RELEASES[1]}, which was withdrawn from" in done.stderr


def test_a_withdrawal_killed_at_any_rename_leaves_dir_whole_as_before_or_after(dist, publisher, tmp_path):
    outcomes = set()

    def judge(n):
        assert whole(dist), f"killed at rename {n}, {dist} does not verify"
        withdrawn = not files_of(dist, RELEASES[1])
        outcomes.add(withdrawn)
        assert served_releases(dist) == ({RELEASES[0], RELEASES[2]} if withdrawn else set(RELEASES))

    assert killed_at_each_rename(dist, publisher, tmp_path, lambda n: (
        "--out", dist, "--withdraw", RELEASES[1], "--state", str(tmp_path / f"state-{n}.json")), judge, rounds=100) > 1
    assert outcomes == {False, True}


def rewrite(path, text):
    with open(path, "w") as out:
        out.write(text)


def unlisted(dist):
    """The record removed, and its line out of SHA256SUMS, which its signature no longer covers."""
    os.remove(os.path.join(dist, "withdrawn"))
    sums = open(os.path.join(dist, names.SUMS)).read()
    rewrite(os.path.join(dist, names.SUMS), "".join(line for line in sums.splitlines(True)
                                                    if not line.endswith("  withdrawn\n")))


RECORD_TAMPERED = {
    "the version taken out of the record": (lambda d: rewrite(os.path.join(d, "withdrawn"), ""),
                                            "withdrawn does not match its checksum"),
    "the record deleted": (lambda d: os.remove(os.path.join(d, "withdrawn")), "withdrawn is listed in"),
    "the record deleted and unlisted": (unlisted, "carries no good signature"),
}


@pytest.mark.parametrize("case", RECORD_TAMPERED)
def test_the_record_of_withdrawals_cannot_be_undone_in_dir(case, dist, publisher, releases):
    publisher("--out", dist, "--withdraw", RELEASES[1], check=True)
    tamper, words = RECORD_TAMPERED[case]
    tamper(dist)
    before = state(dist)
    done = publisher("--out", dist, "--provider", PROVIDER, releases[1])
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and words in done.stderr, done.stderr
    assert state(dist) == before and not leftovers(dist)
