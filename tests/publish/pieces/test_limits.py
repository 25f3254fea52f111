"""The bounds that the pages state are the ones publish applies: each figure a page gives is
read from the constant behind it in limits.py, so a bound changed in one place fails here until the other
follows."""

import os
import re

import pytest

from quillgate_publish import limits

DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs")
PUBLISHING, THREATS = "publishing.md", "threat-model.md"

# (page, the words that state the bound, with the constant's figure in them)
STATED = [
    (PUBLISHING, f"a private `/tmp` of {limits.CHECK_TMP_BYTES >> 20} MiB"),
    (PUBLISHING, f"its header fields up to {limits.HEADER_FIELDS_BYTES >> 10} KiB"),
    (PUBLISHING, f"all the checks of one publish share one deadline of {limits.CHECK_SECONDS} s"),
    (PUBLISHING, f"share a deadline of {limits.REBUILD_SECONDS // 60} minutes"),
    (PUBLISHING, f"run at once, up to {limits.RUN_BYTES >> 20} MiB of them at a time"),
    (PUBLISHING, f"at a time and no more than {limits.RUN_AT_ONCE}, whose memory limits then add up to "
                 f"{limits.RUN_AT_ONCE * limits.MEMORY_BYTES >> 30} GiB"),
    (PUBLISHING, f"and is stopped after {limits.GIT_SECONDS // 60} minutes"),
    (PUBLISHING, f"The fetch of the refs writes no file (its pack) of more than {limits.FETCH_BYTES >> 30} GiB, and "
                 f"that of a release tag none of more than {limits.TAG_BYTES >> 20} MiB"),
    (THREATS, f"a `SHA256SUMS` up to {limits.SUMS_LIMIT >> 20} MiB"),
    (THREATS, f"header fields up to {limits.HEADER_FIELDS_BYTES >> 10} KiB"),
    (THREATS, f"a package's tree up to {limits.PACKAGE_TREE_BYTES >> 20} MiB, {limits.PACKAGE_TREE_ENTRIES:,} entries and "
              f"{limits.PACKAGE_TREE_DEPTH} levels"),
    (THREATS, f"an executable up to {limits.EXECUTABLE_BYTES >> 20} MiB, what it prints up to "
              f"{limits.OUTPUT_BYTES >> 10} KiB"),
]


def page_text(page):
    with open(os.path.join(DOCS, page), encoding="utf-8") as text:
        return re.sub(r"\s+", " ", text.read())


@pytest.mark.parametrize("page,words", STATED)
def test_each_bound_a_page_states_is_the_constant_behind_it(page, words):
    assert words in page_text(page)


def test_the_figures_are_whole_units():
    # A constant that is not a whole number of the unit its page names would be said wrongly.
    assert limits.CHECK_TMP_BYTES % (1 << 20) == 0 and limits.HEADER_FIELDS_BYTES % (1 << 10) == 0
    assert limits.SUMS_LIMIT % (1 << 20) == 0 and limits.PACKAGE_TREE_BYTES % (1 << 20) == 0
    assert limits.EXECUTABLE_BYTES % (1 << 20) == 0 and limits.OUTPUT_BYTES % (1 << 10) == 0
    assert limits.REBUILD_SECONDS % 60 == 0 and limits.RUN_BYTES % (1 << 20) == 0
    assert limits.RUN_AT_ONCE * limits.MEMORY_BYTES % (1 << 30) == 0
    assert limits.GIT_SECONDS % 60 == 0 and limits.FETCH_BYTES % (1 << 30) == 0 and limits.TAG_BYTES % (1 << 20) == 0
