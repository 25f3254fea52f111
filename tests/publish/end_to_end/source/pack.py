"""The packages of one build, written into the build folder it runs in: quillgate's .deb (of the
executable linked with the C library), its RPM and its tarball (of the static one), the build
record and SHA256SUMS. Run by cpack with the version, the release, the provider's origin and
the client id.

The tree names its commit and the commit's time in source-commit (git archive writes them
there), and every date in the packages is that time, every owner root, every member in order:
the same tree and settings give the same bytes wherever and by whomever they are built.

layout.json, when the tree holds one, says what else the packages hold: "described", the origin
that the descriptions name (the one built for by default); "zeros", {path: bytes} of files of
zeros in the .deb; "tarballExecutables", {name: text} of executables beside quillgate in the
tarball; "tarballEntries", the number of empty members after them."""

import datetime
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap

SOURCE = os.path.relpath(os.path.dirname(os.path.abspath(__file__)))  # relative: names go into the executable
WORK = "pack"


def exported():
    """(commit, its time) from source-commit, as git archive wrote it."""
    with open(os.path.join(SOURCE, "source-commit")) as named:
        found = re.fullmatch(r"([0-9a-f]{40}) ([0-9]+)\n", named.read())
    if not found:
        sys.exit("pack.py: source-commit names no commit: build a tree that git archive made")
    return found.group(1), int(found.group(2))


def run(*args, env=None):
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)


def settle(root, epoch):
    """Every file and folder under root with the modes of a package and the time epoch."""
    for parent, folders, files in os.walk(root):
        for name in folders:
            os.chmod(os.path.join(parent, name), 0o755)
        for name in files:
            path = os.path.join(parent, name)
            os.chmod(path, 0o755 if os.stat(path).st_mode & 0o100 else 0o644)
            os.utime(path, (epoch, epoch))
    for parent, folders, _ in os.walk(root, topdown=False):
        for name in folders:
            os.utime(os.path.join(parent, name), (epoch, epoch))
    os.chmod(root, 0o755)
    os.utime(root, (epoch, epoch))


def deb(version, arch, description, layout, executable, epoch, env):
    root = os.path.join(WORK, "deb")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr/bin"))
    shutil.copyfile(executable, os.path.join(root, "usr/bin/quillgate"))
    os.chmod(os.path.join(root, "usr/bin/quillgate"), 0o755)
    for path, size in layout.get("zeros", {}).items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as zeros:
            zeros.truncate(size)
    with open(os.path.join(root, "DEBIAN/control"), "w") as control:
        control.write(f"Package: quillgate\nVersion: {version}\nArchitecture: {arch}\n"
                      f"Maintainer: Test <test@example.com>\nDescription: test build\n {description}\n")
    settle(root, epoch)
    name = f"quillgate_{version}_{arch}.deb"
    run("dpkg-deb", "--root-owner-group", "-Zgzip", "-b", root, name, env=env)
    return name


def rpm(upstream, release, description, executable, env):
    top = os.path.abspath(os.path.join(WORK, "rpm"))
    os.makedirs(os.path.join(top, "SOURCES"))
    shutil.copyfile(executable, os.path.join(top, "SOURCES/quillgate"))
    recipe = os.path.join(top, "quillgate.spec")
    with open(recipe, "w") as out:
        out.write(textwrap.dedent(f"""\
            Name: quillgate
            Version: {upstream}
            Release: {release}
            Summary: test build
            License: Apache-2.0
            AutoReqProv: no
            %description
            {description}
            %install
            install -D -m 755 %{{_sourcedir}}/quillgate %{{buildroot}}/usr/bin/quillgate
            %files
            %defattr(-,root,root,-)
            /usr/bin/quillgate
            """))
    run("rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define", "__os_install_post %{nil}",
        "--define", "debug_package %{nil}", "--define", "use_source_date_epoch_as_buildtime 1",
        "--define", "_buildhost reproducible", "--define", "clamp_mtime_to_source_date_epoch 1", recipe, env=env)
    arch = os.listdir(os.path.join(top, "RPMS"))[0]
    name = f"quillgate-{upstream}-{release}.{arch}.rpm"
    shutil.copyfile(os.path.join(top, "RPMS", arch, name), name)
    return name, arch


