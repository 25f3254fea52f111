"""publish's memory of a publication follows the publication, not the path that reaches it: an
older generation of it is refused at any path, through a link or a mount; a DIR that publish
remembers and that is missing is not begun anew in silence; and a publication is never dated
before the one it follows."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import DEB_ARCH, PROVIDER, URL, VERSION, Publisher, build, refused, state
from quillgate_publish import names
from support import GnuPGHome

DEB = f"quillgate_{VERSION}-1_{DEB_ARCH}.deb"
DEB2 = f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"


def keyring_version(dist):
    return max(int(m.group(1)) for m in (re.fullmatch(r"quillgate-archive-keyring_([0-9]+)_all\.deb", n)
                                         for n in os.listdir(dist)) if m)


def publication(dist):
    """(generation, Date, name) of DIR's publication file."""
    text = open(os.path.join(dist, names.PUBLICATION)).read()
    found = re.fullmatch(r"Generation: ([0-9]+)\nDate: ([^\n]+)\nPublication: ([0-9a-f]{32})\n", text)
    assert found, text
    return int(found.group(1)), found.group(2), found.group(3)


def verifies(dist):
    """DIR checked as a client checks it, with gpgv and sha256sum."""
    return subprocess.run(["gpgv", "--keyring", "./quillgate-archive-keyring.gpg", "SHA256SUMS.asc", "SHA256SUMS"],
                          cwd=dist, capture_output=True).returncode == 0 and \
        subprocess.run(["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"], cwd=dist,
                       capture_output=True).returncode == 0


@pytest.fixture
def kept_release1(dist, publisher, tmp_path):
    """A copy of DIR at release 1, kept elsewhere, and DIR then published with release 2:
    (DIR, the copy, release 1's generation)."""
    kept = str(tmp_path / "kept")
    shutil.copytree(dist, kept)
    publisher("--out", dist, "--provider", PROVIDER, build(str(tmp_path / "release2"), release=2), check=True)
    return dist, kept, publication(kept)[0]


# Each route gives (what publish runs in, the path publish is given, the folder it reaches there).
def put_back_at_dir(dist, kept, tmp_path):
    shutil.rmtree(dist)
    shutil.copytree(kept, dist)
    return [], dist, dist


def link_at_dir(dist, kept, tmp_path):
    shutil.rmtree(dist)
    os.symlink(kept, dist)
    return [], dist, kept


def link_above_dir(dist, kept, tmp_path):
    above = tmp_path / "served"
    os.symlink(os.path.dirname(kept), above)
    return [], str(above / "kept"), kept


def the_copys_own_path(dist, kept, tmp_path):
    return [], kept, kept


def mount_at_dir(dist, kept, tmp_path):
    # publish runs in a mount namespace of its own, with the copy bound over DIR (and, for a
    # user other than root, in a user namespace where it may mount).
    script = 'mount --bind "$0" "$1" && shift && exec "$@"'
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return ["unshare", *user, "--mount", "--propagation", "private", "sh", "-c", script, kept, dist], dist, kept


ROUTES = {"the copy put back at DIR's path": put_back_at_dir,
          "DIR replaced by a link to the copy": link_at_dir,
          "a link to the copy's folder, above DIR": link_above_dir,
          "the copy's own path": the_copys_own_path,
          "the copy bound over DIR": mount_at_dir}


@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_an_older_generation_reached_by_any_path_is_refused_and_left_as_it_was(route, kept_release1, publisher,
                                                                              tmp_path):
    dist, kept, first = kept_release1
    before = state(kept)
    wrap, out, reached = route(dist, kept, tmp_path)
    done = publisher("--out", out, "--valid-for", "7", wrap=wrap)
    refused(done, f"is generation {first} of ")
    assert f"older than generation {first + 1} of " in done.stderr and f"--accept-generation {first}" in done.stderr
    assert state(reached) == before and verifies(reached)


def unnamed(folder, publisher):
    """folder as a publish from before names left it: its publication file without the name,
    SHA256SUMS and its signature made again with the publisher's key."""
    path = os.path.join(folder, names.PUBLICATION)
    text = open(path).read()
    with open(path, "w") as publication:
        publication.write(re.sub(r"Publication: .*\n", "", text))
    sums = subprocess.run(["sha256sum", "--", *sorted(open(os.path.join(folder, names.SUMS)).read().split()[1::2])],
                          cwd=folder, capture_output=True, text=True, check=True).stdout
    with open(os.path.join(folder, names.SUMS), "w") as out:
        out.write(sums)
    subprocess.run(["gpg", "--batch", "--yes", "--quiet", "--local-user", publisher.key, "--armor", "--detach-sign",
                    "--output", names.SUMS_SIGNATURE, names.SUMS], cwd=folder, env=publisher.env, check=True)


