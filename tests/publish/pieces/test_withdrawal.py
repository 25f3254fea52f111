"""Which releases leave the next publication: the options that name them, the files of DIR that
belong to each, the versions that leave, and the kept indexes that stay."""

import gzip
import hashlib
import os

import pytest

from quillgate_publish import names, withdrawal
from quillgate_publish.cli import parse_options
from quillgate_publish.packages import Package
from quillgate_publish.process import Refusal
from quillgate_publish.versions import version_key

A = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929"
BASE = ["--key", A, "--out", "d"]


@pytest.mark.parametrize("args, withdraw, keep", [
    ([], [], 0),
    (["--withdraw", "0.1.0-2"], ["0.1.0-2"], 0),
    (["--withdraw", "0.1.0-2", "p", "--withdraw=0.1.0~rc1-1"], ["0.1.0-2", "0.1.0~rc1-1"], 0),
    (["--keep-releases", "3"], [], 3),
    (["--keep-releases=9999", "--withdraw", "1.2+b1-1.1"], ["1.2+b1-1.1"], 9999),
])
def test_the_options_name_versions_and_a_number_of_releases(args, withdraw, keep):
    options = parse_options(BASE + args)
    assert (options.withdraw, options.keep_releases) == (withdraw, keep)


@pytest.mark.parametrize("args, words", [
    (["--withdraw", "0.1.0"], 'not "0.1.0"'),  # no revision: no .deb of quillgate's is named so
    (["--withdraw", "1:0.1.0-2"], 'not "1:0.1.0-2"'),  # an epoch, which no .deb's name carries
    (["--withdraw", "0.1.0-"], 'not "0.1.0-"'),
    (["--withdraw", "v0.1.0-2"], 'not "v0.1.0-2"'),
    (["--withdraw", "0.1.0-2/../../x"], "not"),
    (["--withdraw", "0.1.0-2\nDIR"], 'not "0.1.0-2\\nDIR"'),  # said on one line
    (["--withdraw", "%{lua:os.exit()}-1"], "not"),  # nothing that a tool could read as more
    (["--withdraw", "0.1.0-2*"], "not"),
    (["--withdraw", "0" * 99 + "-2"], "not"),
    (["--withdraw", ""], 'not ""'),
    (["--withdraw", "0.1.0-2", "--withdraw", "0.1.0-2"], "--withdraw 0.1.0-2 is given twice."),
    (["--keep-releases", "0"], '--keep-releases takes a whole number of releases from 1 to 9999, not "0".'),
    (["--keep-releases", "-1"], 'not "-1"'),
    (["--keep-releases", "01"], 'not "01"'),
    (["--keep-releases", "10000"], 'not "10000"'),
    (["--keep-releases", ""], 'not ""'),
    (["--keep-releases", "two"], 'not "two"'),
])
def test_malformed_values_are_refused_in_one_line(args, words):
    with pytest.raises(Refusal) as refused:
        parse_options(BASE + args)
    assert words in str(refused.value) and "\n" not in str(refused.value)


def test_a_value_that_is_missing_is_said():
    with pytest.raises(Refusal, match="--withdraw needs a value"):
        parse_options(BASE + ["--withdraw"])
    with pytest.raises(Refusal, match="--keep-releases needs a value"):
        parse_options(BASE + ["--keep-releases"])


