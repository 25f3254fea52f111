"""Tests of quillgate_publish.attest: the SBOM completed with the published digest, and the
provenance Statement over a publication of two architectures' builds. The SBOMs here are the
ones packaging/sbom.py writes, SPDX and CycloneDX, from a build record fixture. With
QUILLGATE_ATTEST_VALIDATOR naming a folder where tests/attest is installed, CycloneDX's own
validator judges a completed SBOM too, and with QUILLGATE_STATEMENT_VALIDATOR naming the
in-toto attestation framework's validator (.ci/packages.sh builds it), the Statement."""

import copy
import hashlib
import json
import os
import shutil
import subprocess
import unittest.mock

import pytest

import sbom  # packaging/sbom.py, which the build runs
from quillgate_publish import attest, names
from quillgate_publish import take_packages, write
from quillgate_publish.packages import Package
from quillgate_publish.process import Refusal
from quillgate_publish.write import statements, write_sboms


def record(role, package, version, arch, source, source_version, built_using=""):
    return {"role": role, "file": f"/usr/lib/{role}", "package": package, "version": version,
            "architecture": arch, "source": source, "sourceVersion": source_version,
            "builtUsing": built_using}


AMD64 = {
    "name": "quillgate",
    "version": "0.1.0-1",
    "architecture": {"deb": "amd64", "rpm": "x86_64"},
    "preset": "package",
    "settings": {"providerOrigin": "https://idp.corp.example:8443", "clientId": "cli \"1\"",
                 "redirectUri": ["http://127.0.0.1:8400/cb"], "release": "1",
                 "maintainer": "Corp IT <it@corp.example>",
                 "homepage": "https://corp.example/help"},
    "toolchain": [
        record("compiler", "g++-12", "12.2.0-14+deb12u1", "amd64", "gcc-12", "12.2.0-14+deb12u1"),
        record("linker", "binutils-x86-64-linux-gnu", "2.40-2", "amd64", "binutils", "2.40-2"),
        record("libc.a", "libc6-dev", "2.36-9+deb12u13", "amd64", "glibc", "2.36-9+deb12u13"),
        record("libc.so.6", "libc6", "2.36-9+deb12u13", "amd64", "glibc", "2.36-9+deb12u13"),
        record("libstdc++.a", "libstdc++-12-dev", "12.2.0-14+deb12u1", "amd64", "gcc-12",
               "12.2.0-14+deb12u1"),
        record("libstdc++.so.6", "libstdc++6", "12.2.0-14+deb12u1", "amd64", "gcc-12",
               "12.2.0-14+deb12u1"),
    ],
    "libraries": {"glibc": {"source": "glibc", "sourceVersion": "2.36-9+deb12u13"},
                  "libstdc++": {"source": "gcc-12", "sourceVersion": "12.2.0-14+deb12u1"}},
    "builder": {"id": "https://quillgate.example/builder/cmake-cpack/v1",
                "distribution": "debian-12"},
    "sourceCommit": "0123456789abcdef0123456789abcdef01234567",
    "sourceDate": "2026-12-21T10:00:00Z",
}

ARM64 = copy.deepcopy(AMD64)
ARM64.update(architecture={"deb": "arm64", "rpm": "aarch64"}, preset="arm64", libraries={
    "glibc": {"source": "glibc", "sourceVersion": "2.36-8"},
    "libstdc++": {"source": "gcc-12", "sourceVersion": "12.2.0-14"}}, toolchain=[
    record("compiler", "g++-12-aarch64-linux-gnu", "12.2.0-14cross1", "amd64", "gcc-12-cross", "15",
           "gcc-12 (= 12.2.0-14)"),
    record("libc.a", "libc6-dev-arm64-cross", "2.36-8cross1", "all", "cross-toolchain-base", "66",
           "binutils (= 2.40-2), glibc (= 2.36-8)"),
    # The same package as the compiler's, in another role: one dependency with two roles.
    record("libstdc++.a", "g++-12-aarch64-linux-gnu", "12.2.0-14cross1", "amd64",
           "gcc-12-cross", "15", "gcc-12 (= 12.2.0-14)"),
])

SHA_A = "a" * 64
SHA_B = "b" * 64


DEB = "quillgate_0.1.0-1_amd64.deb"


