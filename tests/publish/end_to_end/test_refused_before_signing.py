"""Whatever the input, publish refuses it before it asks gpg or rpmsign to sign anything, the
probe of the keys included: a refusal once a key is in use would ask the publisher for a
passphrase, or a hardware token for a touch, for a run that was never going to publish. A gpg
and an rpmsign first in PATH write down every call, then run the real tool."""

import hashlib
import json
import os
import shutil
import subprocess
from dataclasses import dataclass, field

import pytest

from conftest import DEB_ARCH, PROVIDER, URL, VERSION, build, leftovers, record_name, state, write_sums
from quillgate_publish import names
from quillgate_publish.cli import USAGE
from support import GnuPGHome

# gpg's commands and options that make a signature, in their long and short forms.
SIGNING = {"--sign", "-s", "--detach-sign", "-b", "--clearsign", "--clear-sign"}
DEB1, DEB2 = (f"quillgate_{VERSION}-{release}_{DEB_ARCH}.deb" for release in (1, 2))
RELEASE_RPM = "quillgate-release-1-1.noarch.rpm"


@pytest.fixture
def watched(tmp_path):
    """A PATH whose gpg and rpmsign write each call's arguments, one call a line, to the file
    returned with it, then run the real tool."""
    folder, log = tmp_path / "watched", tmp_path / "calls"
    folder.mkdir()
    for tool in ("gpg", "rpmsign"):
        (folder / tool).write_text(f'#!/bin/sh\necho {tool} "$@" >> "{log}"\nexec {shutil.which(tool)} "$@"\n')
        os.chmod(folder / tool, 0o755)
    path = f"{folder}:{os.environ['PATH']}"
    subprocess.run(["gpg", "--version"], env=dict(os.environ, PATH=path), check=True, capture_output=True)
    assert calls(log) == [["gpg", "--version"]]
    os.remove(log)
    return path, log


def calls(log):
    return [line.split() for line in open(log).read().splitlines()] if os.path.exists(log) else []


def edited_record(folder, edit):
    """folder's build record of release 2 as edit(record) leaves it."""
    path = os.path.join(folder, record_name(f"{VERSION}-2"))
    with open(path) as document:
        record = json.load(document)
    edit(record)
    with open(path, "w") as document:
        json.dump(record, document)


def signed_again(dist, publisher, name, data):
    """DIR's file name, wherever DIR serves it (at its top, in a repository), given data, and
    SHA256SUMS and its signature made again by the publisher's key, as a folder that this key
    signed holds it."""
    sums = os.path.join(dist, names.SUMS)
    lines = []
    for line in open(sums):
        path = line[66:-1]
        if os.path.basename(path) == name:
            os.remove(os.path.join(dist, path))
            with open(os.path.join(dist, path), "wb") as out:
                out.write(data)
            line = f"{hashlib.sha256(data).hexdigest()}  {path}\n"
        lines.append(line)
    with open(sums, "w") as out:
        out.writelines(lines)
    os.remove(os.path.join(dist, names.SUMS_SIGNATURE))
    subprocess.run(["gpg", "--batch", "--quiet", "--local-user", publisher.key, "--armor", "--detach-sign",
                    "--output", names.SUMS_SIGNATURE, names.SUMS], cwd=dist, env=publisher.env, check=True)


def new_release(tmp_path, edit=None, files=()):
    """Release 2's PKGDIR, its build record as edit(record) leaves it and with files ({name:
    text}) added, its SHA256SUMS written again."""
    release2 = build(str(tmp_path / "release2"), release=2)
    for name, text in dict(files).items():
        with open(os.path.join(release2, name), "w") as out:
            out.write(text)
    if edit:
        edited_record(release2, edit)
    write_sums(release2)
    return release2


def adding(tmp_path, publisher, dist, **release):
    return Run(["--out", dist, "--provider", PROVIDER, new_release(tmp_path, **release)])


def other_builder(tmp_path, publisher, dist):
    return adding(tmp_path, publisher, dist, edit=lambda r: r.update(
        builder={"id": "https://other.example/builder/v1", "distribution": "debian-12"}))


def no_source_date(tmp_path, publisher, dist):
    return adding(tmp_path, publisher, dist, edit=lambda r: r.pop("sourceDate"))


def sbom_not_json(tmp_path, publisher, dist):
    return adding(tmp_path, publisher, dist, files={DEB2 + names.SPDX_SUFFIX: "not JSON\n"})


def sbom_of_another(tmp_path, publisher, dist):
    sbom = json.dumps({"spdxVersion": "SPDX-2.3", "name": DEB1})
    return adding(tmp_path, publisher, dist, files={DEB2 + names.SPDX_SUFFIX: sbom})


