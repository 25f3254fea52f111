"""The provider check: a new package must be built for the provider that --provider names. Its
description says so, and every executable in it, run confined (the sandbox below, before any
key is unlocked), prints that provider's login URL. docs/publishing.md says what the confinement
holds back and why."""

import contextlib
import ctypes
import errno
import os
import re
import resource
import shutil
import struct
import subprocess
import time

from .packages import header_fields, kind, remembered_header, rpm_query
from .limits import (CHECK_SECONDS, CHECK_TMP_BYTES, CPU_SECONDS, ELF_HEADER_BYTES, FILE_BYTES, MEMORY_BYTES,
                     MESSAGE_BYTES, OPEN_FILES, OUTPUT_BYTES, PROCESSES, RUN_AT_ONCE, RUN_BYTES, STACK_BYTES)
from .process import Late, Refusal, TooMuch, bounded_runs, last_line, shown
from .unpack import executables, members

NOBODY = 65534
# What a login-line printer never needs, refused with EPERM.
FORBIDDEN = ("add_key", "keyctl", "request_key", "ptrace", "process_vm_readv", "process_vm_writev",
             "bpf", "perf_event_open", "mount", "umount", "umount2", "pivot_root", "fsopen", "fsconfig",
             "fsmount", "fspick", "move_mount", "open_tree", "mount_setattr", "kexec_load",
             "kexec_file_load")
KEYCTL_JOIN_SESSION_KEYRING = 1

# ELF (e_machine, class, data) -> qemu-user's name of the machine, the GNU triplet and the Debian
# architecture of its C library.
MACHINES = {
    (62, 2, 1): ("x86_64", "x86_64-linux-gnu", "amd64"),
    (3, 1, 1): ("i386", "i686-linux-gnu", "i386"),
    (183, 2, 1): ("aarch64", "aarch64-linux-gnu", "arm64"),
    (40, 1, 1): ("arm", "arm-linux-gnueabihf", "armhf"),
    (21, 2, 1): ("ppc64le", "powerpc64le-linux-gnu", "ppc64el"),
    (22, 2, 2): ("s390x", "s390x-linux-gnu", "s390x"),
    (243, 2, 1): ("riscv64", "riscv64-linux-gnu", "riscv64"),
}


def elf_header(data):
    """The machine of an ELF executable's first bytes as MACHINES names it, and its program
    interpreter ("" for a static one); None when data is not ELF or the machine is unknown."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", data, 18)
    if (machine, data[4], data[5]) not in MACHINES:
        return None
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    interpreter = ""
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + phentsize > len(data):
            break
        (p_type,) = struct.unpack_from(order + "I", data, at)
        if p_type != 3:  # PT_INTERP
            continue
        if wide:
            offset, = struct.unpack_from(order + "Q", data, at + 8)
            size, = struct.unpack_from(order + "Q", data, at + 32)
        else:
            offset, = struct.unpack_from(order + "I", data, at + 4)
            size, = struct.unpack_from(order + "I", data, at + 16)
        interpreter = data[offset:offset + size].rstrip(b"\0").decode(errors="replace")
    return MACHINES[(machine, data[4], data[5])], interpreter


def host_machine():
    machine = os.uname().machine
    if re.fullmatch(r"i[3-6]86", machine):
        return "i386"
    return "arm" if machine.startswith("arm") else machine


def described_provider(description):
    """The origin a package's description says the build prints, or None."""
    found = re.search(r"This build prints the login URL of (\S+)\.(\s|$)", " ".join(description.split()))
    return found.group(1) if found else None


def _late(name):
    return Refusal(f"{name} did not finish in time: the checks of a publish's new packages may "
                   f"take {CHECK_SECONDS} s in all.")


def description_of(path, what, deadline, *, memory):
    """The description of the .deb or RPM at path (what names it): the one read with its name
    (remembered_header()), or else read by deadline."""
    known = remembered_header(path, memory=memory)
    if known is not None:
        return known["Description"]
    if kind(what) == "rpm":
        return rpm_query(path, "%{DESCRIPTION}", what, deadline)
    return header_fields(["dpkg-deb", "-f", "--", path, "Description"], what, deadline=deadline)