@pytest.mark.parametrize("name, version", [
    ("quillgate_0.1.0-2_amd64.deb", "0.1.0-2"),
    ("quillgate_0.1.0-2_arm64.deb", "0.1.0-2"),
    ("quillgate-0.1.0-2.x86_64.rpm", "0.1.0-2"),
    ("quillgate-0.1.0-2.aarch64.rpm", "0.1.0-2"),
    ("quillgate-0.1.0-2-linux-x86_64.tar.gz", "0.1.0-2"),
    ("quillgate_0.1.0-2_amd64.deb.spdx.json", "0.1.0-2"),
    ("quillgate-0.1.0-2.x86_64.rpm.cdx.json", "0.1.0-2"),
    ("quillgate-0.1.0-2-linux-x86_64.tar.gz.spdx.json", "0.1.0-2"),
    ("quillgate-0.1.0-2.amd64.build.json", "0.1.0-2"),
    ("quillgate-0.1.0-12.amd64.build.json", "0.1.0-12"),
    # The keyring packages are never a release's, whatever their version.
    ("quillgate-archive-keyring_2_all.deb", None),
    ("quillgate-release-2-1.noarch.rpm", None),
    ("quillgate-archive-keyring_2_all.deb.spdx.json", None),
    # Nor is anything else of DIR's.
    ("quillgate.intoto.json", None),
    ("quillgate-keyring.intoto.json", None),
    ("SHA256SUMS", None),
    ("index.html", None),
    ("withdrawn", None),
    ("quillgate.repo", None),
    ("quillgate-.build.json", None),
])
def test_the_release_a_file_of_dir_belongs_to(name, version):
    assert withdrawal.version_of(name) == version


def test_files_in_folders_belong_to_no_release():
    found = withdrawal.releases_of(["deb/pool/main/q/quillgate/quillgate_0.1.0-2_amd64.deb",
                                    "rpm/quillgate-0.1.0-2.x86_64.rpm", "quillgate_0.1.0-2_amd64.deb"])
    assert found == {"0.1.0-2": ["quillgate_0.1.0-2_amd64.deb"]}


SERVED = ["0.1.0-1", "0.1.0-2", "0.1.0-10", "0.1.0~rc1-1"]


@pytest.mark.parametrize("brought, withdraw, keep, gone", [
    ([], [], 0, set()),
    ([], ["0.1.0-2"], 0, {"0.1.0-2"}),
    ([], ["0.1.0-2", "0.1.0-1"], 0, {"0.1.0-1", "0.1.0-2"}),
    # The newest by dpkg's order: 10 after 2, a candidate (~) before its release.
    ([], [], 1, {"0.1.0~rc1-1", "0.1.0-1", "0.1.0-2"}),
    ([], [], 2, {"0.1.0~rc1-1", "0.1.0-1"}),
    ([], [], 4, set()),
    ([], [], 9999, set()),
    # K counts the releases that stay after those named leave.
    ([], ["0.1.0-10"], 1, {"0.1.0-10", "0.1.0~rc1-1", "0.1.0-1"}),
    # and the releases that the PKGDIRs bring.
    (["0.2.0-1"], [], 2, {"0.1.0~rc1-1", "0.1.0-1", "0.1.0-2"}),
    # Every release of DIR withdrawn, with a new one to replace them.
    (["0.2.0-1"], SERVED, 0, set(SERVED)),
])
def test_the_versions_that_leave(brought, withdraw, keep, gone):
    assert withdrawal.leaving(SERVED, brought, withdraw, keep, "DIR") == gone


@pytest.mark.parametrize("served, withdraw, words", [
    (SERVED, ["0.1.0-3"], "--withdraw 0.1.0-3: DIR serves no such release (it serves 0.1.0~rc1-1, 0.1.0-1, "
                          "0.1.0-2, 0.1.0-10)."),
    # Versions that dpkg holds equal are named by their text, as the .deb's name gives it.
    (SERVED, ["0.1.00-2"], "--withdraw 0.1.00-2: DIR serves no such release"),
    ([], ["0.1.0-1"], "--withdraw 0.1.0-1: DIR serves no such release (it serves none)."),
    (SERVED, SERVED, "withdrawing 0.1.0~rc1-1, 0.1.0-1, 0.1.0-2, 0.1.0-10 would leave DIR without a release: "
                     "publish the release that replaces them in the same run."),
    (["0.1.0-1"], ["0.1.0-1"], "withdrawing 0.1.0-1 would leave DIR without a release"),
])
def test_what_cannot_leave_is_refused(served, withdraw, words):
    with pytest.raises(Refusal) as refused:
        withdrawal.leaving(served, [], withdraw, 0, "DIR")
    assert words in str(refused.value)


