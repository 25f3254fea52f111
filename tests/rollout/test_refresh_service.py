"""The refresh under systemd: a Debian 12 root with systemd, booted by systemd-nspawn (--boot
--register=no --keep-unit, the launcher in cgroups of its own, a network of its own with only
loopback), runs docs/fleet.md's blocks for the publishing machine as written, with only their
placeholders filled in (the key's fingerprint, the source repository: a fresh clone of the
project as committed) and the key's passphrase on standard input, where a person types it.
A folder published here with --valid-for 7 is moved to /srv/quillgate/dist; the timer, made to
fire a second after it starts (a drop-in of the timer's alone), starts quillgate-refresh.service,
which must sign DIR again: a later Valid-Until and generation, SHA256SUMS and InRelease verified
by gpgv with the key, sha256sum -c. The service runs as the unit has it, with no drop-in, and
systemd reports each of its sandboxing directives as the unit sets it. On a failure the
service's journal is shown. The container's systemd must be the host's version."""

import email.utils
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from rollout import DEFAULT_PROVIDER, TOP, base_root, check, copy_root, fail, publish, run, tail
from pages import PLACES, Runner, Shell

pytestmark = pytest.mark.rollout_order(30)

PLACE = "publishing machine"
assert PLACE in PLACES
# What the blocks and publish need on the machine, besides systemd.
PACKAGES = ("systemd", "systemd-sysv", "dbus", "passwd", "sudo", "git", "python3", "python3-apt", "gnupg", "gpgv",
            "rpm", "rpm2cpio", "createrepo-c", "apt-utils", "bubblewrap", "cmake")
SERVICE = TOP / "packaging/systemd/quillgate-refresh.service"
# The directives of the service's [Service] section that are not its sandbox.
NOT_SANDBOX = {"Type", "User", "Group", "EnvironmentFile", "ExecStart", "TimeoutStartSec"}
STANDARD_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def sandbox_directives():
    """The sandboxing directives of the service's unit file, {name: value}, in its order."""
    section = SERVICE.read_text().split("[Service]", 1)[1]
    found = dict(re.findall(r"^(\w+)=(.*)$", section, re.M))
    return {name: value for name, value in found.items() if name not in NOT_SANDBOX}