@pytest.fixture(params=["spdx", "cdx"])
def deb_sbom(request, tmp_path):
    """The .deb's SBOM, SPDX or CycloneDX, as the build writes it, and the .deb's digest then."""
    deb = tmp_path / DEB
    deb.write_bytes(b"the unsigned package")
    document = sbom.spdx(AMD64, str(deb), "deb", {"libc.so.6"})
    if request.param == "cdx":
        document = sbom.cyclonedx(document)
    return attest.dump(document), hashlib.sha256(b"the unsigned package").hexdigest()


def digest_and_identity(document):
    """The package digest an SBOM holds, and the identity that follows from it."""
    if "bomFormat" in document:
        subject = document["metadata"]["component"]
        return [h["content"] for h in subject["hashes"]], document["serialNumber"]
    package = next(p for p in document["packages"] if p["SPDXID"] == "SPDXRef-Package")
    return [c["checksumValue"] for c in package["checksums"]], document["documentNamespace"]


def without_digest(document):
    document = json.loads(json.dumps(document))
    for key in ("serialNumber", "documentNamespace"):
        document.pop(key, None)
    for package in document.get("packages", []):
        package.pop("checksums", None)
    document.get("metadata", {}).get("component", {}).pop("hashes", None)
    return document


class TestCompleteSbom:
    def test_sets_the_published_digest_and_identity_and_leaves_the_rest(self, deb_sbom):
        built, _ = deb_sbom
        completed = attest.complete_sbom(built, DEB, SHA_A)
        before, after = json.loads(built), json.loads(completed)
        digests, identity = digest_and_identity(after)
        assert digests == [SHA_A]
        assert identity != digest_and_identity(before)[1]
        assert without_digest(before) == without_digest(after)

    def test_the_build_digest_gives_the_build_bytes(self, deb_sbom):
        # publish completing an unchanged .deb must not change its SBOM, or the SBOM's own
        # line in the build's SHA256SUMS stops matching.
        built, digest = deb_sbom
        assert attest.complete_sbom(built, DEB, digest) == built

    @pytest.mark.parametrize("document, name, sha256, reason", [
        (None, "quillgate-0.1.0-1.x86_64.rpm", SHA_A, "does not describe"),
        (b"{not json", DEB, SHA_A, "not JSON"),
        (b'{"spdxVersion": "SPDX-2.2"}', DEB, SHA_A, "neither an SPDX 2.3"),
        (b"[]", DEB, SHA_A, "neither an SPDX 2.3"),
        (b'{"bomFormat": "CycloneDX", "specVersion": "1.5"}', DEB, SHA_A, "does not describe"),
        (None, DEB, SHA_A.upper(), "not a SHA-256"),
        (None, DEB, SHA_A[:63], "not a SHA-256"),
    ])
    def test_refuses_with_one_line(self, deb_sbom, document, name, sha256, reason):
        with pytest.raises(ValueError, match=reason) as error:
            attest.complete_sbom(document or deb_sbom[0], name, sha256)
        assert "\n" not in str(error.value)

    def test_refuses_a_document_whose_described_package_is_another_file(self, deb_sbom):
        document = json.loads(deb_sbom[0])
        for package in document.get("packages", []):
            if package["SPDXID"] == "SPDXRef-Package":
                package["packageFileName"] = "quillgate-0.1.0-1.x86_64.rpm"
        if "metadata" in document:
            document["metadata"]["component"]["name"] = "quillgate-0.1.0-1.x86_64.rpm"
        with pytest.raises(ValueError, match="does not describe"):
            attest.complete_sbom(json.dumps(document).encode(), DEB, SHA_A)


class TestSbomOfTheBuild:
    """What packaging/sbom.py writes, read back as the security team's query reads it."""

    @pytest.mark.parametrize("info, needs, glibc, static", [
        (AMD64, {"libc.so.6"}, ("glibc", "2.36-9+deb12u13"), {"gcc-12"}),
        (AMD64, set(), ("glibc", "2.36-9+deb12u13"), {"glibc", "gcc-12"}),
        (ARM64, set(), ("glibc", "2.36-8"), {"glibc", "gcc-12"}),
    ])
    def test_links(self, tmp_path, info, needs, glibc, static):
        package = tmp_path / "quillgate.pkg"
        package.write_bytes(b"x")
        document = sbom.spdx(info, str(package), "rpm", needs)
        by_id = {p["SPDXID"]: p for p in document["packages"]}
        linked = {by_id[r["relatedSpdxElement"]]["name"] for r in document["relationships"]
                  if r["relationshipType"] == "STATIC_LINK"}
        assert linked == static
        library = next(p for p in document["packages"] if p["name"] == "glibc")
        assert (library["name"], library["versionInfo"]) == glibc
        if info is ARM64:  # the cross toolchain's package is what was linked, and is named
            refs = [r["referenceLocator"] for r in library["externalRefs"]]
            assert "pkg:deb/debian/libc6-dev-arm64-cross@2.36-8cross1?arch=all&distro=debian-12" in refs
            assert "pkg:deb/debian/glibc@2.36-8?arch=source&distro=debian-12" in refs

    def test_origin_of_a_cross_library_is_its_built_using(self):
        assert sbom.origin(ARM64["toolchain"][1], sbom.LIBRARIES["glibc"]) == ("glibc", "2.36-8")
        with pytest.raises(sbom.Failure):
            sbom.origin(ARM64["toolchain"][0], sbom.LIBRARIES["glibc"])