@pytest.mark.parametrize("content, versions", [
    (b"", []),
    (b"0.1.0-2\n", ["0.1.0-2"]),
    (b"0.1.0-1\n0.1.0-2\n", ["0.1.0-1", "0.1.0-2"]),
    (b"0.1.0-2", None),  # no line end
    (b"0.1.0-2\n\n", None),
    (b"0.1.0-2\nx\n", None),
    (b"0.1.0-2\r\n", None),
    (b"0.1.0-2\n" * 200000, None),  # more than publish reads
])
def test_the_record_of_withdrawn_versions(tmp_path, content, versions):
    (tmp_path / "withdrawn").write_bytes(content)
    if versions is None:
        with pytest.raises(Refusal, match="DIR/withdrawn is not a list of withdrawn versions that publish wrote."):
            withdrawal.read_record(str(tmp_path / "withdrawn"), "DIR/withdrawn")
    else:
        assert withdrawal.read_record(str(tmp_path / "withdrawn"), "DIR/withdrawn") == versions


def folder(tmp_path, files):
    """DIR's verified copies as publish holds them, {path in DIR: copy}, of files ({path: bytes})."""
    copies = tmp_path / "copies"
    copies.mkdir(exist_ok=True)
    published = {}
    for number, (name, content) in enumerate(files.items()):
        (copies / str(number)).write_bytes(content)
        published[name] = str(copies / str(number))
    return published


def test_a_withdrawal_takes_the_release_and_leaves_the_kept_indexes_for_their_time(tmp_path):
    deb1, deb2 = b"release 1's deb", b"release 2's deb"
    by_hash = "deb/dists/stable/main/binary-amd64/by-hash/SHA256/"
    files = {
        "quillgate_0.1.0-1_amd64.deb": deb1, "quillgate_0.1.0-2_amd64.deb": deb2,
        "quillgate-0.1.0-2.x86_64.rpm": b"rpm", "quillgate-0.1.0-2.amd64.build.json": b"{}",
        "quillgate_0.1.0-2_amd64.deb.spdx.json": b"{}", "quillgate-archive-keyring_2_all.deb": b"keys",
        by_hash + "1" * 64: gzip.compress(f"SHA256: {hashlib.sha256(deb1).hexdigest()}\n".encode()),
        by_hash + "2" * 64: f"SHA256: {hashlib.sha256(deb2).hexdigest()}\n".encode(),
        "rpm/repodata/" + "3" * 64 + "-other.xml.gz": gzip.compress(f'pkgid="{hashlib.sha256(b"rpm").hexdigest()}"'
                                                                    .encode()),
        "deb/dists/stable/Release": b"Origin: Corp\n", "withdrawn": b"0.0.9-1\n",
    }
    published = folder(tmp_path, files)
    chosen = withdrawal.select(published, [], [], ["0.1.0-2"], 0, "DIR")
    kept, withdrawn = chosen.published, chosen.record
    # The indexes of earlier publications stay, those that name release 2 too, as DIR keeps
    # them when no release leaves; the current ones are written from what stays.
    assert set(kept) == {"quillgate_0.1.0-1_amd64.deb", "quillgate-archive-keyring_2_all.deb", by_hash + "1" * 64,
                         by_hash + "2" * 64, "rpm/repodata/" + "3" * 64 + "-other.xml.gz",
                         "deb/dists/stable/Release", "withdrawn"}
    assert withdrawn == ["0.0.9-1", "0.1.0-2"] and (chosen.withdrew, chosen.left_out) == (["0.1.0-2"], [])
    assert all(kept[name] == published[name] for name in kept)
    withdrawal.write_record(str(tmp_path), withdrawn)
    assert (tmp_path / "withdrawn").read_bytes() == b"0.0.9-1\n0.1.0-2\n"
    # Nothing withdrawn: DIR as it was, and its record carried on.
    assert withdrawal.select(published, [], [], [], 0, "DIR") == withdrawal.Selection(published, [], ["0.0.9-1"],
                                                                                     [], [])


