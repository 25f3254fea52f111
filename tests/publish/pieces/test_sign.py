"""Signing the new folder made from publish's verified copies, as someone with a hand on publish's work
folder would change it: a copy changed since it was taken is read again, even one whose
modification time is put back, and SHA256SUMS is signed only as it names the bytes checked; as
DIR's owner would change DIR's files, linked into it, while publish runs: nothing is signed
over such a file, even one put back, nor an RPM that is not the bytes checked; and signing an
RPM linked from a copy leaves the copy as it was."""

import contextlib
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from quillgate_publish import attest, names, packages, repositories, sign, write
from quillgate_publish.generation import Generation
from quillgate_publish.packages import copy_file, link_copy, sha256, take_file
from quillgate_publish.process import Refusal
from support import GnuPGHome, make_deb, make_rpm
from test_packages import chmod_and_back, overwrite, written_and_put_back


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    """A GnuPG home with one key; (home, its fingerprint)."""
    with GnuPGHome(tmp_path_factory.mktemp("gnupg"), ("publisher",)) as made:
        yield made.path, made.keys[0]


def in_stage(tmp_path, name, data, from_dir=False, *, memory):
    """stage/name linked, as publish links it, from a verified copy of data: a copy made of it
    (copy_file), or with from_dir DIR/name, publish's own, taken by a hard link (take_file).
    (the copy, or DIR's file; stage; scratch)."""
    dir_, copies, stage, scratch = (tmp_path / n for n in ("dir", "copies", "stage", "scratch"))
    for made in (dir_, copies, stage, scratch):
        made.mkdir()
    (dir_ / name).write_bytes(data)
    os.chmod(dir_ / name, 0o644)
    (take_file if from_dir else copy_file)(str(dir_ / name), str(copies / name), memory=memory)
    link_copy(str(copies / name), str(stage / name), memory=memory)
    assert (os.stat(stage / name).st_ino == os.stat(dir_ / name).st_ino) == from_dir
    return str((dir_ if from_dir else copies) / name), str(stage), str(scratch)


CHANGED = r", taken from DIR, changed while publish ran: publish signs nothing it did not check\. Publish again\.$"
OTHER_DIGEST = (f"^{names.SUMS} names quillgate_0.1.0-1_amd64.deb by a digest other than the one publish checked: "
                r"publish signs nothing it did not check\. Publish again\.$")
TAKEN_CHANGED = "^quillgate_0.1.0-1_amd64.deb" + CHANGED
# A file in the stage is changed (the same size, its modification time put back), before or after
# SHA256SUMS is written. publish's copy, changed in its work folder: before SHA256SUMS is written,
# it is listed as it is now, and served so; after, SHA256SUMS is refused before it is signed.
# DIR's own file, linked into the new folder and changed through DIR by its owner: publish must
# not sign anything over it, SHA256SUMS among them, whatever its bytes are by then, for an
# indexer may have read others. Columns: from DIR, when, the change, the refusal (None: signed).
CHANGES = {
    "a copy changed before SHA256SUMS is written": (False, "before", overwrite, None),
    "a copy changed after SHA256SUMS is written": (False, "after", overwrite, OTHER_DIGEST),
    "DIR's file changed before SHA256SUMS is written": (True, "before", overwrite, TAKEN_CHANGED),
    "DIR's file changed after SHA256SUMS is written": (True, "after", overwrite, TAKEN_CHANGED),
    "DIR's file written and put back, before SHA256SUMS": (True, "before", written_and_put_back, TAKEN_CHANGED),
    "DIR's file written and put back, after SHA256SUMS": (True, "after", written_and_put_back, TAKEN_CHANGED),
    "DIR's file, its mode changed and put back": (True, "before", chmod_and_back, TAKEN_CHANGED),
}


