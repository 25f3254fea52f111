"""The pieces of the provider check: the ELF header that picks the emulator, the description that
names the provider, the sandbox's command; and, run, what the sandbox allows an executable, how
much of its output is read, the one deadline of all the checks, the session keyring of its own,
and the seccomp module it needs."""

import glob
import os
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from quillgate_publish import limits, provider
from quillgate_publish.packages import Package
from quillgate_publish.process import Refusal
from quillgate_publish.provider import confined, described_provider, elf_header, run_confined
from support import make_deb, make_rpm, make_tarball


def elf(machine, wide, little, interpreter=b""):
    """The first bytes of an ELF executable for machine, with a PT_INTERP entry if interpreter."""
    order = "<" if little else ">"
    header_size, entry_size = (64, 56) if wide else (52, 32)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if little else 2, 1]) + bytes(9)
    count = 1 if interpreter else 0
    data_at = header_size + entry_size * count
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", 2, machine, 1, 0, header_size, 0, 0,
                                     header_size, entry_size, count, 64, 0, 0)
        entry = struct.pack(order + "IIQQQQQQ", 3, 4, data_at, 0, 0, len(interpreter), len(interpreter), 1)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", 2, machine, 1, 0, header_size, 0, 0,
                                     header_size, entry_size, count, 40, 0, 0)
        entry = struct.pack(order + "IIIIIIII", 3, data_at, 0, 0, len(interpreter), len(interpreter), 4, 1)
    return header + (entry + interpreter if interpreter else b"")


@pytest.mark.parametrize("machine, wide, little, qemu, arch", [
    (62, True, True, "x86_64", "amd64"), (3, False, True, "i386", "i386"),
    (183, True, True, "aarch64", "arm64"), (40, False, True, "arm", "armhf"),
    (21, True, True, "ppc64le", "ppc64el"), (22, True, False, "s390x", "s390x"),
    (243, True, True, "riscv64", "riscv64"),
])
def test_every_architecture_names_its_emulator_and_c_library(machine, wide, little, qemu, arch):
    (name, _, debian), interpreter = elf_header(elf(machine, wide, little))
    assert (name, debian, interpreter) == (qemu, arch, "")


def test_a_dynamic_executable_names_its_loader():
    assert elf_header(elf(183, True, True, b"/lib/ld-linux-aarch64.so.1\0"))[1] == "/lib/ld-linux-aarch64.so.1"
    assert elf_header(elf(22, True, False, b"/lib/ld64.so.1\0"))[1] == "/lib/ld64.so.1"


@pytest.mark.parametrize("data", [b"#!/bin/sh\n" + bytes(60), elf(21, True, False), elf(8, False, False),
                                  b"\x7fELF"])
def test_not_elf_or_an_unknown_machine(data):
    assert elf_header(data) is None


@pytest.mark.parametrize("description, origin", [
    ("It prints ...\n This build prints the login URL of https://idp.corp.example:8443.",
     "https://idp.corp.example:8443"),
    ("This build prints the login URL\n of https://a.example.", "https://a.example"),
    ("This build prints the login URL of https://a.example.evil.", "https://a.example.evil"),
    ("quillgate starts an OpenID Connect login.", None),
])
def test_the_origin_the_description_names(description, origin):
    assert described_provider(description) == origin


@pytest.mark.parametrize("maker, name", [
    (lambda folder, description: make_deb(folder, "Package: quillgate\nVersion: 0.1.0-1\nArchitecture: all\n"
                                                  f"Maintainer: T <t@t.example>\nDescription: t\n {description}\n"),
     "quillgate_0.1.0-1_all.deb"),
    (lambda folder, description: make_rpm(folder, description), "quillgate-0.1.0-1.noarch.rpm"),
])
def test_a_package_built_for_another_provider_is_refused_with_what_to_do(maker, name, tmp_path, memory):
    path = maker(str(tmp_path), "This build prints the login URL of https://auth.other.test.")
    with pytest.raises(Refusal) as refused:
        provider.check_providers([Package(name, path, path)], "https://auth.example.test", time.monotonic() + 60,
                                 memory=memory)
    assert str(refused.value) == (f"{name} says it prints the login URL of https://auth.other.test, not of "
                                  f"https://auth.example.test: build it again with the organisation's settings "
                                  f"file, whose QUILLGATE_PROVIDER_HOST is https://auth.example.test.")


