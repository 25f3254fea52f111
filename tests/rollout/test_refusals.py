"""publish's refusals: an unknown, expired or revoked key, a key that gpg-agent cannot unlock, a
folder without packages, a package that no longer matches its SHA256SUMS, new packages without
--provider, packages built for another provider, a description or an executable that names
another provider, a package named otherwise than its header, a URL with a query or a user,
and, once the folder is published, a rebuild under a published name. Each is
one line on standard error, and the folder stays as it was (or absent). Into no folder yet, and
into a published one."""

import shutil

import pytest

from rollout import (DEFAULT_PROVIDER, LOOKALIKE_PROVIDER, RELEASE2_PROVIDER, VERSION, check, publish, redescribed,
                     refuses, release, run)

pytestmark = pytest.mark.rollout_order(20)


@pytest.mark.parametrize("into", ["no-folder-yet", "a-published-folder"])
def test_refusals(into, work, keys, served, package):
    release2 = release("release2")
    deb1, deb2 = f"quillgate_{VERSION}-1_amd64.deb", f"quillgate_{VERSION}-2_amd64.deb"
    (work / "empty").mkdir()
    tampered = work / "tampered"
    shutil.copytree(package, tampered, ignore=lambda _, names: [n for n in names if not (
        n.startswith("quillgate") or n == "SHA256SUMS")])
    with open(tampered / deb1, "ab") as deb:
        deb.write(b"x")
    tarball = work / "tarball-another"
    tarball.mkdir()
    shutil.copy(release2 / f"quillgate-{VERSION}-2-linux-x86_64.tar.gz", tarball)
    run("sh", "-c", "sha256sum quillgate-* >SHA256SUMS", cwd=tarball)
    # Release 2 stays unpublished here, so these are new packages in both rounds.
    names_another = redescribed(release2 / deb2, RELEASE2_PROVIDER, LOOKALIKE_PROVIDER,
                                work / "names-another", work)
    prints_another = redescribed(release2 / deb2, RELEASE2_PROVIDER, DEFAULT_PROVIDER,
                                 work / "prints-another", work)
    renamed = work / "renamed"
    renamed.mkdir()
    shutil.copy(package / deb1, renamed / f"quillgate_{VERSION}-5_amd64.deb")
    run("sh", "-c", "sha256sum quillgate[-_]* >SHA256SUMS", cwd=renamed)
    if into == "a-published-folder":
        publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider",
                DEFAULT_PROVIDER, package)

    cases = [
        ("a key not in the keyring", ["--key", keys.other, "--provider", DEFAULT_PROVIDER, package], None),
        ("a key that is no fingerprint", ["--key", "releases@quillgate.example", "--provider",
                                          DEFAULT_PROVIDER, package], None),
        ("a key that has expired", ["--key", keys.expired, "--provider", DEFAULT_PROVIDER, package], None),
        ("a key that has been revoked", ["--key", keys.revoked, "--provider", DEFAULT_PROVIDER, package], None),
        ("a key that gpg-agent cannot unlock", ["--key", keys.a, "--provider", DEFAULT_PROVIDER, package],
         keys.locked),
        ("a folder without packages", ["--key", keys.a, "--provider", DEFAULT_PROVIDER, work / "empty"], None),
        ("a package that no longer matches SHA256SUMS", ["--key", keys.a, "--provider", DEFAULT_PROVIDER,
                                                         package, tampered], None),
        ("new packages without --provider", ["--key", keys.a, release2], None),
        ("packages built for another provider", ["--key", keys.a, "--provider", DEFAULT_PROVIDER, release2],
         None),
        ("a description that names another provider", ["--key", keys.a, "--provider", RELEASE2_PROVIDER,
                                                       names_another], None),
        ("a .deb whose executable prints another provider than its description",
         ["--key", keys.a, "--provider", DEFAULT_PROVIDER, prints_another], None),
        ("a package named otherwise than its header", ["--key", keys.a, "--provider", DEFAULT_PROVIDER, renamed],
         None),
        ("a URL with a query", ["--key", keys.a, "--url", f"{served.url}?x=1", "--provider", DEFAULT_PROVIDER,
                                package], None),
        ("a URL with user information", ["--key", keys.a, "--url", served.url.replace("//", "//user@"),
                                         "--provider", DEFAULT_PROVIDER, package], None),
        ("a tarball whose executable prints another provider", ["--key", keys.a, "--provider",
                                                                DEFAULT_PROVIDER, tarball], None),
    ]
    if into == "a-published-folder":
        rebuilt = work / "rebuilt"
        shutil.copytree(package, rebuilt, ignore=lambda _, names: [n for n in names if not n.startswith("quillgate")])
        with open(rebuilt / deb1, "ab") as deb:
            deb.write(b"x")
        run("sh", "-c", "sha256sum quillgate[-_]* >SHA256SUMS", cwd=rebuilt)
        cases.append(("another package under a published name", ["--key", keys.a, "--provider",
                                                                 DEFAULT_PROVIDER, rebuilt], None))
    for what, args, home in cases:
        done = refuses(keys, served, what, *args, home=home)
        if home == keys.locked:
            check("unlock" in done.err, f"publish did not say to unlock the key\n{done.report()}")
    if into == "no-folder-yet":
        check(not served.out.exists(), f"publish created {served.out.name}")
