"""packaging/publish as users run it: what it writes, what it refuses (in one line, leaving DIR
as it was), what a hostile package can reach, and what a publish killed midway leaves."""

import collections
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import tarfile
import time

import pytest

from conftest import (DEB_ARCH, MACHINE, PROVIDER, URL, VERSION, build,
                      killed_at_each_rename, leftovers, state, write_sums)
from quillgate_publish import names
from support import GnuPGHome, in_own_mounts

DEB = f"quillgate_{VERSION}-1_{DEB_ARCH}.deb"


def whole(folder):
    """Whether folder is a published folder that verifies as a client checks it."""
    keyring = os.path.join(folder, names.KEYRING_FILE)
    return all(subprocess.run(args, cwd=folder, capture_output=True).returncode == 0 for args in [
        ["gpgv", "--keyring", keyring, names.SUMS_SIGNATURE, names.SUMS],
        ["sha256sum", "--check", "--strict", "--quiet", names.SUMS]])


def test_every_file_is_listed_and_signed_and_a_refresh_keeps_them(dist, publisher):
    listed = {line.split("  ", 1)[1] for line in open(os.path.join(dist, "SHA256SUMS")).read().splitlines()}
    assert listed == set(state(dist)) - {"SHA256SUMS", "SHA256SUMS.asc"}
    assert {DEB, "quillgate.repo", "deb/dists/stable/InRelease", "rpm/repodata/repomd.xml"} <= listed
    assert whole(dist)
    done = publisher("--out", dist, "--valid-for", "7", check=True)
    assert done.stdout.startswith(f"{dist}: 3 packages, 0 of them new, keyring packages 1")
    assert whole(dist) and "Valid-Until: " in open(os.path.join(dist, "deb/dists/stable/Release")).read()
    assert "baseurl=" + URL + "/rpm" in open(os.path.join(dist, "quillgate.repo")).read()


