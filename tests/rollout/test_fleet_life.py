"""The fleet's life, one ordered scenario: a fleet set up from the keyring packages (Debian 12
and 13, one Debian root set up by hand and moved over, one holding its keyring package back,
dnf, and zypper, one zypper root holding quillgate-release back) takes release 2, published
with A signing and B carried as the next key, and with it keyring packages of both: zypper's
rpm database gets B from quillgate-release's %posttrans, unasked. B is extended while it is
next; release 4 is published with B alone, from the folder that A alone signed, and with the
clocks 40 days on (A expired) every root takes release 4 and the keyring of B alone, zypper
with no prompt and A gone from its rpm database, but no apt or dnf root takes the base-files
99 and filesystem 99 signed with B into a copy of the repository served in its place, while
the held roots refuse the repository; publish then refuses A."""

import re
import shutil

import pytest

from rollout import (CORP_HOMEPAGE, CORP_MAINTAINER, DEFAULT_PROVIDER, RELEASE2_PROVIDER, Apt, Dnf, Zypper,
                     begin, check, copy_root, fake_package, inroot, keys_in, organisation, prints, publish, refuses,
                     release, rpm_key_name, rpm_signed_by, rpm_signer, run, signers)

pytestmark = pytest.mark.rollout_order(0)


def newest_keyring(out):
    versions = [int(m[1]) for m in (re.fullmatch(r"quillgate-archive-keyring_([0-9]+)_all\.deb", p.name)
                                    for p in out.iterdir()) if m]
    return str(max(versions))


def has_keyring(version, *apts):
    for apt in apts:
        check(apt.keyring() == version, f"{apt.root.name} has keyring package {apt.keyring()}, not {version}")


def signed_into_copy(keys, out, copy, work):
    """A leaked key or a server taken over: out again in copy, with packages of the system signed
    into its repositories with B, as a publisher's own key would sign them."""
    shutil.copytree(out, copy, symlinks=True)
    fake_package("deb", "base-files", "99", copy / "deb/pool/main/b/base-files", work)
    fake_package("rpm", "filesystem", "99", copy / "rpm", work)
    env, stable = keys.env(), copy / "deb/dists/stable"
    for index in stable.glob("main/binary-*"):
        arch = index.name.removeprefix("binary-")
        packages = run("apt-ftparchive", "--arch", arch, "packages", "pool/main", cwd=copy / "deb").out
        (index / "Packages").write_text(packages)
        run("sh", "-c", "gzip -9nf <Packages >Packages.gz", cwd=index)
    # The fields of the Release it replaces, which apt would otherwise refuse a change of.
    served = {field: re.search(rf"^{field}: (.*)$", (stable / "Release").read_text(), re.M)[1]
              for field in ("Origin", "Label", "Architectures")}
    release_file = run("apt-ftparchive", *[f"-oAPT::FTPArchive::Release::{field}={value}" for field, value in [
        ("Suite", "stable"), ("Codename", "stable"), ("Components", "main"), *served.items()]],
        "release", "dists/stable", cwd=copy / "deb").out
    for name in ("Release", "InRelease", "Release.gpg"):
        (stable / name).unlink()
    (stable / "Release").write_text(release_file)
    run("gpg", "--quiet", "--local-user", keys.b, "--clearsign", "--output", stable / "InRelease",
        stable / "Release", env=env)
    run("gpg", "--quiet", "--local-user", keys.b, "--armor", "--detach-sign", "--output", stable / "Release.gpg",
        stable / "Release", env=env)
    run("rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_name {keys.b}", "--addsign",
        copy / "rpm/filesystem-99-1.noarch.rpm", env=env)
    run("createrepo_c", "--quiet", "--update", copy / "rpm")
    (copy / "rpm/repodata/repomd.xml.asc").unlink()
    run("gpg", "--quiet", "--local-user", keys.b, "--armor", "--detach-sign", "--output",
        copy / "rpm/repodata/repomd.xml.asc", copy / "rpm/repodata/repomd.xml", env=env)


def no_prompt(done):
    """A zypper run that asked nothing about a key and was given nothing to trust one."""
    check("--gpg-auto-import-keys" not in map(str, done.args) and not re.search(
        r"unknown key|reject the key|trust temporarily|\[yes/no\]|Abort, retry, ignore|verification failed", done.out + done.err),
        f"zypper asked about a key\n{done.report()}")
    return done


