"""Versions in dpkg's order, judged by dpkg itself."""

import subprocess

import pytest

from quillgate_publish.versions import version_key

# Each pair: older, newer, as dpkg orders them.
PAIRS = [
    ("0.1.0~rc1-1", "0.1.0-1"),  # ~ sorts before the end: a candidate before its release
    ("0.1.0-2", "0.1.0-10"),
    ("0.9-1", "0.10-1"),
    ("2.0-1", "1:0.1-1"),  # an epoch outweighs the rest
    ("0.1.0-1", "0.1.0-1+b1"),
    ("1.0-1", "1.0a-1"),
    ("1.0~~-1", "1.0~-1"),
    ("0.1.0-1", "0.1.1-1"),
]


@pytest.mark.parametrize("older,newer", PAIRS)
def test_versions_sort_as_dpkg_sorts_them(older, newer):
    assert subprocess.run(["dpkg", "--compare-versions", older, "lt", newer]).returncode == 0
    assert version_key(older) < version_key(newer)
    assert sorted([newer, older], key=version_key) == [older, newer]


def test_versions_dpkg_holds_equal_sort_by_their_text():
    assert subprocess.run(["dpkg", "--compare-versions", "1.0-1", "eq", "1.00-1"]).returncode == 0
    assert sorted(["1.00-1", "1.0-1"], key=version_key) == ["1.0-1", "1.00-1"]
