"""Fixtures for publish run as users run it, with the real tools: a throwaway key in a GnuPG
home of its own, small quillgate packages built here (a C program that prints a login URL, in a
.deb, an RPM and a tarball), and a helper that runs packaging/publish."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import tarfile
import textwrap

import pytest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PUBLISH = os.path.join(ROOT, "packaging", "publish")
PROVIDER = "https://login.example.com"
URL = "http://127.0.0.1:8000/quillgate"  # where the tests' folders say they are served
VERSION = "0.1.0"
MACHINE = os.uname().machine
DEB_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()

# A quillgate as small as can be: it prints its provider's login line. PREFIX, if given, is C
# that runs first, as a hostile build's would.
PROGRAM = textwrap.dedent("""\
    #include <stdio.h>
    #include <stdlib.h>
    int main(void) {
      PREFIX
      puts("Login with identity provider: " ORIGIN "/oauth/authorize?client_id=quillgate&state=x");
      return 0;
    }
    """)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_sums(folder):
    names = sorted(n for n in os.listdir(folder) if n != "SHA256SUMS" and os.path.isfile(os.path.join(folder, n)))
    with open(os.path.join(folder, "SHA256SUMS"), "w") as sums:
        sums.writelines(f"{sha256(os.path.join(folder, n))}  {n}\n" for n in names)


def compile_quillgate(path, origin, prefix="", static=False):
    source = path + ".c"
    with open(source, "w") as out:
        out.write(PROGRAM.replace("PREFIX", prefix).replace("ORIGIN", f'"{origin}"'))
    subprocess.run(["cc", "-O1", *(["-static"] if static else []), "-o", path, source], check=True)
    os.remove(source)


def build(folder, origin=PROVIDER, release=1, prefix="", described=None):
    """A package folder as a build makes it: quillgate's .deb, RPM and tarball of release
    for origin, and SHA256SUMS. described is the origin the descriptions name (origin's)."""
    os.makedirs(folder, exist_ok=True)
    work = os.path.join(folder, ".work")
    version = f"{VERSION}-{release}"
    description = f"This build prints the login URL of {described or origin}."
    # The .deb
    root = os.path.join(work, "deb")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr/bin"))
    compile_quillgate(os.path.join(root, "usr/bin/quillgate"), origin, prefix)
    with open(os.path.join(root, "DEBIAN/control"), "w") as control:
        control.write(f"Package: quillgate\nVersion: {version}\nArchitecture: {DEB_ARCH}\n"
                      f"Maintainer: Test <test@example.com>\nDescription: test build\n {description}\n")
    deb = os.path.join(folder, f"quillgate_{version}_{DEB_ARCH}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", root, deb], check=True,
                   capture_output=True)
    # The RPM, of the static executable
    top = os.path.join(work, "rpm")
    os.makedirs(os.path.join(top, "SOURCES"))
    compile_quillgate(os.path.join(top, "SOURCES/quillgate"), origin, prefix, static=True)
    recipe = os.path.join(top, "quillgate.spec")
    with open(recipe, "w") as out:
        out.write(textwrap.dedent(f"""\
            Name: quillgate
            Version: {VERSION}
            Release: {release}
            Summary: test build
            License: Apache-2.0
            AutoReqProv: no
            %description
            {description}
            %install
            install -D -m 755 %{{_sourcedir}}/quillgate %{{buildroot}}/usr/bin/quillgate
            %files
            /usr/bin/quillgate
            """))
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}",
                    "--define", "__os_install_post %{nil}", "--define", "debug_package %{nil}",
                    recipe], check=True, capture_output=True)
    rpm_arch = os.listdir(os.path.join(top, "RPMS"))[0]
    rpm = f"quillgate-{version}.{rpm_arch}.rpm"
    shutil.copyfile(os.path.join(top, "RPMS", rpm_arch, rpm), os.path.join(folder, rpm))
    # The tarball
    portable = f"quillgate-{version}-linux-{MACHINE}"
    with tarfile.open(os.path.join(folder, portable + ".tar.gz"), "w:gz") as tarball:
        tarball.add(os.path.join(top, "SOURCES/quillgate"), f"{portable}/quillgate")
    shutil.rmtree(work)
    write_record(folder, version, rpm_arch, origin)
    write_sums(folder)
    return folder


def record_name(version, deb_arch=DEB_ARCH):
    return f"quillgate-{version}.{deb_arch}.build.json"


def write_record(folder, version, rpm_arch, origin):
    """The build record of the build that made a folder's packages, as the build writes it."""
    record = {"name": "quillgate", "version": version, "architecture": {"deb": DEB_ARCH, "rpm": rpm_arch},
              "preset": "package", "settings": {"providerOrigin": origin}, "toolchain": [],
              "libraries": {}, "builder": {"id": "https://quillgate.example/builder/test/v1",
                                           "distribution": "debian-12"},
              "sourceCommit": "0" * 40, "sourceDate": "2026-12-01T00:00:00Z"}
    with open(os.path.join(folder, record_name(version)), "w") as out:
        json.dump(record, out, indent=2, sort_keys=True)


@pytest.fixture(scope="session")
def gnupg(tmp_path_factory):
    """A GnuPG home with two throwaway keys without passphrase: the publisher's and another.
    Returns (home, publisher's fingerprint, the other's fingerprint)."""
    home = str(tmp_path_factory.mktemp("gnupg"))
    os.chmod(home, 0o700)
    fingerprints = []
    for name in ("publisher", "other"):
        done = subprocess.run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--status-fd", "1",
                               "--quick-gen-key", f"{name} <{name}@quillgate.example>", "rsa2048", "sign", "1y"],
                              capture_output=True, text=True, check=True)
        fingerprints += [line.split()[3] for line in done.stdout.splitlines() if "KEY_CREATED" in line]
    yield home, fingerprints[0], fingerprints[1]
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)


class Publisher:
    """Runs packaging/publish with the key as a user would, in the GnuPG home given."""

    def __init__(self, home, key, state):
        self.home, self.key = home, key
        self.env = dict(os.environ, GNUPGHOME=home, LC_ALL="C", XDG_STATE_HOME=state)

    def __call__(self, *args, key=True, wrap=(), check=False, **env):
        argv = [*wrap, PUBLISH, *(["--key", self.key] if key else []), *args]
        done = subprocess.run(argv, env=dict(self.env, **env), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if check:
            assert done.returncode == 0, done.stderr
        return done


@pytest.fixture(scope="session")
def publisher(gnupg, tmp_path_factory):
    return Publisher(gnupg[0], gnupg[1], str(tmp_path_factory.mktemp("state")))


@pytest.fixture(scope="session")
def release1(tmp_path_factory):
    """Release 1 for PROVIDER, built once."""
    return build(str(tmp_path_factory.mktemp("release1")))


@pytest.fixture
def dist(tmp_path, publisher, release1):
    """A folder published with release 1, served at URL."""
    out = str(tmp_path / "dist")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, release1, check=True)
    return out


def state(folder):
    """Every file under folder with its digest, a link with its target, a special file with its
    type: what must not change when publish refuses."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            found[os.path.relpath(path, folder)] = (sha256(path) if stat.S_ISREG(mode) else os.readlink(path)
                                                    if stat.S_ISLNK(mode) else stat.S_IFMT(mode))
    return found