@pytest.mark.parametrize("case", CHANGES)
def test_a_file_changed_in_the_stage_is_checked_again_at_the_end(case, home, tmp_path, monkeypatch, memory):
    from_dir, when, change, refusal = CHANGES[case]
    monkeypatch.setenv("GNUPGHOME", home[0])
    changed, stage, scratch = in_stage(tmp_path, "quillgate_0.1.0-1_amd64.deb", b"the package", from_dir, memory=memory)
    subprocess.run(["gpg", "--output", os.path.join(stage, names.KEYRING_FILE), "--export", home[1]], check=True)
    write_sums = write.write_sums

    def then_changed(where, *, memory):
        write_sums(where, memory=memory)
        change(changed)

    if when == "before":
        change(changed)
    else:
        monkeypatch.setattr(write, "write_sums", then_changed)
    if refusal:
        with pytest.raises(Refusal, match=refusal):
            sign.sign_and_verify(stage, [home[1]], scratch, memory=memory)
        assert not os.path.exists(os.path.join(stage, names.SUMS_SIGNATURE))
    else:
        sign.sign_and_verify(stage, [home[1]], scratch, memory=memory)
        done = subprocess.run(["sha256sum", "--check", "--strict", names.SUMS], cwd=stage, capture_output=True)
        assert done.returncode == 0, done.stdout
        assert sha256(changed, memory=memory) == hashlib.sha256(b"The package").hexdigest()


def test_signing_an_rpm_linked_from_a_copy_leaves_the_copy_as_it_was(home, tmp_path, monkeypatch, memory):
    monkeypatch.setenv("GNUPGHOME", home[0])
    rpm = make_rpm(str(tmp_path / "built"))
    with open(rpm, "rb") as built:
        data = built.read()
    copy, stage, _ = in_stage(tmp_path, os.path.basename(rpm), data, memory=memory)
    sign.sign_rpm(stage, os.path.basename(rpm), home[1], unsigned=True, memory=memory)
    with open(copy, "rb") as kept:
        assert kept.read() == data
    served = os.path.join(stage, os.path.basename(rpm))
    assert os.stat(served).st_ino != os.stat(copy).st_ino
    assert sha256(served, memory=memory) != sha256(copy, memory=memory)
    assert sorted(os.listdir(stage)) == [os.path.basename(rpm)]
    assert shutil.which("rpm")


def test_nothing_signed_into_stage_writes_over_a_file_it_links(home, tmp_path, monkeypatch, memory):
    """A signature's name that stage already holds, as a link of a file taken from DIR, is
    refused and the file stays as it was: gpg writes only new files there."""
    monkeypatch.setenv("GNUPGHOME", home[0])
    copy, stage, _ = in_stage(tmp_path, "Release", b"Origin: corp\n", memory=memory)
    link_copy(copy, os.path.join(stage, "InRelease"), memory=memory)
    with pytest.raises(Refusal, match="^gpg could not sign InRelease"):
        sign.sign([home[1]], ["--clearsign", "--output", "InRelease", "Release"], "InRelease", cwd=stage)
    with open(copy, "rb") as kept:
        assert kept.read() == b"Origin: corp\n"


def test_signatures_made_at_once_each_verify_and_a_failure_names_its_file(home, tmp_path, monkeypatch):
    monkeypatch.setenv("GNUPGHOME", home[0])
    for name in ("Release", "repomd.xml", "InRelease"):
        (tmp_path / name).write_text(f"{name}\n")
    sign.sign_all([home[1]], [(["--armor", "--detach-sign", "--output", f"{n}.asc", n], n)
                              for n in ("Release", "repomd.xml")], str(tmp_path))
    for name in ("Release", "repomd.xml"):
        subprocess.run(["gpg", "--verify", f"{name}.asc", name], cwd=tmp_path, check=True, capture_output=True)
    with pytest.raises(Refusal, match="^gpg could not sign InRelease with"):
        sign.sign_all([home[1]], [(["--armor", "--detach-sign", "--output", "Release.gpg", "Release"], "Release.gpg"),
                                  (["--clearsign", "--output", "InRelease", "Release"], "InRelease")],
                      str(tmp_path))
    assert (tmp_path / "InRelease").read_text() == "InRelease\n"