def test_a_release_is_its_packages_and_not_a_build_record_alone(tmp_path):
    published = folder(tmp_path, {"quillgate_0.1.0-1_amd64.deb": b"1", "quillgate-0.0.5-1.amd64.build.json": b"{}"})
    with pytest.raises(Refusal, match=r"--withdraw 0.0.5-1: DIR serves no such release \(it serves 0.1.0-1\)"):
        withdrawal.select(published, [], [], ["0.0.5-1"], 0, "DIR")
    assert withdrawal.select(published, [], [], [], 1, "DIR") == withdrawal.Selection(published, [], [], [], [])


def build_folder(tmp_path, name, releases):
    """A build folder as cpack leaves it after building each of releases (0.1.0-N): every
    release's packages beside each other."""
    pkgdir = tmp_path / name
    pkgdir.mkdir()
    for release in releases:
        (pkgdir / f"quillgate_0.1.0-{release}_amd64.deb").write_bytes(b"deb")
        (pkgdir / f"quillgate-0.1.0-{release}.x86_64.rpm").write_bytes(b"rpm")
        (pkgdir / f"quillgate-0.1.0-{release}-linux-x86_64.tar.gz").write_bytes(b"tar")
    return str(pkgdir)


def served(releases, record=b""):
    """DIR's files of a folder that serves releases (0.1.0-N), with its record of withdrawals."""
    files = {f"quillgate_0.1.0-{n}_amd64.deb": b"deb" for n in releases}
    files.update({f"quillgate-0.1.0-{n}.amd64.build.json": b"{}" for n in releases})
    return {**files, "withdrawn": record} if record else files


def new_of(pkgdir, published):
    """The packages of pkgdir that DIR (published) does not hold, as publish takes them in."""
    return [Package(name, os.path.join(pkgdir, name), os.path.join(pkgdir, name))
            for name in sorted(os.listdir(pkgdir)) if name not in published]


# The release flow as the pages give it, with the build folder as cpack leaves it (every release
# built in it): build, publish, withdraw a faulty release with the one that replaces it, keep
# the newest K. What DIR serves after, what leaves DIR, what of the folder is left out unpublished.
@pytest.mark.parametrize("dir_serves, record, built, withdraw, keep, serves, withdrew, left_out", [
    # The next release, with the faulty one withdrawn and the newest three kept.
    ([1, 2, 3, 4], b"", [1, 2, 3, 4, 5], ["0.1.0-4"], 3, [2, 3, 5], [1, 4], []),
    # The next release after that: what left before stays out, and the oldest leaves for it.
    ([2, 3, 5], b"0.1.0-1\n0.1.0-4\n", [1, 2, 3, 4, 5, 6], [], 3, [3, 5, 6], [2], [1, 4]),
    # Withdrawn with its replacement, nothing kept out otherwise.
    ([1, 2, 3, 4], b"", [1, 2, 3, 4, 5], ["0.1.0-4"], 0, [1, 2, 3, 5], [4], []),
    # A first publication from a folder of five releases, the newest three kept.
    ([], b"", [1, 2, 3, 4, 5], [], 3, [3, 4, 5], [], [1, 2]),
    # A release withdrawn before, still in the folder, beside the next one.
    ([1, 3], b"0.1.0-2\n", [1, 2, 3, 4], [], 0, [1, 3, 4], [], [2]),
    # A release withdrawn before does not count among those kept, so it pushes none out.
    ([1, 3], b"0.1.0-4\n", [1, 3, 4, 5], [], 3, [1, 3, 5], [], [4]),
])
def test_the_release_flow_with_the_build_folder_as_cpack_leaves_it(tmp_path, dir_serves, record, built, withdraw,
                                                                    keep, serves, withdrew, left_out):
    published = folder(tmp_path, served(dir_serves, record))
    pkgdir = build_folder(tmp_path, "package", built)
    new = new_of(pkgdir, published)
    chosen = withdrawal.select(published, new, [pkgdir], withdraw, keep, "DIR")
    after = {withdrawal.version_of(n) for n in chosen.published if names.QUILLGATE.fullmatch(n)}
    after |= {withdrawal.version_of(p.name) for p in chosen.new}
    assert sorted(after, key=version_key) == [f"0.1.0-{n}" for n in serves]
    assert chosen.withdrew == [f"0.1.0-{n}" for n in withdrew]
    assert chosen.left_out == [f"0.1.0-{n}" for n in left_out]
    # What leaves takes its build record; nothing withdrawn comes back, and every one is recorded.
    assert {withdrawal.version_of(n) for n in chosen.published if n.endswith(".build.json")} <= after
    assert set(chosen.record) == set(withdrawal.read_record(published["withdrawn"], "r") if record else []) | {
        f"0.1.0-{n}" for n in withdrew}
    assert not set(chosen.record) & after
    assert all(p in new for p in chosen.new)