def make_statement(subjects=None, builds=None):
    subjects = subjects if subjects is not None else [
        ("quillgate_0.1.0-1_arm64.deb", SHA_B), ("quillgate_0.1.0-1_amd64.deb", SHA_A)]
    return attest.statement(subjects, builds if builds is not None else [ARM64, AMD64])


class TestStatement:
    def test_covers_every_package_and_every_build(self):
        document = json.loads(make_statement())
        assert document["_type"] == "https://in-toto.io/Statement/v1"
        assert document["predicateType"] == "https://slsa.dev/provenance/v1"
        assert document["subject"] == [
            {"name": "quillgate_0.1.0-1_amd64.deb", "digest": {"sha256": SHA_A}},
            {"name": "quillgate_0.1.0-1_arm64.deb", "digest": {"sha256": SHA_B}}]
        definition = document["predicate"]["buildDefinition"]
        assert definition["buildType"].startswith("https://quillgate.example/")
        builds = definition["externalParameters"]["builds"]
        assert [(b["architecture"], b["preset"]) for b in builds] == [("amd64", "package"),
                                                                      ("arm64", "arm64")]
        for build in builds:
            assert build["sourceCommit"] == AMD64["sourceCommit"]
            assert build["settings"] == AMD64["settings"]
        assert document["predicate"]["runDetails"]["builder"]["id"] == AMD64["builder"]["id"]

    def test_dependencies_are_the_source_and_each_toolchain_package_once(self):
        dependencies = json.loads(make_statement())["predicate"]["buildDefinition"][
            "resolvedDependencies"]
        names = [d["name"] for d in dependencies]
        assert names.count("quillgate-source") == 1
        assert {"gitCommit": AMD64["sourceCommit"]} in [d.get("digest") for d in dependencies]
        cross = [d for d in dependencies if d["name"] == "g++-12-aarch64-linux-gnu"]
        assert len(cross) == 1 and cross[0]["annotations"]["roles"] == ["compiler", "libstdc++.a"]
        assert "pkg:deb/debian/libc6-dev-arm64-cross@2.36-8cross1?arch=all&distro=debian-12" in \
            [d.get("uri") for d in dependencies]
        assert "pkg:deb/debian/libc6-dev@2.36-9%2Bdeb12u13?arch=amd64&distro=debian-12" in \
            [d.get("uri") for d in dependencies]

    def test_same_bytes_from_any_order(self):
        reordered = make_statement(
            [("quillgate_0.1.0-1_amd64.deb", SHA_A), ("quillgate_0.1.0-1_arm64.deb", SHA_B)],
            [AMD64, ARM64])
        assert reordered == make_statement()
        assert reordered.endswith(b"}\n")

    @pytest.mark.parametrize("subjects, builds, reason", [
        ([], None, "at least one package"),
        (None, [], "at least one build"),
        ([("a.deb", SHA_A), ("a.deb", SHA_B)], None, "two digests"),
        ([("a.deb", "sha256:" + SHA_A)], None, "not a SHA-256"),
        (None, [AMD64, dict(ARM64, builder={"id": "https://other.example/", "distribution": "x"})],
         "different builders"),
        (None, [{k: v for k, v in AMD64.items() if k != "settings"}], "lacks 'settings'"),
    ])
    def test_refuses_with_one_line(self, subjects, builds, reason):
        with pytest.raises(ValueError, match=reason) as error:
            make_statement(subjects, builds)
        assert "\n" not in str(error.value)


def test_file_names():
    name = attest.build_record_name("0.1.0-1", "arm64")
    assert name == "quillgate-0.1.0-1.arm64.build.json"
    assert attest.is_build_record_name(name)
    assert not attest.is_build_record_name("quillgate-0.1.0-1.arm64.build.json.asc")
    assert names.STATEMENT_SIGNATURE == "quillgate.intoto.json.asc"



