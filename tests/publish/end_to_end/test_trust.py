"""Which DIR publish signs again: one vouched for by the keys it signs with, never one older than
it last signed, and never one of the layout of an earlier publish, which must be moved by hand."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import DEB_ARCH, PROVIDER, URL, VERSION, build, refused, state
from quillgate_publish import names
from support import GnuPGHome

DEB2 = f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"
PACKAGE = re.compile(r"quillgate[-_][0-9].*\.(deb|rpm|tar\.gz)")


def gpg(home, *args, cwd=None, faketime=None):
    wrap = ["faketime", "-f", faketime] if faketime else []
    done = subprocess.run([*wrap, "gpg", "--homedir", home, "--batch", "--yes", "--quiet", *args], cwd=cwd,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def signed_by(dist, home, key, faketime=None):
    """SHA256SUMS.asc made anew by key alone."""
    gpg(home, "--local-user", key, "--armor", "--detach-sign", "--output", "SHA256SUMS.asc", "SHA256SUMS",
        cwd=dist, faketime=faketime)


def planted(dist, tmp):
    """An intruder's release 2 for another provider, added to DIR and to its SHA256SUMS."""
    evil = build(os.path.join(tmp, "evil"), origin="https://evil.example", release=2)
    shutil.copy(os.path.join(evil, DEB2), dist)
    sums = open(os.path.join(dist, "SHA256SUMS")).read()
    digest = subprocess.run(["sha256sum", DEB2], cwd=dist, capture_output=True, text=True).stdout
    with open(os.path.join(dist, "SHA256SUMS"), "w") as out:
        out.write("".join(sorted(sums.splitlines(keepends=True) + [digest])))


def colleague(dist, tmp, gnupg):
    home, _, other = gnupg
    planted(dist, tmp)
    signed_by(dist, home, other)


def expired_key(dist, tmp, gnupg):
    # A key of the publisher's that expired after it signed: made four days ago for two days
    # and used three days ago, elsewhere; its public key is in the publisher's keyring.
    with GnuPGHome(os.path.join(tmp, "old-key"), ("old",), expiry="2d", wrap=["faketime", "-f", "-4d"]) as made:
        elsewhere, old = made.path, made.keys[0]
        planted(dist, tmp)
        signed_by(dist, elsewhere, old, faketime="-3d")
        exported = gpg(elsewhere, "--armor", "--export", old).stdout
        subprocess.run(["gpg", "--homedir", gnupg[0], "--batch", "--quiet", "--import"], input=exported, text=True,
                       check=True, capture_output=True)


SIGNERS = {
    "a colleague's key in the keyring signs an added package": (colleague, "is signed by "),
    "the publisher's own key, expired since it signed": (expired_key, "is signed by "),
}


@pytest.mark.parametrize("case", SIGNERS)
def test_only_the_keys_given_vouch_for_dir(case, dist, publisher, gnupg, tmp_path):
    tamper, words = SIGNERS[case]
    tamper(dist, str(tmp_path), gnupg)
    before = state(dist)
    done = publisher("--out", dist)
    refused(done, words)
    assert f"not by {publisher.key}" in done.stderr and state(dist) == before


def test_a_rotation_goes_through_both_keys_and_skipping_it_is_refused(dist, publisher, gnupg):
    other = gnupg[2]
    before = state(dist)
    done = publisher("--key", other, "--out", dist, key=False)
    refused(done, f"is signed by {publisher.key}, not by {other}")
    assert "--key OLD --key NEW" in done.stderr and state(dist) == before
    publisher("--out", dist, "--key", other, check=True)
    publisher("--key", other, "--out", dist, key=False, check=True)


def modes_and_bytes(folder):
    """state() of folder, with each file's mode and owner: what a write or a chmod through a
    hard link of a file would change."""
    found = state(folder)
    for name in found:
        status = os.lstat(os.path.join(folder, name))
        found[name] = (found[name], status.st_mode, status.st_uid, status.st_gid)
    return found


def test_a_rotation_that_signs_the_rpms_again_leaves_every_inode_of_dir_as_it_was(dist, publisher, gnupg, tmp_path):
    """DIR's files are linked into each new folder: a snapshot of DIR made of hard links of its
    files (cp -al, as backups are made) must stay as it was through a rotation, whose last
    step signs every RPM again with the new key alone."""
    other, snapshot = gnupg[2], str(tmp_path / "snapshot")
    subprocess.run(["cp", "-al", dist, snapshot], check=True)
    before = modes_and_bytes(snapshot)
    rpm = next(n for n in before if "/" not in n and n.endswith(".rpm"))
    publisher("--out", dist, "--key", other, check=True)
    publisher("--key", other, "--out", dist, key=False, check=True)
    assert modes_and_bytes(snapshot) == before
    deb = next(n for n in before if "/" not in n and n.endswith(".deb"))
    assert os.stat(os.path.join(dist, deb)).st_ino == os.stat(os.path.join(snapshot, deb)).st_ino  # linked
    assert os.stat(os.path.join(dist, rpm)).st_ino != os.stat(os.path.join(snapshot, rpm)).st_ino
    checked = subprocess.run(["rpm", "-Kv", os.path.join(dist, rpm)], capture_output=True, text=True)
    assert other[-8:].lower() in checked.stdout.lower() and publisher.key[-8:].lower() not in checked.stdout.lower()


