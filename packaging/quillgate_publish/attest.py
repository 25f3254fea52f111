"""What a publication says about its packages: their SBOMs and the provenance Statement.

The build writes, beside each package, an SPDX 2.3 document (<package file>.spdx.json, by
packaging/sbom.py) and the same in CycloneDX 1.6 (<package file>.cdx.json), and, once for each architecture it built, the build record
(quillgate-<version>-<release>.<deb-arch>.build.json): the source commit and date, the
preset, every build setting, the toolchain's Debian packages and the builder. Publish signs
the RPM, which changes its bytes, so it completes each SBOM with the digest of the file it
publishes (complete_sbom), and writes one in-toto Statement v1 with a SLSA provenance v1
predicate over every package it publishes (statement), signed by SHA256SUMS and by
quillgate.intoto.json.asc. Both functions are pure: bytes in, bytes out, the same output for
the same input, no clock.
"""

import json
import re
import urllib.parse
import uuid

from . import names
from .process import Refusal, shown

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PROVENANCE_TYPE = "https://slsa.dev/provenance/v1"
# What externalParameters mean: the builds of one workflow, each a CMake preset run on a
# commit with the build settings (CMakePresets.json, cmake/BuildSettings.cmake).
BUILD_TYPE = "https://quillgate.example/build/cmake-preset/v1"
# The keyring packages: built by publish from the public keys it signs with and the URL.
KEYRING_BUILD_TYPE = "https://quillgate.example/build/publish-keyring/v1"
KEYRING_BUILDER_ID = "https://quillgate.example/builder/publish/v1"
# The machine in a tarball's name where it is not the RPM's architecture.
_TARBALL_RPM_ARCH = {"armv7l": "armv7hl"}

_SHA256 = re.compile(r"[0-9a-f]{64}")


def build_record_name(version, architecture):
    """The build record's file name of a build of version (0.1.0-1) for a Debian architecture."""
    return f"quillgate-{version}.{architecture}{names.BUILD_RECORD_SUFFIX}"


def is_build_record_name(name):
    return names.BUILD_RECORD.fullmatch(name) is not None


def read_records(paths):
    """{name: parsed build record} of the build records at paths ({name: path}), each a copy taken
    in by its digest; refuses one that is not JSON in one line that names it."""
    records = {}
    for name, path in paths.items():
        try:
            with open(path, "rb") as document:
                records[name] = json.loads(document.read())
        except (ValueError, UnicodeDecodeError) as error:
            raise Refusal(f"{shown(name)} is not a build record: {shown(str(error))}.") from None
    return records


def version_and_architecture(package_name):
    """The version (0.1.0-1) and the architecture that a quillgate package's file name gives: a
    .deb's Debian architecture, an RPM's, a tarball's machine; None for another name."""
    found = names.QUILLGATE_PARTS.fullmatch(package_name)
    if not found:
        return None
    if found.group("deb"):
        return found.group("deb_version"), found.group("deb")
    if found.group("rpm"):
        return found.group("rpm_version"), found.group("rpm")
    return found.group("tar_version"), found.group("machine")


def record_of(package_name, builds):
    """The name of the build record among builds ({name: parsed build record}) of the build that
    made package_name: the same version, and the architecture that the package's name gives;
    None if there is none."""
    found = names.QUILLGATE_PARTS.fullmatch(package_name)
    if not found:
        return None
    if found.group("deb"):
        version, field, arch = found.group("deb_version"), "deb", found.group("deb")
    elif found.group("rpm"):
        version, field, arch = found.group("rpm_version"), "rpm", found.group("rpm")
    else:
        machine = found.group("machine")
        version, field, arch = found.group("tar_version"), "rpm", _TARBALL_RPM_ARCH.get(machine, machine)
    for name, build in sorted(builds.items()):
        try:
            if build["version"] == version and build["architecture"][field] == arch:
                return name
        except (KeyError, TypeError):
            continue
    return None


def dump(document):
    """The one serialisation of every document here and in packaging/sbom.py."""
    return (json.dumps(document, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()


def _check_sha256(sha256):
    if not isinstance(sha256, str) or not _SHA256.fullmatch(sha256):
        raise ValueError(f"{sha256!r} is not a SHA-256 digest in lower-case hex")


def spdx_namespace(package_name, sha256):
    """The SPDX document namespace of the SBOM of package_name, whose file has digest sha256."""
    return f"https://spdx.org/spdxdocs/{package_name}-{sha256}"


def serial_number(namespace):
    """The CycloneDX serial number of the document whose SPDX namespace is namespace."""
    return f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, namespace)}"