class Machine:
    """root booted by systemd-nspawn, its launcher in cgroups of its own; commands run in it by
    nsenter into every namespace of its init."""

    def __init__(self, root, folder):
        self.root, self.folder = root, folder
        self.cgroups = []

    def boot(self):
        name = f"quillgate-refresh-{os.getpid()}-{time.monotonic_ns()}"
        for hierarchy in ("systemd", "unified"):
            path = f"/sys/fs/cgroup/{hierarchy}"
            if os.path.exists(f"{path}/cgroup.procs"):
                self.cgroups.append(f"{path}/{name}")
        if not self.cgroups and os.path.exists("/sys/fs/cgroup/cgroup.procs"):
            self.cgroups.append(f"/sys/fs/cgroup/{name}")  # the unified hierarchy alone
        for cgroup in self.cgroups:
            os.mkdir(cgroup)
        joins = "".join(f' && echo $$ >"{c}/cgroup.procs"' for c in self.cgroups)
        log = open(self.folder / "nspawn.log", "w")
        self.process = subprocess.Popen(
            ["sh", "-c", f'true{joins} && exec systemd-nspawn --quiet --boot --register=no --keep-unit '
             f'--private-network -D "$1"', "sh", str(self.root)], stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(300):
            self.init = self.init_pid()
            if self.init and self("systemctl", "is-system-running", "--wait", check=False).out.strip() in (
                    "running", "degraded"):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        fail(f"systemd-nspawn did not boot {self.root}:\n{tail((self.folder / 'nspawn.log').read_text(errors='replace'))}")

    def init_pid(self):
        """The container's init: systemd-nspawn's child."""
        try:
            children = open(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def command(self, *args, stdin=None):
        inner = ["env", "-i", f"PATH={STANDARD_PATH}", "HOME=/root", "LANG=C.UTF-8", *args]
        if stdin:
            inner = ["sh", "-c", 'exec "$@" <"$0"', stdin, *inner]
        return ["nsenter", "-t", str(self.init), "-a", "-r", "-w", "sh", "-c", 'cd /root && exec "$@"', "sh",
                *inner]

    def __call__(self, *args, check=True, what=None):
        return run(*self.command(*args), check=check, what=what or " ".join(args))

    def journal(self, unit):
        return self("journalctl", "--no-pager", "-o", "short-precise", "-u", unit, check=False).out

    def stop(self):
        if getattr(self, "process", None) and self.process.poll() is None:
            if self.init:
                os.kill(self.init, signal.SIGRTMIN + 4)  # systemd's poweroff
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for cgroup in reversed(self.cgroups):
            for folder, _, _ in sorted(os.walk(cgroup), reverse=True):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass


class MachineShell(Shell):
    """A shell of the booted machine, as root in /root, the blocks' standard input from stdin (a
    file inside the machine)."""

    def __init__(self, machine, folder, stdin):
        super().__init__(PLACE, folder)
        self.machine, self.stdin = machine, stdin

    def script_path(self, label):
        return self.machine.root / "root" / "docs" / f"{label}.sh"

    def command(self, script):
        inside = "/" + str(script.relative_to(self.machine.root))
        return self.machine.command("bash", "-e", inside, stdin=self.stdin)


def release_date(folder, field):
    found = re.search(rf"^{field}: (.*)$", (folder / "deb/dists/stable/Release").read_text(), re.M)
    check(found, f"{folder}'s Release has no {field}")
    return found[1]


def seconds(date):
    return email.utils.parsedate_to_datetime(date).timestamp()


def test_refresh_service(work, keys, served, package):
    systemd = run("dpkg-query", "-W", "-f", "${Version}", "systemd").out
    root = copy_root(base_root("bookworm", PACKAGES), work / "machine")
    inside = run("chroot", root, "dpkg-query", "-W", "-f", "${Version}", "systemd").out
    check(inside == systemd, f"the machine's systemd is {inside}, the host's {systemd}: systemd-nspawn boots only "
          f"the same version (upgrade the host's systemd, or rebuild build/rollout/base)")

    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider", DEFAULT_PROVIDER,
            "--valid-for", "7", package)
    before = {field: release_date(served.out, field) for field in ("Date", "Valid-Until")}
    source = root / "mnt/source"
    run("git", "clone", "--quiet", "--no-local", TOP, source, what="cloning the project")
    exported = run("gpg", "--batch", "--armor", "--export-secret-keys", keys.a, env=keys.env(),
                   what="exporting the publishing key").out
    (root / "root/quillgate-signing-key.asc").write_text(exported)
    (root / "root/passphrase").write_text((keys.folder / "passphrase").read_text().strip() + "\n")
    (root / "root/passphrase").chmod(0o600)

    machine = Machine(root, work)
    try:
        machine.boot()
        shell = MachineShell(machine, work / "shell", "/root/passphrase")
        values = {"url": served.url, "copy": "/nonexistent/", "folder": "/srv/quillgate", "fingerprint": keys.a,
                  "source": "/mnt/source", "listen": "listen 80;"}
        failed = Runner(source, {PLACE: [shell]}, values).outcomes("docs/fleet.md")[shell]
        check(failed is None, str(failed))
        for state in ("is-enabled", "is-active"):
            said = machine("systemctl", state, "quillgate-refresh.timer", check=False).out.strip()
            check(said in ("enabled", "active"), f"quillgate-refresh.timer: systemctl {state} says {said!r}")

        dist = root / "srv/quillgate/dist"
        shutil.copytree(served.out, dist, symlinks=True)
        machine("chown", "-R", "quillgate:quillgate", "/srv/quillgate/dist")
        # The timer fires a second after it starts, and then only: its calendar would wait for
        # the night. The service is left as installed.
        machine("sh", "-c", "mkdir -p /etc/systemd/system/quillgate-refresh.timer.d && printf "
                "'[Timer]\\nOnCalendar=\\nOnActiveSec=1s\\nRandomizedDelaySec=0\\nPersistent=false\\n' "
                ">/etc/systemd/system/quillgate-refresh.timer.d/now.conf && systemctl daemon-reload && "
                "systemctl restart quillgate-refresh.timer")
        shown = {}
        for _ in range(600):
            listed = machine("systemctl", "show", "quillgate-refresh.service", "-p", "Result", "-p",
                             "ExecMainExitTimestampMonotonic", "-p", "ExecMainStatus", "-p", "ActiveState",
                             "-p", "DropInPaths").out
            shown = dict(line.split("=", 1) for line in listed.splitlines() if "=" in line)
            if shown.get("ExecMainExitTimestampMonotonic", "0") != "0" and shown.get("ActiveState") != "activating":
                break
            time.sleep(0.5)
        journal = machine.journal("quillgate-refresh.service")
        check(shown.get("Result") == "success" and shown.get("ExecMainStatus") == "0",
              f"quillgate-refresh.service did not succeed ({shown}); its journal:\n{tail(journal, 40)}")
        check(shown.get("DropInPaths") == "", f"quillgate-refresh.service ran with drop-ins: {shown['DropInPaths']}")

        directives = sandbox_directives()
        listed = machine("systemctl", "show", "quillgate-refresh.service",
                         *[f"--property={name}" for name in directives]).out
        applied = dict(line.split("=", 1) for line in listed.splitlines() if "=" in line)
        wrong = [f"{name}={value} (systemd: {applied.get(name)!r})" for name, value in directives.items()
                 if not in_force(name, value, applied.get(name))]
        check(not wrong, "quillgate-refresh.service ran without its sandbox as the unit has it:\n" + "\n".join(wrong)
              + f"\nits journal:\n{tail(journal, 20)}")

        after = {field: release_date(dist, field) for field in ("Date", "Valid-Until")}
        check(seconds(after["Valid-Until"]) > seconds(before["Valid-Until"]),
              f"the refresh left Valid-Until at {after['Valid-Until']}, not later than {before['Valid-Until']}")
        keyring = dist / "quillgate-archive-keyring.gpg"
        for signed in (["SHA256SUMS.asc", "SHA256SUMS"], ["deb/dists/stable/InRelease"]):
            verified = run("gpgv", "--status-fd", "1", "--keyring", keyring, *signed, cwd=dist, check=False)
            check(re.search(rf"^\[GNUPG:\] VALIDSIG {keys.a} ", verified.out, re.M),
                  f"{signed[0]} is not signed by {keys.a} after the refresh\n{verified.report()}")
        run("sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS", cwd=dist, what="sha256sum -c after the refresh")
        print(f"quillgate-refresh.timer started quillgate-refresh.service, which signed DIR again: Valid-Until "
              f"{before['Valid-Until']} -> {after['Valid-Until']}; {len(directives)} sandboxing directives in force")

        # The sandbox holds: a DIR outside ReadWritePaths= cannot be written, and nothing of it changes.
        machine("sh", "-c", "cp -a /srv/quillgate/dist /opt/dist && sed -i 's|^QUILLGATE_DIR=.*|QUILLGATE_DIR=/opt/dist|' "
                "/etc/quillgate/refresh.conf")
        outside = run("sh", "-c", "find . -type f -exec sha256sum {} + | sort", cwd=root / "opt/dist").out
        started = machine("systemctl", "start", "quillgate-refresh.service", check=False)
        said = [line for line in machine.journal("quillgate-refresh.service").splitlines() if "publish: " in line]
        check(started.status != 0 and said and "Read-only file system" in said[-1],
              f"the service wrote a DIR outside ReadWritePaths= (exit status {started.status}):\n" + "\n".join(said))
        check(run("sh", "-c", "find . -type f -exec sha256sum {} + | sort", cwd=root / "opt/dist").out == outside,
              "the refused refresh changed the DIR outside ReadWritePaths=")
        print(said[-1].split(": ", 1)[1])
    except BaseException:
        if getattr(machine, "init", None):
            print(f"quillgate-refresh.service's journal:\n{tail(machine.journal('quillgate-refresh.service'), 60)}")
        raise
    finally:
        machine.stop()


# systemctl show's spelling of a directive's value, where it differs from the unit file's.
SHOWN = {"yes": "yes", "strict": "strict", "invisible": "invisible"}


def in_force(name, value, shown):
    """Whether systemd's shown value of the directive name is the unit file's value."""
    if shown is None:
        return False
    if name == "SystemCallFilter":
        # The set that @system-service names, spelt out; the filter is an allow-list.
        return len(shown.split()) > 100 and not shown.startswith("~")
    if name == "CapabilityBoundingSet":
        return shown == ""
    if name == "UMask":
        return shown == value
    if name in ("StateDirectory", "ReadWritePaths", "RestrictAddressFamilies"):
        return shown.split() == value.split()
    if name == "SystemCallErrorNumber":
        return shown in (value, "1")
    if name == "StateDirectoryMode":
        return shown.lstrip("0") == value.lstrip("0")
    return shown == SHOWN.get(value, value)