def seccomp_module():
    """python3-seccomp's module; refuses when Python has none."""
    try:
        import seccomp
        return seccomp
    except ImportError:
        raise Refusal("publish runs a package's executables under a seccomp filter, which needs "
                      "Python's seccomp module: install the Debian package python3-seccomp.") from None


def seccomp_rules():
    """The seccomp filter of the sandbox, for this machine's system calls, as compiled BPF in a
    new memory file (its descriptor, at its start): every call in FORBIDDEN fails with EPERM, and
    a system call of another ABI (an x86_64 program's 32-bit ones, say) kills the caller.
    qemu-user makes the system calls of a foreign executable as this machine's, so the filter
    covers them too. A call that this libseccomp does not know yet (the newest mount calls in an
    older one) is left out; without privileges it fails anyway."""
    seccomp = seccomp_module()
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    for call in FORBIDDEN:
        if seccomp.resolve_syscall(seccomp.Arch.NATIVE, call) != -1:
            rules.add_rule(seccomp.ERRNO(errno.EPERM), call)
    fd = os.memfd_create("quillgate-seccomp")
    with os.fdopen(fd, "wb", closefd=False) as out:
        rules.export_bpf(out)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def own_session_keyring():
    """A function for the child to run before it starts the sandbox: it joins a new anonymous
    session keyring, so that neither it nor the sandbox holds publish's session keyring. A
    kernel without keyrings has none to hold."""
    number = seccomp_module().resolve_syscall(seccomp_module().Arch.NATIVE, "keyctl")
    syscall = ctypes.CDLL(None, use_errno=True).syscall
    syscall.restype = ctypes.c_long

    def join():
        if syscall(ctypes.c_long(number), ctypes.c_long(KEYCTL_JOIN_SESSION_KEYRING), None) < 0:
            if ctypes.get_errno() != errno.ENOSYS:
                raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

    return join


def limits(chosen=None):
    """prlimit's command that sets limits (by default the executable's), to be run inside the
    sandbox: chosen maps prlimit's option names to (resource, value). A limit that publish
    itself runs under and that is lower stays, for it cannot be raised there."""
    if chosen is None:
        chosen = {"data": (resource.RLIMIT_DATA, MEMORY_BYTES), "stack": (resource.RLIMIT_STACK, STACK_BYTES),
                  "nproc": (resource.RLIMIT_NPROC, PROCESSES), "fsize": (resource.RLIMIT_FSIZE, FILE_BYTES),
                  "nofile": (resource.RLIMIT_NOFILE, OPEN_FILES), "cpu": (resource.RLIMIT_CPU, CPU_SECONDS),
                  "core": (resource.RLIMIT_CORE, 0)}
    command = ["prlimit"]
    for option, (limit, value) in chosen.items():
        hard = resource.getrlimit(limit)[1]
        command.append(f"--{option}={value if hard == resource.RLIM_INFINITY else min(value, hard)}")
    return [*command, "--"]


def sandbox(argv, rules, *, files=(), tmpfs=(("/tmp", CHECK_TMP_BYTES),), system=(), env=(), limit=None):
    """The command that runs argv in bubblewrap as nobody, in a user namespace of its own with
    no network and an empty environment but PATH and env ((name, value) pairs), under the
    seccomp filter of the file descriptor rules and limits(limit). It sees of the machine only
    /usr and its links, and the folders of system (read-only); files are (file descriptor, path)
    pairs whose bytes it sees read-only at path, and tmpfs (path, bytes) pairs are its only
    writable folders, the first its working folder."""
    binds = []
    for link in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(link):
            binds += ["--symlink", os.readlink(link), link]
        elif os.path.isdir(link):
            binds += ["--ro-bind", link, link]
    for path in system:
        binds += ["--ro-bind", path, path]
    if os.path.exists("/proc/keys"):  # the names of the keys of the uid that runs bubblewrap
        binds += ["--ro-bind", "/dev/null", "/proc/keys"]
    for path, size in tmpfs:
        binds += ["--size", str(size), "--tmpfs", path]
    for fd, path in files:
        binds += ["--perms", "0555", "--ro-bind-data", str(fd), path]
    for name, value in env:
        binds += ["--setenv", name, value]
    drop = []
    if os.geteuid() == 0:  # bubblewrap itself then runs as nobody, in a user namespace
        drop = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
    return [*drop, "bwrap", "--unshare-all", "--unshare-user", "--uid", str(NOBODY), "--gid", str(NOBODY),
            "--disable-userns", "--die-with-parent", "--new-session", "--clearenv",
            "--setenv", "PATH", "/usr/bin:/bin", "--ro-bind", "/usr", "/usr", "--proc", "/proc",
            "--dev", "/dev", *binds, "--chdir", tmpfs[0][0],
            # The sandbox's root and /dev are tmpfs with no size: nothing is written there.
            "--remount-ro", "/dev", "--remount-ro", "/",
            "--seccomp", str(rules), "--", *limits(limit), *argv]


