"""What publish takes in once a run (the copies' digests and headers), remembered for one test
at a time, as for one run; and a stopping signal's stop, raised on cue."""

import signal

import pytest

from quillgate_publish.packages import Memory


@pytest.fixture
def memory():
    """The memory of the one run that the test is, given to what reads or adds to it."""
    return Memory()


class Stop(Exception):
    """What publish's handler of a stopping signal raises (cli.Stopped), here from an alarm."""


def _stop(signum, frame):
    raise Stop()


@pytest.fixture
def stopped_soon():
    """Raises Stop in the test's main thread a moment after the test calls what it gives."""
    before = signal.signal(signal.SIGALRM, _stop)
    yield lambda: signal.setitimer(signal.ITIMER_REAL, 0.2)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, before)
