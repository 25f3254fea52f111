"""packaging/publish as users run it, against packages that would make it hold or wait much, and
against an executable that tries what the sandbox refuses, each built so by its source (so that
the rebuild finds them the same and the checks after it see them): each package is refused in
one line, DIR stays as it was, and publish's peak memory stays small; the sandbox is the same
whoever runs publish."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import DEB_ARCH, MACHINE, PROVIDER, PUBLISH, VERSION, build, state
from support import GnuPGHome

LINE = f"Login with identity provider: {PROVIDER}/oauth/authorize?client_id=quillgate&state=x"
TOP = f"quillgate-{VERSION}-3-linux-{MACHINE}"
DEB = f"quillgate_{VERSION}-3_{DEB_ARCH}.deb"
# Runs the command after the file name and writes to that file the peak memory, in KiB, of the
# command and all it ran: started by this small process, the command's peak is its own.
PEAK = textwrap.dedent("""\
    import resource, subprocess, sys
    status = subprocess.run(sys.argv[2:]).returncode
    with open(sys.argv[1], "w") as out:
        out.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
    sys.exit(status)
    """)


@pytest.fixture
def dist(tmp_path, publisher, release1):
    out = str(tmp_path / "dist")
    publisher("--out", out, "--provider", PROVIDER, release1, check=True)
    return out


def gigabyte_after_the_line(tmp):
    return [build(os.path.join(tmp, "loud"), release=3, prefix=(
        f'puts("{LINE}"); static char block[1 << 20]; '
        'for (int i = 0; i < 1024; i++) fwrite(block, 1, sizeof block, stdout); return 0;'))]


def deb_of_zeros(tmp):
    """Release 3 whose .deb, as its source builds it, also holds a gigabyte of zeros, packed into 1 MB."""
    return [build(os.path.join(tmp, "zeros"), release=3, zeros={"usr/share/quillgate/zeros": 1 << 30})]


def million_entries(tmp):
    """Release 3 whose tarball, as its source builds it, holds its quillgate and then a million
    entries more."""
    return [build(os.path.join(tmp, "entries"), release=3, tarballEntries=1_000_000)]


def sleepers(tmp):
    """Releases 3 and 4: six packages whose executables each sleep for 70 s, run at once, past the
    60 s that the checks have in all."""
    return [build(os.path.join(tmp, f"sleep{release}"), release=release,
                  prefix="unsigned sleep(unsigned); sleep(70);") for release in (3, 4)]


INPUTS = {
    "an executable that prints its line and then a gigabyte": (
        gigabyte_after_the_line, r"quillgate\S*: its quillgate printed more than 4,096 bytes on its standard output"),
    "a .deb of 1 MB that unpacks to a gigabyte of zeros": (deb_of_zeros, f"{DEB} unpacks to more than 256 MiB"),
    "a tarball of a million entries": (million_entries, f"{TOP}.tar.gz holds more than 10,000 entries"),
    "six executables that sleep": (sleepers, r"quillgate\S*: its quillgate did not finish in time: the checks "
                                             r"of a publish's new packages may take 60 s in all"),
}


@pytest.mark.parametrize("case", INPUTS)
def test_a_package_beyond_the_bounds_is_refused_in_one_line_with_little_memory(case, dist, publisher, tmp_path):
    make, words = INPUTS[case]
    folders = make(str(tmp_path))
    before = state(dist)
    peak = tmp_path / "peak"
    done = publisher("--out", dist, "--provider", PROVIDER, *folders, wrap=[sys.executable, "-c", PEAK, str(peak)])
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert re.match(f"publish: {words}", done.stderr), done.stderr
    assert state(dist) == before and not [n for n in os.listdir(tmp_path) if n.startswith(".publish.")]
    assert int(peak.read_text()) < 256 * 1024, f"a peak of {int(peak.read_text()) >> 10} MiB"


def number(name):
    """The number of the system call name on this machine, which the tests' executables are for."""
    seccomp = pytest.importorskip("seccomp")
    return seccomp.resolve_syscall(seccomp.Arch.NATIVE, name)


# What the probing executable tries, as C: each expression is -1 with errno set when refused.
PROBES = {
    "ptrace": lambda: f"syscall({number('ptrace')}, 0, 0, 0, 0)",  # PTRACE_TRACEME
    "bpf": lambda: f"syscall({number('bpf')}, 0, zeros, 64)",  # BPF_MAP_CREATE
    # A counter of its own processor time in user mode, which perf_event_paranoid 2 allows.
    "perf_event_open": lambda: f"syscall({number('perf_event_open')}, counter, 0, -1, -1, 0)",
    "mount": lambda: f'syscall({number("mount")}, "none", "/tmp", "tmpfs", 0, 0)',
    "umount2": lambda: f'syscall({number("umount2")}, "/tmp", 0)',
    "kexec_load": lambda: f"syscall({number('kexec_load')}, 0, 0, 0, 0)",
    "kexec_file_load": lambda: f'syscall({number("kexec_file_load")}, -1, -1, 0, "", 0)',
    # The secret in publish's session keyring (-3), and a key planted in it or the uid's (-4).
    "keyctl": lambda: f'syscall({number("keyctl")}, 10, -3, "user", "quillgate-secret", 0)',  # KEYCTL_SEARCH
    "request_key": lambda: f'syscall({number("request_key")}, "user", "quillgate-secret", 0, 0)',
    "add_key": lambda: f'syscall({number("add_key")}, "user", "quillgate-planted", "x", 1, -3)',
    "add_key_user": lambda: f'syscall({number("add_key")}, "user", "quillgate-planted", "x", 1, -4)',
    "userns": lambda: "unshare(0x10000000)",  # CLONE_NEWUSER
}