def confined(argv, executable, rules):
    """The command that runs argv in the sandbox, with the bytes of the file descriptor
    executable at /check/quillgate, read-only, a private /tmp of CHECK_TMP_BYTES, and the seccomp
    filter of the file descriptor rules; argv runs under limits()."""
    return sandbox(argv, rules, files=((executable, "/check/quillgate"),))


def runner(name, data):
    """The emulator, if any, that runs an executable of data's machine here; name is what
    refusals call the executable."""
    header = elf_header(data[:ELF_HEADER_BYTES])
    if header is None:
        raise Refusal(f"{name} is not an executable for a machine publish knows.")
    (machine, triplet, arch), interpreter = header
    if machine == host_machine():
        return []
    if not shutil.which(f"qemu-{machine}"):
        raise Refusal(f"{name} is for {machine}; to run it, publish needs "
                      f"qemu-{machine}: install the Debian package qemu-user.")
    emulator = [shutil.which(f"qemu-{machine}")]
    if interpreter:
        # A dynamic executable's loader and C library come from Debian's cross C library.
        if not os.path.exists(f"/usr/{triplet}{interpreter}"):
            raise Refusal(f"{name} is a dynamic executable for {machine}; to run it, publish "
                          f"needs its C library in /usr/{triplet}: install the Debian package "
                          f"libc6-{arch}-cross.")
        emulator += ["-L", f"/usr/{triplet}"]
    return emulator


@contextlib.contextmanager
def memory_file(name, data):
    """A new memory file holding data, its descriptor at its start, closed on leaving."""
    fd = os.memfd_create(name)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.lseek(fd, 0, os.SEEK_SET)
        yield fd
    finally:
        os.close(fd)


def run_confined(name, data, deadline):
    """The first line that the executable data prints, run confined with no input and no
    arguments; refuses a run that prints more than OUTPUT_BYTES (or MESSAGE_BYTES on standard
    error) or does not finish by deadline, a time.monotonic() value."""
    return run_all_confined([(name, data)], deadline)[0]


def run_all_confined(executables, deadline):
    """The first line that each executable of executables ((name, data) pairs) prints, run
    confined as run_confined() runs one, all at once; the first refusal, in their order, is the
    one said."""
    if not shutil.which("prlimit"):
        raise Refusal("prlimit is missing: install the Debian package util-linux.")
    join = own_session_keyring()
    with contextlib.ExitStack() as opened:
        commands = []
        for name, data in executables:
            argv = [*runner(name, data), "/check/quillgate"]
            executable = opened.enter_context(memory_file("quillgate", data))
            rules = seccomp_rules()  # each child reads its filter to the end
            opened.callback(os.close, rules)
            commands.append((confined(argv, executable, rules),
                             {"pass_fds": (executable, rules), "env": {"LC_ALL": "C"}, "preexec_fn": join}))
        try:
            results = bounded_runs(commands, deadline, (OUTPUT_BYTES, MESSAGE_BYTES))
        except Late as late:
            raise _late(executables[min(late.args or (0,))][0]) from None
        except TooMuch as too_much:
            which, cap, index = too_much.args[:3]
            raise Refusal(f"{executables[index][0]} printed more than {cap:,} bytes on its {which}: a login "
                          f"line is one short line.") from None
        except subprocess.SubprocessError:  # a child could not join a keyring of its own
            raise Refusal(f"{executables[0][0]} could not be run: no session keyring of its own could be made "
                          f"for it, and it is not run with publish's.") from None
    lines = []
    for (name, _), (status, output, errors) in zip(executables, results):
        if status != 0 and re.search(rb"^(bwrap|prlimit): ", errors, re.MULTILINE):
            raise Refusal(f"{name} could not be run confined by bubblewrap ({last_line(errors)}): "
                          f"publish runs a package's executables only without access to the keys.")
        lines.append(output.decode(errors="replace").split("\n", 1)[0])
    return lines




