"""What DIR says of its packages: two signed Statements whose subjects are exactly the packages
it serves, each quillgate package with the record of its own build, the keyring packages as
built by publish; and the records of packages DIR holds come from DIR alone."""

import hashlib
import json
import os
import re
import shutil
import subprocess

from conftest import DEB_ARCH, PROVIDER, VERSION, build, record_name, state, write_sums
from quillgate_publish import names

KEYRING_STATEMENT = "quillgate-keyring.intoto.json"
PACKAGE = re.compile(r"quillgate.*\.(deb|rpm|tar\.gz)")


def statement(dist, name):
    keyring = os.path.join(dist, names.KEYRING_FILE)
    subprocess.run(["gpgv", "--keyring", keyring, f"{name}.asc", name], cwd=dist, check=True, capture_output=True)
    with open(os.path.join(dist, name)) as document:
        return json.load(document)


def subjects(document):
    return {s["name"]: s["digest"]["sha256"] for s in document["subject"]}


def test_the_statements_cover_exactly_what_dir_serves(tmp_path, publisher, release1):
    dist = str(tmp_path / "dist")
    publisher("--out", dist, "--provider", PROVIDER, release1, check=True)
    release2 = build(str(tmp_path / "release2"), release=2, origin="https://login2.example.com")
    publisher("--out", dist, "--provider", "https://login2.example.com", release2, check=True)
    served = {n: hashlib.sha256(open(os.path.join(dist, n), "rb").read()).hexdigest()
              for n in os.listdir(dist) if PACKAGE.fullmatch(n)}
    packages, keyring = statement(dist, "quillgate.intoto.json"), statement(dist, KEYRING_STATEMENT)
    assert {**subjects(packages), **subjects(keyring)} == served
    assert all(n.startswith("quillgate-archive-keyring_") or n.startswith("quillgate-release-")
               for n in subjects(keyring))
    external = packages["predicate"]["buildDefinition"]["externalParameters"]
    assert sorted((b["version"], b["settings"]["providerOrigin"]) for b in external["builds"]) == [
        (f"{VERSION}-1", PROVIDER), (f"{VERSION}-2", "https://login2.example.com")]
    assert "unrecorded" not in external
    assert keyring["predicate"]["runDetails"]["builder"]["id"].endswith("/builder/publish/v1")


def test_an_edited_older_record_from_a_pkgdir_changes_nothing(tmp_path, publisher, release1):
    dist = str(tmp_path / "dist")
    publisher("--out", dist, "--provider", PROVIDER, release1, check=True)
    recorded = open(os.path.join(dist, record_name(f"{VERSION}-1")), "rb").read()
    release3 = build(str(tmp_path / "release3"), release=3)
    with open(os.path.join(release3, record_name(f"{VERSION}-1")), "w") as edited:
        edited.write(recorded.decode().replace(PROVIDER, "https://evil.example"))
    write_sums(release3)
    publisher("--out", dist, "--provider", PROVIDER, release3, check=True)
    assert open(os.path.join(dist, record_name(f"{VERSION}-1")), "rb").read() == recorded
    builds = statement(dist, "quillgate.intoto.json")["predicate"]["buildDefinition"]["externalParameters"]["builds"]
    assert {b["settings"]["providerOrigin"] for b in builds} == {PROVIDER}


def test_a_pkgdirs_record_of_no_package_it_publishes_stays_out(tmp_path, publisher, release1):
    # A build folder keeps the records of every release built in it; one of no package that
    # publish signs now (a release withdrawn, or one that never was) is not signed into DIR.
    dist = str(tmp_path / "dist")
    publisher("--out", dist, "--provider", PROVIDER, release1, check=True)
    release2 = build(str(tmp_path / "release2"), release=2)
    record = json.load(open(os.path.join(release2, record_name(f"{VERSION}-2"))))
    with open(os.path.join(release2, record_name(f"{VERSION}-9")), "w") as stray:
        json.dump({**record, "version": f"{VERSION}-9", "settings": {"providerOrigin": "https://evil.example"}},
                  stray)
    write_sums(release2)
    publisher("--out", dist, "--provider", PROVIDER, release2, check=True)
    assert sorted(n for n in os.listdir(dist) if n.endswith(".build.json")) == [
        record_name(f"{VERSION}-1"), record_name(f"{VERSION}-2")]
    assert record_name(f"{VERSION}-9") not in open(os.path.join(dist, names.SUMS)).read()
    builds = statement(dist, "quillgate.intoto.json")["predicate"]["buildDefinition"]["externalParameters"]["builds"]
    assert sorted(b["version"] for b in builds) == [f"{VERSION}-1", f"{VERSION}-2"]


def test_a_new_package_without_its_build_record_is_refused(tmp_path, publisher, release1):
    dist = str(tmp_path / "dist")
    publisher("--out", dist, "--provider", PROVIDER, release1, check=True)
    release2 = build(str(tmp_path / "release2"), release=2)
    os.remove(os.path.join(release2, record_name(f"{VERSION}-2")))
    write_sums(release2)
    before = state(dist)
    done = publisher("--out", dist, "--provider", PROVIDER, release2)
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert "has no build record beside it" in done.stderr and state(dist) == before


def test_the_documented_check_finds_every_download_covered_and_a_stranger_not(tmp_path, publisher, release1):
    # docs/sbom.md's check, in a folder of downloads, under sh.
    dist = str(tmp_path / "dist")
    publisher("--out", dist, "--provider", PROVIDER, release1, check=True)
    downloads = str(tmp_path / "downloads")
    os.mkdir(downloads)
    for name in os.listdir(dist):
        if os.path.isfile(os.path.join(dist, name)):
            shutil.copy(os.path.join(dist, name), downloads)
    check = """set -e
        jq -r '.subject[] | "\\(.digest.sha256)  \\(.name)"' quillgate.intoto.json quillgate-keyring.intoto.json >covered
        for package in quillgate*.deb quillgate*.rpm quillgate*.tar.gz; do
          grep -qxF "$(sha256sum "$package")" covered || { echo "$package is not covered"; exit 1; }
        done
        """
    assert subprocess.run(["sh", "-c", check], cwd=downloads, capture_output=True).returncode == 0
    shutil.copy(os.path.join(build(str(tmp_path / "release2"), release=2), f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"),
                downloads)
    done = subprocess.run(["sh", "-c", check], cwd=downloads, capture_output=True, text=True)
    assert done.returncode == 1 and "is not covered" in done.stdout