def test_a_copy_from_before_names_in_dirs_place_is_known_by_the_path_given(kept_release1, publisher, tmp_path):
    dist, kept, first = kept_release1
    unnamed(kept, publisher)
    assert "Publication" not in open(os.path.join(kept, names.PUBLICATION)).read() and verifies(kept)
    before = state(kept)
    shutil.rmtree(dist)
    os.symlink(kept, dist)
    refused(publisher("--out", dist), f"is generation {first} of ")
    assert state(kept) == before


def test_a_dir_moved_on_purpose_is_the_same_publication_at_its_new_path(kept_release1, publisher, tmp_path):
    dist, kept, first = kept_release1
    moved = str(tmp_path / "moved")
    os.rename(dist, moved)
    done = publisher("--out", moved, "--valid-for", "7", check=True)
    assert publication(moved)[::2] == (first + 2, publication(kept)[2]) and done.stderr == ""
    # Its older copy, put back at the path publish left, is refused there too.
    shutil.copytree(kept, dist)
    refused(publisher("--out", dist), f"older than generation {first + 2} of ")
    # And nothing is remembered at the old path any more: the copy moved away, it begins anew.
    shutil.rmtree(dist)
    publisher("--out", dist, "--provider", PROVIDER, build(str(tmp_path / "release1")), check=True)
    assert publication(dist)[0] == 1 and publication(dist)[2] != publication(moved)[2]


@pytest.mark.parametrize("pkgdirs", [["release2"], []], ids=["a release", "a refresh"])
def test_a_remembered_dir_that_is_missing_is_refused_and_no_dir_is_made(pkgdirs, dist, publisher, tmp_path):
    first, _, name = publication(dist)
    release2 = build(str(tmp_path / "release2"), release=2)
    away = str(tmp_path / "away")
    os.rename(dist, away)
    before = os.listdir(tmp_path)
    given = [release2 if p == "release2" else p for p in pkgdirs]
    done = publisher("--out", dist, "--provider", PROVIDER, *given)
    refused(done, f"{dist} is missing, and publish remembers it as generation {first} of ")
    assert "--new-publication" in done.stderr
    assert not os.path.lexists(dist) and sorted(os.listdir(tmp_path)) == sorted(before)
    # Through a link that points where DIR was, the same.
    link = str(tmp_path / "link")
    os.symlink(dist, link)
    refused(publisher("--out", link, "--provider", PROVIDER, *given), f"{link} is missing, and publish remembers ")
    assert not os.path.lexists(dist)


def test_a_new_publication_begins_on_purpose_as_the_next_generation(dist, publisher, tmp_path):
    first, _, name = publication(dist)
    away = str(tmp_path / "away")
    os.rename(dist, away)
    release2 = build(str(tmp_path / "release2"), release=2)
    publisher("--out", dist, "--provider", PROVIDER, "--new-publication", release2, check=True)
    assert publication(dist)[::2] == (first + 1, name) and verifies(dist)
    assert os.path.exists(os.path.join(dist, DEB2)) and not os.path.exists(os.path.join(dist, DEB))
    assert keyring_version(dist) > keyring_version(away)
    # Said where DIR is there, it is refused; and the copy moved away is now an older generation.
    before = state(dist)
    refused(publisher("--out", dist, "--new-publication"), f"{dist} exists: --new-publication begins anew only")
    refused(publisher("--out", away), f"older than generation {first + 1} of ")
    assert state(dist) == before


@pytest.fixture
def long_keyed(tmp_path, source, publisher):
    """A publisher whose key was made ten days ago, so that a clock days behind still finds it
    made before: a Publisher with a GnuPG home and a state file of its own."""
    with GnuPGHome(tmp_path / "gnupg", ("long",), "rsa2048", "1y", wrap=["faketime", "-f", "-10d"]) as made:
        yield Publisher(made.path, made.keys[0], str(tmp_path / "state"),
                        os.path.dirname(os.path.dirname(publisher.cache)), source.repo)


def test_a_clock_behind_the_last_publication_is_refused_and_dir_left_as_it_was(long_keyed, release1, tmp_path):
    dist = str(tmp_path / "dist")
    long_keyed("--out", dist, "--url", URL, "--provider", PROVIDER, release1, check=True)
    first, date, _ = publication(dist)
    before = state(dist)
    release2 = build(str(tmp_path / "release2"), release=2)
    for given in ([], [release2]):
        done = long_keyed("--out", dist, "--provider", PROVIDER, *given, wrap=["faketime", "-f", "-3d"])
        refused(done, "this machine's clock, ")
        assert f"is behind the date of {dist}'s last publication, generation {first} of " in done.stderr
        assert done.stderr.endswith(f"on purpose with --accept-clock-behind {first}.\n")
        assert state(dist) == before
    # On purpose, it is dated by that clock, three days before the one it follows.
    long_keyed("--out", dist, "--accept-clock-behind", str(first), wrap=["faketime", "-f", "-3d"], check=True)
    assert publication(dist)[0] == first + 1 and publication(dist)[1] != date and verifies(dist)
    # Back at the right time, the clock is past both.
    long_keyed("--out", dist, "--provider", PROVIDER, release2, check=True)
    assert publication(dist)[0] == first + 2 and verifies(dist)