def test_a_file_linked_from_dir_and_left_as_it_was_is_signed_unread(home, tmp_path, monkeypatch, memory):
    """publish's own links and renames of a file linked from DIR are no change: it is signed as
    DIR's SHA256SUMS listed it, and never read again."""
    monkeypatch.setenv("GNUPGHOME", home[0])
    served, stage, scratch = in_stage(tmp_path, "quillgate_0.1.0-1_amd64.deb", b"the package", from_dir=True,
                                      memory=memory)
    subprocess.run(["gpg", "--output", os.path.join(stage, names.KEYRING_FILE), "--export", home[1]], check=True)
    os.mkdir(os.path.join(stage, "deb"))
    link_copy(os.path.join(stage, "quillgate_0.1.0-1_amd64.deb"), os.path.join(stage, "deb", "pool.deb"), memory=memory)
    (tmp_path / "other").write_bytes(b"another file")
    packages.replace(str(tmp_path / "other"), os.path.join(stage, "deb", "pool.deb"), memory=memory)
    read = []
    monkeypatch.setattr(packages, "sha256_of", lambda data: read.append(data.name) or hashlib.sha256(
        data.read()).hexdigest())
    sign.sign_and_verify(stage, [home[1]], scratch, memory=memory)
    with open(os.path.join(stage, names.SUMS), encoding="utf-8") as sums:
        assert f"{hashlib.sha256(b'the package').hexdigest()}  quillgate_0.1.0-1_amd64.deb\n" in sums.read()
    assert os.path.join(stage, "quillgate_0.1.0-1_amd64.deb") not in read and served not in read


def look_alike_rpm(tmp_path, *, memory):
    """An RPM of publish's own taken from DIR into stage by a hard link, and a look-alike of the
    same name: (DIR's file, stage, the RPM's bytes, the look-alike's)."""
    made = {}
    for what in ("own", "look-alike"):
        with open(make_rpm(str(tmp_path / f"built-{what}"), description=what), "rb") as built:
            made[what] = built.read()
    served, stage, _ = in_stage(tmp_path, "quillgate-0.1.0-1.noarch.rpm", made["own"], from_dir=True, memory=memory)
    return served, stage, made["own"], made["look-alike"]


def _unseen(path, data, *, memory):
    """data written into the file at path, its identity taken as the one publish gave it: a
    change within the change time's tick, on a kernel that keeps it no finer."""
    digest = memory.digests[packages._identity(os.stat(path))]
    with open(path, "wb") as changed:
        changed.write(data)
    memory.digests[packages._identity(os.stat(path))] = digest


# DIR's RPM, linked into stage, is changed through DIR before publish signs it again (a rotation,
# or a state file that does not remember DIR): its copy is signed only if its bytes are those
# checked, the change seen or not.
RPM_CHANGES = {
    "a look-alike written": lambda path, own, look, memory: shutil.copyfile(beside(path, look), path),
    "a look-alike written and DIR's own put back": lambda path, own, look, memory: (
        shutil.copyfile(beside(path, look), path), shutil.copyfile(beside(path, own), path)),
    "a look-alike written within the change time's tick": lambda path, own, look, memory: _unseen(path, look,
                                                                                                   memory=memory),
}


def beside(path, data):
    """A file of data beside path, to copy over it."""
    with open(path + ".bytes", "wb") as out:
        out.write(data)
    return path + ".bytes"