def test_the_sandbox_holds_only_usr_and_the_executable():
    home = os.environ.get("GNUPGHOME", os.path.expanduser("~/.gnupg"))
    command = confined(["/check/quillgate"], 7, 8)
    binds = [command[i + 1] for i, word in enumerate(command) if word in ("--bind", "--ro-bind", "--dev-bind")
             and command[i + 2] != "/proc/keys"]  # /dev/null over the list of the uid's keys
    assert binds and all(b in ("/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32") for b in binds)
    assert not any(word.startswith(home) for word in command)
    for option in ("--unshare-all", "--clearenv", "--new-session", "--die-with-parent", "--disable-userns"):
        assert option in command
    assert command[command.index("--seccomp") + 1] == "8"
    assert command[command.index("--ro-bind-data") + 1:command.index("--ro-bind-data") + 3] == ["7", "/check/quillgate"]
    if os.geteuid() == 0:
        assert command[:2] == ["setpriv", "--reuid=65534"]


LINE = "Login with identity provider: https://login.example.com/oauth/authorize?client_id=q&state=x"


def compiled(folder, body, headers=""):
    """The bytes of a C program, folder/program, whose main runs body and then prints LINE."""
    source = os.path.join(folder, "program.c")
    with open(source, "w") as out:
        out.write(f"{headers}#include <fcntl.h>\n#include <signal.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
                  "#include <string.h>\n#include <unistd.h>\n"
                  f"int main(void) {{\n{body}\nputs(\"{LINE}\");\nreturn 0;\n}}\n")
    subprocess.run(["cc", "-O1", "-o", source[:-2], source], check=True)
    with open(source[:-2], "rb") as program:
        return program.read()


# 1 GB written from one block of 1 MiB: 1 GB at once is more memory than a run may have.
GB = "static char block[1 << 20]; for (int i = 0; i < 1024; i++) fwrite(block, 1, sizeof block, {});"
FORKS = ("int n = 0; pid_t child; "
         "while (n < 100 && (child = fork()) >= 0) { if (child == 0) { sleep(60); _exit(0); } n++; }")
# Writes MiB blocks to the file name (a C expression) until a write fails or 64 went; n counts them.
WRITES = ("signal(SIGXFSZ, SIG_IGN); static char block[1 << 20]; int out = open({}, O_WRONLY | O_CREAT, 0600); "
          "for (int i = 0; i < 64 && write(out, block, sizeof block) == sizeof block; i++) n++;")
# C that runs before the login line, the seconds the run is given, and the first line printed or
# the words of the refusal.
RUNS = {
    "the line and then 1 GB": (f'puts("{LINE}"); {GB.format("stdout")}', 30,
                               "its quillgate printed more than 4,096 bytes on its standard output"),
    "1 GB on standard error": (GB.format("stderr"), 30,
                               "its quillgate printed more than 8,192 bytes on its standard error"),
    "sleeping past the deadline": ("sleep(60);", 1, "its quillgate did not finish in time"),
    "output closed, still running": ("close(1); close(2); sleep(60);", 1, "its quillgate did not finish in time"),
    "a child left holding the output, which the sandbox ends": (
        "if (fork() == 0) { sleep(60); _exit(0); }", 30, LINE),
    "memory beyond the limit": (f'if (malloc({limits.MEMORY_BYTES})) puts("allocated");', 30, LINE),
    "processes beyond the limit": (f'{FORKS} if (n >= {limits.PROCESSES}) printf("%d processes\\n", n);',
                                   30, LINE),
    "files in /tmp beyond its size": (
        "int n = 0; for (int f = 0; f < 4; f++) { char name[16]; sprintf(name, \"/tmp/%d\", f); "
        f'{WRITES.format("name")} }} if (n > {limits.CHECK_TMP_BYTES >> 20}) printf("%d MiB\\n", n);', 30, LINE),
    "one file beyond the file size": (
        f'int n = 0; {WRITES.format(chr(34) + "/tmp/f" + chr(34))} '
        f'if (n > {limits.FILE_BYTES >> 20}) printf("%d MiB\\n", n);', 30, LINE),
    "a file in the root or in /dev": ('if (open("/x", O_WRONLY | O_CREAT, 0600) >= 0) puts("/x"); '
                                      'if (open("/dev/x", O_WRONLY | O_CREAT, 0600) >= 0) puts("/dev/x");', 30, LINE),
}


