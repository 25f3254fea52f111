"""The client files that set a machine up by hand, the apt repository's Release file, and which
earlier hashed files a new folder keeps, and since when each is no longer current."""

import os
import re

import pytest

from quillgate_publish.keyring import DEFAULT_MAINTAINER, organisation
from quillgate_publish.repositories import (apt_pin, keep_earlier_files, parse_retained, release_field, release_file,
                                            repo_url, repository_origin, to_keep, yum_repo, zypp_repo)

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")


def test_the_pin_puts_quillgates_packages_first():
    records = apt_pin("packages.corp.example").split("\n\n")
    assert records[0].splitlines() == ["Package: quillgate quillgate:any quillgate-archive-keyring",
                                       'Pin: origin "packages.corp.example"', "Pin-Priority: 500"]
    assert records[1].splitlines()[0::2] == ["Package: *", "Pin-Priority: -1"]


def test_dnf_takes_only_quillgate_and_checks_both_signatures():
    repo = yum_repo("https://p.example/q").splitlines()
    for line in ["baseurl=https://p.example/q/rpm", "gpgcheck=1", "repo_gpgcheck=1",
                 "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate", "includepkgs=quillgate quillgate-release"]:
        assert line in repo
    assert repo_url(yum_repo("https://p.example/q")) == "https://p.example/q"


def test_dnf_looks_at_the_repository_again_after_ten_minutes_as_zypper_does(tmp_path):
    """dnf, reading the repository file as it reads /etc/yum.repos.d, takes its metadata as
    expired 10 minutes on, not after its own 48 hours: as zypper, whose autorefresh looks again
    after zypp.conf's repo.refresh.delay of 10 minutes."""
    dnf = pytest.importorskip("dnf")
    import dnf.conf.read
    (tmp_path / "quillgate.repo").write_text(yum_repo("https://p.example/q"))
    conf = dnf.conf.Conf()
    conf.reposdir = [str(tmp_path)]
    repos = list(dnf.conf.read.RepoReader(conf, {}))
    assert [(repo.id, repo.metadata_expire, list(repo.baseurl)) for repo in repos] == [
        ("quillgate", 600, ["https://p.example/q/rpm"])]
    assert "autorefresh=1" in zypp_repo("https://p.example/q").splitlines()


def test_the_fleet_shows_the_repository_files_that_publish_writes():
    with open(os.path.join(ROOT, "docs", "fleet.md"), encoding="utf-8") as fleet:
        shown = re.findall(r"^    \[quillgate\]\n(?:    .+\n)+", fleet.read(), re.M)
    url = "https://packages.corp.example/quillgate"
    assert [re.sub("^    ", "", block, flags=re.M) for block in shown] == [yum_repo(url), zypp_repo(url)]


@pytest.mark.parametrize("maintainer, origin", [
    ("Corp IT <it@corp.example>", "Corp IT"),
    (DEFAULT_MAINTAINER, "quillgate maintainers"),
    ("Zoë Ørsted-Núñez & Söhne (IT) <z@corp.example>", "Zoë Ørsted-Núñez & Söhne (IT)"),
    ("O'Brien Ltd. <ops@obrien.example>", "O'Brien Ltd."),
])
def test_the_release_file_names_the_organisation_as_origin(maintainer, origin, tmp_path):
    index = tmp_path / "dists/stable/main/binary-amd64"
    index.mkdir(parents=True)
    (index / "Packages").write_text("")
    release = release_file(str(tmp_path), {"amd64"}, organisation(maintainer))
    fields = {name: release_field(release, name) for name in ("Origin", "Label", "Suite", "Architectures")}
    assert fields == {"Origin": origin, "Label": "quillgate", "Suite": "stable", "Architectures": "amd64"}


@pytest.mark.parametrize("release, name, origin", [
    ("", "Corp IT", "Corp IT"),  # a new DIR
    ("Origin: quillgate\nLabel: quillgate\n", "Corp IT", "quillgate"),
    ("Suite: stable\nOrigin: Corp IT\n", "Corp IT Services", "Corp IT"),
    ("Label: quillgate\nSuite: stable\n", "Corp IT", "Corp IT"),
])
def test_the_origin_is_the_folders_own_once_it_has_one(release, name, origin):
    assert repository_origin(release, name) == origin


