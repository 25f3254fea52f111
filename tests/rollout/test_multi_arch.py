"""Multi-architecture: every architecture's packages (build/package and build/ARCH for each in
.ci/arches) published into one folder, all signed and checked; seven publishes started together
into another all land; apt and dnf see every architecture; a Debian 13 root that adds arm64
downloads quillgate:arm64 as published; and publish refuses a foreign executable whose
emulator is missing. The one scenario that needs the cross builds."""

import os

import pytest

from rollout import (check_attestations, ARCHES, DEFAULT_PROVIDER, VERSION, Apt, Dnf, arch_build, at_once, check,
                     check_signed_folder, copy_root, publish, refuses, run)

pytestmark = [pytest.mark.every_architecture, pytest.mark.rollout_order(5)]
RPM_ARCHES = {"amd64": "x86_64", "arm64": "aarch64", "armhf": "armv7hl", "i386": "i686",
              "ppc64el": "ppc64le", "s390x": "s390x", "riscv64": "riscv64"}


def test_multi_arch(work, keys, served, package, trixie):
    pkgdirs = [package] + [arch_build(arch) for arch in ARCHES]
    # A PATH with every command of this machine but the qemu-user emulators.
    no_qemu = work / "no-qemu"
    no_qemu.mkdir()
    for folder in ("/usr/bin", "/usr/sbin"):
        for name in os.listdir(folder):
            if not name.startswith("qemu-") and not (no_qemu / name).exists():
                (no_qemu / name).symlink_to(f"{folder}/{name}")
    done = refuses(keys, served, "a foreign executable without its emulator", "--key", keys.a, "--provider",
                   DEFAULT_PROVIDER, pkgdirs[ARCHES.index("arm64") + 1], path=str(no_qemu))
    check("qemu-aarch64" in done.err and "qemu-user" in done.err,
          f"publish did not name qemu-aarch64 and qemu-user\n{done.report()}")

    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider", DEFAULT_PROVIDER,
            *pkgdirs)
    check_signed_folder(served.out, pkgdirs, work)
    check_attestations(served.out)

    arches = served.www / "arches"
    arches_url = served.server.serve("arches", arches)
    at_once(keys, arches, arches_url, [(DEFAULT_PROVIDER, pkgdir) for pkgdir in pkgdirs])
    # apt in a Debian 13 root, with only this repository and every architecture configured for
    # the one command, and dnf in its root.
    apt = Apt(copy_root(trixie, work / "trixie"))
    lists = apt.root / "tmp/arches/lists/partial"
    lists.mkdir(parents=True)
    (apt.root / "tmp/arches/sources.list").write_text(
        f"deb [signed-by=/tmp/arches/keyring.gpg] {arches_url}/deb stable main\n")
    (apt.root / "tmp/arches/keyring.gpg").write_bytes((arches / "quillgate-archive-keyring.gpg").read_bytes())
    options = ["-o", "Dir::Etc::SourceList=/tmp/arches/sources.list", "-o", "Dir::Etc::SourceParts=/nonexistent",
               "-o", "Dir::State::Lists=/tmp/arches/lists"]
    for arch in RPM_ARCHES:
        options += ["-o", f"APT::Architectures::={arch}"]
    apt("apt-get", *options, "update")
    for arch in RPM_ARCHES:
        seen = apt("apt-cache", *options, "madison", f"quillgate:{arch}").out
        check(arches_url in seen, f"apt does not see quillgate for {arch} in the folder published at once:\n{seen}")
    dnf = Dnf(work / "dnf", work)
    listing = dnf("repoquery", f"--repofrompath=arches,{arches_url}/rpm", "--repo=arches",
                  "--setopt=arches.gpgcheck=1", "--setopt=arches.repo_gpgcheck=1",
                  f"--setopt=arches.gpgkey=file://{arches}/RPM-GPG-KEY-quillgate",
                  "--qf", "%{name}.%{arch} %{version}-%{release}", "--arch", ",".join(RPM_ARCHES.values()),
                  "quillgate").out
    for arch in RPM_ARCHES.values():
        check(f"quillgate.{arch} {VERSION}-1" in listing.splitlines(), f"dnf does not see quillgate.{arch}:\n{listing}")

    # A Debian 13 machine set up from the keyring package that adds arm64.
    apt.setup(served.url, keys.a)
    apt("dpkg", "--add-architecture", "arm64")
    apt("apt-get", "update", "-q")
    apt("sh", "-c", "cd /tmp && apt-get download -q quillgate:arm64")
    deb = f"quillgate_{VERSION}-1_arm64.deb"
    check((apt.root / "tmp" / deb).read_bytes() == (served.out / deb).read_bytes(),
          f"the downloaded {deb} is not the published one")
    print(f"trixie with arm64: downloaded {deb}, "
          f"{run('dpkg-deb', '-f', apt.root / 'tmp' / deb, 'Architecture').out.strip()}, the published bytes")
