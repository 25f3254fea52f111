"""Which earlier hashed files a new folder keeps, and since when each is no longer current."""

import pytest

from quillgate_publish.repositories import keep_earlier_files, parse_retained, to_keep

BY_HASH = "deb/dists/stable/main/binary-amd64/by-hash/SHA256/" + "a" * 64
BY_HASH_512 = "deb/dists/stable/main/binary-amd64/by-hash/SHA512/" + "b" * 128
PRIMARY = "rpm/repodata/" + "c" * 64 + "-primary.xml.gz"
HOUR = 3600
NOW = 1_000_000_000


@pytest.mark.parametrize("name, current, recorded, kept", [
    # Current until this publish: kept from now on.
    (BY_HASH, set(), {}, {BY_HASH: NOW}),
    (BY_HASH_512, set(), {}, {BY_HASH_512: NOW}),
    (PRIMARY, set(), {}, {PRIMARY: NOW}),
    # No longer current since an earlier publish: kept with its time, until the time is up.
    (PRIMARY, set(), {PRIMARY: NOW - 47 * HOUR}, {PRIMARY: NOW - 47 * HOUR}),
    (PRIMARY, set(), {PRIMARY: NOW - 48 * HOUR}, {}),
    # A time still to come, as a clock set wrong or an edited file would give, counts as now.
    (PRIMARY, set(), {PRIMARY: NOW + 1000 * HOUR}, {PRIMARY: NOW}),
    # Current again: the new folder has it anyway, and its old time no longer counts.
    (BY_HASH, {BY_HASH}, {BY_HASH: NOW - 47 * HOUR}, {}),
    # Files whose names carry no digest are the new folder's alone.
    ("deb/dists/stable/main/binary-amd64/Packages.gz", set(), {}, {}),
    ("deb/dists/stable/InRelease", set(), {}, {}),
    ("rpm/repodata/repomd.xml", set(), {}, {}),
    ("rpm/quillgate-0.1.0-1.x86_64.rpm", set(), {}, {}),
    ("deb/pool/main/q/quillgate/quillgate_0.1.0-1_amd64.deb", set(), {}, {}),
    ("retained", set(), {}, {}),
])
def test_hashed_files_are_kept_for_the_time_since_they_stopped_being_current(name, current, recorded, kept):
    assert to_keep({name: "copy"}, current, recorded, NOW, 48 * HOUR) == kept


def test_no_time_keeps_nothing():
    assert to_keep({BY_HASH: "copy"}, set(), {}, NOW, 0) == {}


def test_the_retained_file_carries_the_times_to_the_next_publish(tmp_path):
    copies, stage = tmp_path / "copies", tmp_path / "stage"
    copies.mkdir()
    (stage / "rpm/repodata").mkdir(parents=True)
    new_primary = "rpm/repodata/" + "d" * 64 + "-primary.xml.gz"
    (stage / new_primary).write_bytes(b"new")
    (copies / "1").write_bytes(b"old by hash")
    (copies / "2").write_bytes(b"older primary")
    (copies / "3").write_text(f"{NOW - 10 * HOUR} {PRIMARY}\nnot a line\n")
    published = {BY_HASH: str(copies / "1"), PRIMARY: str(copies / "2"), "retained": str(copies / "3")}
    keep_earlier_files(str(stage), published, NOW + 0.5, 48)
    assert (stage / BY_HASH).read_bytes() == b"old by hash"
    assert (stage / PRIMARY).read_bytes() == b"older primary"
    assert (stage / new_primary).read_bytes() == b"new"
    assert parse_retained((stage / "retained").read_text()) == {BY_HASH: NOW, PRIMARY: NOW - 10 * HOUR}
    # 39 hours on, the older primary is past its 48 hours, the by-hash file is not.
    later = tmp_path / "later"
    (later / "rpm/repodata").mkdir(parents=True)
    again = {name: str(stage / name) for name in (BY_HASH, PRIMARY, "retained")}
    keep_earlier_files(str(later), again, NOW + 39 * HOUR, 48)
    assert (later / BY_HASH).exists() and not (later / PRIMARY).exists()
    assert parse_retained((later / "retained").read_text()) == {BY_HASH: NOW}
