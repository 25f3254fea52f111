"""The client files that set a machine up by hand, and the apt repository's Release file."""

import os
import re

import pytest

from quillgate_publish.keyring import DEFAULT_MAINTAINER, organisation
from quillgate_publish.repositories import (apt_pin, release_field, release_file, repo_url, repository_origin, yum_repo,
                                            zypp_repo)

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
