"""publish's memory of a publication: the publication file's name and date, what the state file
remembers and where, and the next generation, which never goes back in number or in time."""

import json
import os
import re

import pytest

from quillgate_publish.generation import (NOTHING, UNNUMBERED, Generation, next_generation, parse_publication,
                                          publication_text, remember, remembered, remembered_rebuild, settle)
from quillgate_publish.process import Refusal

EPOCH = 1798196400  # 2026-12-25 11:00 UTC
DAY = 86400
NAME = "0123456789abcdef0123456789abcdef"
OTHER = "fedcba9876543210fedcba9876543210"
KEY = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929"


@pytest.mark.parametrize("text, expected", [
    # A publish from before names wrote two lines; they still read, without a name.
    ("Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\n", Generation(7, 1798195858)),
    (f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nPublication: {NAME}\n",
     Generation(7, 1798195858, NAME)),
])
def test_a_publication_file_reads_with_or_without_a_name(text, expected):
    assert parse_publication(text.encode(), "dist/publication") == expected
    assert publication_text(expected) == text


@pytest.mark.parametrize("text", [
    f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nPublication: {NAME.upper()}\n",
    f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nPublication: {NAME[:-1]}\n",
    f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nPublication: {NAME}\nPublication: {OTHER}\n",
    f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nPublication: {NAME}",
    f"Generation: 7\nPublication: {NAME}\nDate: Fri, 25 Dec 2026 10:50:58 +0000\n",
    f"Generation: 7\nDate: Fri, 25 Dec 2026 10:50:58\nPublication: {NAME}\n",
])
def test_a_publication_file_that_publish_did_not_write_is_refused(text):
    with pytest.raises(Refusal) as caught:
        parse_publication(text.encode(), "dist/publication")
    assert str(caught.value) == "dist/publication does not give a generation and a date."


@pytest.mark.parametrize("found, known, now, behind, ahead", [
    # The clock three days behind the one publish remembers, DIR's, or both.
    (Generation(2, EPOCH - DAY), Generation(2, EPOCH), EPOCH - 3 * DAY, -1, 2),
    (Generation(2, EPOCH), Generation(1, EPOCH - DAY), EPOCH - 3 * DAY, -1, 2),
    (None, Generation(4, EPOCH), EPOCH - 3 * DAY, -1, 4),
    # A second behind is behind; naming another generation than the one ahead is no leave.
    (Generation(2, EPOCH), Generation(2, EPOCH), EPOCH - 1, -1, 2),
    (Generation(2, EPOCH), Generation(1, EPOCH - DAY), EPOCH - 3 * DAY, 1, 2),
    (Generation(4, EPOCH + DAY), Generation(3, EPOCH), EPOCH - 3 * DAY, 3, 4),
])
def test_a_clock_behind_the_last_publication_is_refused(found, known, now, behind, ahead):
    with pytest.raises(Refusal) as caught:
        next_generation(found, known, -1, now, "dist", behind)
    said = str(caught.value)
    assert "\n" not in said and said.startswith("this machine's clock, ")
    assert f"is behind the date of dist's last publication, generation {ahead} of " in said
    assert said.endswith(f"on purpose with --accept-clock-behind {ahead}.")


def test_a_restore_on_purpose_still_keeps_to_the_remembered_date():
    older, newer = Generation(1, EPOCH - 5 * DAY), Generation(2, EPOCH)
    with pytest.raises(Refusal, match="--accept-clock-behind 2"):
        next_generation(older, newer, 1, EPOCH - 3 * DAY, "dist")
    assert next_generation(older, newer, 1, EPOCH + 1, "dist").number == 3