def generation(dist):
    text = open(os.path.join(dist, names.PUBLICATION)).read()
    return int(re.match(r"Generation: ([0-9]+)\n", text).group(1)), re.search(r"^Date: (.*)$", text, re.M).group(1)


def test_an_older_dir_put_back_and_named_is_taken_and_the_generation_rises_past_both(dist, publisher, tmp_path):
    """Its refusal, unnamed, is one of the routes of test_memory's older generations."""
    first, date = generation(dist)
    release = open(os.path.join(dist, names.RELEASE)).read()
    assert f"Date: {date}\n" in release
    assert f"<revision>{first}</revision>" in open(os.path.join(dist, names.REPOMD)).read()
    kept = str(tmp_path / "kept")
    shutil.copytree(dist, kept)
    publisher("--out", dist, "--provider", PROVIDER, build(str(tmp_path / "release2"), release=2), check=True)
    assert generation(dist)[0] == first + 1
    shutil.rmtree(dist)
    shutil.copytree(kept, dist)
    # Named on purpose, it is taken, and the number still rises past both.
    publisher("--out", dist, "--accept-generation", str(first), check=True)
    assert generation(dist)[0] == first + 2 and os.path.exists(os.path.join(dist, DEB2)) is False


def test_the_state_file_can_be_named_and_a_new_dir_rises_past_it(dist, publisher, release1, tmp_path):
    state_file = str(tmp_path / "ci-state.json")
    publisher("--out", dist, "--state", state_file, check=True)
    first = generation(dist)[0]
    kept = str(tmp_path / "kept")
    shutil.copytree(dist, kept)
    publisher("--out", dist, "--state", state_file, check=True)
    shutil.rmtree(dist)
    shutil.copytree(kept, dist)
    refused(publisher("--out", dist, "--state", state_file), f"is generation {first} of ")
    # A DIR made anew in its place, on purpose, holds only the packages given, and rises past
    # the state's; without a word, it is refused.
    shutil.rmtree(dist)
    refused(publisher("--out", dist, "--provider", PROVIDER, release1, "--state", state_file), "is missing")
    publisher("--out", dist, "--provider", PROVIDER, release1, "--state", state_file, "--new-publication",
              check=True)
    assert generation(dist)[0] == first + 2
    with open(state_file, "w") as broken:
        broken.write("{")
    refused(publisher("--out", dist, "--state", state_file), "is not one that publish wrote")


def older_layout(dist, home, key):
    """DIR as an earlier publish wrote it: SHA256SUMS listed only the packages, signed."""
    listed = [n for n in sorted(os.listdir(dist)) if re.fullmatch(r"quillgate.*\.(deb|rpm|tar\.gz)", n)]
    for name in os.listdir(dist):
        if name not in [*listed, names.SUMS, names.SUMS_SIGNATURE, "deb", "rpm", names.KEYRING_FILE,
                        names.RPM_KEY_FILE, *names.CLIENT_FILES]:
            path = os.path.join(dist, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    digests = subprocess.run(["sha256sum", *listed], cwd=dist, capture_output=True, text=True, check=True).stdout
    with open(os.path.join(dist, "SHA256SUMS"), "w") as out:
        out.write(digests)
    signed_by(dist, home, key)


def moved_by_hand(dist, home, key):
    """docs/publishing.md's move of such a folder, command for command."""
    script = """set -e
        cd "$DIR"
        gpgv --keyring ./quillgate-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS
        sha256sum --check --strict --quiet SHA256SUMS
        rm -r deb rpm quillgate-archive-keyring.gpg RPM-GPG-KEY-quillgate
        rm -f quillgate.sources quillgate.pref quillgate.repo
        gpg --export "$FINGERPRINT" >quillgate-archive-keyring.gpg
        sha256sum quillgate-archive-keyring.gpg >>SHA256SUMS
        gpg --local-user "$FINGERPRINT" --armor --detach-sign --yes --output SHA256SUMS.asc SHA256SUMS
        """
    subprocess.run(["sh", "-c", script], env=dict(os.environ, GNUPGHOME=home, DIR=dist, FINGERPRINT=key),
                   check=True, capture_output=True)


def test_a_dir_of_the_older_layout_is_refused_every_time_until_moved_by_hand(dist, publisher, gnupg):
    home, key, _ = gnupg
    older_layout(dist, home, key)
    before = state(dist)
    # An earlier publish kept no state: the publisher's is new.
    new_state = ["--state", os.path.join(os.path.dirname(dist), "state.json")]
    for _ in range(2):
        refused(publisher("--out", dist, "--url", URL, *new_state), "move it to today's layout by hand")
        assert state(dist) == before
    moved_by_hand(dist, home, key)
    done = publisher("--out", dist, "--url", URL, *new_state, check=True)
    assert "3 packages, 0 of them new" in done.stdout
    assert os.path.exists(os.path.join(dist, "quillgate.repo"))
    # Its packages were served before builds were recorded, and the Statement says so.
    with open(os.path.join(dist, "quillgate.intoto.json")) as document:
        external = json.load(document)["predicate"]["buildDefinition"]["externalParameters"]
    assert external == {"builds": [], "unrecorded": sorted(n for n in os.listdir(dist) if PACKAGE.fullmatch(n))}
