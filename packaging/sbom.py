#!/usr/bin/env python3
"""What each package holds and how it was built, written beside the packages.

    sbom.py toolchain OUTPUT --source-dir DIR --compiler CXX --linker LD --library FILE...
                      --deb-arch ARCH --rpm-arch ARCH --version V --preset P
                      --setting=NAME=VALUE... --redirect-uris=URI;URI...
        At configure time: finds the Debian package of every toolchain file (dpkg -S) and its
        source package and version (dpkg-query), and writes OUTPUT, the build record without the
        commit. CMake reads the linked libraries' versions from it for the packages' fields.

    sbom.py package BUILD_RECORD PACKAGE KIND EXECUTABLE READELF FOLDER
        After cpack made PACKAGE (KIND deb, rpm or tgz) from EXECUTABLE: writes into
        FOLDER, where cpack puts the packages, the build record with the source commit
        (quillgate-<version>.<deb-arch>.build.json), PACKAGE.spdx.json, an SPDX 2.3
        document, and PACKAGE.cdx.json, the same in CycloneDX 1.6, and prints the names
        written. Every timestamp is SOURCE_DATE_EPOCH.

Standard library only; every failure is one line on standard error and exit status 1.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources by a build
from quillgate_publish import attest, names  # noqa: E402 (beside this file, so on Python's path)

BUILDER_ID = "https://quillgate.example/builder/cmake-cpack/v1"
# The libraries linked into quillgate, each by the name of the Debian source package its code
# comes from: a cross toolchain's package is built from it and says so in Built-Using.
LIBRARIES = {"glibc": r"glibc", "libstdc++": r"gcc-[0-9]+"}
LIBRARY_FILES = {"glibc": ("libc.a", "libc.so.6"), "libstdc++": ("libstdc++.a", "libstdc++.so.6")}


class Failure(Exception):
    pass


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def debian_package(path):
    """The Debian package that installed path, with its version and source: a dict."""
    real = os.path.realpath(path if os.sep in path else shutil.which(path) or path)
    # dpkg knows a merged-/usr file by the path it shipped, /lib/... as often as /usr/lib/...
    candidates = [real] + ([real[len("/usr"):]] if real.startswith("/usr/") else [])
    for candidate in candidates:
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            owner = result.stdout.split("\n")[0].split(": ", 1)[0]  # libc6:amd64: /lib/...
            break
    else:
        raise Failure(f"no Debian package holds {real}")
    name = owner.split(":")[0]
    fields = run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${source:Package}\t"
                  "${source:Version}\t${Built-Using}", owner]).split("\t")
    return {"file": real, "package": name, "version": fields[0], "architecture": fields[1],
            "source": fields[2], "sourceVersion": fields[3], "builtUsing": fields[4]}


def origin(record, pattern):
    """The source package and version that record's code comes from, as (name, version)."""
    if re.fullmatch(pattern, record["source"]):
        return record["source"], record["sourceVersion"]
    for entry in record["builtUsing"].split(","):
        match = re.fullmatch(r"\s*(\S+) \(= (\S+)\)\s*", entry)
        if match and re.fullmatch(pattern, match.group(1)):
            return match.group(1), match.group(2)
    raise Failure(f"{record['file']} comes from {record['source']}, which names no {pattern}")


def distribution():
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as lines:
        for line in lines:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return f"{fields.get('ID', 'unknown')}-{fields.get('VERSION_ID', 'unknown')}"


def toolchain(args):
    records = [dict(debian_package(args.compiler), role="compiler"),
               dict(debian_package(args.linker), role="linker")]
    for path in args.library:
        records.append(dict(debian_package(path), role=os.path.basename(path)))
    libraries = {}
    for library, pattern in LIBRARIES.items():
        static = next(r for r in records if r["role"] == LIBRARY_FILES[library][0])
        source, version = origin(static, pattern)
        libraries[library] = {"source": source, "sourceVersion": version}
    settings = dict(setting.split("=", 1) for setting in args.setting)
    settings["redirectUri"] = args.redirect_uris.split(";") if args.redirect_uris else []
    info = {
        "name": "quillgate",
        "version": args.version,
        "architecture": {"deb": args.deb_arch, "rpm": args.rpm_arch},
        "preset": args.preset,
        "settings": settings,
        "toolchain": records,
        "libraries": libraries,
        "builder": {"id": BUILDER_ID, "distribution": distribution()},
        "sourceDir": args.source_dir,
    }
    write(args.output, info)


def write(path, document):
    with open(path + ".new", "wb") as out:
        out.write(attest.dump(document))
    os.replace(path + ".new", path)


def needed(readelf, executable):
    """The shared libraries that executable asks for at run time."""
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                          run([readelf, "-d", "-W", executable])))


