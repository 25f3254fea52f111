"""Concurrent publishes: two releases published into one folder at the same moment, five times
over, all land, signed, each package reported new once. (The seven architectures at once are
in the multi-architecture scenario.)"""

import pytest

from rollout import DEFAULT_PROVIDER, RELEASE2_PROVIDER, at_once, release

pytestmark = pytest.mark.rollout_order(20)


def test_concurrent_publishes(work, keys, served, package):
    release2 = release("release2")
    for round in range(1, 6):
        out = served.www / f"pair-{round}"
        url = served.server.serve(out.name, out)
        at_once(keys, out, url, [(DEFAULT_PROVIDER, package), (RELEASE2_PROVIDER, release2)])
