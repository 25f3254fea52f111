"""The roll-out's own judges, given what an intruder would hand them: gpg's status lines of
signatures that are not good (an expired or a revoked key, a bad or unchecked one, a good one
beside a bad one), gpg's listings of subkeys, names that only look like quillgate's packages, and
RPMs that are unsigned, signed by someone else, or signed by someone else under the publisher's
key id. A judge that passes any of them would let a fault of publish pass the scenarios."""

import re

import pytest

from rollout import (check, fake_package, good_signers, keys_in, listed_keys, packages, rpm_key_name, rpm_signed_by,
                     rpm_signer, run, same_package)

P1, S1 = "A" * 40, "B" * 40  # a primary key and its signing subkey
P2 = "C" * 40


def signature(verdict, primary, signing=None):
    """gpg's --status-fd lines for one signature: its verdict line, and VALIDSIG when gpg found
    it intact (its first field the signing key, its last the primary key)."""
    signing = signing or primary
    lines = ["[GNUPG:] NEWSIG", f"[GNUPG:] KEY_CONSIDERED {primary} 0", "[GNUPG:] SIG_ID x 2026-12-30 1798675200",
             f"[GNUPG:] {verdict} {signing[-16:]} quillgate releases <releases@quillgate.example>"]
    if verdict in ("GOODSIG", "EXPKEYSIG", "REVKEYSIG", "EXPSIG"):
        lines.append(f"[GNUPG:] VALIDSIG {signing} 2026-12-30 1798675200 0 4 0 1 10 01 {primary}")
    return "\n".join(lines) + "\n"


# Status output and the primary keys whose signatures in it are good.
STATUS = [
    (signature("GOODSIG", P1), {P1}),
    (signature("GOODSIG", P1, S1), {P1}),  # by a subkey: its primary key counts
    (signature("GOODSIG", P1) + signature("GOODSIG", P2), {P1, P2}),
    (signature("EXPKEYSIG", P1), set()),
    (signature("REVKEYSIG", P1), set()),
    (signature("EXPSIG", P1), set()),
    (signature("BADSIG", P1), set()),
    (f"[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG {P1[-16:]} 1 10 01 1798675200 9 {P1}\n[GNUPG:] NO_PUBKEY {P1[-16:]}\n", set()),
    # One good signature and one by a revoked key: the revoked key's VALIDSIG is not made good
    # by the other's GOODSIG.
    (signature("GOODSIG", P1) + signature("REVKEYSIG", P2), {P1}),
    (signature("REVKEYSIG", P2) + signature("GOODSIG", P1), {P1}),
    (signature("BADSIG", P2) + signature("GOODSIG", P1), {P1}),
    ("", set()),
]


@pytest.mark.parametrize("status, good", STATUS)
def test_good_signers(status, good):
    check(good_signers(status) == good, f"good_signers gives {good_signers(status)}, not {good}, for\n{status}")


# A --with-colons listing and its primary keys with their expiries.
LISTING = [
    (f"pub:u:3072:1:{P1[-16:]}:1798675200:1801267200::u:::scSC:\nfpr:::::::::{P1}:\n"
     f"uid:u::::1798675200::X::quillgate releases::::::::::0:\n"
     f"sub:u:3072:1:{S1[-16:]}:1798675200:1801267200:::::s:\nfpr:::::::::{S1}:\n", [(P1, 1801267200)]),
    (f"pub:-:255:22:{P1[-16:]}:1798675200:::-:::scSC:\nfpr:::::::::{P1}:\n"
     f"pub:r:3072:1:{P2[-16:]}:1798675200:1801267200::-:::sc:\nfpr:::::::::{P2}:\n", [(P1, None), (P2, 1801267200)]),
    (f"sub:u:3072:1:{S1[-16:]}:1798675200::::::s:\nfpr:::::::::{S1}:\n", []),  # a subkey alone is no key
]


@pytest.mark.parametrize("listing, keys", LISTING)
def test_listed_keys(listing, keys):
    check(listed_keys(listing) == keys, f"listed_keys gives {listed_keys(listing)}, not {keys}")