@pytest.mark.parametrize("client_id", ["quillgate", ""])
def test_new_packages_with_an_empty_client_id_are_said_in_a_warning_and_the_summary(client_id, dist, publisher,
                                                                                    tmp_path):
    # The provider refuses every login without a client id, which a build without the
    # organisation's settings file has; the packages are signed, with a word.
    release2 = build(str(tmp_path / "release2"), release=2, client_id=client_id)
    done = publisher("--out", dist, "--provider", PROVIDER, release2, check=True)
    if client_id:
        assert done.stderr == "" and f"{dist}: 6 packages, 3 of them new, keyring packages 1, " in done.stdout
        return
    assert done.stderr == (f"publish: warning: quillgate-{VERSION}-2-linux-{MACHINE}.tar.gz, "
                           f"quillgate-{VERSION}-2.{MACHINE}.rpm and quillgate_{VERSION}-2_{DEB_ARCH}.deb have an "
                           f"empty client id, with which the provider refuses every login: set QUILLGATE_CLIENT_ID in "
                           f"the organisation's settings file and build a higher QUILLGATE_PACKAGE_RELEASE.\n")
    assert done.stdout.startswith(f"{dist}: 6 packages, 3 of them new, 3 of those with an empty client id, "
                                  f"keyring packages 1, ")
    assert whole(dist) and os.path.isfile(os.path.join(dist, f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"))
    # Said of the new packages alone: the next publish signs none, and says nothing.
    done = publisher("--out", dist, check=True)
    assert done.stderr == "" and "empty client id" not in done.stdout


def add_package(dist, tmp):
    other = build(os.path.join(tmp, "release2"), release=2)
    shutil.copy(os.path.join(other, f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"), dist)
    write_sums(dist)


def resign(dist, tmp):
    """An intruder's copy: a file added and SHA256SUMS signed again with a key of another keyring."""
    with GnuPGHome(os.path.join(tmp, "intruder"), ("intruder",), "rsa2048", "1y") as made:
        with open(os.path.join(dist, "index.html"), "w") as page:
            page.write("hello\n")
        os.remove(os.path.join(dist, "SHA256SUMS.asc"))
        subprocess.run(["gpg", "--homedir", made.path, "--batch", "--armor", "--detach-sign", "--output",
                        "SHA256SUMS.asc", "SHA256SUMS"], cwd=dist, check=True, capture_output=True)


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace(old, new))


TAMPERED = {
    "a package added to DIR and to its SHA256SUMS": (add_package, "carries no good signature"),
    "an edited quillgate.repo": (lambda d, t: edit(os.path.join(d, "quillgate.repo"), URL, "https://evil.example"),
                                 "quillgate.repo does not match its checksum"),
    "a listed file deleted": (lambda d, t: os.remove(os.path.join(d, "deb/dists/stable/Release.gpg")),
                              "Release.gpg is listed in"),
    "a file publish did not write": (lambda d, t: open(os.path.join(d, "rpm/x.rpm"), "w").close(),
                                     "rpm/x.rpm is not listed"),
    "a symbolic link": (lambda d, t: os.symlink("/etc/passwd", os.path.join(d, "passwd")),
                        "passwd is not a file or folder that publish wrote"),
    "SHA256SUMS signed by a key of another keyring": (resign, "carries no good signature"),
    # Nothing is read through a link or from a special file, so /dev/zero fills no disk.
    "SHA256SUMS a link to /dev/zero": (lambda d, t: relinked(os.path.join(d, "SHA256SUMS"), "/dev/zero"),
                                       "SHA256SUMS is a symbolic link"),
    "SHA256SUMS.asc a FIFO": (lambda d, t: refifoed(os.path.join(d, "SHA256SUMS.asc")),
                              "SHA256SUMS.asc is a FIFO, not a file"),
    "a package a link to the package": (lambda d, t: relinked(os.path.join(d, DEB), os.path.join(t, "kept.deb"),
                                                              keep=True),
                                        f"{DEB} is not a file or folder that publish wrote"),
}


def relinked(path, target, keep=False):
    if keep:
        shutil.copy(path, target)
    os.remove(path)
    os.symlink(target, path)


def refifoed(path):
    os.remove(path)
    os.mkfifo(path)


@pytest.mark.parametrize("case", TAMPERED)
def test_a_tampered_folder_is_refused_as_it_is(case, dist, publisher, tmp_path):
    tamper, words = TAMPERED[case]
    tamper(dist, str(tmp_path))
    before = state(dist)
    done = publisher("--out", dist)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and done.stderr.startswith("publish: ")
    assert words in done.stderr
    assert state(dist) == before and not leftovers(dist)


def test_the_list_read_is_the_list_whose_signature_was_checked(dist, publisher, tmp_path):
    # An intruder puts release 2 into DIR and, while gpg checks SHA256SUMS.asc, swaps in a
    # SHA256SUMS that lists it too.
    other = build(str(tmp_path / "release2"), release=2)
    deb2 = f"quillgate_{VERSION}-2_{DEB_ARCH}.deb"
    shutil.copy(os.path.join(other, deb2), dist)
    listed = open(os.path.join(dist, "SHA256SUMS")).read()
    with open(tmp_path / "sums", "w") as sums:
        sums.write(listed + f"{hashlib.sha256(open(os.path.join(dist, deb2), 'rb').read()).hexdigest()}  {deb2}\n")
    os.mkdir(tmp_path / "bin")
    with open(tmp_path / "bin/gpg", "w") as gpg:
        gpg.write(f'#!/bin/sh\n/usr/bin/gpg "$@"; status=$?\n'
                  f'case " $* " in *" --verify "*) [ ! -e "{tmp_path}/sums" ] || '
                  f'mv "{tmp_path}/sums" "{dist}/SHA256SUMS";; esac\nexit $status\n')
    os.chmod(tmp_path / "bin/gpg", 0o755)
    signature = open(os.path.join(dist, "SHA256SUMS.asc")).read()
    done = publisher("--out", dist, PATH=f"{tmp_path}/bin:{os.environ['PATH']}")
    assert not os.path.exists(tmp_path / "sums")  # the swap happened
    assert done.returncode == 1 and f"{deb2} is not listed" in done.stderr
    assert open(os.path.join(dist, "SHA256SUMS.asc")).read() == signature and not leftovers(dist)


def renamed(release1, tmp, old, new):
    folder = os.path.join(tmp, "renamed")
    os.makedirs(folder)
    shutil.copy(os.path.join(release1, old), os.path.join(folder, new))
    write_sums(folder)
    return folder


def tarball(tmp, members):
    """A package folder with one tarball holding members ({name: (bytes, mode)})."""
    folder = os.path.join(tmp, "tarball")
    os.makedirs(folder)
    with tarfile.open(os.path.join(folder, TOP + ".tar.gz"), "w:gz") as out:
        for name, (data, mode) in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            out.addfile(info, io.BytesIO(data))
    write_sums(folder)
    return folder


def quillgate_bytes(release1):
    with tarfile.open(os.path.join(release1, f"quillgate-{VERSION}-1-linux-{MACHINE}.tar.gz")) as t:
        return t.extractfile(f"quillgate-{VERSION}-1-linux-{MACHINE}/quillgate").read()


RPM = f"quillgate-{VERSION}-1.{MACHINE}.rpm"
TOP = f"quillgate-{VERSION}-3-linux-{MACHINE}"
INPUTS = {
    "a build folder as --out": (lambda r, t: (["--out", r, "--provider", PROVIDER, r], None),
                                "is not a folder that publish wrote"),
    "a release renamed to another release": (
        lambda r, t: (["--provider", PROVIDER, renamed(r, t, DEB, f"quillgate_{VERSION}-7_{DEB_ARCH}.deb")], None),
        f"is quillgate_{VERSION}-1_{DEB_ARCH}.deb by its header"),
    "an RPM named to run a command in rpm's macros": (
        lambda r, t: (["--provider", PROVIDER, renamed(r, t, RPM, RPM.replace("-1.", "-1%(cd; touch ran)."))],
                      f"{t}/ran"), "by its header"),
    "a tarball with two top folders": (
        lambda r, t: (["--provider", PROVIDER, tarball(t, {f"{TOP}/quillgate": (quillgate_bytes(r), 0o755),
                                                          "other/x": (b"x", 0o644)})], None),
        "does not hold one top folder"),
    "a tarball with a second executable": (  # as its source builds it: the rebuild lets it by to the check
        lambda r, t: (["--provider", PROVIDER, build(os.path.join(t, "helper"), release=3,
                                                     tarballExecutables={"helper": "#!/bin/sh\n"})], None),
        "its quillgate-0.1.0-3-linux-{MACHINE}/helper is not an executable".replace("{MACHINE}", MACHINE)),
    "a package that is a link": (
        lambda r, t: (["--provider", PROVIDER, linked(r, t)], None), f"{DEB} is a symbolic link"),
    "a package that is a FIFO": (
        lambda r, t: (["--provider", PROVIDER, fifo(r, t)], None), f"{DEB} is a FIFO, not a file"),
    "a .deb whose header holds a megabyte": (
        lambda r, t: (["--provider", PROVIDER, padded_header(r, t)], None), "header fields of more than 64 KiB"),
    "an empty SHA256SUMS": (
        lambda r, t: (["--provider", PROVIDER, emptied(r, t)], None), "SHA256SUMS lists no file"),
    "packages for another provider": (
        lambda r, t: (["--provider", PROVIDER, build(os.path.join(t, "evil"), origin="https://evil.example",
                                                     described=PROVIDER, release=3)], None),
        "does not print the login URL of https://login.example.com"),
}


def linked(release1, tmp):
    folder = os.path.join(tmp, "linked")
    shutil.copytree(release1, folder)
    os.remove(os.path.join(folder, DEB))
    os.symlink(os.path.join(release1, DEB), os.path.join(folder, DEB))
    return folder


def fifo(release1, tmp):
    folder = os.path.join(tmp, "fifo")
    shutil.copytree(release1, folder)
    os.remove(os.path.join(folder, DEB))
    os.mkfifo(os.path.join(folder, DEB))
    return folder


def padded_header(release1, tmp):
    """release 1's .deb again with a version of a megabyte, which compresses to little."""
    folder, unpacked = os.path.join(tmp, "padded"), os.path.join(tmp, "padded-deb")
    os.makedirs(folder)
    subprocess.run(["dpkg-deb", "-R", os.path.join(release1, DEB), unpacked], check=True)
    control = os.path.join(unpacked, "DEBIAN/control")
    text = open(control).read().replace(f"Version: {VERSION}-1\n", f"Version: {VERSION}-1{'0' * (1 << 20)}\n")
    with open(control, "w") as out:
        out.write(text)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-b", unpacked, os.path.join(folder, DEB)],
                   check=True, capture_output=True)
    write_sums(folder)
    return folder


def emptied(release1, tmp):
    folder = os.path.join(tmp, "emptied")
    shutil.copytree(release1, folder)
    open(os.path.join(folder, "SHA256SUMS"), "w").close()
    return folder


@pytest.mark.parametrize("case", INPUTS)
def test_inputs_are_refused_in_one_line_with_dir_as_it_was(case, dist, publisher, release1, tmp_path):
    make, words = INPUTS[case]
    args, marker = make(release1, str(tmp_path))
    before = state(dist)
    done = publisher(*(args if "--out" in args else ["--out", dist, *args]), HOME=str(tmp_path))
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and done.stderr.startswith("publish: ")
    assert words in done.stderr
    assert state(dist) == before and not leftovers(dist)
    assert marker is None or not os.path.exists(marker)


def test_a_hostile_executable_reaches_neither_key_nor_keyring(tmp_path, publisher, gnupg):
    home, key, _ = gnupg
    loot = tmp_path / "loot"
    loot.mkdir(mode=0o777)
    os.chmod(loot, 0o777)  # only the sandbox stands in the way
    attack = (f'system("gpg --homedir {home} --batch --yes --local-user {key} --detach-sign '
              f'--output {loot}/stolen.sig /etc/hostname 2>/dev/null"); '
              f'system("GNUPGHOME={home} gpg --batch --yes --local-user {key} --detach-sign '
              f'--output {loot}/stolen2.sig /etc/hostname 2>/dev/null"); '
              f'FILE *planted = fopen("{home}/planted", "w"), *written = fopen("{loot}/written", "w"); '
              f'if (planted) fclose(planted); if (written) fclose(written);')
    hostile = build(str(tmp_path / "hostile"), prefix=attack)
    # The same executable, run as publish ran executables before, gets it all done.
    deb = os.path.join(hostile, DEB)
    subprocess.run(["dpkg-deb", "-x", deb, str(tmp_path / "unpacked")], check=True)
    subprocess.run([str(tmp_path / "unpacked/usr/bin/quillgate")], env=publisher.env, check=True,
                   capture_output=True)
    assert sorted(os.listdir(loot)) == ["stolen.sig", "stolen2.sig", "written"]
    for name in os.listdir(loot):
        os.remove(loot / name)
    os.remove(os.path.join(home, "planted"))

    publisher("--out", str(tmp_path / "dist"), "--provider", PROVIDER, hostile, check=True)
    assert os.listdir(loot) == [] and not os.path.exists(os.path.join(home, "planted"))


def test_paths_with_quotes_percent_signs_spaces_and_dashes(tmp_path, publisher, release1):
    parent = tmp_path / "it's 100% here"
    parent.mkdir()
    pkgdir = str(tmp_path / "-pkg $(cd; touch ran) %{_topdir} %(cd; touch ran)")
    shutil.copytree(release1, pkgdir)
    out = str(parent / "dist $(x)")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, "--", pkgdir, check=True, HOME=str(tmp_path))
    publisher("--out", out, check=True, HOME=str(tmp_path))
    assert whole(out) and not os.path.exists(tmp_path / "ran")


def test_a_folder_given_through_a_link_stays_a_link(dist, publisher, tmp_path):
    link = str(tmp_path / "served")
    os.symlink(dist, link)
    publisher("--out", link, check=True)
    assert os.path.islink(link) and whole(dist)


# In a mount namespace of the test's own: $1 is a folder to mount on, $2 the published folder.
MOUNTS = {
    "DIR a mount point": ('mount -t tmpfs tmpfs "$1" && cp -a "$2"/. "$1" && out="$1"', "mount point"),
    "a full disk": ('size=$(du -sk "$2" | cut -f1) && mount -t tmpfs -o size=$((size + 300))k tmpfs "$1" && '
                    'cp -a "$2" "$1/dist" && out="$1/dist"',
                    "No space left on device"),
    "a read-only parent": ('mount -t tmpfs tmpfs "$1" && cp -a "$2" "$1/dist" && mount -o remount,ro "$1" && '
                           'out="$1/dist"', "Read-only file system"),
}


@pytest.mark.parametrize("case", MOUNTS)
def test_a_folder_the_system_will_not_replace_is_refused_in_one_line(case, dist, publisher, tmp_path):
    setup, words = MOUNTS[case]
    os.mkdir(tmp_path / "mount")
    release2 = build(str(tmp_path / "release2"), release=2)
    script = f'{setup} && exec "$3" --key "$4" --source "$6" --out "$out" --provider {PROVIDER} "$5"'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "-",
                           str(tmp_path / "mount"), dist, publisher_path(), publisher.key, release2,
                           publisher.repo],
                          env=publisher.env, capture_output=True, text=True)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and done.stderr.startswith("publish: ")
    assert words in done.stderr


