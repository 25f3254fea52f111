"""rpm -K as publish reads it: an RPM counts as signed by the keys given only when rpm finds a
signature in it and every one good by those keys alone. A signature that only names a key
given, one damaged, one by another key and none at all each say what is wrong."""

import os
import shutil
import signal
import subprocess

import pytest

from quillgate_publish import process, rpm_verify
from quillgate_publish.process import Refusal
from support import GnuPGHome, make_rpm


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A GnuPG home with keys a and b: (home, a's fingerprint, b's, a's armored public key)."""
    with GnuPGHome(tmp_path_factory.mktemp("gnupg"), ("a", "b")) as made:
        (a, b), home = made.keys, made.path
        armored = subprocess.run(["gpg", "--homedir", home, "--armor", "--export", a], capture_output=True,
                                 check=True).stdout
        yield home, a, b, armored


def sign(rpm, home, key):
    subprocess.run(["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {key}",
                    "--addsign", rpm], check=True, capture_output=True, env=dict(os.environ, GNUPGHOME=home))


def edit(rpm, change):
    with open(rpm, "rb") as package:
        data = bytearray(package.read())
    with open(rpm, "wb") as out:
        out.write(change(data))


def forged(rpm, home, a, b):
    """Signed by b, whose fingerprint and key id bytes are then a's."""
    sign(rpm, home, b)
    edit(rpm, lambda data: bytes(data).replace(bytes.fromhex(b), bytes.fromhex(a))
         .replace(bytes.fromhex(b)[-8:], bytes.fromhex(a)[-8:]))


def damaged(rpm, home, a, b):
    """Signed by a, then a byte of the signature's first number changed."""
    sign(rpm, home, a)

    def flip(data):
        data[data.rindex(bytes.fromhex(a)[-8:]) + 8 + 4 + 10] ^= 1
        return data
    edit(rpm, flip)


# How the RPM is made from an unsigned build, and what publish finds wrong with it ("": nothing).
CASES = {
    "signed by a": (lambda rpm, home, a, b: sign(rpm, home, a), ""),
    "unsigned": (lambda rpm, home, a, b: None, "it carries no signature"),
    "signed by b": (lambda rpm, home, a, b: sign(rpm, home, b), ": NOKEY"),
    "signed by b, naming a": (forged, ": BAD"),
    "signed by a, damaged": (damaged, ": BAD"),
    "not an RPM": (lambda rpm, home, a, b: edit(rpm, lambda data: b"not an rpm\n"), "rpm"),
}


@pytest.fixture(scope="module")
def made(keys, tmp_path_factory):
    """A folder with an RPM made as each case says, and a database of a's key alone."""
    home, a, b, armored = keys
    folder = str(tmp_path_factory.mktemp("rpms"))
    built = make_rpm(str(tmp_path_factory.mktemp("build")))
    for number, (make, _) in enumerate(CASES.values()):
        rpm = os.path.join(folder, f"{number}.rpm")
        shutil.copyfile(built, rpm)
        make(rpm, home, a, b)
    return folder, rpm_verify.Databases(str(tmp_path_factory.mktemp("scratch"))).database(armored)


def test_each_rpm_is_judged_by_rpm_against_the_keys_given_alone(made):
    folder, database = made
    found = rpm_verify.verdicts(folder, [f"{n}.rpm" for n in range(len(CASES))], database)
    for number, (case, (_, words)) in enumerate(CASES.items()):
        said = found[f"{number}.rpm"]
        assert (said == "") if not words else (words in said and "\n" not in said), (case, said)


def test_a_folder_serving_an_rpm_not_good_by_its_keys_is_refused_in_one_line(made, keys, tmp_path):
    folder, _ = made
    served = tmp_path / "served"
    served.mkdir()
    (served / "RPM-GPG-KEY-quillgate").write_bytes(keys[3])
    shutil.copyfile(os.path.join(folder, "0.rpm"), served / "quillgate-0.1.0-1.noarch.rpm")
    rpm_verify.check_served(str(served), "RPM-GPG-KEY-quillgate", rpm_verify.Databases(str(tmp_path)))
    shutil.copyfile(os.path.join(folder, "3.rpm"), served / "quillgate-0.1.0-2.noarch.rpm")
    with pytest.raises(Refusal) as refused:
        rpm_verify.check_served(str(served), "RPM-GPG-KEY-quillgate", rpm_verify.Databases(str(tmp_path)))
    assert str(refused.value).startswith("quillgate-0.1.0-2.noarch.rpm does not verify with rpm -K against "
                                         "RPM-GPG-KEY-quillgate (Header V4 EdDSA/SHA")
    assert ": BAD)" in str(refused.value) and "\n" not in str(refused.value)


@pytest.mark.parametrize("count, processors, sizes", [
    (0, 15, []),
    (5, 15, [5]),
    (23, 15, [8, 8, 7]),
    (23, 1, [23]),
    (66, 15, [6] * 11),
    (67, 4, [17, 17, 17, 16]),
])
def test_the_rpms_are_split_into_groups_in_order(count, processors, sizes):
    names = [f"{n}.rpm" for n in range(count)]
    split = rpm_verify.groups(names, processors)
    assert [len(part) for part in split] == sizes and sum(split, []) == names


def test_rpms_checked_in_groups_at_once_are_each_judged_as_alone(made, monkeypatch):
    """Each case in a group of its own, as many groups as there are cases, and the cases again in
    one group of all: the same verdicts, an unreadable RPM's reason among them."""
    folder, database = made
    names = [f"{n}.rpm" for n in range(len(CASES))]
    alone = rpm_verify.verdicts(folder, names, database)
    monkeypatch.setattr(rpm_verify, "RPM_CHECK_GROUP", 1)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(len(CASES))))
    assert rpm_verify.groups(names, len(CASES)) == [[name] for name in names]
    assert rpm_verify.verdicts(folder, names, database) == alone


def test_keys_rpm_cannot_read_are_refused_in_one_line_when_the_database_is_needed(tmp_path):
    databases = rpm_verify.Databases(str(tmp_path))
    databases.prepare(b"not a key\n")
    with pytest.raises(Refusal) as refused:
        databases.database(b"not a key\n")
    assert str(refused.value).startswith("rpm could not read the keys") and "\n" not in str(refused.value)


def test_an_import_still_running_at_the_end_of_a_run_is_stopped(tmp_path, monkeypatch):
    started = []

    def slow(args, failure):
        started.append(process.Started(["sleep", "600"], failure))
        return started[-1]
    monkeypatch.setattr(rpm_verify, "Started", slow)
    databases = rpm_verify.Databases(str(tmp_path))
    databases.prepare(b"keys\n")
    databases.stop()
    assert started[0].process.returncode == -signal.SIGKILL
