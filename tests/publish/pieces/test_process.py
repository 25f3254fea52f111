"""What publish runs in the background ends with publish: a killed publish leaves no process
writing into the scratch that the next one removes."""

import os
import signal
import subprocess
import sys
import time

import pytest

PACKAGE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging"))

# A publish in small: it starts a program in the background as publish starts the import of the
# rpm keys, says the program's process, and ends as the case says.
STARTER = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from quillgate_publish.process import Started
started = Started(["sleep", "60"], "sleep failed")
print(started.process.pid, flush=True)
if sys.argv[2] == "killed":
    os.kill(os.getpid(), signal.SIGKILL)
sys.stdin.read()  # "stays": until the test closes its input
"""


def ended(pid):
    """Whether process pid has ended (a zombie runs nothing either)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as status:
            return status.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


def gone(pid):
    """Whether process pid ends within a generous while."""
    end = time.monotonic() + 30
    while not ended(pid):
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("ends", ["killed", "stays"])
def test_a_background_program_ends_with_the_process_that_started_it(ends):
    starter = subprocess.Popen([sys.executable, "-c", STARTER, PACKAGE, ends], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    child = None
    try:
        child = int(starter.stdout.readline())
        if ends == "stays":
            assert not ended(child)  # while the starter runs, so does what it started
            starter.stdin.close()
        assert starter.wait(timeout=30) == (-signal.SIGKILL if ends == "killed" else 0)
        assert gone(child), f"sleep {child} outlived the process that started it"
    finally:
        starter.kill()
        starter.wait()
        if child and not ended(child):
            os.kill(child, signal.SIGKILL)