@pytest.mark.parametrize("case", RPM_CHANGES)
def test_an_rpm_of_dir_changed_before_it_is_signed_again_is_never_signed(case, home, tmp_path, monkeypatch, memory):
    monkeypatch.setenv("GNUPGHOME", home[0])
    served, stage, own, look = look_alike_rpm(tmp_path, memory=memory)
    RPM_CHANGES[case](served, own, look, memory)
    signed = []
    monkeypatch.setattr(sign, "run", lambda args, **kwargs: signed.append(args) or subprocess.run(
        args, capture_output=True, **kwargs))
    with pytest.raises(Refusal, match="^quillgate-0.1.0-1.noarch.rpm" + CHANGED):
        sign.sign_rpm(stage, "quillgate-0.1.0-1.noarch.rpm", home[1], unsigned=True, memory=memory)
    assert signed == [] and sorted(os.listdir(stage)) == ["quillgate-0.1.0-1.noarch.rpm"]


def test_an_rpm_of_dir_changed_while_it_is_signed_is_signed_as_checked(home, tmp_path, monkeypatch, memory):
    """The signed RPM is compared with the copy whose bytes were checked, not with DIR's file,
    which its owner changes meanwhile: what is signed is the RPM that DIR's SHA256SUMS listed."""
    monkeypatch.setenv("GNUPGHOME", home[0])
    served, stage, own, look = look_alike_rpm(tmp_path, memory=memory)
    run = sign.run

    def changing(args, **kwargs):
        if "--addsign" in args:
            with open(served, "wb") as changed:
                changed.write(look)
        return run(args, **kwargs)

    monkeypatch.setattr(sign, "run", changing)
    sign.sign_rpm(stage, "quillgate-0.1.0-1.noarch.rpm", home[1], unsigned=True, memory=memory)
    query = ["rpm", "-qp", "--nosignature", "--qf", "%{SHA256HEADER} %{PAYLOADDIGEST}"]
    signed = os.path.join(stage, "quillgate-0.1.0-1.noarch.rpm")
    wanted = subprocess.run([*query, beside(str(tmp_path / "own.rpm"), own)], capture_output=True, text=True).stdout
    assert subprocess.run([*query, signed], capture_output=True, text=True).stdout == wanted
    assert sorted(os.listdir(stage)) == ["quillgate-0.1.0-1.noarch.rpm"]


DEB = "quillgate_0.1.0-1_amd64.deb"
RPM = "quillgate-0.1.0-1.noarch.rpm"
PACKAGES = "deb/dists/stable/main/binary-amd64/Packages"
PRIMARY = "rpm/repodata/primary.xml.gz"  # its digest taken out of its name (unhashed())


def unhashed(text):
    return re.sub(r"[0-9a-f]{64}-", "", text)


def deb(folder, description):
    os.makedirs(folder)
    return make_deb(folder, "Package: quillgate\nVersion: 0.1.0-1\nArchitecture: amd64\n"
                            f"Maintainer: corp <a@corp.example>\nDescription: {description}\n")


MAKE = {DEB: deb, RPM: lambda folder, description: make_rpm(folder, description=description)}