BY_HASH = "deb/dists/stable/main/binary-amd64/by-hash/SHA256/" + "a" * 64
BY_HASH_512 = "deb/dists/stable/main/binary-amd64/by-hash/SHA512/" + "b" * 128
PRIMARY = "rpm/repodata/" + "c" * 64 + "-primary.xml.gz"
HOUR = 3600
NOW = 1_000_000_000


@pytest.mark.parametrize("name, current, recorded, kept", [
    # Current until this publish: kept from now on.
    (BY_HASH, set(), {}, {BY_HASH: NOW}),
    (BY_HASH_512, set(), {}, {BY_HASH_512: NOW}),
    (PRIMARY, set(), {}, {PRIMARY: NOW}),
    # No longer current since an earlier publish: kept with its time, until the time is up.
    (PRIMARY, set(), {PRIMARY: NOW - 47 * HOUR}, {PRIMARY: NOW - 47 * HOUR}),
    (PRIMARY, set(), {PRIMARY: NOW - 48 * HOUR}, {}),
    # A time still to come, as a clock set wrong or an edited file would give, counts as now.
    (PRIMARY, set(), {PRIMARY: NOW + 1000 * HOUR}, {PRIMARY: NOW}),
    # Current again: the new folder has it anyway, and its old time no longer counts.
    (BY_HASH, {BY_HASH}, {BY_HASH: NOW - 47 * HOUR}, {}),
    # Files whose names carry no digest are the new folder's alone.
    ("deb/dists/stable/main/binary-amd64/Packages.gz", set(), {}, {}),
    ("deb/dists/stable/InRelease", set(), {}, {}),
    ("rpm/repodata/repomd.xml", set(), {}, {}),
    ("rpm/quillgate-0.1.0-1.x86_64.rpm", set(), {}, {}),
    ("deb/pool/main/q/quillgate/quillgate_0.1.0-1_amd64.deb", set(), {}, {}),
    ("retained", set(), {}, {}),
])
def test_hashed_files_are_kept_for_the_time_since_they_stopped_being_current(name, current, recorded, kept):
    assert to_keep({name: "copy"}, current, recorded, NOW, 48 * HOUR) == kept


def test_no_time_keeps_nothing():
    assert to_keep({BY_HASH: "copy"}, set(), {}, NOW, 0) == {}


def test_the_retained_file_carries_the_times_to_the_next_publish(tmp_path, memory):
    copies, stage = tmp_path / "copies", tmp_path / "stage"
    copies.mkdir()
    (stage / "rpm/repodata").mkdir(parents=True)
    new_primary = "rpm/repodata/" + "d" * 64 + "-primary.xml.gz"
    (stage / new_primary).write_bytes(b"new")
    (copies / "1").write_bytes(b"old by hash")
    (copies / "2").write_bytes(b"older primary")
    (copies / "3").write_text(f"{NOW - 10 * HOUR} {PRIMARY}\nnot a line\n")
    published = {BY_HASH: str(copies / "1"), PRIMARY: str(copies / "2"), "retained": str(copies / "3")}
    keep_earlier_files(str(stage), published, NOW + 0.5, 48, memory=memory)
    assert (stage / BY_HASH).read_bytes() == b"old by hash"
    assert (stage / PRIMARY).read_bytes() == b"older primary"
    assert (stage / new_primary).read_bytes() == b"new"
    assert parse_retained((stage / "retained").read_text()) == {BY_HASH: NOW, PRIMARY: NOW - 10 * HOUR}
    # 39 hours on, the older primary is past its 48 hours, the by-hash file is not.
    later = tmp_path / "later"
    (later / "rpm/repodata").mkdir(parents=True)
    again = {name: str(stage / name) for name in (BY_HASH, PRIMARY, "retained")}
    keep_earlier_files(str(later), again, NOW + 39 * HOUR, 48, memory=memory)
    assert (later / BY_HASH).exists() and not (later / PRIMARY).exists()
    assert parse_retained((later / "retained").read_text()) == {BY_HASH: NOW}
