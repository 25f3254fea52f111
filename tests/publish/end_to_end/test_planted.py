"""What a hand on the rebuild cache, the state file's folder or DIR's parent plants where publish
writes (a link to DIR's SHA256SUMS at the name of a failed rebuild's log, a link to DIR in place
of the reports' folder, a FIFO at a lock's name) is replaced or refused in one line: DIR stays
as it was, verifies as a client checks it, and the next publish takes it."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import DEB_ARCH, PROVIDER, PUBLISH, VERSION, build, record_name, state, write_sums
from quillgate_publish import names

TIMEOUT = 300  # a publish that waits on a FIFO would wait for ever


def whole(folder):
    """Whether folder verifies as a client checks it: gpgv, then sha256sum --check."""
    keyring = os.path.join(folder, names.KEYRING_FILE)
    return all(subprocess.run(args, cwd=folder, capture_output=True).returncode == 0 for args in [
        ["gpgv", "--keyring", keyring, names.SUMS_SIGNATURE, names.SUMS],
        ["sha256sum", "--check", "--strict", "--quiet", names.SUMS]])


def failing_release(folder, publisher, cache, state_file):
    """Release 2, whose record names a preset that its commit lacks, so that the rebuild fails and
    writes its log; returns the log's name in the cache, as an intruder learns it from a publish
    of the same record (publish names the log), the log then gone again."""
    build(folder, release=2)
    path = os.path.join(folder, record_name(f"{VERSION}-2"))
    with open(path) as document:
        record = json.load(document)
    record["preset"] = "gone"
    with open(path, "w") as out:
        json.dump(record, out, indent=2, sort_keys=True)
    write_sums(folder)
    tried = publisher("--out", folder + ".dist", "--provider", PROVIDER, "--rebuild-cache", cache,
                      "--state", state_file, folder)
    log = re.search(r"its log is (.*)\.$", tried.stderr.strip())
    assert tried.returncode == 1 and log and os.path.dirname(log.group(1)) == cache, tried.stderr
    os.remove(log.group(1))
    return os.path.basename(log.group(1))


def changed_release(folder):
    """Release 2 with a .deb that its source does not build, so that publish writes diffoscope's
    report into the cache's reports."""
    build(folder, release=2)
    deb = os.path.join(folder, f"quillgate_{VERSION}-2_{DEB_ARCH}.deb")
    tree = folder + ".tree"
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    with open(os.path.join(tree, "DEBIAN", "postinst"), "w") as script:
        script.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(tree, "DEBIAN", "postinst"), 0o755)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, deb], check=True, capture_output=True)
    shutil.rmtree(tree)
    write_sums(folder)


def log_to_sums(dist, cache, tmp, publisher):
    name = failing_release(os.path.join(tmp, "release2"), publisher, cache, os.path.join(tmp, "state.json"))
    os.symlink(os.path.join(dist, names.SUMS), os.path.join(cache, name))
    return "again failed", lambda: os.path.isfile(os.path.join(cache, name)) and \
        not os.path.islink(os.path.join(cache, name))


def hard_log_to_sums(dist, cache, tmp, publisher):
    name = failing_release(os.path.join(tmp, "release2"), publisher, cache, os.path.join(tmp, "state.json"))
    os.link(os.path.join(dist, names.SUMS), os.path.join(cache, name))
    return "again failed", lambda: os.stat(os.path.join(cache, name)).st_nlink == 1


def reports_to_dist(dist, cache, tmp, publisher):
    changed_release(os.path.join(tmp, "release2"))
    os.symlink(dist, os.path.join(cache, "reports"))
    return "reports is a symbolic link, not a folder", lambda: os.path.islink(os.path.join(cache, "reports"))


def fifo_at_dirs_lock(dist, cache, tmp, publisher):
    build(os.path.join(tmp, "release2"), release=2)
    lock = os.path.join(os.path.dirname(dist), f".{os.path.basename(dist)}.lock")
    os.remove(lock)
    os.mkfifo(lock)
    return "the lock of", lambda: True


def fifo_at_the_states_lock(dist, cache, tmp, publisher):
    build(os.path.join(tmp, "release2"), release=2)
    os.remove(os.path.join(tmp, "state.json.lock"))
    os.mkfifo(os.path.join(tmp, "state.json.lock"))
    return "the lock of publish's state file", lambda: True


def fifo_at_the_state_file(dist, cache, tmp, publisher):
    build(os.path.join(tmp, "release2"), release=2)
    os.rename(os.path.join(tmp, "state.json"), os.path.join(tmp, "state.kept"))
    os.mkfifo(os.path.join(tmp, "state.json"))
    return "is not one that publish wrote", lambda: os.rename(os.path.join(tmp, "state.kept"),
                                                              os.path.join(tmp, "state.json")) or True


# How the intruder plants, what the one line says, and a check of the planted name afterwards (which puts
# back what the planting moved).
PLANTED = {
    "a link at the failed rebuild's log, to DIR's SHA256SUMS": log_to_sums,
    "a hard link at the failed rebuild's log, to DIR's SHA256SUMS": hard_log_to_sums,
    "a link to DIR in place of the cache's reports": reports_to_dist,
    "a FIFO at the name of DIR's lock": fifo_at_dirs_lock,
    "a FIFO at the name of the state file's lock": fifo_at_the_states_lock,
    "a FIFO in place of the state file": fifo_at_the_state_file,
}


@pytest.mark.parametrize("case", PLANTED)
def test_what_is_planted_where_publish_writes_is_never_written_through(case, publisher, release1, tmp_path):
    dist, cache = str(tmp_path / "dist"), str(tmp_path / "cache")
    given = ["--rebuild-cache", cache, "--state", str(tmp_path / "state.json")]
    publisher("--out", dist, "--provider", PROVIDER, *given, release1, check=True)
    words, after = PLANTED[case](dist, cache, str(tmp_path), publisher)
    before = state(dist)
    done = subprocess.run([PUBLISH, "--key", publisher.key, *publisher.source, "--out", dist, "--provider",
                           PROVIDER, *given, str(tmp_path / "release2")], env=publisher.env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and done.stderr.startswith("publish: "), done.stderr
    assert words in done.stderr, done.stderr
    assert state(dist) == before and whole(dist) and after()
    # The next publish takes DIR as it is.
    for path in (os.path.join(os.path.dirname(dist), f".{os.path.basename(dist)}.lock"),
                 str(tmp_path / "state.json.lock")):
        if os.path.exists(path) and not os.path.isfile(path):
            os.remove(path)
    publisher("--out", dist, *given, check=True)
    assert whole(dist)


@pytest.mark.parametrize("plant", [os.link, os.symlink], ids=["a hard link", "a symbolic link"])
def test_the_state_file_is_written_through_nothing_planted_beside_it(plant, publisher, release1, tmp_path):
    """A link at the name where an earlier publish wrote the state file before renaming it, to
    the SHA256SUMS of another folder that publish signed: the refresh is recorded, the other
    folder is as it was."""
    given = ["--state", str(tmp_path / "state.json"), "--rebuild-cache", str(tmp_path / "cache")]
    dist, other = str(tmp_path / "dist"), str(tmp_path / "other")
    for folder in (dist, other):
        publisher("--out", folder, "--provider", PROVIDER, *given, release1, check=True)
    plant(os.path.join(other, names.SUMS), str(tmp_path / "state.json.new"))
    before = state(other)
    publisher("--out", dist, *given, check=True)
    assert state(other) == before and whole(other)
    with open(tmp_path / "state.json") as document:
        remembered = json.load(document)["folders"]
    assert remembered[os.path.realpath(dist)]["generation"] == 2