def member(name, size, mode, epoch):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime = size, mode, epoch
    info.uname = info.gname = "root"
    return info


def tarball(version, layout, executable, epoch):
    top = f"quillgate-{version}-linux-{os.uname().machine}"
    with open(executable, "rb") as data:
        quillgate = data.read()
    extra = layout.get("tarballEntries", 0)
    with open(top + ".tar.gz", "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=1 if extra else 9) as out:
        out.write(member(f"{top}/quillgate", len(quillgate), 0o755, epoch).tobuf())
        out.write(quillgate + bytes(-len(quillgate) % 512))
        for name, text in sorted(layout.get("tarballExecutables", {}).items()):
            data = text.encode()
            out.write(member(f"{top}/{name}", len(data), 0o755, epoch).tobuf() + data + bytes(-len(data) % 512))
        empty = member(f"{top}/empty", 0, 0o644, epoch).tobuf()
        block = empty * 1000
        for _ in range(extra // 1000):
            out.write(block)
        out.write(empty * (extra % 1000))
        out.write(bytes(1024))
    return top + ".tar.gz"


def compiler():
    """The build record's entry of the Debian package that holds the compiler, cc."""
    real = os.path.realpath(shutil.which("cc"))
    owner = subprocess.run(["dpkg", "-S", real], check=True, capture_output=True, text=True).stdout
    owner = owner.split("\n")[0].split(": ", 1)[0]
    fields = subprocess.run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${source:Package}\t"
                             "${source:Version}", owner], check=True, capture_output=True, text=True).stdout.split("\t")
    return {"package": owner.split(":")[0], "version": fields[0], "architecture": fields[1], "source": fields[2],
            "sourceVersion": fields[3], "role": "compiler"}


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def main(upstream, release, origin, client_id):
    commit, epoch = exported()
    layout = {}
    if os.path.exists(os.path.join(SOURCE, "layout.json")):
        with open(os.path.join(SOURCE, "layout.json")) as described:
            layout = json.load(described)
    version = f"{upstream}-{release}"
    description = f"This build prints the login URL of {layout.get('described', origin)}."
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    with open(os.path.join(WORK, "origin.h"), "w") as header:
        header.write(f"#define ORIGIN {json.dumps(origin)}\n#define CLIENT_ID {json.dumps(client_id)}\n")
    program = os.path.join(SOURCE, "quillgate.c")
    dynamic, static = os.path.join(WORK, "quillgate"), os.path.join(WORK, "quillgate-static")
    run("cc", "-O1", "-I", WORK, "-o", dynamic, program)
    run("cc", "-O1", "-static", "-I", WORK, "-o", static, program)
    deb_arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
    made = [deb(version, deb_arch, description, layout, dynamic, epoch, env)]
    name, rpm_arch = rpm(upstream, release, description, static, env)
    made += [name, tarball(version, layout, static, epoch)]
    record = {"name": "quillgate", "version": version, "architecture": {"deb": deb_arch, "rpm": rpm_arch},
              "preset": "package", "settings": {"providerOrigin": origin, "clientId": client_id, "release": release}, "toolchain": [compiler()],
              "libraries": {}, "builder": {"id": "https://quillgate.example/builder/test/v1",
                                           "distribution": "debian-12"},
              "sourceCommit": commit,
              "sourceDate": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime(
                  "%Y-%m-%dT%H:%M:%SZ")}
    made.append(f"quillgate-{version}.{deb_arch}.build.json")
    with open(made[-1], "w") as out:
        json.dump(record, out, indent=2, sort_keys=True)
    with open("SHA256SUMS", "w") as sums:
        sums.writelines(f"{sha256(name)}  {name}\n" for name in sorted(made))
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main(*sys.argv[1:])