# In a mount namespace of the test's own: DIR shows at rpm/ or SHA256SUMS what the volume holds,
# a copy of it (a file system of its own, or a folder of DIR's own file system bound).
INSIDE = {
    "another file system at DIR/rpm": ('mount -t tmpfs tmpfs "$volume" && cp -a "$dist/rpm/." "$volume" && '
                                       'mount --bind "$volume" "$dist/rpm"', "rpm"),
    "a folder of DIR's own file system bound at DIR/rpm": ('cp -a "$dist/rpm/." "$volume" && '
                                                           'mount --bind "$volume" "$dist/rpm"', "rpm"),
    "a file bound over DIR/SHA256SUMS": ('cp "$dist/SHA256SUMS" "$volume/sums" && '
                                         'mount --bind "$volume/sums" "$dist/SHA256SUMS"', "SHA256SUMS"),
}
# Once setup has mounted, publish ("$@") runs twice, each time after the volume's files and
# their digests are listed.
TWICE = """dist=$1 volume=$2 report=$3
shift 3
set -e
{setup}
set +e
for n in 1 2; do
  (cd "$volume" && find . -type f -exec sha256sum {{}} + | sort) >"$report.$n.files"
  "$@" >"$report.$n.out" 2>"$report.$n.err"
  echo $? >"$report.$n.status"
done
(cd "$volume" && find . -type f -exec sha256sum {{}} + | sort) >"$report.3.files"
"""


