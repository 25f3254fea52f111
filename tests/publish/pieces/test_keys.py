"""gpg's colon listings and status lines, read for the keys and the signatures they describe."""

import pytest

from quillgate_publish.keys import parse_keys, signatures
from quillgate_publish.sign import on_token, signing_failed
from quillgate_publish.take_dir import vouching

A = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929"
B = "B2924FE75000360316510FD1DDA53806F5B641A6"
LISTING = "\n".join([
    "tru::1:1766275200:0:3:1:5",
    "pub:u:3072:1:43B4BC8CCD691929:1766275200:1768867200::u:::scSC::::::23::0:",
    f"fpr:::::::::{A}:",
    "uid:u::::1766275200::AAAA::quillgate releases A <releases@quillgate.example>::::::::::0:",
    "pub:e:3072:1:DDA53806F5B641A6:1735689600:1735776000::u:::sc::::::23::0:",
    f"fpr:::::::::{B}:",
    "sub:e:3072:1:1111111111111111:1735689600:1735776000:::::e::::::23:",
    "fpr:::::::::CCCCCCCCCCCCCCCCCCCCCCCC1111111111111111:",
    "pub:r:3072:1:0000000000000000:1735689600:::u:::sc::::::23::0:",
    "fpr:::::::::DDDDDDDDDDDDDDDDDDDDDDDD0000000000000000:",
])


def test_primary_keys_with_validity_and_expiry():
    assert [(k.fingerprint, k.validity, k.expires) for k in parse_keys(LISTING)] == [
        (A, "u", 1768867200), (B, "e", 1735776000), ("DDDDDDDDDDDDDDDDDDDDDDDD0000000000000000", "r", 0)]


def test_signing_failures_say_what_to_do():
    locked = signing_failed("gpg: signing failed: Inappropriate ioctl for device\n", "anything", [A])
    assert "Unlock the key in gpg-agent first" in str(locked)
    other = signing_failed("gpg: signing failed: Bad passphrase\n", "SHA256SUMS", [A, B])
    assert str(other) == f"gpg could not sign SHA256SUMS with {A} and {B}: Bad passphrase."


def status(*signatures):
    """gpg --status-fd lines for signatures, each (verdict, signing key, primary key)."""
    lines = []
    for verdict, key, primary in signatures:
        lines += ["[GNUPG:] NEWSIG", f"[GNUPG:] {verdict} {key[-16:]} someone"]
        if verdict != "BADSIG":
            lines.append(f"[GNUPG:] VALIDSIG {key} 2026-12-21 1766275200 0 4 0 1 10 00 {primary}")
    return "\n".join(lines)


def test_good_signatures_by_keys_of_the_keyring():
    subkey = "E" * 40
    assert signatures(status(("GOODSIG", A, A), ("GOODSIG", subkey, B))) == {A: "GOODSIG", B: "GOODSIG"}
    assert signatures(status(("EXPKEYSIG", A, A))) == {A: "EXPKEYSIG"}  # made before the key expired


def test_revoked_bad_and_missing_signatures_are_not_good():
    assert signatures(status(("REVKEYSIG", A, A), ("BADSIG", B, B))) == {}
    assert signatures("[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 43B4BC8CCD691929 1 10 00 1766275200 9 -\n"
                      "[GNUPG:] NO_PUBKEY 43B4BC8CCD691929") == {}


def test_only_the_keys_given_and_valid_now_vouch():
    found = signatures(status(("GOODSIG", A, A), ("EXPKEYSIG", B, B)))
    assert vouching(found, [A]) == [A] and vouching(found, [A, B]) == [A]
    assert vouching(found, [B]) == []  # B signed while valid, and has expired since
    assert vouching(signatures(status(("GOODSIG", B, B))), [A]) == []  # another key of the keyring


# What gpg says when it cannot sign, as gpg 2.2 with gnupg-pkcs11-scd or an on-disk key says it
# (its standard error), and how publish's one line begins.
FAILED_SIGNING = [
    ("gpg: signing failed: Card not present\ngpg: [stdin]: clear-sign failed: Card not present\n",
     f"the key {A} is on a token that is not present (Card not present)"),
    ("gpg: signing failed: No SmartCard daemon\n", f"the key {A} is on a token that is not present"),
    ("gpg: signing failed: Card removed\n", f"the key {A} is on a token that is not present"),
    ("gpg: signing failed: Bad PIN\ngpg: signing failed: Bad PIN\n", f"the token refused the PIN for {A} (Bad PIN)"),
    ("gpg: signing failed: PIN blocked\n", f"the token refused the PIN for {A} (PIN blocked)"),
    ("gpg: signing failed: No pinentry\n", f"gpg-agent could not unlock {A} to sign anything (No pinentry)"),
    ("gpg: signing failed: Bad passphrase\n", f"gpg could not sign anything with {A}: Bad passphrase."),
]


@pytest.mark.parametrize("log,begins", FAILED_SIGNING)
def test_signing_failures_name_the_token_or_the_pin(log, begins):
    said = str(signing_failed(log, "anything", [A]))
    assert said.startswith(begins) and "\n" not in said, said


def test_a_missing_token_among_several_keys():
    said = str(signing_failed("gpg: signing failed: Card not present\n", "SHA256SUMS", [A, B]))
    assert said.startswith(f"one of the keys {A} and {B} is on a token that is not present"), said


# gpg's listing of secret keys: field 15 of a sec or ssb record is a token's serial number, "#"
# for a stub and "+" (with --with-secret) for a key on disk.
ON_DISK = "sec:u:255:22:AAAA:1:::u:::scESC:::+:::23::0:\nfpr:::::::::AAAA:\nssb:u:255:18:BBBB:1::::::e:::+:::23:\n"
ON_CARD_SUBKEY = "sec:u:255:22:AAAA:1:::u:::scESC:::#:::23::0:\nssb:u:3072:1:BBBB:1::::::s:::D2760001240103040006123456780000:::23:\n"


@pytest.mark.parametrize("listing, token", [
    (ON_DISK, False),
    (ON_DISK.replace(":+:", "::"), False),
    (ON_CARD_SUBKEY, True),
    ("sec:u:3072:1:CCCC:1:::u:::scESC:::PKCS11-0001:::23::0:\n", True),
    ("", False),
])
def test_a_key_on_a_token_is_told_from_one_on_disk(listing, token):
    assert on_token(listing) is token