def check_new(run, new):
    """check_providers() of the new packages of a publish run (new), with the provider that
    run's options give, within CHECK_SECONDS from now."""
    check_providers(new, run.options.provider, time.monotonic() + CHECK_SECONDS, memory=run.files)


def check_providers(packages, provider, deadline, *, memory):
    """Refuses each quillgate package of packages unless it is built for provider: a .deb's or
    RPM's description names it, it holds quillgate where it belongs, and every executable in it
    prints provider's login URL, all by deadline: a time.monotonic() value, CHECK_SECONDS after
    the checks began. The executables of all the packages run at once, RUN_BYTES and
    RUN_AT_ONCE of them at a time, once every package has passed the rest. The executables kept
    from the scans, of all the packages together, are RUN_BYTES at most; the others are read
    again when they run."""
    scanned, budget = {}, RUN_BYTES
    for package in packages:
        scanned[package.name] = _scan(package, provider, deadline, budget, memory=memory)
        budget -= sum(len(data) for _, data in scanned[package.name][1] or ())
    batch, held = [], 0
    for package in packages:
        expected, kept = scanned.pop(package.name)
        with contextlib.closing(executables(package.path, package.name)) if kept is None else \
                contextlib.nullcontext(kept) as tree:
            for path, data in tree:
                if batch and (held + len(data) > RUN_BYTES or len(batch) >= RUN_AT_ONCE):
                    _run_batch(batch, provider, deadline)
                    batch, held = [], 0
                label = "quillgate" if path == expected else shown(path)
                batch.append((package.name, label, data))
                held += len(data)
    if batch:
        _run_batch(batch, provider, deadline)


def _run_batch(batch, provider, deadline):
    """Runs the executables of batch ((package name, label, bytes)) at once; refuses the first
    that does not print provider's login URL."""
    lines = run_all_confined([(f"{name}: its {label}", data) for name, label, data in batch], deadline)
    for (name, label, _), line in zip(batch, lines):
        if not line.startswith(f"Login with identity provider: {provider}/oauth/authorize?"):
            printed = shown(line.split("&state=", 1)[0])
            raise Refusal(f'{name} does not print the login URL of {provider}: its {label} '
                          f'printed "{printed}".')


def _scan(package, provider, deadline, budget=None, *, memory):
    """(the path of quillgate in the package, its executables as (path, bytes)) once its
    description names provider and it holds quillgate there; refuses it otherwise. Nothing of a
    package without quillgate runs: its tree is read to its end first, so that the tool that
    unpacks it finishes and says how it did. Executables of more than budget bytes in all
    (RUN_BYTES unless given) are not kept (None): they are read again when they run."""
    budget = RUN_BYTES if budget is None else budget
    name = package.name
    expected = "usr/bin/quillgate"
    if kind(name) == "tar.gz":
        expected = name[:-len(".tar.gz")] + "/quillgate"
    else:
        named = described_provider(description_of(package.path, name, deadline, memory=memory))
        if named is None:
            raise Refusal(f"{name} does not say which provider it prints, and must name {provider}.")
        if named != provider:
            raise Refusal(f"{name} says it prints the login URL of {named}, not of {provider}: build it again "
                          f"with the organisation's settings file, whose QUILLGATE_PROVIDER_HOST is {provider}.")
    holds, kept, held = False, [], 0

    def executable(member):
        return member.isreg() and member.mode & 0o111

    for member, data in members(package.path, name, lambda member: kept is not None and executable(member)):
        path = os.path.normpath(member.name)
        holds = holds or (executable(member) and path == expected)
        if data is not None:
            held += len(data)
            kept = kept + [(path, data)] if held <= budget else None
    if not holds:
        raise Refusal(f"{name} holds no executable quillgate.")
    return expected, kept