def supplier(maintainer):
    name, _, address = maintainer.rpartition(" <")
    return f"Organization: {name} ({address.rstrip('>')})"


def debian_spdx_package(spdx_id, name, version, source_info, purls, **more):
    """The SPDX package of something Debian supplies: what built it (source_info), its purls,
    and the fields in more."""
    return {
        "SPDXID": spdx_id,
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "sourceInfo": source_info,
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": ref} for ref in purls],
        **more,
    }


def spdx(info, package_file, kind, executable_needs):
    """The SPDX 2.3 document of package_file, built as info says."""
    name = os.path.basename(package_file)
    with open(package_file, "rb") as data:
        sha256 = hashlib.sha256(data.read()).hexdigest()
    distro = info["builder"]["distribution"]
    created = info["sourceDate"]
    settings = info["settings"]
    packages = [{
        "SPDXID": "SPDXRef-Package",
        "name": info["name"],
        "versionInfo": info["version"],
        "packageFileName": name,
        "supplier": supplier(settings["maintainer"]),
        "homepage": settings["homepage"],
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "INSTALL" if kind != "tgz" else "ARCHIVE",
        "comment": f"Built for the identity provider {settings['providerOrigin']}.",
    }, {
        "SPDXID": "SPDXRef-Executable",
        "name": "quillgate",
        "versionInfo": info["version"],
        "packageFileName": "usr/bin/quillgate" if kind != "tgz" else "quillgate",
        "supplier": supplier(settings["maintainer"]),
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "sourceInfo": f"built from the source commit {info['sourceCommit']}",
    }, {
        "SPDXID": "SPDXRef-Source",
        "name": "quillgate-source",
        "versionInfo": info["sourceCommit"],
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "SOURCE",
        "comment": "The git commit that the executable was built from.",
    }]
    relationships = [
        ("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Package"),
        ("SPDXRef-Package", "CONTAINS", "SPDXRef-Executable"),
        ("SPDXRef-Executable", "GENERATED_FROM", "SPDXRef-Source"),
    ]
    records = {r["role"]: r for r in info["toolchain"]}
    for library, (static_file, shared_file) in LIBRARY_FILES.items():
        origin_ = info["libraries"][library]
        shared = shared_file in executable_needs
        linked = records[shared_file if shared else static_file]
        spdx_id = f"SPDXRef-{origin_['source'].replace('+', '')}"
        refs = [attest.purl(origin_["source"], origin_["sourceVersion"], "source", distro),
                attest.purl(linked["package"], linked["version"], linked["architecture"], distro)]
        if linked["source"] != origin_["source"]:
            refs.append(attest.purl(linked["source"], linked["sourceVersion"], "source", distro))
        packages.append(debian_spdx_package(
            spdx_id, origin_["source"], origin_["sourceVersion"],
            f"{os.path.basename(linked['file'])} of the Debian package "
            f"{linked['package']} {linked['version']} ({linked['architecture']}), "
            f"built from the source package {linked['source']} {linked['sourceVersion']}",
            refs, primaryPackagePurpose="LIBRARY", summary=library))
        if shared:
            relationships.append((spdx_id, "RUNTIME_DEPENDENCY_OF", "SPDXRef-Executable"))
        else:
            relationships.append(("SPDXRef-Executable", "STATIC_LINK", spdx_id))
    compiler = records["compiler"]
    packages.append(debian_spdx_package(
        "SPDXRef-Compiler", compiler["package"], compiler["version"],
        f"built from the source package {compiler['source']} {compiler['sourceVersion']}",
        [attest.purl(compiler["package"], compiler["version"], compiler["architecture"], distro)]))
    relationships.append(("SPDXRef-Compiler", "BUILD_TOOL_OF", "SPDXRef-Executable"))
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": attest.spdx_namespace(name, sha256),
        "creationInfo": {"created": created,
                         "creators": ["Tool: quillgate-packaging-sbom.py",
                                      supplier(settings["maintainer"])]},
        "packages": packages,
        "relationships": [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
                          for a, t, b in relationships],
    }