@pytest.mark.parametrize("case", RUNS)
def test_what_a_run_may_do_and_print(case, tmp_path):
    body, seconds, result = RUNS[case]
    data = compiled(str(tmp_path), body)
    try:
        printed = run_confined("q.deb: its quillgate", data, time.monotonic() + seconds)
    except Refusal as refusal:
        printed = str(refusal)
    assert printed.startswith(result if result == LINE else f"q.deb: {result}")
    assert "\n" not in printed


@pytest.mark.parametrize("slow, run_bytes, late", [(None, None, None), ("helper-2", None, "helper-2"),
                                                   (None, 1, "helper-2")])
def test_the_executables_run_at_once_and_share_one_deadline(slow, run_bytes, late, tmp_path, monkeypatch, memory):
    # Four executables that take a second each run at once, within two and a half seconds in
    # all; when one of them takes five, the check is refused at the deadline, naming that one;
    # and when fewer bytes than one executable's may run at once, one at a time, they take
    # four, and the third is late.
    if run_bytes:
        monkeypatch.setattr(provider, "RUN_BYTES", run_bytes)
    top = "quillgate-0.1.0-1-linux-x86_64"
    second, five = (compiled(str(tmp_path), f"sleep({n});") for n in (1, 5))
    package = tarball_package(str(tmp_path), top, {name: five if name == slow else second
                                                   for name in ("quillgate", "helper-1", "helper-2", "helper-3")})
    start = time.monotonic()
    if late:
        with pytest.raises(Refusal, match=f"^{top}.tar.gz: its {top}/{late} did not finish in time"):
            provider.check_providers([package], "https://login.example.com", start + 2.5, memory=memory)
    else:
        provider.check_providers([package], "https://login.example.com", start + 2.5, memory=memory)


def tarball_package(folder, top, files):
    """A tar.gz package folder/top.tar.gz holding the executables files ({name: bytes}) under top."""
    path = make_tarball(folder, top, {name: (0o755, data) for name, data in files.items()})
    return Package(name=f"{top}.tar.gz", path=path, source=path)