def purl(package, version, architecture, distribution):
    """The package URL of a Debian package (architecture "source" for a source package)."""
    quoted = urllib.parse.quote(version, safe="")
    return f"pkg:deb/debian/{package}@{quoted}?arch={architecture}&distro={distribution}"


def complete_sbom(document, package_name, sha256):
    """The SBOM, SPDX 2.3 or CycloneDX 1.6, with the SHA-256 of package_name set to sha256, as
    bytes.

    The document must be one that packaging/sbom.py wrote for package_name. In SPDX, its name
    is the file name and it DESCRIBES a package of that packageFileName; in CycloneDX, the
    metadata's component is the file of that name. The SPDX namespace and the CycloneDX
    serial number, which follow from the digest, change with it. Raises ValueError with a
    one-line reason otherwise.
    """
    _check_sha256(sha256)
    try:
        sbom = json.loads(document)
    except (ValueError, UnicodeDecodeError) as error:
        raise ValueError(f"the SBOM of {package_name} is not JSON: {error}") from None
    if isinstance(sbom, dict) and sbom.get("bomFormat") == "CycloneDX":
        return _complete_cyclonedx(sbom, package_name, sha256)
    if not isinstance(sbom, dict) or sbom.get("spdxVersion") != "SPDX-2.3":
        raise ValueError(f"the SBOM of {package_name} is neither an SPDX 2.3 document nor "
                         "a CycloneDX one")
    described = {r.get("relatedSpdxElement") for r in sbom.get("relationships", [])
                 if r.get("spdxElementId") == "SPDXRef-DOCUMENT"
                 and r.get("relationshipType") == "DESCRIBES"}
    packages = [p for p in sbom.get("packages", [])
                if p.get("SPDXID") in described and p.get("packageFileName") == package_name]
    if sbom.get("name") != package_name or len(packages) != 1:
        raise ValueError(f"the SBOM {sbom.get('name')!r} does not describe {package_name}")
    package = packages[0]
    others = [c for c in package.get("checksums", []) if c.get("algorithm") != "SHA256"]
    package["checksums"] = others + [{"algorithm": "SHA256", "checksumValue": sha256}]
    sbom["documentNamespace"] = spdx_namespace(package_name, sha256)
    return dump(sbom)


def _complete_cyclonedx(sbom, package_name, sha256):
    subject = sbom.get("metadata", {}).get("component", {})
    if sbom.get("specVersion") != "1.6" or subject.get("type") != "file" \
            or subject.get("name") != package_name:
        raise ValueError(f"the CycloneDX SBOM {subject.get('name')!r} does not describe "
                         f"{package_name}")
    others = [h for h in subject.get("hashes", []) if h.get("alg") != "SHA-256"]
    subject["hashes"] = others + [{"alg": "SHA-256", "content": sha256}]
    sbom["serialNumber"] = serial_number(spdx_namespace(package_name, sha256))
    return dump(sbom)