def twice_in_own_mounts(setup, dist, volume, publisher, *args):
    """Publishes into dist twice in a mount namespace where setup has mounted volume (TWICE);
    returns [(status, stdout, stderr, the volume's files before)] of each and the volume's
    files after the second."""
    report = os.path.join(os.path.dirname(dist), "report")
    done = in_own_mounts(TWICE.format(setup=setup), dist, volume, report, publisher_path(), "--key", publisher.key,
                         *publisher.source, "--out", dist, *args, env=publisher.env)
    assert done.returncode == 0, done.stderr
    said = [tuple(open(f"{report}.{n}.{what}").read() for what in ("status", "out", "err", "files"))
            for n in (1, 2)]
    return [(int(status), out, err, files) for status, out, err, files in said], open(f"{report}.3.files").read()


@pytest.mark.parametrize("case", INSIDE)
def test_a_mount_inside_dir_is_refused_in_one_line_and_what_it_shows_stays(case, dist, publisher, tmp_path):
    setup, name = INSIDE[case]
    volume = str(tmp_path / "volume")
    os.mkdir(volume)
    before = state(dist)
    runs, files = twice_in_own_mounts(setup, dist, volume, publisher, "--provider", PROVIDER,
                                      build(str(tmp_path / "release2"), release=2))
    assert runs[0][3] and files == runs[0][3] == runs[1][3]
    for status, out, err, _ in runs:
        assert (status, out, err) == (1, "", f"publish: {dist}/{name} is a mount point: publish puts a new folder "
                                             f"in {dist}'s place and removes the one before, never across a "
                                             f"mount. Unmount it, and keep {dist} on one file system.\n")
    assert state(dist) == before and not leftovers(dist)