@pytest.mark.parametrize("found, known, now, behind", [
    (Generation(2, EPOCH), Generation(2, EPOCH), EPOCH, -1),  # the same second is not behind
    (Generation(2, EPOCH), Generation(1, EPOCH - DAY), EPOCH + 0.5, -1),
    (Generation(2, EPOCH), Generation(1, EPOCH - DAY), EPOCH - 3 * DAY, 2),  # on purpose
    (None, Generation(4, EPOCH), EPOCH - 3 * DAY, 4),
    (UNNUMBERED, UNNUMBERED, 0, -1),
])
def test_a_clock_at_or_past_the_last_publication_or_named_on_purpose_is_taken(found, known, now, behind):
    made = next_generation(found, known, -1, now, "dist", behind)
    assert (made.number, made.time) == (max((found or UNNUMBERED).number, known.number) + 1, int(now))


@pytest.mark.parametrize("found, known, expected", [
    (Generation(2, EPOCH, NAME), Generation(2, EPOCH, OTHER), NAME),  # DIR's own name
    (Generation(2, EPOCH), Generation(2, EPOCH, OTHER), OTHER),  # a DIR from before names
    (None, Generation(2, EPOCH, OTHER), OTHER),  # begun anew on purpose
])
def test_a_publication_keeps_its_name(found, known, expected):
    assert next_generation(found, known, -1, EPOCH, "dist").publication == expected


def test_a_new_publication_draws_a_new_name():
    drawn = {next_generation(found, UNNUMBERED, -1, EPOCH, "dist").publication
             for found in (None, UNNUMBERED, Generation(3, EPOCH)) for _ in range(3)}
    assert len(drawn) == 9 and all(re.fullmatch(r"[0-9a-f]{32}", name) for name in drawn)


def test_an_older_generation_names_where_publish_signed_the_newer_one():
    with pytest.raises(Refusal) as caught:
        next_generation(Generation(1, EPOCH - DAY, NAME), Generation(2, EPOCH, NAME), -1, EPOCH, "kept",
                        where="/srv/quillgate")
    assert "older than generation 2 of 2026-12-25 11:00 UTC, which publish signed last at /srv/quillgate:" \
        in str(caught.value)


def test_a_publication_is_remembered_by_its_name_wherever_it_is_found(tmp_path):
    state = str(tmp_path / "publish.json")
    remember(state, "/srv/quillgate", Generation(2, EPOCH, NAME), 1, [KEY])
    remember(state, "/srv/other", Generation(5, EPOCH, OTHER), 3, [KEY])
    # Found through a link, a mount or a copy elsewhere, it is the publication publish signed.
    for path in ("/srv/kept", "/srv/other", "/srv/quillgate"):
        known = remembered(state, path, NAME)
        assert (known.generation, known.path) == (Generation(2, EPOCH, NAME), "/srv/quillgate")
    # A DIR without a name is known by its path, or by the path as given.
    assert remembered(state, "/srv/other").generation.number == 5
    assert remembered(state, "/srv/kept", "", "/srv/quillgate").generation.number == 2
    assert remembered(state, "/srv/kept", "") is NOTHING
    assert remembered(state, "/srv/kept", "1" * 32).path == ""
    # Published at another path, the publication is remembered there alone.
    remember(state, "/srv/moved", Generation(3, EPOCH + DAY, NAME), 1, [KEY])
    assert remembered(state, "/srv/quillgate") is NOTHING
    assert remembered(state, "/srv/anywhere", NAME).path == "/srv/moved"
    assert sorted(json.loads(open(state).read())["folders"]) == ["/srv/moved", "/srv/other"]


def test_a_state_file_from_before_names_still_reads_and_is_then_named(tmp_path):
    state = tmp_path / "publish.json"
    state.write_text(json.dumps({"folders": {"/srv/quillgate": {"generation": 4, "time": EPOCH, "keyring": 2}},
                                 "rebuilds": {}}))
    known = remembered(str(state), "/srv/quillgate")
    assert (known.generation, known.keyring, known.signers, known.path) == \
        (Generation(4, EPOCH), 2, (), "/srv/quillgate")
    remember(str(state), "/srv/quillgate", Generation(5, EPOCH, NAME), 2, [KEY])
    assert json.loads(state.read_text())["folders"]["/srv/quillgate"]["publication"] == NAME