def statement(subjects, builds, unrecorded=(), reproduced=()):
    """The provenance of one publication: an in-toto Statement v1, SLSA provenance v1, as bytes.

    subjects are (package file name, SHA-256) pairs, every package published; builds are the
    parsed build record documents of the builds that made them, one for each architecture. The
    predicate's externalParameters hold each build's source commit and date, preset and
    settings; resolvedDependencies the source commits and the toolchains' Debian packages;
    runDetails the builder, which all builds must share. unrecorded names the subjects that a
    folder of an earlier publish served before builds were recorded; externalParameters lists
    them as such. reproduced are the entries (reproduction()) of the subjects that publish
    built again from their source and found the same; externalParameters lists them too.
    Sorted throughout, so the same input in any order gives the same bytes. Raises ValueError
    with a one-line reason.
    """
    digests = {}
    for name, sha256 in subjects:
        _check_sha256(sha256)
        if digests.setdefault(name, sha256) != sha256:
            raise ValueError(f"{name} is given with two digests")
    if not digests:
        raise ValueError("a Statement needs at least one package")
    builds, unrecorded = list(builds), sorted(unrecorded)
    if not builds and not unrecorded:
        raise ValueError("a Statement needs the build record of at least one build")
    if not set(unrecorded) <= set(digests):
        raise ValueError("a package without a build record is not a subject")
    try:
        builders = {json.dumps(b["builder"], sort_keys=True) for b in builds}
        if len(builders) > 1:
            raise ValueError("the builds name different builders: "
                             + ", ".join(sorted(json.loads(b)["id"] for b in builders)))
        parameters = sorted(
            ({"architecture": b["architecture"]["deb"], "version": b["version"],
              "sourceCommit": b["sourceCommit"], "sourceDate": b["sourceDate"],
              "preset": b["preset"], "settings": b["settings"]} for b in builds),
            key=lambda p: (p["architecture"], p["version"], p["sourceCommit"]))
        dependencies = {}
        for build in builds:
            commit = build["sourceCommit"]
            dependencies["git:" + commit] = {"name": "quillgate-source",
                                             "digest": {"gitCommit": commit}}
            for record in build["toolchain"]:
                uri = purl(record["package"], record["version"], record["architecture"],
                           build["builder"]["distribution"])
                entry = dependencies.setdefault(uri, {
                    "uri": uri, "name": record["package"],
                    "annotations": {"roles": [], "source": record["source"],
                                    "sourceVersion": record["sourceVersion"]}})
                if record["role"] not in entry["annotations"]["roles"]:
                    entry["annotations"]["roles"] = sorted(
                        entry["annotations"]["roles"] + [record["role"]])
        builder = builds[0]["builder"] if builds else {"id": KEYRING_BUILDER_ID, "distribution": ""}
    except (KeyError, TypeError) as error:
        raise ValueError(f"a build record document lacks {error}") from None
    external = {"builds": parameters}
    if unrecorded:
        external["unrecorded"] = unrecorded
    reproduced = sorted(reproduced, key=lambda entry: entry["package"])
    if not {entry["package"] for entry in reproduced} <= set(digests):
        raise ValueError("a package reproduced is not a subject")
    if reproduced:
        external["reproduced"] = reproduced
    return dump({
        "_type": STATEMENT_TYPE,
        "subject": [{"name": name, "digest": {"sha256": digests[name]}}
                    for name in sorted(digests)],
        "predicateType": PROVENANCE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": external,
                "resolvedDependencies": [dependencies[key] for key in sorted(dependencies)],
            },
            "runDetails": {
                "builder": {"id": builder["id"],
                            "version": {"distribution": builder["distribution"]}},
            },
        },
    })


def reproduction(package, commit, preset, settings, toolchain, rebuilder, tree="", signer=(), tag=""):
    """What a Statement says of a package that publish built again and found the same: the
    commit and its tree, preset and settings (cache variable, value) it built, the toolchain's
    Debian packages and versions ((package, version) pairs) it built with, and its own builder
    id; where the commit counted by a signature, the signer (("openpgp", fingerprint) or ("ssh",
    principal, key fingerprint)) and the tag that carried it ("" for the commit's own)."""
    entry = {"package": package, "sourceCommit": commit, "preset": preset,
             "settings": dict(sorted(settings)),
             "toolchain": [{"package": name, "version": version} for name, version in sorted(toolchain)],
             "rebuiltBy": rebuilder}
    if tree:
        entry["sourceTree"] = tree
    if signer:
        entry["sourceSigner"] = {"openpgp": {"fingerprint": signer[1]}} if signer[0] == "openpgp" else \
            {"ssh": {"principal": signer[1], "fingerprint": signer[2]}}
        entry["sourceSignedBy"] = {"tag": tag} if tag else {"commit": commit}
    return entry


def reproductions(document):
    """The reproduced entries of a Statement that statement() wrote (bytes), by package; {} for
    a Statement that has none."""
    try:
        entries = json.loads(document)["predicate"]["buildDefinition"]["externalParameters"].get("reproduced", [])
        return {entry["package"]: entry for entry in entries}
    except (ValueError, KeyError, TypeError, AttributeError):
        raise ValueError("the Statement of the folder is not one that publish wrote") from None


def keyring_statement(subjects, fingerprints, url):
    """The provenance of the keyring packages, which publish builds: an in-toto Statement v1,
    SLSA provenance v1, as bytes. subjects are (package file name, SHA-256) pairs; the keys'
    fingerprints and the URL (or "") are what publish built the newest of them from."""
    digests = dict(subjects)
    if not digests:
        raise ValueError("a Statement needs at least one package")
    for sha256 in digests.values():
        _check_sha256(sha256)
    return dump({
        "_type": STATEMENT_TYPE,
        "subject": [{"name": name, "digest": {"sha256": digests[name]}} for name in sorted(digests)],
        "predicateType": PROVENANCE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": KEYRING_BUILD_TYPE,
                "externalParameters": {"keys": sorted(fingerprints), "url": url},
            },
            "runDetails": {"builder": {"id": KEYRING_BUILDER_ID}},
        },
    })
