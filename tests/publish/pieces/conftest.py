"""What publish takes once a run (the copies' digests, the keys' export, the rpm databases) is
forgotten after each test, as after each run."""

import pytest

from quillgate_publish.publish import forget_run


@pytest.fixture(autouse=True)
def one_run():
    yield
    forget_run()