@pytest.mark.parametrize("record, withdraw, keep, words", [
    (b"0.1.0-2\n", [], 0, "is of release 0.1.0-2, which was withdrawn from DIR: a withdrawn release does not "
                          "come back; build a higher QUILLGATE_PACKAGE_RELEASE."),
    (b"", ["0.1.0-2"], 0, "is of release 0.1.0-2, which this publish withdraws, and {pkgdir} brings no release that "
                          "stays: give either the folder or the withdrawal."),
    (b"", [], 1, "is of release 0.1.0-2, which this publish withdraws, and {pkgdir} brings no release that "
                 "stays: give either the folder or the withdrawal."),
])
def test_a_pkgdir_that_brings_only_releases_that_leave_is_refused(tmp_path, record, withdraw, keep, words):
    pkgdir = tmp_path / "pkgdir"
    pkgdir.mkdir()
    (pkgdir / "quillgate-0.1.0-2.x86_64.rpm").write_bytes(b"rpm")
    (pkgdir / "quillgate_0.1.0-2_amd64.deb").write_bytes(b"deb")
    files = {"quillgate_0.1.0-1_amd64.deb": b"1", "quillgate_0.1.0-3_amd64.deb": b"3"}
    files.update({"quillgate_0.1.0-2_amd64.deb": b"2"} if not record else {"withdrawn": record})
    published = folder(tmp_path, files)
    with pytest.raises(Refusal) as refused:
        withdrawal.select(published, new_of(str(pkgdir), published), [str(pkgdir)], withdraw, keep, "DIR")
    # The .deb is named, of the folder's newest release.
    assert str(refused.value) == f"{pkgdir / 'quillgate_0.1.0-2_amd64.deb'} {words.format(pkgdir=pkgdir)}"


def test_a_pkgdir_that_brings_a_release_that_stays_beside_those_that_leave_is_taken(tmp_path):
    # Release 2 withdrawn before, release 3 withdrawn now, in one folder with the new release 4;
    # in another, release 3 alone: that one is refused, as it brings nothing that stays.
    published = folder(tmp_path, served([1, 3], b"0.1.0-2\n"))
    pkgdir, alone = build_folder(tmp_path, "package", [2, 3, 4]), build_folder(tmp_path, "alone", [3])
    chosen = withdrawal.select(published, new_of(pkgdir, published), [pkgdir], ["0.1.0-3"], 0, "DIR")
    assert {p.name for p in chosen.new} == {"quillgate_0.1.0-4_amd64.deb", "quillgate-0.1.0-4.x86_64.rpm",
                                            "quillgate-0.1.0-4-linux-x86_64.tar.gz"}
    assert (chosen.withdrew, chosen.left_out, chosen.record) == (["0.1.0-3"], ["0.1.0-2"], ["0.1.0-2", "0.1.0-3"])
    with pytest.raises(Refusal, match=r"quillgate_0\.1\.0-3_amd64\.deb is of release 0\.1\.0-3, which this publish "
                                      r"withdraws, and .*/alone brings no release that stays"):
        withdrawal.select(published, new_of(pkgdir, published), [pkgdir, alone], ["0.1.0-3"], 0, "DIR")