def test_fleet_life(work, keys, served, package, bookworm, trixie, bookworm_rpm):
    release2, release4 = release("release2"), release("release4")
    out = served.out

    begin("set-up: release 1 from the keyring packages, one machine set up by hand and moved over, one held")
    publish(keys, "--key", keys.a, "--out", out, "--url", served.url, "--provider", DEFAULT_PROVIDER, package)
    debian = [Apt(copy_root(bookworm, work / "bookworm")), Apt(copy_root(trixie, work / "trixie"))]
    for apt in debian:
        apt.setup(served.url, keys.a)
    migrated = Apt(copy_root(bookworm, work / "migrated"))
    migrated.setup_by_hand_and_move(served)
    debian.append(migrated)
    held = Apt(copy_root(bookworm, work / "held"))
    held.setup(served.url, keys.a)
    held("apt-mark", "hold", "quillgate-archive-keyring")
    dnf = Dnf(work / "dnf", work)
    dnf.setup(served.url, keys.a, work)
    zypper, held_zypper = (Zypper(copy_root(bookworm_rpm, work / name)) for name in ("zypper", "held-zypper"))
    for root in (zypper, held_zypper):
        root.setup(served.url, keys.a, work / root.root.name)
    held_zypper("addlock", "quillgate-release")
    a_key, b_key = rpm_key_name(keys, keys.a), rpm_key_name(keys, keys.b)
    check(zypper.keys() == [a_key], f"the zypper root's rpm database holds {zypper.keys()}, not A alone")
    for root in [apt.root for apt in debian + [held]] + [dnf.root, zypper.root, held_zypper.root]:
        prints(root, DEFAULT_PROVIDER, 1)

    begin("release 2 and rotation, first: A alone signs, the keyring packages carry A and B, every root takes them")
    print(publish(keys, "--key", keys.a, "--next-key", keys.b, "--out", out, "--provider", RELEASE2_PROVIDER,
                  release2).out)
    check(signers(keys.env(), out / "deb/dists/stable/InRelease") == [keys.a], "InRelease is not signed by A alone")
    for rpm in out.glob("*.rpm"):
        check(rpm_signer(rpm) == keys.a[-16:] and rpm_signed_by(rpm, keys.env(), keys.a),
              f"{rpm.name} is signed by {rpm_signer(rpm)!r}, not A")
    both = newest_keyring(out)
    for apt in debian + [held]:
        apt.upgrade()
        prints(apt.root, RELEASE2_PROVIDER, 2)
    has_keyring(both, *debian)
    has_keyring("1", held)
    dnf("upgrade", "--refresh")
    prints(dnf.root, RELEASE2_PROVIDER, 2)
    check(dnf.version("quillgate-release") == both, f"dnf did not take quillgate-release {both}")
    check(keys_in(out / "quillgate-archive-keyring.gpg") == sorted([keys.a, keys.b]), "the keyring lacks A or B")
    # The organisation's build names another vendor than the default one: zypper takes it once
    # told to (docs/fleet.md), and from then on unasked.
    for root in (zypper, held_zypper):
        no_prompt(root("refresh"))
        no_prompt(root("update", "--allow-vendor-change"))
        prints(root.root, RELEASE2_PROVIDER, 2)
    check(zypper.version("quillgate-release") == both, f"zypper did not take quillgate-release {both}")
    check(zypper.keys() == sorted([a_key, b_key]), f"the zypper root's rpm database holds {zypper.keys()}, not A and B")
    check(held_zypper.version("quillgate-release") == "1" and held_zypper.keys() == [a_key],
          "the held zypper root took the keyring package")
    # They name whoever publishes quillgate, as its newest package does.
    fields = run("dpkg-deb", "-f", out / f"quillgate-archive-keyring_{both}_all.deb", "Maintainer", "Homepage").out
    check(fields == f"Maintainer: {CORP_MAINTAINER}\nHomepage: {CORP_HOMEPAGE}\n",
          f"the keyring .deb names another maintainer:\n{fields}")
    fields = run("rpm", "-qp", "--nosignature", "--qf", "%{PACKAGER}|%{VENDOR}|%{URL}",
                 out / f"quillgate-release-{both}-1.noarch.rpm").out
    check(fields == f"{CORP_MAINTAINER}|{organisation(CORP_MAINTAINER)}|{CORP_HOMEPAGE}",
          f"the release RPM names another maintainer: {fields}")

    begin("extension: B, still the next key, is extended; the keyring packages carry the new date")
    run("gpg", "--quiet", "--quick-set-expire", keys.b, "2y", env=keys.env())
    done = publish(keys, "--key", keys.a, "--next-key", keys.b, "--out", out)
    check(f"warning: the key {keys.b}" not in done.err, f"publish still warns about the extended key B\n{done.report()}")
    extended = newest_keyring(out)
    check(int(extended) == int(both) + 1, "extending B made no new keyring packages")
    for apt in debian:
        apt.upgrade()
    dnf("upgrade", "--refresh")
    has_keyring(extended, *debian)
    no_prompt(zypper("refresh"))
    no_prompt(zypper("update"))
    check(zypper.version("quillgate-release") == extended, f"zypper did not take quillgate-release {extended}")

    begin("rotation, last: B alone, with release 4, from the folder that A alone signed")
    print(publish(keys, "--key", keys.b, "--out", out, "--provider", RELEASE2_PROVIDER, release4).out)
    check(signers(keys.env(), out / "deb/dists/stable/InRelease") == [keys.b], "InRelease is not signed by B alone")
    check(keys_in(out / "quillgate-archive-keyring.gpg") == [keys.b], "the keyring holds more than B")
    b_alone = newest_keyring(out)
    for rpm in out.glob("*.rpm"):
        check(rpm_signer(rpm) == keys.b[-16:] and rpm_signed_by(rpm, keys.env(), keys.b),
              f"{rpm.name} is signed by {rpm_signer(rpm)!r}, not B")

    begin("base-files 99 and filesystem 99 signed with B into a copy, served in the folder's place")
    copy = served.www / "taken-over"
    signed_into_copy(keys, out, copy, work)
    served.swap(copy)

    begin("40 days on: A has expired; every root takes release 4 and the keyring of B alone, none the system packages")
    for apt in debian:
        before = apt.version("base-files")
        apt.upgrade(days=40)
        prints(apt.root, RELEASE2_PROVIDER, 4)
        has_keyring(b_alone, apt)
        check(keys_in(apt.root / "usr/share/keyrings/quillgate-archive-keyring.gpg") == [keys.b],
              f"{apt.root.name}'s keyring holds more than B")
        check(apt.version("base-files") == before, f"{apt.root.name} took the repository's base-files")
        policy = apt("apt-cache", "policy", "base-files", days=40).out
        check(re.search(r"^ +(\*\*\* )?99 ", policy, re.M), f"{apt.root.name} does not list base-files 99:\n{policy}")
        print(f"{apt.root.name}: base-files {before} kept, 99 listed")
    dnf("upgrade", "--refresh", days=40)
    prints(dnf.root, RELEASE2_PROVIDER, 4)
    check(dnf.version("filesystem") == "1", "dnf took the repository's filesystem")
    check(dnf.version("quillgate-release") == b_alone, f"dnf did not take quillgate-release {b_alone}")
    no_prompt(zypper("refresh", days=40))
    no_prompt(zypper("update", days=40))
    prints(zypper.root, RELEASE2_PROVIDER, 4)
    check(zypper.version("quillgate-release") == b_alone, f"zypper did not take quillgate-release {b_alone}")
    check(zypper.keys() == [b_key], f"the zypper root's rpm database holds {zypper.keys()}, not B alone")
    # The held zypper root has only A in its rpm database, and the repository is B's alone.
    refresh = held_zypper("refresh", days=40, check=False)
    check(refresh.status != 0 and re.search("unknown key|Signature verification failed", refresh.out + refresh.err),
          f"the held zypper root did not refuse the repository\n{refresh.report()}")
    held_zypper("update", days=40, check=False)
    prints(held_zypper.root, RELEASE2_PROVIDER, 2)
    # The held root has only A, which has expired and no longer signs.
    update = inroot(held.root, "apt-get", "update", "-q", days=40, check=False)
    check(re.search(r"^(W|E):.*(NO_PUBKEY|Missing key|EXPKEYSIG)", update.out + update.err, re.M),
          f"the held root did not refuse the repository\n{update.report()}")
    held("apt-get", "upgrade", "-y", "-q", days=40, check=False)
    prints(held.root, RELEASE2_PROVIDER, 2)
    served.swap(out)

    begin("publish refuses A once it has expired")
    refuses(keys, served, "a key that has expired since", "--key", keys.a, "--provider", RELEASE2_PROVIDER,
            release4, days=40)