def statement_not_publishs(tmp_path, publisher, dist):
    signed_again(dist, publisher, names.STATEMENT, b"{}\n")
    return Run(["--out", dist])


def release_rpm_not_an_rpm(tmp_path, publisher, dist):
    signed_again(dist, publisher, RELEASE_RPM, b"not an RPM\n")
    return Run(["--out", dist])


def no_provider(tmp_path, publisher, dist):
    return Run(["--out", dist, new_release(tmp_path)])


def key_rpm_cannot_read(tmp_path, publisher, dist):
    """A new folder signed by a key that gpg makes and signs with, and rpm cannot import: an
    elliptic curve that rpm does not know."""
    made = GnuPGHome(tmp_path / "gnupg", ("curve",), "brainpoolP256r1", "1y")  # its agent stopped by the test
    return Run(["--key", made.keys[0], "--out", str(tmp_path / "new"), "--provider", PROVIDER, new_release(tmp_path)],
               key=False, env={"GNUPGHOME": made.path})


class Begins(str):
    """The words that a refusal's line begins with, where the rest is a tool's own."""


@dataclass
class Run:
    args: list  # publish's arguments
    key: bool = True  # and the publisher's key
    env: dict = field(default_factory=dict)  # in the publisher's environment, with these set


# (what DIR and the PKGDIRs hold, or the keys given, the refusal's line, its exit status, the
# words of gpg's that publish does not say beforehand): each a case that publish refused only once
# it had signed, or else in other words.
CASES = {
    "a new build names another builder": (
        other_builder, "quillgate.intoto.json cannot be made: the builds name different builders: "
                       "https://other.example/builder/v1, https://quillgate.example/builder/test/v1.", 1, SIGNING),
    "a new build's record lacks its source date": (
        no_source_date, "quillgate.intoto.json cannot be made: a build record document lacks 'sourceDate'.", 1,
        SIGNING),
    "a new package's SBOM is not JSON": (
        sbom_not_json, f"{DEB2}{names.SPDX_SUFFIX} cannot be published: the SBOM of {DEB2} is not JSON: Expecting "
                       f"value: line 1 column 1 (char 0).", 1, SIGNING),
    "a new package's SBOM describes another package": (
        sbom_of_another, f"{DEB2}{names.SPDX_SUFFIX} cannot be published: the SBOM '{DEB1}' does not describe "
                         f"{DEB2}.", 1, SIGNING),
    "DIR's Statement is not one that publish wrote": (
        statement_not_publishs, f"DIR's {names.STATEMENT} cannot be read: the Statement of the folder is not one "
                                f"that publish wrote.", 1, SIGNING),
    "DIR's release RPM cannot be unpacked": (
        release_rpm_not_an_rpm, Begins(f"{RELEASE_RPM} cannot be unpacked: "), 1, SIGNING),
    "a key that rpm cannot read": (key_rpm_cannot_read, Begins("rpm could not read the keys: "), 1, SIGNING),
    # A command line that lacks an option is said before DIR is read, let alone signed.
    "a new package and no --provider": (
        no_provider, f"--provider is missing: give the origin that the new packages must print; {USAGE}", 2,
        SIGNING | {"--verify"}),
}


@pytest.fixture(scope="module")
def published(tmp_path_factory, publisher, release1):
    """A folder published with release 1, served at URL, once for the cases here."""
    out = str(tmp_path_factory.mktemp("published") / "dist")
    publisher("--out", out, "--url", URL, "--provider", PROVIDER, release1, check=True)
    return out


@pytest.mark.parametrize("case", CASES)
def test_an_input_publish_refuses_is_refused_before_anything_is_signed(case, tmp_path, publisher, published,
                                                                       watched):
    given, line, status, never = CASES[case]
    dist = str(tmp_path / "dist")
    shutil.copytree(published, dist)  # the same publication, moved here
    run = given(tmp_path, publisher, dist)
    before = state(dist)
    path, log = watched
    try:
        done = publisher(*run.args, key=run.key, **dict(run.env, PATH=path))
    finally:
        if "GNUPGHOME" in run.env:
            subprocess.run(["gpgconf", "--homedir", run.env["GNUPGHOME"], "--kill", "all"], check=False)
    said = done.stderr.removeprefix("publish: ").removesuffix("\n")
    assert done.returncode == status and "\n" not in said, done.stderr
    assert said.startswith(line) if isinstance(line, Begins) else said == line, done.stderr
    asked = [call for call in calls(log) if call[0] == "rpmsign" or never & set(call)]
    assert asked == [], f"refused only after {asked}"
    assert state(dist) == before and not leftovers(dist) and not os.path.exists(tmp_path / "new")