# Names in a folder, and whether each is one of quillgate's packages.
NAMES = [
    ("quillgate_0.1.0-1_amd64.deb", True), ("quillgate_0.1.0-2_armhf.deb", True),
    ("quillgate-0.1.0-1.x86_64.rpm", True), ("quillgate-0.1.0-4.ppc64le.rpm", True),
    ("quillgate-0.1.0-1-linux-x86_64.tar.gz", True), ("quillgate-0.1.0-1-linux-aarch64.tar.gz", True),
    ("quillgate-archive-keyring_1_all.deb", False), ("quillgate-release-1-1.noarch.rpm", False),
    ("quillgate_0.1.0-1_amd64.deb.spdx.json", False), ("quillgate-0.1.0-1.x86_64.rpm.cdx.json", False),
    ("quillgate-lookalike_0.1.0-1_amd64.deb", False), ("filesystem-1-1.noarch.rpm", False),
    ("xquillgate_0.1.0-1_amd64.deb", False), ("quillgate_0.1.0-1_amd64.deb.asc", False),
]


def test_packages(work):
    for name, _ in NAMES:
        (work / name).touch()
    want = sorted(name for name, is_package in NAMES if is_package)
    check(packages(work) == want, f"packages gives {packages(work)}, not {want}")


def test_rpm_judges(work, keys):
    """rpm's readings of an unsigned RPM, one signed by another key, and one signed by another
    key whose signature names A: only rpm -K against A alone tells the last from A's."""
    built = fake_package("rpm", "stand-in", "1", work / "built", work)
    other_env = keys.env(keys.other_home)
    signed = {}
    for name, env, fingerprint in [("a", keys.env(), keys.a), ("other", other_env, keys.other)]:
        copy = work / name / built.name
        copy.parent.mkdir()
        copy.write_bytes(built.read_bytes())
        run("rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_name {fingerprint}", "--addsign", copy,
            env=env, what=f"signing with {name}")
        signed[name] = copy
    # The other key's signature, its issuer fingerprint and key id replaced by A's.
    posing = work / "posing" / built.name
    posing.parent.mkdir()
    data = signed["other"].read_bytes()
    for theirs, ours in [(keys.other, keys.a), (keys.other[-16:], keys.a[-16:])]:
        check(bytes.fromhex(theirs) in data, f"the other key's signature does not hold {theirs}")
        data = data.replace(bytes.fromhex(theirs), bytes.fromhex(ours))
    posing.write_bytes(data)
    check(rpm_signer(posing) == keys.a[-16:], f"rpm reads the posing signature as {rpm_signer(posing)!r}, not A's")

    for rpm, signer, by_a, by_other in [(built, "", False, False), (signed["a"], keys.a[-16:], True, False),
                                        (signed["other"], keys.other[-16:], False, True),
                                        (posing, keys.a[-16:], False, False)]:
        where = rpm.parent.name
        check(rpm_signer(rpm) == signer, f"{where}: rpm_signer gives {rpm_signer(rpm)!r}, not {signer!r}")
        check(rpm_signed_by(rpm, keys.env(), keys.a) is by_a, f"{where}: rpm_signed_by A is not {by_a}")
        check(rpm_signed_by(rpm, other_env, keys.other) is by_other, f"{where}: rpm_signed_by other is not {by_other}")
        check(same_package(built, rpm), f"{where}: not the same package as the build by its digests")
    print("rpm_signer reads A in the posing signature; rpm -K against A alone refuses it")

    changed = fake_package("rpm", "stand-in", "2", work / "other-build", work, files=["/usr/bin/stand-in"])
    check(not same_package(built, changed), "two builds with other payloads are the same package")
    debs = [fake_package("deb", "stand-in-deb", version, work / f"deb-{version}", work) for version in ("1", "2")]
    check(same_package(debs[0], debs[0]) and not same_package(debs[0], debs[1]), "same_package misjudges .debs")

    # rpm's name for a key, and gpg's listing of the keyring: the keys made, no more.
    check(re.fullmatch(rf"gpg-pubkey-{keys.a[-8:].lower()}-[0-9a-f]{{8}}", rpm_key_name(keys, keys.a)),
          f"rpm names A {rpm_key_name(keys, keys.a)}")
    keyring = work / "keyring.gpg"
    run("sh", "-c", f"gpg --export {keys.a} {keys.b} >{keyring}", env=keys.env())
    check(keys_in(keyring) == sorted([keys.a, keys.b]), f"keys_in gives {keys_in(keyring)}, not A and B")
