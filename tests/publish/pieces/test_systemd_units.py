"""The refresh's systemd units in packaging/systemd/: systemd-analyze verify has nothing to say
of them, with ExecStart pointed from the installed checkout at this one, and speaks up at the
faults it is there to catch; the service refreshes (publish with no PKGDIR) and the timer runs
it daily, spread out, catching up on missed days."""

import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

PACKAGING = Path(__file__).resolve().parents[3] / "packaging"
UNITS = ("quillgate-refresh.service", "quillgate-refresh.timer")
INSTALLED = "/opt/quillgate/packaging/publish"  # where docs/fleet.md's install step puts it

needs_systemd = pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                                   reason="systemd-analyze is missing: install the Debian package systemd")


def text(name):
    return (PACKAGING / "systemd" / name).read_text()


def settings(name):
    """{key: [values]} of a unit's settings, whatever their section."""
    found = {}
    for line in text(name).splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            found.setdefault(key, []).append(value)
    return found


def verify(folder, change=None):
    """systemd-analyze verify on copies of the units in folder, ExecStart pointed at this
    checkout's publish and change ((unit, old, new)) made: its exit status and every line it
    says of them."""
    for name in UNITS:
        content = text(name).replace(INSTALLED, str(PACKAGING / "publish"))
        if change and name == change[0]:
            assert change[1] in content
            content = content.replace(change[1], change[2])
        (folder / name).write_text(content)
    done = subprocess.run(["systemd-analyze", "verify", *(str(folder / name) for name in UNITS)],
                          capture_output=True, text=True)
    return done.returncode, [line for line in (done.stdout + done.stderr).splitlines() if "quillgate-refresh" in line]


@needs_systemd
def test_the_units_verify_with_nothing_said(tmp_path):
    assert settings(UNITS[0])["ExecStart"][0].startswith(INSTALLED + " ")
    assert verify(tmp_path) == (0, [])


@needs_systemd
@pytest.mark.parametrize("unit, old, new", [
    ("quillgate-refresh.service", "Type=oneshot", "Typ=oneshot"),  # a setting systemd does not know
    ("quillgate-refresh.service", "ProtectSystem=strict", "ProtectSystem=stric"),  # a value it cannot read
    ("quillgate-refresh.service", "/packaging/publish ", "/packaging/publis "),  # a program not there
    ("quillgate-refresh.timer", "OnCalendar=daily", "OnCalendar=dialy"),  # a timer that never fires
], ids=["setting", "value", "program", "timer"])
def test_a_fault_is_said(unit, old, new, tmp_path):
    status, said = verify(tmp_path, (unit, old, new))
    assert status != 0 or said


def test_the_service_refreshes_as_its_own_user_writing_only_its_home_and_dirs_parent():
    service = settings(UNITS[0])
    program, *args = shlex.split(service["ExecStart"][0])
    assert program == INSTALLED
    # Every argument an option or an option's value: no PKGDIR.
    assert args == ["$QUILLGATE_KEYS", "--out", "${QUILLGATE_DIR}", "--valid-for", "${QUILLGATE_VALID_FOR}",
                    "$QUILLGATE_SOURCE"]
    assert service["Type"] == ["oneshot"] and service["User"] == ["quillgate"]
    assert service["EnvironmentFile"] == ["/etc/quillgate/refresh.conf"]
    assert service["ProtectSystem"] == ["strict"] and service["StateDirectory"] == ["quillgate"]
    assert service["ReadWritePaths"] == ["/srv/quillgate"]
    assert service["NoNewPrivileges"] == ["yes"] and service["PrivateNetwork"] == ["yes"]


def test_the_timer_runs_daily_spread_out_and_catches_up():
    timer = settings(UNITS[1])
    assert timer["OnCalendar"] == ["daily"] and timer["Persistent"] == ["true"]
    assert timer["RandomizedDelaySec"] and timer["WantedBy"] == ["timers.target"]