def probing():
    """C to run first in main: it prints, on one line, the uid and gid, the seccomp mode, whether
    the key list of /proc/keys can be read, and each probe's errno (0: it succeeded)."""
    code = ("long syscall(long, ...); int unshare(int); int *__errno_location(void); unsigned getuid(void), "
            "getgid(void); unsigned char zeros[64] = {0}, counter[128] = {0}; "
            "*(unsigned *) counter = 1; *(unsigned *) (counter + 4) = 128; counter[40] = 0x60; "
            "int mode = -1; char line[256]; FILE *status = fopen(\"/proc/self/status\", \"r\"); "
            "while (status && fgets(line, sizeof line, status)) sscanf(line, \"Seccomp: %d\", &mode); "
            "FILE *keys = fopen(\"/proc/keys\", \"r\"); "
            "printf(\"probes uid=%u gid=%u seccomp=%d keys=%d\", getuid(), getgid(), mode, "
            "keys && fgetc(keys) != EOF); ")
    for name, probe in PROBES.items():
        code += f'*__errno_location() = 0; printf(" {name}=%d", {probe()} < 0 ? *__errno_location() : 0); '
    return code + 'printf("\\n");'


# Joins a session keyring of its own with a secret in it, runs the command after the file name,
# and writes to that file whether a key that the command planted is in its session or user keyring.
KEYRING = textwrap.dedent("""\
    import ctypes, seccomp, subprocess, sys
    libc = ctypes.CDLL(None, use_errno=True)
    def call(name, *args):
        number = seccomp.resolve_syscall(seccomp.Arch.NATIVE, name)
        return libc.syscall(*(ctypes.c_long(a) if isinstance(a, int) else a for a in (number, *args)))
    call("keyctl", 1, None)  # KEYCTL_JOIN_SESSION_KEYRING
    assert call("add_key", b"user", b"quillgate-secret", b"s3cret", 6, -3) > 0
    status = subprocess.run(sys.argv[2:]).returncode
    with open(sys.argv[1], "w") as out:
        out.write(" ".join(str(call("keyctl", 10, keyring, b"user", b"quillgate-planted", 0) > 0)
                           for keyring in (-3, -4)))
    sys.exit(status)
    """)
OTHER_UID = 1000


@pytest.fixture
def other_user():
    """For publish run by uid 1000: a folder that the uid owns, outside the tests' private ones,
    with a GnuPG home and a key of the uid's in it, as (folder, key, the command prefix that runs
    a command as the uid)."""
    if os.geteuid() != 0:
        pytest.skip("running publish as another uid needs the tests to run as root")
    drop = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups", "--"]
    if subprocess.run([*drop, "bwrap", "--unshare-user", "--ro-bind", "/", "/", "true"],
                      capture_output=True).returncode != 0:
        pytest.skip(f"bubblewrap cannot make a user namespace for uid {OTHER_UID} here")
    folder = tempfile.mkdtemp(prefix="quillgate-other-user.")
    os.chown(folder, OTHER_UID, OTHER_UID)
    home = os.path.join(folder, "gnupg")
    env = {"HOME": folder, "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    subprocess.run([*drop, "mkdir", "-m", "0700", os.path.join(folder, "tmp")], check=True, env=env)
    with GnuPGHome(home, ("other",), "rsa2048", "1y", wrap=drop, env=env) as made:
        yield folder, made.keys[0], drop
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("runner", ["the tests' own user", f"uid {OTHER_UID}"])
def test_the_sandbox_refuses_each_probe_whoever_runs_publish(runner, request, publisher, source, tmp_path):
    number("keyctl")  # skips without the seccomp module, which publish then asks for
    found = tmp_path / "planted"
    if runner == "the tests' own user":
        folder = build(str(tmp_path / "probe"), release=3, prefix=probing())
        done = publisher("--out", str(tmp_path / "dist"), "--provider", PROVIDER, folder,
                         wrap=[sys.executable, "-c", KEYRING, str(found)])
    else:
        own, key, drop = request.getfixturevalue("other_user")
        folder = build(os.path.join(own, "probe"), release=3, prefix=probing())
        # The source, in a repository of the uid's own, which git then works in.
        repo = os.path.join(own, "source.git")
        subprocess.run(["git", "clone", "--quiet", "--mirror", "--", source.repo, repo], check=True)
        subprocess.run(["chown", "-R", f"{OTHER_UID}:{OTHER_UID}", folder, repo], check=True)
        found = os.path.join(own, "planted")
        env = {"HOME": own, "GNUPGHOME": os.path.join(own, "gnupg"), "TMPDIR": os.path.join(own, "tmp"),
               "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        # A copy of publish where the uid reaches it, wherever the checkout is.
        tool = os.path.join(own, "tool")
        shutil.copytree(os.path.dirname(PUBLISH), tool, ignore=shutil.ignore_patterns("__pycache__"))
        subprocess.run(["chmod", "-R", "a+rX", tool], check=True)
        done = subprocess.run([*drop, sys.executable, "-c", KEYRING, found, os.path.join(tool, "publish"), "--key", key,
                               "--source", repo, "--out", os.path.join(own, "dist"), "--provider", PROVIDER, folder],
                              capture_output=True, text=True, env=env)
    printed = re.search(r'printed "probes ([^"]*)"', done.stderr)
    assert printed, done.stderr
    results = dict(word.split("=") for word in printed.group(1).split())
    assert {k: results.pop(k) for k in ("uid", "gid", "seccomp", "keys")} == {
        "uid": "65534", "gid": "65534", "seccomp": "2", "keys": "0"}
    assert results.pop("userns") != "0"
    assert results == {name: "1" for name in PROBES if name != "userns"}  # EPERM, from the filter
    assert open(found).read() == "False False"  # nothing planted in publish's keyrings