def folder_of(entry):
    """A state file whose one folder holds entry beside what publish writes; read as publish reads
    a folder's memory."""
    return ({"folders": {"/srv/quillgate": {"generation": 4, "time": EPOCH, "keyring": 2, **entry}}},
            lambda state: remembered(state, "/srv/elsewhere", NAME))


def section_of(section, document):
    """A state file whose section (keyrings, rebuilds) is document; read as publish reads the
    memory of the key k there."""
    return {"folders": {}, section: document}, lambda state: remembered_rebuild(state, "k", section)


def rebuilds(document):
    """A state file of document alone, its memory of rebuilds read with the default section."""
    return document, lambda state: remembered_rebuild(state, "k")


# A memory that publish did not write, of a folder, of keyring packages (which let publish keep
# DIR's keyring packages unbuilt) or of rebuilds: refused in one line, never read as "nothing
# remembered".
BROKEN = {
    "a publication in upper case": folder_of({"publication": NAME.upper()}),
    "a publication that is a number": folder_of({"publication": 5}),
    "a publication that is null": folder_of({"publication": None}),
    "a publication one digit too long": folder_of({"publication": NAME + "0"}),
    "a time that is a word": folder_of({"time": "yesterday"}),
    "a generation that is null": folder_of({"generation": None}),
    "withdrawn as a string": folder_of({"withdrawn": "0.1.0-2"}),
    "withdrawn, a version with no release": folder_of({"withdrawn": ["0.1.0"]}),
    "withdrawn, a version with a path": folder_of({"withdrawn": ["0.1.0-2/../x"]}),
    "withdrawn, a number": folder_of({"withdrawn": [2]}),
    "unswapped that is null": folder_of({"unswapped": None}),
    "unswapped with a short digest": folder_of(
        {"unswapped": {"stage": "/srv/.publish.q.abcdefgh/out", "sums": "0" * 63, "before": {}}}),
    "unswapped with a folder's state that is not one": folder_of(
        {"unswapped": {"stage": "/srv/.publish.q.abcdefgh/out", "sums": "0" * 64, "before": {"/srv/q": {}}}}),
    "keyrings as a list": section_of("keyrings", []),
    "keyrings as a word": section_of("keyrings", "none"),
    "a keyring memory that is a name": section_of("keyrings", {"k": "quillgate-keyring_3_all.deb"}),
    "a keyring memory that is a list": section_of("keyrings", {"k": ["quillgate-keyring_3_all.deb"]}),
    "a keyring memory whose digest is a number": section_of("keyrings", {"k": {"quillgate-keyring_3_all.deb": 3}}),
    "a rebuild memory that is a number": section_of("rebuilds", {"k": 7}),
    "rebuilds as a list": rebuilds({"rebuilds": []}),
    "rebuilds as a word": rebuilds({"rebuilds": "x"}),
    "a rebuild memory that is a list": rebuilds({"rebuilds": {"k": ["a"]}}),
    "a rebuild memory whose digest is a number": rebuilds({"rebuilds": {"k": {"quillgate_0.1.0-1_amd64.deb": 1}}}),
}


@pytest.mark.parametrize("case", BROKEN)
def test_a_broken_memory_is_refused_never_taken_as_empty(case, tmp_path):
    document, read = BROKEN[case]
    state = tmp_path / "publish.json"
    state.write_text(json.dumps(document))
    with pytest.raises(Refusal) as caught:
        read(str(state))
    assert str(caught.value) == (f"publish's state file {state} is not one that publish wrote: move it aside, and "
                                 f"publish once with --accept-generation to start it anew.")


def fifo(path):
    os.mkfifo(path)


def folder(path):
    os.mkdir(path)


def link(path):
    with open(f"{path}.elsewhere", "w") as elsewhere:
        elsewhere.write('{"folders": {}}')
    os.symlink(f"{path}.elsewhere", path)


