"""The client files that set a machine up by hand, and the apt repository's Release file."""

import pytest

from quillgate_publish.keyring import DEFAULT_MAINTAINER, organisation
from quillgate_publish.repositories import apt_pin, release_field, release_file, repo_url, repository_origin, yum_repo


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