def cyclonedx(document):
    """The CycloneDX 1.6 form of the SPDX document: the package file as the BOM's subject, the
    executable it holds, the libraries linked into it, and the compiler in the formulation."""
    by_id = {p["SPDXID"]: p for p in document["packages"]}
    linkage = {}
    for r in document["relationships"]:
        if r["relationshipType"] == "STATIC_LINK":
            linkage[r["relatedSpdxElement"]] = "static"
        elif r["relationshipType"] == "RUNTIME_DEPENDENCY_OF":
            linkage[r["spdxElementId"]] = "dynamic"

    def component(spdx_id, kind, properties=(), **more):
        p = by_id[spdx_id]
        result = {"bom-ref": spdx_id, "type": kind, "name": p["name"], "version": p["versionInfo"]}
        # The first purl names the component; the others, the Debian packages of the files
        # linked and their source, in properties.
        purls = [r["referenceLocator"] for r in p.get("externalRefs", [])]
        if purls:
            result["purl"] = purls[0]
        properties = list(properties) + [{"name": "quillgate:debianPackage", "value": other}
                                         for other in purls[1:]]
        if properties:
            result["properties"] = properties
        if "sourceInfo" in p:
            result["description"] = p["sourceInfo"]
        if p.get("licenseDeclared", "NOASSERTION") != "NOASSERTION":
            result["licenses"] = [{"license": {"id": p["licenseDeclared"]}}]
        result.update(more)
        return result

    package = by_id["SPDXRef-Package"]
    maintainer = re.fullmatch(r"Organization: (.*) \((.*)\)", package["supplier"])
    subject = component("SPDXRef-Package", "file", name=package["packageFileName"],
                        hashes=[{"alg": "SHA-256", "content": c["checksumValue"]}
                                for c in package["checksums"]],
                        supplier={"name": maintainer.group(1),
                                  "contact": [{"email": maintainer.group(2)}]},
                        externalReferences=[{"type": "website", "url": package["homepage"]}],
                        description=package["comment"])
    executable = component("SPDXRef-Executable", "application", properties=[
        {"name": "quillgate:sourceCommit", "value": by_id["SPDXRef-Source"]["versionInfo"]}])
    libraries = [component(i, "library", supplier={"name": "Debian"}, properties=[
        {"name": "quillgate:linkage", "value": linkage[i]}]) for i in sorted(linkage)]
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "version": 1,
        "serialNumber": attest.serial_number(document["documentNamespace"]),
        "metadata": {"timestamp": document["creationInfo"]["created"],
                     "tools": {"components": [{"type": "application",
                                               "name": "quillgate-packaging-sbom.py"}]},
                     "component": subject},
        "components": [executable] + libraries,
        "dependencies": [{"ref": "SPDXRef-Package", "dependsOn": ["SPDXRef-Executable"]},
                         {"ref": "SPDXRef-Executable", "dependsOn": sorted(linkage)}]
                        + [{"ref": i} for i in sorted(linkage)],
        "formulation": [{"bom-ref": "build", "components": [
            component("SPDXRef-Compiler", "application", scope="excluded")]}],
    }


def source_commit(source_dir):
    """The commit that source_dir holds: the one that git archive wrote into
    packaging/source-commit when it made the tree, or else git's HEAD, or "unknown"."""
    with open(os.path.join(source_dir, "packaging", "source-commit"), encoding="utf-8") as named:
        exported = re.match(r"([0-9a-f]{40}) [0-9]+\n", named.read())
    if exported:
        return exported.group(1)
    commit = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True, text=True)
    return commit.stdout.strip() if commit.returncode == 0 else "unknown"


def package(args):
    with open(args.build_record, encoding="utf-8") as data:
        info = json.load(data)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    info["sourceDate"] = datetime.datetime.fromtimestamp(
        epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    info["sourceCommit"] = source_commit(info.pop("sourceDir"))
    folder = args.package_dir
    name = os.path.basename(args.package)
    written = [attest.build_record_name(info["version"], info["architecture"]["deb"]),
               name + names.SPDX_SUFFIX, name + names.CYCLONEDX_SUFFIX]
    document = spdx(info, args.package, args.kind, needed(args.readelf, args.executable))
    write(os.path.join(folder, written[0]), info)
    write(os.path.join(folder, written[1]), document)
    write(os.path.join(folder, written[2]), cyclonedx(document))
    print("\n".join(written))


def main():
    parser = argparse.ArgumentParser(description="Write the build record and SBOMs.")
    commands = parser.add_subparsers(dest="command", required=True)
    tool = commands.add_parser("toolchain")
    tool.add_argument("output")
    for option in ("--source-dir", "--compiler", "--linker", "--deb-arch", "--rpm-arch",
                   "--version", "--preset"):
        tool.add_argument(option, required=True)
    tool.add_argument("--library", action="append", default=[])
    tool.add_argument("--setting", action="append", default=[])
    tool.add_argument("--redirect-uris", default="")
    pack = commands.add_parser("package")
    for name in ("build_record", "package", "kind", "executable", "readelf", "package_dir"):
        pack.add_argument(name)
    args = parser.parse_args()
    try:
        toolchain(args) if args.command == "toolchain" else package(args)
    except (Failure, OSError, StopIteration, KeyError) as error:
        sys.exit(f"sbom.py: {error}")


if __name__ == "__main__":
    main()