def indexed(tmp_path, monkeypatch, read_as=None, *, memory):
    """A stage whose .deb and RPM are DIR's, taken by hard links, their repositories written as
    publish writes them, a Statement over both and SHA256SUMS: (stage, {package: its bytes}).
    read_as, if given, is the package that its indexer (apt-ftparchive, createrepo_c) reads as
    a look-alike, DIR's file changed meanwhile and put back after, each change unseen (within
    the change time's tick)."""
    dir_, copies, stage = (tmp_path / n for n in ("dir", "copies", "stage"))
    for made in (dir_, copies, stage):
        made.mkdir()
    data = {}
    for name, make in MAKE.items():
        with open(make(str(tmp_path / name), "test"), "rb") as built:
            data[name] = built.read()
        (dir_ / name).write_bytes(data[name])
        os.chmod(dir_ / name, 0o644)
        take_file(str(dir_ / name), str(copies / name), memory=memory)
        link_copy(str(copies / name), str(stage / name), memory=memory)
    if read_as:
        with open(MAKE[read_as](str(tmp_path / "look-alike"), "a look-alike"), "rb") as built:
            look = built.read()
    checked, running = repositories.checked, repositories.running

    @contextlib.contextmanager
    def changed(args, tool, name):
        reads = read_as == name and args[0] == tool and "release" not in args
        if reads:
            _unseen(str(dir_ / name), look, memory=memory)
        yield
        if reads:
            _unseen(str(dir_ / name), data[name], memory=memory)

    def indexing_debs(args, *rest, **kwargs):
        with changed(args, "apt-ftparchive", DEB):
            return checked(args, *rest, **kwargs)

    @contextlib.contextmanager
    def indexing_rpms(args, *rest, **kwargs):
        with changed(args, "createrepo_c", RPM), running(args, *rest, **kwargs):
            yield

    monkeypatch.setattr(repositories, "checked", indexing_debs)
    monkeypatch.setattr(repositories, "running", indexing_rpms)
    repositories.write_repositories(str(stage), [DEB], [RPM], None, Generation(2, 1798195858), "corp", memory=memory)
    (stage / names.KEYRING_STATEMENT).write_bytes(attest.keyring_statement(
        [(name, sha256(str(stage / name), memory=memory)) for name in data], [], ""))
    write.write_sums(str(stage), memory=memory)
    return str(stage), data


def named(stage):
    return repositories.indexed_digests(stage) + sign.statement_digests(stage) + sign.sums_digests(stage)


def test_the_indexes_name_each_package_by_the_digest_publish_checked(tmp_path, monkeypatch, memory):
    stage, data = indexed(tmp_path, monkeypatch, memory=memory)
    digest = {name: hashlib.sha256(data[name]).hexdigest() for name in data}
    assert sorted((unhashed(where), name, found) for where, name, found in named(stage)) == sorted(
        [(PACKAGES, DEB, digest[DEB]), (PRIMARY, RPM, digest[RPM])]
        + [(where, name, digest[name]) for where in (names.KEYRING_STATEMENT, names.SUMS, names.SUMS)
           for name in (DEB, RPM)])  # SHA256SUMS lists each package twice: at the top, and in its repository
    sign.named_as_checked(stage, named(stage), memory=memory)


def _rewritten(path, old, new):
    """The file at path with the text old written as new: a Statement or a list made of other bytes."""
    with open(path, encoding="utf-8") as text:
        content = text.read()
    assert old in content
    os.remove(path)
    with open(path, "w", encoding="utf-8") as out:
        out.write(content.replace(old, new))


# A package that an indexer read as a look-alike, the change unseen (within the change time's
# tick), or a Statement or SHA256SUMS that names another digest: publish refuses, in one line
# that names the file, before it signs any of them.
MISNAMED = {
    "apt-ftparchive read a look-alike .deb": (DEB, None, PACKAGES),
    "createrepo_c read a look-alike RPM": (RPM, None, PRIMARY),
    "a Statement names another digest": (DEB, names.KEYRING_STATEMENT, names.KEYRING_STATEMENT),
    "SHA256SUMS names another digest": (RPM, names.SUMS, names.SUMS),
}


@pytest.mark.parametrize("case", MISNAMED)
def test_an_index_that_names_a_digest_publish_did_not_check_is_refused(case, tmp_path, monkeypatch, memory):
    name, rewritten, where = MISNAMED[case]
    stage, data = indexed(tmp_path, monkeypatch, None if rewritten else name, memory=memory)
    if rewritten:
        _rewritten(os.path.join(stage, rewritten), hashlib.sha256(data[name]).hexdigest(), "ab" * 32)
    with pytest.raises(Refusal) as refused:
        sign.named_as_checked(stage, named(stage), memory=memory)
    assert unhashed(str(refused.value)) == (f"{where} names {name} by a digest other than the one publish checked: "
                                            f"publish signs nothing it did not check. Publish again.")
