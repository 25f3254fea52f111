"""DIR's files, which publish takes by hard links, changed through DIR by their owner while
publish runs and put back before it ends, as whoever can write DIR's files would try it: a
look-alike for another provider, of the same name, written into DIR's package while an indexer
reads it or before an RPM is signed again. Whatever publish signs names only the bytes it
checked: it refuses in one line, DIR stays as it was, and no index, list or RPM signature of DIR
vouches for the look-alike, as gpgv, sha256sum and rpmkeys judge it."""

import gzip
import os
import shutil
import subprocess

import pytest

from conftest import DEB_ARCH, MACHINE, PROVIDER, VERSION, build, leftovers, refused, sha256, state

LOOK_ALIKE = "https://login.examp1e.com"
DEB = f"quillgate_{VERSION}-1_{DEB_ARCH}.deb"
RPM = f"quillgate-{VERSION}-1.{MACHINE}.rpm"
CHANGED = ", taken from DIR, changed while publish ran: publish signs nothing it did not check. Publish again."


@pytest.fixture(scope="module")
def look_alike(tmp_path_factory):
    """Release 1 again, built for the look-alike provider: packages of the very names DIR serves."""
    return build(str(tmp_path_factory.mktemp("look-alike")), origin=LOOK_ALIKE)


def swapping(tmp_path, steps):
    """A PATH on which each tool of steps ((tool, words, "before" or "after", file, target)) runs
    the tool itself, and before or after it, when its arguments hold words, writes file into the
    file target, in place, as the file's owner can; returns the PATH."""
    wrappers = tmp_path / "swapping"
    wrappers.mkdir()
    for tool in {step[0] for step in steps}:
        def writes(when):
            return "".join(f"case \"$*\" in *'{words}'*) cat '{source}' > '{target}';; esac\n"
                           for each, words, at, source, target in steps if each == tool and at == when)
        (wrappers / tool).write_text(f"#!/bin/sh\n{writes('before')}{shutil.which(tool)} \"$@\"\nstatus=$?\n"
                                     f"{writes('after')}exit $status\n")
        os.chmod(wrappers / tool, 0o755)
    return f"{wrappers}:{os.environ['PATH']}"


def texts(dist):
    """Every file of dist as text, a compressed one (.gz) as it unpacks: what names a digest."""
    found = {}
    for parent, _, files in os.walk(dist):
        for name in files:
            path = os.path.join(parent, name)
            with (gzip.open if name.endswith(".gz") else open)(path, "rb") as data:
                found[os.path.relpath(path, dist)] = data.read().decode(errors="replace")
    return found


def rpm_digests(path, database=None):
    """rpm's header and payload digests of the RPM at path; with database, "" unless rpmkeys finds
    it signed there, each signature good."""
    if database:
        checked = subprocess.run(["rpmkeys", "--dbpath", database, "--checksig", "--verbose", path],
                                 capture_output=True, text=True)
        if checked.returncode != 0 or "Signature" not in checked.stdout + checked.stderr:
            return ""
    return subprocess.run(["rpm", "-qp", "--nosignature", "--qf", "%{SHA256HEADER} %{PAYLOADDIGEST}", path],
                          capture_output=True, text=True, check=True).stdout


def vouched(dist, home, keys, look_alike, tmp_path):
    """The look-alike's packages (in the folder look_alike, if any) that dist vouches for as
    clients check it: dist's signed files must verify with gpgv against keys (taken from home),
    and then each package counts whose digest a file of dist names (Packages, primary.xml,
    SHA256SUMS, the Statements), and each RPM of dist that rpmkeys finds signed by keys and that
    carries the look-alike's header and payload."""
    os.makedirs(tmp_path)
    keyring, armored = str(tmp_path / "keys.gpg"), str(tmp_path / "keys.asc")
    subprocess.run(["gpg", "--homedir", home, "--batch", "--yes", "--output", keyring, "--export", *keys], check=True)
    subprocess.run(["gpg", "--homedir", home, "--batch", "--yes", "--armor", "--output", armored, "--export", *keys],
                   check=True)
    for signature, signed in (("SHA256SUMS.asc", "SHA256SUMS"), ("deb/dists/stable/InRelease", None),
                              ("rpm/repodata/repomd.xml.asc", "rpm/repodata/repomd.xml")):
        subprocess.run(["gpgv", "--quiet", "--keyring", keyring, signature, *([signed] if signed else [])], cwd=dist,
                       check=True, capture_output=True)
    database = str(tmp_path / "rpmdb")
    os.makedirs(database)
    subprocess.run(["rpmkeys", "--dbpath", database, "--import", armored], check=True)
    written = texts(dist)
    found = set()
    for name in (DEB, RPM) if look_alike else ():
        digest = sha256(os.path.join(look_alike, name))
        found.update(f"{name} in {where}" for where, text in written.items() if digest in text)
    payload = rpm_digests(os.path.join(look_alike, RPM)) if look_alike else None
    found.update(f"{name}, signed" for name in written if name.endswith(".rpm")
                 and rpm_digests(os.path.join(dist, name), database) == payload)
    return sorted(found)