def test_the_executables_kept_from_all_the_scans_are_run_bytes_at_most(tmp_path, monkeypatch, memory):
    # Three packages whose executables each fit in RUN_BYTES, but not all together: publish
    # keeps no more than RUN_BYTES of them across the packages (each package alone once kept all
    # of its own, so that many packages held many times RUN_BYTES), and every one still runs.
    data = compiled(str(tmp_path), "")
    monkeypatch.setattr(provider, "RUN_BYTES", len(data) * 3 // 2)
    packages = [tarball_package(str(tmp_path), f"quillgate-0.1.{n}-1-linux-x86_64", {"quillgate": data})
                for n in range(3)]
    kept, scan, ran = [], provider._scan, []
    monkeypatch.setattr(provider, "_scan", lambda *args, **kwargs: kept.append(scan(*args, **kwargs)) or kept[-1])
    run = provider.run_all_confined
    monkeypatch.setattr(provider, "run_all_confined", lambda batch, deadline: ran.extend(batch) or run(batch, deadline))
    provider.check_providers(packages, "https://login.example.com", time.monotonic() + 30, memory=memory)
    assert sum(len(d) for _, tree in kept for _, d in tree or ()) <= limits.RUN_BYTES
    assert len(ran) == 3


def test_no_more_executables_run_at_once_than_run_at_once(tmp_path, monkeypatch, memory):
    # Two packages of many small executables, far fewer bytes than RUN_BYTES: each run may take
    # MEMORY_BYTES, so they run RUN_AT_ONCE at a time (once, all of them at once), and each runs.
    many = limits.RUN_AT_ONCE * 3 + 1
    packages = [tarball_package(str(tmp_path), f"quillgate-0.1.{n}-1-linux-x86_64",
                                {"quillgate": b"q", **{f"helper-{i}": b"h" for i in range(many)}}) for n in range(2)]
    batches = []

    def run(batch, deadline):
        batches.append(len(batch))
        return [LINE] * len(batch)

    monkeypatch.setattr(provider, "run_all_confined", run)
    provider.check_providers(packages, "https://login.example.com", time.monotonic() + 30, memory=memory)
    assert max(batches) <= limits.RUN_AT_ONCE and sum(batches) == 2 * (many + 1), batches


# In a session keyring of its own, with a secret in it: whether a child finds the secret when it
# is started as any child is, when it is started as publish starts the sandbox, and, with the
# seccomp filter's refusal of the keyring calls lifted, whether the executable argv[2] (which
# prints "found" or "not found") finds it in the sandbox.
KEYRING = textwrap.dedent("""\
    import ctypes, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    from quillgate_publish import provider
    seccomp = provider.seccomp_module()
    syscall = ctypes.CDLL(None, use_errno=True).syscall
    def call(name, *args):
        number = seccomp.resolve_syscall(seccomp.Arch.NATIVE, name)
        return syscall(*(ctypes.c_long(a) if isinstance(a, int) else a for a in (number, *args)))
    call("keyctl", 1, None)  # KEYCTL_JOIN_SESSION_KEYRING
    assert call("add_key", b"user", b"quillgate-secret", b"s3cret", 6, -3) > 0  # KEY_SPEC_SESSION_KEYRING
    number = seccomp.resolve_syscall(seccomp.Arch.NATIVE, "keyctl")
    search = (f"import ctypes; print(ctypes.CDLL(None).syscall(ctypes.c_long({number}), ctypes.c_long(10), "
              f"ctypes.c_long(-3), b'user', b'quillgate-secret', ctypes.c_long(0)) > 0)")  # KEYCTL_SEARCH
    for join in (None, provider.own_session_keyring()):
        print(subprocess.run([sys.executable, "-c", search], preexec_fn=join, capture_output=True,
                             text=True, check=True).stdout.strip())
    provider.FORBIDDEN = tuple(c for c in provider.FORBIDDEN if c not in ("add_key", "keyctl", "request_key"))
    print(provider.run_confined("x", open(sys.argv[2], "rb").read(), time.monotonic() + 30))
    """)


def test_the_sandbox_starts_in_a_session_keyring_of_its_own(tmp_path):
    compiled(str(tmp_path), 'long found = syscall(SYS_keyctl, 10, -3, "user", "quillgate-secret", 0); '
                            'puts(found > 0 ? "found" : "not found");',
             headers="#include <sys/syscall.h>\n")
    packaging = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")
    done = subprocess.run([sys.executable, "-c", KEYRING, packaging, str(tmp_path / "program")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # Found as publish's child, not as the sandbox's starter, nor by what the sandbox runs.
    assert done.stdout.splitlines() == ["True", "False", "not found"]


@pytest.mark.parametrize("where", ["on the path", "nowhere"])
def test_the_seccomp_module_is_found_or_named_in_one_line(where, monkeypatch):
    # Neither imported yet nor, for "nowhere", in any folder of the path.
    monkeypatch.delitem(sys.modules, "seccomp", raising=False)
    if where == "nowhere":
        monkeypatch.setattr(sys, "path", [p for p in sys.path if not os.path.exists(os.path.join(p, "seccomp.py"))
                                          and not glob.glob(os.path.join(glob.escape(p), "seccomp*.so"))])
        with pytest.raises(Refusal, match=r"^publish runs .*: install the Debian package python3-seccomp\.$"):
            provider.seccomp_module()
    else:
        assert provider.seccomp_module().resolve_syscall(provider.seccomp_module().Arch.NATIVE, "keyctl") > 0