@pytest.mark.parametrize("put", [fifo, folder, link])
def test_a_state_file_that_is_not_a_file_is_refused_and_never_waited_on(put, tmp_path):
    state = str(tmp_path / "publish.json")
    put(state)
    with pytest.raises(Refusal) as caught:
        remembered(state, "/srv/quillgate")
    assert str(caught.value).startswith(f"publish's state file {state} ") and "\n" not in str(caught.value)


def test_what_was_withdrawn_is_remembered_with_the_publication(tmp_path):
    state = str(tmp_path / "publish.json")
    remember(state, "/srv/quillgate", Generation(2, EPOCH, NAME), 1, [KEY], withdrawn=("0.1.0-2", "0.1.0-10"))
    # Wherever the publication is found, or when its DIR is missing and known by its path.
    assert remembered(state, "/srv/moved", NAME).withdrawn == ("0.1.0-2", "0.1.0-10")
    assert remembered(state, "/srv/quillgate").withdrawn == ("0.1.0-2", "0.1.0-10")
    # A state file from before withdrawals were remembered reads as none withdrawn.
    with open(state, "w") as old:
        old.write(json.dumps({"folders": {"/srv/quillgate": {"generation": 4, "time": EPOCH, "keyring": 2}}}))
    assert remembered(state, "/srv/quillgate").withdrawn == ()


STAGE = "/srv/.publish.quillgate.abcdefgh/out"
SUMS = "5" * 64

# What the state file remembered before a publish into /srv/quillgate recorded generation 3 of
# the publication NAME before its swap: {path: (generation number, what was withdrawn)}.
BEFORE = {"a DIR remembered at its path": {"/srv/quillgate": (2, ("0.1.0-1",))},
          "a new DIR": {},
          "a DIR moved from another path": {"/srv/old": (2, ())}}


@pytest.mark.parametrize("swapped", [False, True], ids=["the swap never came", "the swap was done"])
@pytest.mark.parametrize("before", BEFORE)
def test_a_generation_recorded_before_its_swap_is_settled_by_where_the_new_folder_is(before, swapped, tmp_path):
    state = str(tmp_path / "publish.json")
    remember(state, "/srv/other", Generation(9, EPOCH, OTHER), 4, [KEY])
    for path, (number, withdrawn) in BEFORE[before].items():
        remember(state, path, Generation(number, EPOCH, NAME), 1, [KEY], withdrawn=withdrawn)
    remember(state, "/srv/quillgate", Generation(3, EPOCH + DAY, NAME), 2, [KEY], withdrawn=("0.1.0-1", "0.1.0-2"),
             unswapped=(STAGE, SUMS))
    # Until it is settled, the generation counts, wherever the publication is found, as one that
    # may have been served; and a publish into another DIR keeps the note.
    remember(state, "/srv/other", Generation(10, EPOCH, OTHER), 4, [KEY])
    known = remembered(state, "/srv/kept", NAME)
    assert (known.generation.number, known.path, known.unsettled) == (3, "/srv/quillgate", True)
    asked = []
    settle(state, "/srv/quillgate", lambda stage, sums: asked.append((stage, sums)) or not swapped)
    assert asked == [(STAGE, SUMS)]
    known = {path: remembered(state, path) for path in ("/srv/quillgate", "/srv/old")}
    if swapped:
        assert (known["/srv/quillgate"].generation, known["/srv/quillgate"].withdrawn) == \
            (Generation(3, EPOCH + DAY, NAME), ("0.1.0-1", "0.1.0-2"))
        assert known["/srv/old"] is NOTHING
    else:  # what was remembered before, as it was
        assert {path: (k.generation.number, k.withdrawn) for path, k in known.items() if k is not NOTHING} == \
            BEFORE[before]
    assert not any(k.unsettled for k in known.values())
    assert remembered(state, "/srv/other").generation.number == 10
    # Settled once and for all.
    settle(state, "/srv/quillgate", lambda stage, sums: pytest.fail("settled twice"))