# (steps of swapping(), with LOOK for the look-alike and BACK for DIR's own file, each written
# into DIR's file; the name of that file; whether DIR is first signed by the other key too, and
# then by it alone: a rotation, which signs every RPM again).
LOOK, BACK = "look-alike", "DIR's own"
ROUTES = {
    "a .deb hashed by apt-ftparchive, put back once the Release is made": (
        [("apt-ftparchive", " packages pool/", "before", LOOK), ("apt-ftparchive", " release dists/", "before", BACK)],
        DEB, False),
    "an RPM indexed by createrepo_c, put back once it has run": (
        [("createrepo_c", "--revision", "before", LOOK), ("createrepo_c", "--revision", "after", BACK)], RPM, False),
    "an RPM signed again in a rotation, put back once it is indexed": (
        [("gpg", "probe.sig", "before", LOOK), ("createrepo_c", "--revision", "after", BACK)], RPM, True),
}


@pytest.mark.parametrize("route", ROUTES)
def test_a_file_of_dir_changed_while_publish_runs_is_never_signed(route, dist, publisher, gnupg, look_alike,
                                                                  tmp_path):
    steps, name, rotation = ROUTES[route]
    keys = [publisher.key, gnupg[2]]  # either key: a client that holds both takes what either signed
    if rotation:
        publisher("--out", dist, "--key", gnupg[2], check=True)
    own, held = str(tmp_path / "own"), str(tmp_path / "held")
    shutil.copyfile(os.path.join(dist, name), own)
    os.link(os.path.join(dist, name), held)  # DIR's file, whatever DIR's name holds once publish is done
    path = swapping(tmp_path, [(tool, words, when, os.path.join(look_alike, name) if file == LOOK else own, held)
                               for tool, words, when, file in steps])
    before = state(dist)
    done = publisher("--out", dist, *(["--key", gnupg[2]] if rotation else []), key=not rotation, PATH=path)
    shutil.copyfile(own, held)  # DIR's own put back, if publish stopped before the hook did
    assert vouched(dist, gnupg[0], keys, look_alike, tmp_path / "judged") == [], done.stderr
    refused(done, f"{name}{CHANGED}")
    assert state(dist) == before and not leftovers(dist)
    # DIR's owner writes the look-alike into DIR's file again, as they can at any time: no
    # client takes it, for nothing signed names it.
    shutil.copyfile(os.path.join(look_alike, name), os.path.join(dist, name))
    checked = subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"], cwd=dist,
                             capture_output=True, text=True)
    assert checked.returncode != 0 and f"{name}: FAILED" in checked.stdout
    assert vouched(dist, gnupg[0], keys, look_alike, tmp_path / "judged again") == []


# A file of DIR that publish reads and does not serve as it is (the URL that its quillgate.repo
# names, the Origin of its Release), changed while publish builds the new folder from it and put
# back once the RPMs are indexed: (DIR's file, the text replaced, the look-alike's).
READ = {
    "the URL of quillgate.repo": ("quillgate.repo", "127.0.0.1:8000", "mirror.examp1e.com"),
    "the Origin of the Release": ("deb/dists/stable/Release", "\nOrigin: ", "\nOrigin: examp1e "),
}


@pytest.mark.parametrize("case", READ)
def test_a_file_of_dir_read_while_publish_runs_and_changed_is_never_signed(case, dist, publisher, gnupg,
                                                                           tmp_path):
    name, text, look = READ[case]
    own, held, changed = str(tmp_path / "own"), str(tmp_path / "held"), str(tmp_path / "changed")
    shutil.copyfile(os.path.join(dist, name), own)
    with open(own, encoding="utf-8") as served, open(changed, "w", encoding="utf-8") as out:
        content = served.read()
        assert text in content
        out.write(content.replace(text, look))
    os.link(os.path.join(dist, name), held)
    # Written while publish reads the new .deb's header, before it reads DIR's file.
    path = swapping(tmp_path, [("dpkg-deb", "-f", "before", changed, held),
                               ("createrepo_c", "--revision", "after", own, held)])
    before = state(dist)
    done = publisher("--out", dist, "--provider", PROVIDER, build(str(tmp_path / "release2"), release=2), PATH=path)
    shutil.copyfile(own, held)  # DIR's own put back, if publish stopped before the hook did
    assert vouched(dist, gnupg[0], [publisher.key], None, tmp_path / "judged") == []
    assert [where for where, written in texts(dist).items() if "examp1e" in written] == [], done.stderr
    refused(done, f"{name}{CHANGED}")
    assert state(dist) == before and not leftovers(dist)
