"""Every RPM that DIR serves verifies with DIR's own keys, as dnf and zypper check it: an RPM of a
build folder whose signature only names the publisher's key (made by another key, its key id and
fingerprint bytes then overwritten with the publisher's; or the publisher's own, damaged) is
signed afresh, never served as it came. Judged with rpm -K against DIR's RPM-GPG-KEY-quillgate
alone, in a database of the test's own."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import MACHINE, PROVIDER, VERSION, build, refused, state, write_sums
from quillgate_publish import names

RPM2 = f"quillgate-{VERSION}-2.{MACHINE}.rpm"


def rpmsign(rpm, home, key):
    subprocess.run(["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {key}",
                    "--addsign", os.path.basename(rpm)], cwd=os.path.dirname(rpm), env=dict(os.environ, GNUPGHOME=home),
                   check=True, capture_output=True)


def overwritten(rpm, old, new):
    """The RPM with every copy of the fingerprint old, then of its key id, made new's: what a
    reader of the signature's issuer then sees is new."""
    with open(rpm, "rb") as package:
        data = package.read()
    old, new = bytes.fromhex(old), bytes.fromhex(new)
    assert data.count(old) == 1 and data.count(old[-8:]) == 2, "the signature holds the fingerprint and the key id"
    with open(rpm, "wb") as out:
        out.write(data.replace(old, new).replace(old[-8:], new[-8:]))


def forged(rpm, home, publisher, other):
    """Signed by the other key, which then names the publisher's."""
    rpmsign(rpm, home, other)
    overwritten(rpm, other, publisher)


def damaged(rpm, home, publisher, other):
    """Signed by the publisher, then one byte of the signature's number changed: after the
    issuer subpacket (its key id is the last copy), two bytes of the hash's start, two of the
    number's length."""
    rpmsign(rpm, home, publisher)
    with open(rpm, "rb") as package:
        data = bytearray(package.read())
    at = data.rindex(bytes.fromhex(publisher)[-8:]) + 8 + 4 + 10
    data[at] ^= 0x01
    with open(rpm, "wb") as out:
        out.write(data)


def by_another_key(rpm, home, publisher, other):
    rpmsign(rpm, home, other)


SIGNED = {
    "signed by another key that names the publisher's key": forged,
    "signed by the publisher, then damaged": damaged,
    "signed by another key": by_another_key,
}


def rpm_k(folder, dist, tmp):
    """(rpm -K's exit status, {RPM: its line}) of every RPM in folder, checked against DIR's RPM
    key file alone."""
    database = os.path.join(tmp, "rpmdb")
    os.makedirs(database)
    subprocess.run(["rpm", "--dbpath", database, "--import", os.path.join(dist, names.RPM_KEY_FILE)], check=True)
    rpms = sorted(n for n in os.listdir(folder) if n.endswith(".rpm"))
    done = subprocess.run(["rpm", "--dbpath", database, "-K", "--", *rpms], cwd=folder, capture_output=True, text=True)
    return done.returncode, dict(line.split(": ", 1) for line in done.stdout.splitlines())


@pytest.mark.parametrize("case", SIGNED)
def test_every_rpm_served_verifies_with_dirs_own_keys(case, gnupg, dist, publisher, tmp_path):
    home, key, other = gnupg
    release2 = build(str(tmp_path / "release2"), release=2)
    SIGNED[case](os.path.join(release2, RPM2), home, key, other)
    write_sums(release2)
    # As given, rpm refuses it with the publisher's key.
    _, before = rpm_k(release2, dist, tmp_path / "given")
    publisher("--out", dist, "--provider", PROVIDER, release2, check=True)
    status, found = rpm_k(dist, dist, tmp_path / "served")
    assert status == 0 and RPM2 in found and before[RPM2] != "digests signatures OK", before
    assert set(found.values()) == {"digests signatures OK"}, found


@pytest.mark.parametrize("forged", [False, True])
def test_a_state_file_that_says_the_new_keys_signed_dir_last_serves_no_rpm_they_did_not_sign(
        forged, gnupg, publisher, release1, tmp_path):
    # A rotation: DIR published with the publisher's key, the other as the next key; then
    # published with the other key alone. Someone with a hand on the state file says that the
    # other key signed DIR last, so that DIR's RPMs would not be checked for it: publish then
    # refuses, DIR as it was, or serves only RPMs that DIR's key file verifies.
    home, key, other = gnupg
    out, state_file = str(tmp_path / "dist"), str(tmp_path / "publish.json")
    publisher("--out", out, "--state", state_file, "--provider", PROVIDER, "--next-key", other, release1,
              check=True)
    if forged:
        with open(state_file) as read:
            document = json.load(read)
        for entry in document["folders"].values():
            entry["signers"], entry["next"] = [other], []
        with open(state_file, "w") as written:
            json.dump(document, written)
    before = state(out)
    done = publisher("--out", out, "--state", state_file, "--provider", PROVIDER, "--key", other, key=False)
    if done.returncode != 0:
        assert forged, done.stderr
        refused(done, f"{names.SUMS_SIGNATURE} is signed by {key}")
        assert state(out) == before
    else:
        status, found = rpm_k(out, out, tmp_path / "served")
        assert status == 0 and set(found.values()) == {"digests signatures OK"}, found