@pytest.mark.parametrize("versions, words", [
    ([], ""), (["0.1.0-1"], "0.1.0-1"), (["0.1.0-1", "0.1.0-4"], "0.1.0-1 and 0.1.0-4"),
    (["0.1.0-1", "0.1.0-2", "0.1.0-4"], "0.1.0-1, 0.1.0-2 and 0.1.0-4"),
])
def test_versions_are_said_as_a_sentence_names_them(versions, words):
    assert withdrawal.said(versions) == words


def test_the_releases_kept_count_what_publish_took_in_not_what_the_folder_lists_now(tmp_path):
    # A package that turns up in the folder once publish has taken the folder in (a hand on the
    # build folder) is no release, and pushes none of DIR's out.
    published = folder(tmp_path, served([1, 2, 3]))
    pkgdir = build_folder(tmp_path, "package", [1, 2, 3])
    taken = new_of(pkgdir, published)
    (tmp_path / "package" / "quillgate_0.1.0-9_amd64.deb").write_bytes(b"planted")
    chosen = withdrawal.select(published, taken, [pkgdir], [], 3, "DIR")
    assert (chosen.published, chosen.withdrew, chosen.left_out) == (published, [], [])


def test_what_publish_remembers_was_withdrawn_stays_withdrawn_without_dirs_record(tmp_path):
    pkgdir = tmp_path / "pkgdir"
    pkgdir.mkdir()
    (pkgdir / "quillgate-0.1.0-2.x86_64.rpm").write_bytes(b"rpm")
    remembered = ("0.0.9-1", "0.1.0-2")
    # DIR begun anew, without a record: a PKGDIR that brings only a version remembered is refused.
    with pytest.raises(Refusal) as refused:
        withdrawal.select({}, new_of(str(pkgdir), {}), [str(pkgdir)], [], 0, "DIR", remembered)
    assert str(refused.value).endswith("is of release 0.1.0-2, which was withdrawn from DIR: a withdrawn release "
                                       "does not come back; build a higher QUILLGATE_PACKAGE_RELEASE.")
    # And what it does publish records them all.
    (pkgdir / "quillgate-0.1.0-2.x86_64.rpm").rename(pkgdir / "quillgate-0.1.0-3.x86_64.rpm")
    chosen = withdrawal.select({}, new_of(str(pkgdir), {}), [str(pkgdir)], [], 0, "DIR", remembered)
    assert (chosen.published, chosen.record) == ({}, ["0.0.9-1", "0.1.0-2"])
    # DIR put back from before a withdrawal serves one again, and its record lacks it: it leaves
    # again, whole, and the record holds it again.
    files = {"quillgate_0.1.0-1_amd64.deb": b"1", "quillgate_0.1.0-2_amd64.deb": b"2",
             "quillgate-0.1.0-2.amd64.build.json": b"{}", "withdrawn": b"0.0.9-1\n"}
    chosen = withdrawal.select(folder(tmp_path, files), [], [], [], 0, "DIR", remembered)
    assert (sorted(chosen.published), chosen.record) == (["quillgate_0.1.0-1_amd64.deb", "withdrawn"],
                                                         ["0.0.9-1", "0.1.0-2"])
    # Named again, the same.
    assert withdrawal.select(folder(tmp_path, files), [], [], ["0.1.0-2"], 0, "DIR", remembered).record == \
        chosen.record