@pytest.mark.skipif(not os.environ.get("QUILLGATE_ATTEST_VALIDATOR"),
                    reason="QUILLGATE_ATTEST_VALIDATOR names no folder with the validator")
def test_the_validator_accepts_a_completed_sbom_and_refuses_a_broken_one(tmp_path):
    deb = tmp_path / DEB
    deb.write_bytes(b"the unsigned package")
    built = attest.dump(sbom.cyclonedx(sbom.spdx(AMD64, str(deb), "deb", {"libc.so.6"})))
    good = tmp_path / (DEB + names.CYCLONEDX_SUFFIX)
    good.write_bytes(attest.complete_sbom(built, DEB, SHA_A))
    broken = tmp_path / ("broken" + names.CYCLONEDX_SUFFIX)
    document = json.loads(good.read_bytes())
    document["metadata"]["component"]["hashes"][0]["alg"] = "SHA256"
    broken.write_text(json.dumps(document))
    validate = os.path.join(os.environ["QUILLGATE_ATTEST_VALIDATOR"], "validate.mjs")
    result = subprocess.run([shutil.which("node") or "node", validate, str(good), str(broken)],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert f"{good}: valid CycloneDX 1.6" in result.stdout.splitlines()
    assert f"{broken}: not valid CycloneDX 1.6: " in result.stdout


@pytest.mark.skipif(not os.environ.get("QUILLGATE_STATEMENT_VALIDATOR"),
                    reason="QUILLGATE_STATEMENT_VALIDATOR names no validate-statement")
def test_the_in_toto_validator_accepts_the_statement(tmp_path):
    good = tmp_path / names.STATEMENT
    good.write_bytes(make_statement())
    broken = tmp_path / "broken.intoto.json"
    document = json.loads(good.read_bytes())
    del document["predicate"]["buildDefinition"]["buildType"]
    broken.write_text(json.dumps(document))
    result = subprocess.run([os.environ["QUILLGATE_STATEMENT_VALIDATOR"], str(good), str(broken)],
                            capture_output=True, text=True)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert f"{good}: valid in-toto Statement v1 with SLSA provenance v1" in lines
    assert any(line.startswith(f"{broken}: not a valid") for line in lines)


COMMIT, TREE = "c" * 40, "e" * 40
BUILT = {"package": "quillgate_0.1.0-1_amd64.deb", "sourceCommit": COMMIT, "preset": "package",
         "settings": {"QUILLGATE_PROVIDER_HOST": "https://id.example"},
         "toolchain": [{"package": "g++-12", "version": "12.2.0-14"}], "rebuiltBy": "https://r.example/v1"}


@pytest.mark.parametrize("source, said", [
    ({}, {}),
    ({"tree": TREE}, {"sourceTree": TREE}),
    ({"tree": TREE, "signer": ("openpgp", "A" * 40), "tag": "v0.1.0-1"},
     {"sourceTree": TREE, "sourceSigner": {"openpgp": {"fingerprint": "A" * 40}}, "sourceSignedBy": {"tag": "v0.1.0-1"}}),
    ({"tree": TREE, "signer": ("ssh", "alice@corp.example", "SHA256:abc")},
     {"sourceTree": TREE, "sourceSigner": {"ssh": {"principal": "alice@corp.example", "fingerprint": "SHA256:abc"}},
      "sourceSignedBy": {"commit": COMMIT}}),
])
def test_a_reproduction_names_the_tree_and_the_signature_that_made_its_commit_count(source, said):
    entry = attest.reproduction(BUILT["package"], COMMIT, "package", (("QUILLGATE_PROVIDER_HOST", "https://id.example"),),
                                (("g++-12", "12.2.0-14"),), "https://r.example/v1", **source)
    assert entry == {**BUILT, **said}


def test_a_statement_that_cannot_be_made_is_named_not_a_package_that_is_fine():
    digests = {"quillgate_0.1.0-1_amd64.deb": SHA_A, "quillgate_0.1.0-1_arm64.deb": SHA_B,
               "quillgate-archive-keyring_1_all.deb": SHA_A}
    other = dict(ARM64, builder={"id": "https://other.example/", "distribution": "x"})
    records = {attest.build_record_name("0.1.0-1", "amd64"): AMD64, attest.build_record_name("0.1.0-1", "arm64"): other}
    with pytest.raises(Refusal) as refused:
        statements(digests, records, ["A" * 40], [], "", {})
    assert str(refused.value).startswith("quillgate.intoto.json cannot be made: the builds name different builders")
    assert not any(name in str(refused.value) for name in digests)


@pytest.mark.parametrize("document", [b'{"spdxVersion": "SPDX-2.3", "relationships": [1]}',
                                      b'{"bomFormat": "CycloneDX", "metadata": []}', b"[]", b"{"])
def test_an_sbom_that_cannot_be_completed_is_refused_in_one_line_naming_it(document, tmp_path, memory):
    name = "quillgate_0.1.0-1_amd64.deb.spdx.json"
    (tmp_path / "given").write_bytes(document)
    (tmp_path / "stage").mkdir()
    with pytest.raises(Refusal) as refused:
        write_sboms(str(tmp_path / "stage"), {name: str(tmp_path / "given")}, {"quillgate_0.1.0-1_amd64.deb": SHA_A},
                    memory=memory)
    assert str(refused.value).startswith(f"{name} cannot be published: ") and "\n" not in str(refused.value)
    assert not (tmp_path / "stage" / name).exists()


@pytest.mark.parametrize("served_digest, carried", [(SHA_A, True), (SHA_B, False)])
def test_dirs_completed_sbom_is_carried_over_while_its_package_is_the_same(served_digest, carried, deb_sbom,
                                                                            tmp_path, memory):
    """DIR's SBOM of a package it serves again with the same digest is taken as it is, a hard
    link of its verified copy; when the package's digest changed (an RPM signed anew), it is
    completed again with the new one. A PKGDIR's SBOM is always completed."""
    built, _ = deb_sbom
    name = f"{DEB}{names.SPDX_SUFFIX if b'spdxVersion' in built else names.CYCLONEDX_SUFFIX}"
    copies, stage = tmp_path / "published", tmp_path / "stage"
    copies.mkdir()
    stage.mkdir()
    (copies / "sbom").write_bytes(attest.complete_sbom(built, DEB, SHA_A))
    (copies / "package").write_bytes(b"a")  # a stand-in whose digest is not SHA_A
    published = {name: str(copies / "sbom"), DEB: str(copies / "package")}
    digests = {DEB: served_digest}
    with unittest.mock.patch.object(write, "sha256", lambda path, memory: SHA_A):  # DIR's digest of DEB
        write_sboms(str(stage), dict(published), digests, published, memory=memory)
    same_file = os.path.samefile(stage / name, copies / "sbom")
    assert same_file == carried
    assert digest_and_identity(json.loads((stage / name).read_bytes()))[0] == [served_digest]
    given = tmp_path / "given"
    given.write_bytes(built)
    (tmp_path / "again").mkdir()
    write_sboms(str(tmp_path / "again"), {name: str(given)}, {DEB: SHA_A}, published, memory=memory)
    assert digest_and_identity(json.loads((tmp_path / "again" / name).read_bytes()))[0] == [SHA_A]


# (the SBOM's package, whether DIR serves the SBOM and the package, whether the keys given signed
# DIR last, whether the check reads it): DIR's own SBOM of a package that keeps its bytes is carried
# over unread, so its check adds no refusal; one that write_sboms() may complete is checked.
@pytest.mark.parametrize("package, from_dir, signed_last, read", [
    ("quillgate_0.1.0-1_amd64.deb", True, False, False),
    ("quillgate-0.1.0-1.x86_64.rpm", True, True, False),
    ("quillgate-0.1.0-1.x86_64.rpm", True, False, True),  # an RPM that may be signed anew
    ("quillgate_0.1.0-1_amd64.deb", False, True, True),  # a PKGDIR's
])
def test_the_first_phase_reads_each_sbom_that_the_second_may_complete(package, from_dir, signed_last, read,
                                                                     tmp_path, memory):
    name = package + names.SPDX_SUFFIX
    (tmp_path / "sbom").write_bytes(b"not JSON")
    (tmp_path / "package").write_bytes(b"a package")
    copies = {name: str(tmp_path / "sbom"), package: str(tmp_path / "package")}
    published, new, taken = (copies, [], {}) if from_dir else \
        ({}, [Package(package, copies[package], package)], {name: copies[name]})
    if read:
        with pytest.raises(Refusal, match=f"^{name} cannot be published: the SBOM of {package} is not JSON: "):
            take_packages.check_sboms(published, new, taken, signed_last, memory=memory)
    else:
        take_packages.check_sboms(published, new, taken, signed_last, memory=memory)