def test_a_leftover_that_holds_a_mount_is_removed_around_it_and_publish_goes_on(dist, publisher, tmp_path):
    # What a publish from before left, the volume that was mounted in DIR still mounted on it.
    volume = str(tmp_path / ".publish.dist.abcd1234" / "out" / "rpm")
    os.makedirs(volume)
    for name in ("published/0", "out/SHA256SUMS"):
        os.makedirs(tmp_path / ".publish.dist.abcd1234" / os.path.dirname(name), exist_ok=True)
        (tmp_path / ".publish.dist.abcd1234" / name).write_text("a leftover's")
    runs, files = twice_in_own_mounts('mount -t tmpfs tmpfs "$volume" && echo kept >"$volume/kept"', dist, volume,
                                      publisher)
    assert files == runs[0][3] == runs[1][3] and "./kept" in files
    for status, out, err, _ in runs:
        assert status == 0 and out.startswith(f"{dist}: "), err
        assert err == (f"publish: {volume} is a mount point, left by a publish that was stopped: publish removes "
                       f"nothing across a mount. Unmount it, and the next publish removes the rest.\n")
    # Of the leftover, only the folders that lead to the mount point stayed.
    assert sorted(os.path.relpath(os.path.join(f, n), tmp_path) for f, dirs, names in
                  os.walk(tmp_path / ".publish.dist.abcd1234") for n in dirs + names) == \
        [".publish.dist.abcd1234/out", ".publish.dist.abcd1234/out/rpm"]
    assert whole(dist)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stopping_signal_gives_one_line_and_leaves_nothing(signum, dist, publisher, tmp_path):
    release2 = build(str(tmp_path / "release2"), release=2)
    before = state(dist)
    env = dict(publisher.env, PATH=f"{tmp_path}/slow:{os.environ['PATH']}")
    # A gpg that takes its time, so that the signal comes while publish works.
    os.mkdir(tmp_path / "slow")
    with open(tmp_path / "slow/gpg", "w") as slow:
        slow.write(f'#!/bin/sh\n[ -e "{tmp_path}/go" ] || {{ touch "{tmp_path}/go"; sleep 30; }}\n'
                   f'exec /usr/bin/gpg "$@"\n')
    os.chmod(tmp_path / "slow/gpg", 0o755)
    process = subprocess.Popen([publisher_path(), "--key", publisher.key, *publisher.source, "--out", dist,
                                "--provider", PROVIDER, release2], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    for _ in range(300):
        if os.path.exists(tmp_path / "go"):
            break
        time.sleep(0.05)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 128 + signum
    assert stderr == f"publish: stopped by {signal.Signals(signum).name}; nothing was published.\n"
    assert state(dist) == before and not leftovers(dist)


def watched_tools(tmp_path, tools=("git", "rpm", "rpmkeys")):
    """A PATH whose git, rpm and rpmkeys note each process's id in tmp_path/started, then run the tool
    itself; returns (PATH, the file)."""
    watch = tmp_path / "watch"
    watch.mkdir()
    for tool in tools:
        (watch / tool).write_text(f'#!/bin/sh\necho $$ >> "{tmp_path}/started"\nexec {shutil.which(tool)} "$@"\n')
        os.chmod(watch / tool, 0o755)
    return f"{watch}:{os.environ['PATH']}", tmp_path / "started"


def still_running(noted):
    """The processes noted (one id a line) that still run: neither gone nor dead unreaped."""
    running = []
    for pid in open(noted).read().split() if os.path.exists(noted) else []:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                    running.append(int(pid))
        except OSError:
            pass
    return running


def never_answering(repo, copy):
    """A copy of the source repository whose refs git reads from a FIFO that nobody writes: a
    fetch from it never ends."""
    shutil.copytree(repo, copy, symlinks=True)
    gitdir = os.path.join(copy, ".git") if os.path.isdir(os.path.join(copy, ".git")) else copy
    packed = os.path.join(gitdir, "packed-refs")
    if os.path.exists(packed):
        for line in open(packed).read().splitlines():
            if line[:1] not in ("#", "^"):
                commit, ref = line.split()
                os.makedirs(os.path.dirname(os.path.join(gitdir, ref)), exist_ok=True)
                with open(os.path.join(gitdir, ref), "w") as loose:
                    loose.write(commit + "\n")
        os.remove(packed)
    os.mkfifo(packed)
    return copy


# The source's fetch and the rpm databases' import begin with the run: a refusal or a stop at
# any point leaves neither running, and a stop while the fetch is waited for ends it.
@pytest.mark.parametrize("case", ["a DIR file changed", "stopped while the fetch is waited for"])
def test_nothing_begun_at_once_outlives_a_refusal_or_a_stop(case, dist, publisher, tmp_path):
    release2 = build(str(tmp_path / "release2"), release=2)
    path, noted = watched_tools(tmp_path)
    before = state(dist)
    argv = [publisher_path(), "--key", publisher.key, "--out", dist, "--provider", PROVIDER, release2]
    if case == "a DIR file changed":
        with open(os.path.join(dist, names.PAGE), "ab") as page:
            page.write(b" ")
        before = state(dist)
        done = subprocess.run([*argv, "--source", publisher.repo], env=dict(publisher.env, PATH=path),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
        assert names.PAGE in done.stderr, done.stderr
    else:
        source = never_answering(publisher.repo, str(tmp_path / "source"))
        process = subprocess.Popen([*argv, "--source", source], env=dict(publisher.env, PATH=path),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   stdin=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(noted) and len(open(noted).read().split()) >= 2:
                break
            time.sleep(0.05)
        time.sleep(3)  # DIR verified by now, and the fetch waited for
        process.send_signal(signal.SIGTERM)
        try:
            _, stderr = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise AssertionError("publish, stopped while it waited for the fetch, did not exit") from None
        assert stderr == "publish: stopped by SIGTERM; nothing was published.\n"
    assert os.path.exists(noted) and still_running(noted) == []
    assert state(dist) == before and not leftovers(dist)


# A tool that fails while the new folder is written, where publish runs several at once: the
# refusal is one line that names what failed, and DIR, whose files the new folder links, and a
# snapshot of hard links of them (cp -al) stay as they were; nothing is left running.
FAILING_TOOLS = {
    "gpg cannot clearsign the Release": (
        "gpg", 'case "$*" in *--clearsign*) echo "gpg: signing failed: the agent went away" >&2; exit 2;; esac',
        "gpg could not sign deb/dists/stable/InRelease with"),
    "createrepo_c fails": (
        "createrepo_c", 'echo "C_CREATEREPOLIB: Critical: the disk is full" >&2; exit 1',
        "createrepo_c could not index the RPMs: C_CREATEREPOLIB: Critical: the disk is full."),
    "rpm -K cannot read the RPMs": (
        "rpmkeys", 'case "$*" in *--checksig*--verbose*) echo "error: rpmdb: the database is broken" >&2; exit 1;; '
                   'esac',
        f"{RPM} does not verify with rpm -K against RPM-GPG-KEY-quillgate (error: rpmdb: the database is broken)"),
}


@pytest.mark.parametrize("case", FAILING_TOOLS)
def test_a_tool_that_fails_while_the_new_folder_is_written_is_one_line_and_dir_stays(case, dist, publisher,
                                                                                    tmp_path):
    tool, failure, words = FAILING_TOOLS[case]
    path, noted = watched_tools(tmp_path, ("git", "rpm", "rpmkeys", "gpg", "createrepo_c"))
    watched = tmp_path / "watch" / tool
    lines = watched.read_text().splitlines()
    watched.write_text("\n".join([lines[0], lines[1], failure, *lines[2:]]) + "\n")
    snapshot = str(tmp_path / "snapshot")
    subprocess.run(["cp", "-al", dist, snapshot], check=True)
    before, kept = state(dist), state(snapshot)
    done = publisher("--out", dist, "--provider", PROVIDER, PATH=path)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and words in done.stderr, done.stderr
    assert state(dist) == before and state(snapshot) == kept and not leftovers(dist)
    assert still_running(noted) == []


def test_a_publish_under_a_private_umask_is_readable_by_all_once_published_under_a_shared_one(publisher, release1,
                                                                                             tmp_path):
    """An operator publishes once with umask 077 (a cron job's, say), then as usual with 022: the
    files that the second takes from DIR are served as readable as those it writes, as a web
    server of another user needs them, not as the first left them."""
    out = str(tmp_path / "dist")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, release1, check=True,
              wrap=["sh", "-c", 'umask 077 && exec "$@"', "-"])
    assert all(not os.stat(os.path.join(out, n)).st_mode & 0o044 for n in os.listdir(out))
    publisher("--out", out, check=True, wrap=["sh", "-c", 'umask 022 && exec "$@"', "-"])
    private = [os.path.relpath(os.path.join(parent, n), out) for parent, _, found in os.walk(out) for n in found
               if os.stat(os.path.join(parent, n)).st_mode & 0o044 != 0o044]
    assert private == []


def test_a_stopping_signal_during_start_up_gives_the_same_one_line(publisher, release1, tmp_path):
    # The signal comes as soon as the entry has blocked it, while Python still imports publish.
    process = subprocess.Popen([publisher_path(), "--key", publisher.key, *publisher.source,
                                "--out", str(tmp_path / "dist"), "--provider", PROVIDER, release1],
                               env=publisher.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(5000):  # once Python runs the entry (the fork blocks every signal until the exec)
        try:
            started = "python" in os.readlink(f"/proc/{process.pid}/exe")
        except OSError:
            started = False
        blocked = re.search(r"^SigBlk:\s*([0-9a-f]+)$", open(f"/proc/{process.pid}/status").read(), re.M)
        if started and int(blocked.group(1), 16) & (1 << (signal.SIGTERM - 1)):
            break
        time.sleep(0.001)
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (128 + signal.SIGTERM,
                                            "publish: stopped by SIGTERM; nothing was published.\n")
    assert not os.path.exists(tmp_path / "dist")


def test_the_lock_is_never_a_file_a_link_points_to(tmp_path, publisher, release1):
    os.symlink(tmp_path / "elsewhere", tmp_path / ".dist.lock")
    done = publisher("--out", str(tmp_path / "dist"), "--provider", PROVIDER, release1)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and "the lock of" in done.stderr
    assert not os.path.lexists(tmp_path / "elsewhere") and not os.path.exists(tmp_path / "dist")


def publisher_path():
    return os.path.realpath(os.path.join(os.path.dirname(__file__), "../../../packaging/publish"))


def test_killed_at_any_rename_dir_stays_whole_and_the_next_publish_keeps_release_1(dist, publisher, tmp_path):
    release2 = build(str(tmp_path / "release2"), release=2)

    def args_of(n):  # DIR is put back as it was after each round: a publisher state of the round's own.
        return "--out", dist, "--provider", PROVIDER, release2, "--state", str(tmp_path / f"state-{n}.json")

    def judge(n):
        assert whole(dist), f"killed at rename {n}, {dist} does not verify"
        publisher(*args_of(n), check=True)
        assert whole(dist) and os.path.isfile(os.path.join(dist, DEB)), f"after rename {n}"
        assert not leftovers(dist)

    assert killed_at_each_rename(dist, publisher, tmp_path, args_of, judge) > 1


def test_killed_at_any_rename_publish_remembers_what_dir_serves_and_the_next_removes_all_it_left(dist, publisher,
                                                                                                   tmp_path):
    release2 = build(str(tmp_path / "release2"), release=2)
    pristine = str(tmp_path / "dir-at-generation-1")
    shutil.copytree(dist, pristine, symlinks=True)
    remembered = os.path.join(publisher.env["XDG_STATE_HOME"], "quillgate", "publish.json")
    scratch = str(tmp_path / "tmp")  # the temporary folder of every publish here
    os.mkdir(scratch)
    served = set()

    def args_of(n):  # each round from DIR at generation 1 and publish's memory of it
        state_file = str(tmp_path / f"state-{n}.json")
        shutil.copyfile(remembered, state_file)
        return "--out", dist, "--provider", PROVIDER, release2, "--state", state_file

    def judge(n):
        state_file = str(tmp_path / f"state-{n}.json")
        generation = int(re.search(r"^Generation: ([0-9]+)$", open(os.path.join(dist, names.PUBLICATION)).read(),
                                   re.M).group(1))
        served.add(generation)
        if generation == 2:
            # Served, it is remembered: generation 1 put back is refused as an older one.
            shutil.rmtree(dist)
            shutil.copytree(pristine, dist, symlinks=True)
            done = publisher("--out", dist, "--state", state_file, TMPDIR=scratch)
            assert done.returncode == 1 and "is generation 1 of " in done.stderr and \
                "older than generation 2 of " in done.stderr, f"killed at rename {n}: {done.stderr}"
        else:
            # Never served, it is not remembered either: DIR, as it stayed, is taken.
            assert generation == 1
            done = publisher("--out", dist, "--provider", PROVIDER, release2, "--state", state_file, TMPDIR=scratch)
            assert done.returncode == 0 and "generation 2," in done.stdout, f"killed at rename {n}: {done.stderr}"
        # What the killed publish left, beside DIR and in the temporary folder, went with the next.
        assert not leftovers(dist) and not os.listdir(scratch), (n, leftovers(dist), os.listdir(scratch))

    assert killed_at_each_rename(dist, publisher, tmp_path, args_of, judge, TMPDIR=scratch) > 1
    assert served == {1, 2}


@pytest.mark.parametrize("error", ["ENOSPC", "EIO"])
def test_when_every_process_fails_its_second_write_the_refusal_is_one_line_or_none_and_dir_stays(error, dist,
                                                                                                 publisher,
                                                                                                 tmp_path):
    release2 = build(str(tmp_path / "release2"), release=2)
    before = state(dist)
    subprocess.run(["gpg-connect-agent", "--homedir", publisher.home, "/bye"], check=True, capture_output=True)
    done = publisher("--out", dist, "--provider", PROVIDER, release2,
                     wrap=["timeout", "-k", "10", "300", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                           "-e", f"inject=write:error={error}:when=2"])
    # Its line, when it can be written: no traceback, nothing more.
    assert done.returncode == 1 and done.stdout == "", done.stderr
    assert done.stderr == "" or done.stderr.count("\n") == 1 and done.stderr.startswith("publish: "), done.stderr
    assert state(dist) == before and whole(dist) and not leftovers(dist)
    publisher("--out", dist, "--provider", PROVIDER, release2, check=True)


def hashed_files(dist):
    """{path in DIR: (algorithm, digest)} of what the signed indexes name by digest: every index
    that Release lists at by-hash/ beside it, and the metadata files that repomd.xml names."""
    named = {}
    algorithm = None
    for line in open(os.path.join(dist, names.RELEASE)):
        if not line.startswith(" "):
            algorithm = line.rstrip(":\n")
        elif algorithm in ("SHA256", "SHA512"):
            digest, _, path = line.split()
            named[f"deb/dists/stable/{os.path.dirname(path)}/by-hash/{algorithm}/{digest}"] = (algorithm, digest)
    repomd = open(os.path.join(dist, names.REPOMD)).read()
    for digest, path in re.findall(r'<checksum type="sha256">([0-9a-f]+)</checksum>.*?<location href="([^"]+)"',
                                   repomd, re.DOTALL):
        named["rpm/" + path] = ("SHA256", digest)
    return named


def test_indexes_by_hash_and_the_last_publications_files_kept_for_the_time_given(dist, publisher, tmp_path):
    assert "Acquire-By-Hash: yes\n" in open(os.path.join(dist, "deb/dists/stable/InRelease")).read()
    first = hashed_files(dist)
    assert sum(path.startswith("deb/") for path in first) >= 4 and sum(path.startswith("rpm/") for path in first) >= 3
    # Release 2 changes every index; release 1's stay, and the next publish takes them in again.
    publisher("--out", dist, "--provider", PROVIDER, build(str(tmp_path / "release2"), release=2), check=True)
    publisher("--out", dist, check=True)
    second = hashed_files(dist)
    assert not set(first) & set(second)
    for path, (algorithm, digest) in {**first, **second}.items():
        assert hashlib.new(algorithm.lower(), open(os.path.join(dist, path), "rb").read()).hexdigest() == digest, path
    assert whole(dist)
    # 49 hours on, release 1's files have been old for longer than the 48 hours; the refresh's
    # own files are new, and so release 2's stay.
    publisher("--out", dist, check=True, wrap=["faketime", "-f", "+49h"])
    assert whole(dist)
    assert not any(os.path.exists(os.path.join(dist, path)) for path in first)
    assert all(os.path.exists(os.path.join(dist, path)) for path in second)
    assert set(hashed_files(dist)) <= set(state(dist))
    publisher("--out", dist, "--keep-hours", "0", check=True, wrap=["faketime", "-f", "+50h"])
    assert set(hashed_files(dist)) == {p for p in state(dist) if "by-hash/" in p or re.search(r"/[0-9a-f]{64}-", p)}


def programs_run(publisher, tmp_path, name, *args):
    """{program: how many times} that publisher(*args) runs itself, counted by strace, which
    leaves each program as it starts (and so never waits for a gpg-agent that gpg starts)."""
    log = str(tmp_path / f"{name}.strace")
    subprocess.run(["gpg-connect-agent", "--homedir", publisher.home, "/bye"], check=True, capture_output=True)
    done = publisher(*args, wrap=["timeout", "-k", "10", "300", "strace", "-f", "--detach-on=execve", "-qq",
                                  "-o", log, "-e", "trace=execve"])
    assert done.returncode == 0, done.stderr
    return collections.Counter(os.path.basename(path) for path in executed(open(log).read()))


def executed(log):
    """The programs that strace's log of execve, each process left at its execve, shows started:
    an execve it left as "<detached ...>", or, when processes start at once, as "<unfinished ...>"
    with no "resumed" line saying that it failed (as one tried on each folder of PATH does)."""
    started, pending = [], {}
    for line in log.splitlines():
        found = re.match(r'([0-9]+) +(?:execve\("([^"]+)".*|<\.\.\. execve resumed>.*)$', line)
        if not found:
            continue
        pid, path = found.groups()
        if path is None:  # its result: a failure takes the pending start back
            if re.search(r"= -1 ", line):
                pending.pop(pid, None)
        elif line.endswith("<detached ...>"):
            started.append(path)
        elif line.endswith("<unfinished ...>"):
            pending[pid] = path
    return started + list(pending.values())


def test_programs_started_at_once_are_counted_as_strace_leaves_them():
    log = "\n".join([
        '10 execve("/usr/bin/python3", ["python3"], 0x1 /* 3 vars */) = 0',
        '11 execve("/root/bin/gpg", ["gpg"], 0x1 /* 3 vars */) = -1 ENOENT (No such file or directory)',
        '11 execve("/usr/bin/gpg", ["gpg"], 0x1 /* 3 vars */ <detached ...>',
        '12 execve("/root/bin/rpm", ["rpm"], 0x1 /* 3 vars */ <unfinished ...>',
        '13 execve("/usr/bin/gpg", ["gpg"], 0x1 /* 3 vars */ <unfinished ...>',
        '12 <... execve resumed>)               = -1 ENOENT (No such file or directory)',
        '12 execve("/usr/bin/rpm", ["rpm"], 0x1 /* 3 vars */ <unfinished ...>',
    ])
    assert sorted(executed(log)) == ["/usr/bin/gpg", "/usr/bin/gpg", "/usr/bin/rpm"]


def test_a_refresh_runs_the_same_programs_whatever_dir_serves(dist, publisher, tmp_path):
    """Counted, not timed: a refresh of a DIR of three releases runs the same programs, as many
    times each, as one of a DIR of release 1 alone: nothing is read, built or signed again for
    each package that DIR already serves."""
    larger = str(tmp_path / "larger")
    releases = [build(str(tmp_path / f"release{n}"), release=n) for n in (1, 2, 3)]
    publisher("--out", larger, "--url", URL, "--provider", PROVIDER, *releases, check=True)
    one, three = (programs_run(publisher, tmp_path, name, "--out", out) for name, out in (("one", dist),
                                                                                           ("three", larger)))
    assert one == three and one["gpg"] > 0, f"a refresh of release 1 ran {dict(one)}, of three {dict(three)}"


def arguments_run(publisher, tmp_path, name, *args):
    """[argv] of each program that publisher(*args) runs itself, in order, traced as
    programs_run() traces them."""
    log = str(tmp_path / f"{name}.strace")
    subprocess.run(["gpg-connect-agent", "--homedir", publisher.home, "/bye"], check=True, capture_output=True)
    done = publisher(*args, wrap=["timeout", "-k", "10", "300", "strace", "-f", "--detach-on=execve", "-qq",
                                  "-s", "4096", "-o", log, "-e", "trace=execve"])
    assert done.returncode == 0, done.stderr
    started = []
    for line in open(log):
        found = re.match(r'^[0-9]+ +execve\("(?:[^"\\]|\\.)*", \[(.*)\], 0x[0-9a-f]+ .*<detached \.\.\.>$', line)
        if found:
            started.append([word.encode().decode("unicode_escape") for word in
                            re.findall(r'"((?:[^"\\]|\\.)*)"', found.group(1))])
    return started


def test_adding_a_release_reads_each_new_packages_header_once(dist, publisher, tmp_path):
    """Counted: adding a release reads the header of each of its new .deb and RPM once, by one
    dpkg-deb -f or rpm -qp of every field that publish reads of it later (the provider check's
    description, the publisher's maintainer and homepage of the newest .deb, an RPM's digests
    that the rebuild and the signing compare); rpm2archive writes a plain tar, and every rpm
    that checks signatures or digests is given its database, so that it runs no shell to find
    one."""
    release2 = build(str(tmp_path / "release2"), release=2)
    ran = arguments_run(publisher, tmp_path, "add", "--out", dist, "--provider", PROVIDER, release2)
    read = collections.Counter()
    for argv in ran:
        if argv[:2] == ["dpkg-deb", "-f"] or argv[:2] == ["rpm", "-qp"]:
            read.update(os.path.basename(word) for word in argv[argv.index("--") + 1:]
                        if re.fullmatch(r"(.*/)?[0-9]+\.(deb|rpm)", word))
    assert sorted(name.split(".")[1] for name in read) == ["deb", "rpm"] and set(read.values()) == {1}, read
    assert sum(argv[:2] == ["dpkg-deb", "-f"] for argv in ran) == 1, [a for a in ran if a[0] == "dpkg-deb"]
    assert all(argv[1] == "-n" for argv in ran if argv[0] == "rpm2archive")
    checking = [argv for argv in ran if argv[0] in ("rpm", "rpmkeys") and {"--checksig", "-K", "-Kv"} & set(argv)]
    assert checking and all("--dbpath" in argv for argv in checking), checking


def test_a_file_named_as_an_rpm_that_lists_packages_runs_nothing_and_is_refused(publisher, release1, tmp_path):
    """rpm -qp reads a file that is not an RPM as a list of packages to read, with the macros in
    it expanded: in a PKGDIR, one named as release 1's RPM that holds %(id>MARKER) ran that as
    the publisher as its name was read, before any other check. It is not given to rpm."""
    pkgdir = tmp_path / "pkgdir"
    shutil.copytree(release1, pkgdir)
    rpm = next(name for name in os.listdir(pkgdir) if name.endswith(".rpm"))
    marker = tmp_path / "marker"
    (pkgdir / rpm).write_text(f"%(id>{marker})\n")
    write_sums(str(pkgdir))
    done = publisher("--out", str(tmp_path / "dist"), "--provider", PROVIDER, str(pkgdir))
    assert (done.returncode, done.stderr) == (1, f"publish: {rpm} is not an RPM: its first bytes are not an RPM's.\n")
    assert not marker.exists() and not os.path.exists(tmp_path / "dist")
