"""Serving through a CDN: varnish keeps every file for 20 s but those that name the others,
while eight publishes and refreshes land and two apt clients and dnf update through it, first
in front of the published folder, then in front of its two-pass rsync copy; no update may fail,
as the by-hash indexes and the earlier files that publish keeps are there. tests/cdn/run does
it, as docs/serving.md describes. Needs the amd64 build alone."""

import os

import pytest

from rollout import TOP, run

# About three minutes, mostly the clients' loops: it starts first.
pytestmark = pytest.mark.rollout_order(0)


def test_cdn(work, package):
    done = run(TOP / "tests/cdn/run", env=dict(os.environ, TMPDIR=str(work)), what="tests/cdn/run")
    print("\n".join(line for line in done.out.splitlines() if "updates tried" in line or "passed" in line))
