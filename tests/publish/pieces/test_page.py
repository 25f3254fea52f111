"""index.html, the published folder's page: what it says, what it links to, that outside text
stays text, and that its set-up blocks are docs/fleet.md's and do what they say when run, on a
small signed folder served from file://, with the package managers stood in for."""

import dataclasses
import hashlib
import html
import os
import re
import shutil
import subprocess
import urllib.parse

import pytest

from quillgate_publish import names
from quillgate_publish.keys import Key
from quillgate_publish.page import SETUPS, PageInputs, page, setup_block
from quillgate_publish.repositories import release_field
from support import GnuPGHome, Parsed

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")
FIRST, SECOND = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929", "B2924FE75000360316510FD1DDA53806F5B641A6"
URL = "https://packages.corp.example/quillgate"
# The values that docs/fleet.md shows in the set-up blocks.
DOCS_VALUES = (URL, "FINGERPRINT", 1)
DEB, RPM, TARBALL = "quillgate_0.1.0-2_amd64.deb", "quillgate-0.1.0-2.x86_64.rpm", "quillgate-0.1.0-2-linux-x86_64.tar.gz"
OLDER = "quillgate_0.1.0-1_arm64.deb"
OLD_KEYRING = "quillgate-archive-keyring_2_all.deb"  # an older keyring package, no longer the one to take
KEYRINGS = ("quillgate-archive-keyring_3_all.deb", "quillgate-release-3-1.noarch.rpm", OLD_KEYRING)
STATEMENT = ("quillgate.intoto.json", "quillgate.intoto.json.asc")


def inputs(**changes):
    """A folder of two releases, each package with a digest of its own."""
    packages = (DEB, RPM, TARBALL, OLDER, *KEYRINGS)
    digests = {name: hashlib.sha256(name.encode()).hexdigest() for name in packages}
    files = {*packages, f"{DEB}.spdx.json", f"{DEB}.cdx.json", f"{RPM}.spdx.json", *STATEMENT,
             names.IN_RELEASE, names.RELEASE, names.KEYRING_FILE, names.RPM_KEY_FILE, names.PUBLICATION}
    given = PageInputs(maintainer="Example Corp quillgate releases <it@corp.example>",
                       homepage="https://corp.example/", keys=[Key(FIRST, "u", 1800000000), Key(SECOND, "u", 0)],
                       url=URL, keyring_version=3, files=files, digests=digests,
                       valid_until="Fri, 01 Jan 2027 10:50:58 +0000")
    return dataclasses.replace(given, **changes)


def parsed(given):
    return Parsed(page(given).decode("utf-8"))


INJECTED = {"providerOrigin": '"><script>alert(2)</script>', "clientId": "<img src=x onerror=alert(3)>",
            "redirectUri": ["javascript:alert(4)", "</td><a href=javascript:alert(5)>"]}


def test_outside_text_stays_text():
    hostile = inputs(maintainer='Evil <script>alert(1)</script> "Corp" <a@b.example>',
                     homepage="javascript:alert(1)", valid_until="<img src=x onerror=alert(1)>",
                     withdrawn=("0.1.0-0<svg onload=alert(6)>",))
    strange = "quillgate_0.1.0-3<b onclick=x>_amd64.deb"
    hostile.digests[strange] = "0" * 64
    hostile.files.add(strange)
    hostile.settings = {strange: INJECTED}  # the newest release's, so shown first
    text = page(hostile).decode("utf-8")
    found = Parsed(text)
    assert "<script" not in text.lower() and "script" not in found.tags
    assert found.tags <= {"html", "head", "meta", "title", "style", "body", "main", "h1", "h2", "h3", "p", "a",
                          "code", "pre", "table", "tr", "th", "td", "strong", "div"}
    assert not [name for name in found.attributes if name.startswith("on")]
    assert not [href for href in found.hrefs if "javascript" in href]
    for shown in ('Evil <script>alert(1)</script> "Corp" <a@b.example>', "<img src=x onerror=alert(1)>", strange,
                  " ".join([INJECTED["providerOrigin"], INJECTED["clientId"], *INJECTED["redirectUri"]]),
                  "0.1.0-0<svg onload=alert(6)>"):
        assert shown in found.words
    assert strange in [urllib.parse.unquote(href) for href in found.hrefs]


@pytest.mark.parametrize("left_out", [(), STATEMENT, (f"{DEB}.cdx.json", f"{RPM}.spdx.json"), (names.KEYRING_FILE,)])
def test_every_link_names_a_file_the_folder_holds(left_out):
    given = inputs()
    given.files -= set(left_out)
    found = parsed(given)
    held = given.files | {names.SUMS, names.SUMS_SIGNATURE}
    assert {urllib.parse.unquote(href) for href in found.hrefs if href != given.homepage} <= held
    assert given.homepage in found.hrefs
    for name in [*(set(given.digests) - {OLD_KEYRING}), f"{DEB}.spdx.json", names.SUMS, names.SUMS_SIGNATURE, names.IN_RELEASE, *STATEMENT,
                 names.KEYRING_FILE]:
        assert (name in found.hrefs) == (name in held), name


@pytest.mark.parametrize("homepage, linked", [
    ("https://corp.example/", True),
    ("http://corp.example/help/quillgate", True),
    ("", False),
    ("https://quillgate.example/", False),  # the placeholder of a build given no homepage
    ("https://QUILLGATE.example./help", False),  # and any page on its host
    ("https://[::1", False),  # a URL that is none
    ("javascript:alert(1)", False),
])
def test_the_organisation_links_to_its_homepage_only(homepage, linked):
    found = parsed(inputs(homepage=homepage))
    assert (homepage in found.hrefs) == linked
    assert [href for href in found.hrefs if "quillgate.example" in href.lower() or "[" in href] == []
    assert "quillgate from Example Corp quillgate releases" in found.words


def test_the_keys_the_releases_and_their_digests_are_shown():
    given = inputs()
    words = parsed(given).words
    assert f"{FIRST} 2027-01-15 signs" in words and f"{SECOND} never signs" in words
    assert "not signing yet" not in words
    carried = parsed(inputs(keys=[Key(FIRST, "u", 1800000000)], next_keys=[Key(SECOND, "u", 0)])).words
    assert f"{FIRST} 2027-01-15 signs" in carried and f"{SECOND} never not signing yet" in carried
    for name, digest in given.digests.items():
        if name != OLD_KEYRING:
            assert f"{name} " in words and digest in words, name
    assert words.index("quillgate 0.1.0-2") < words.index("quillgate 0.1.0-1")  # the newest first
    assert f"{DEB} Debian package amd64 {given.digests[DEB]} SPDX, CycloneDX" in words
    assert f"{TARBALL} tarball x86_64 {given.digests[TARBALL]} none" in words
    assert "Example Corp quillgate releases" in words


@pytest.mark.parametrize("release, said", [
    ("Origin: quillgate\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nValid-Until: Fri, 01 Jan 2027 10:50:58 +0000\n"
     "Architectures: amd64\n", "until Fri, 01 Jan 2027 10:50:58 +0000, and refuses it after that"),
    ("Origin: quillgate\nDate: Fri, 25 Dec 2026 10:50:58 +0000\nArchitectures: amd64\n",
     "has no Valid-Until: apt takes it however old it is"),
])
def test_until_when_apt_takes_the_metadata_is_said(release, said):
    assert said in parsed(inputs(valid_until=release_field(release, "Valid-Until"))).words


@pytest.mark.parametrize("url, line", [
    (URL, f"url={URL}"),
    ("", "url=@URL@"),
    ("https://p.example/q$(reboot)", "url='https://p.example/q$(reboot)'"),
])
def test_the_setup_blocks_are_the_templates_filled_for_the_folder(url, line):
    given = inputs(url=url)
    found = parsed(given)
    assert found.blocks == [setup_block(template, url, FIRST, 3) for template, _ in SETUPS]
    for block in found.blocks:
        lines = block.splitlines()
        assert line in lines and f'fingerprint="{FIRST}"' in lines and 'test "${kv:-0}" -ge 3' in lines
        assert "@FINGERPRINT@" not in block and "@KEYRING_VERSION@" not in block
    assert ("put its URL in place of @URL@" in found.words) == (not url)


ACME = {"providerOrigin": "https://sso.acme.test:9443", "clientId": "acme-cli", "redirectUri": ["https://acme.test/cb"]}
BOTH = {**ACME, "redirectUri": ["https://acme.test/cb", "com.acme.cli:/done"]}


# Build records' settings of the release 0.1.0-2 ({package: settings}), and the rows of its table
# of what it prints: provider, client id, redirect URIs, packages.
PRINTED = [
    ({DEB: ACME, RPM: ACME, TARBALL: ACME},
     [f"https://sso.acme.test:9443 acme-cli https://acme.test/cb {DEB}, {RPM}, {TARBALL}"]),
    # Builds of one release for other settings are rows of their own, and a package without a
    # record is said to have none.
    ({DEB: ACME, RPM: BOTH},
     [f"https://sso.acme.test:9443 acme-cli https://acme.test/cb {DEB}",
      f"https://sso.acme.test:9443 acme-cli https://acme.test/cb com.acme.cli:/done {RPM}",
      f"no build record says {TARBALL}"]),
    # The default build: no client id, no redirect URI.
    ({DEB: {"providerOrigin": "https://login.example.com", "clientId": "", "redirectUri": []}},
     [f"https://login.example.com none none {DEB}", f"no build record says {RPM}, {TARBALL}"]),
    # What a record holds is text, and stays text.
    ({DEB: {"providerOrigin": "<script>x</script>", "clientId": 7, "redirectUri": "a&b"}},
     [f"<script>x</script> 7 a&b {DEB}", f"no build record says {RPM}, {TARBALL}"]),
]


@pytest.mark.parametrize("settings, rows", PRINTED)
def test_each_release_says_what_its_packages_print(settings, rows):
    text = page(inputs(settings=settings)).decode("utf-8")
    words = Parsed(text).words
    release = words[words.index("quillgate 0.1.0-2"):words.index("quillgate 0.1.0-1")]
    header = "Provider Client id Redirect URIs Packages"
    assert release[release.index(header) + len(header):release.index("File Kind")].strip() == " ".join(rows)
    assert "<script>x" not in text
    # The release without a record says so; none prints a provider it was not built for.
    older = words[words.index("quillgate 0.1.0-1"):]
    assert f"no build record says {OLDER}" in older and "acme" not in older


TEN = "quillgate_0.1.0-10_arm64.deb"  # newer than 0.1.0-2 as dpkg orders them, older as text
DEFAULT_BUILD = {"providerOrigin": "https://login.example.com", "clientId": "", "redirectUri": []}
HOSTILE = {"providerOrigin": "<script>x</script>", "clientId": "<b>c</b>", "redirectUri": ["a&b"]}
# (build records' settings, packages added to the folder, the newest release, the rows of what
# it prints at the top of the page: provider, client id, redirect URIs, packages built so)
SUMMARIES = [
    ({DEB: ACME, RPM: ACME, TARBALL: ACME}, (), "0.1.0-2",
     ["https://sso.acme.test:9443 acme-cli https://acme.test/cb every package"]),
    # Packages of one release built for other settings are rows of their own, by architecture.
    ({DEB: ACME, RPM: BOTH}, (), "0.1.0-2",
     ["https://sso.acme.test:9443 acme-cli https://acme.test/cb Debian package amd64",
      "https://sso.acme.test:9443 acme-cli https://acme.test/cb com.acme.cli:/done RPM x86_64",
      "no build record says tarball x86_64"]),
    # An older release's records say nothing of the newest.
    ({OLDER: ACME}, (), "0.1.0-2", ["no build record says Debian package amd64, RPM x86_64, tarball x86_64"]),
    ({DEB: ACME, TEN: DEFAULT_BUILD}, (TEN,), "0.1.0-10", ["https://login.example.com none none every package"]),
    ({DEB: HOSTILE, RPM: HOSTILE, TARBALL: HOSTILE}, (), "0.1.0-2", ["<script>x</script> <b>c</b> a&b every package"]),
]


@pytest.mark.parametrize("settings, added, newest, rows", SUMMARIES)
def test_what_the_newest_release_prints_comes_before_the_setup_blocks(settings, added, newest, rows):
    given = inputs(settings=settings)
    for name in added:
        given.digests[name] = "1" * 64
        given.files.add(name)
    text = page(given).decode("utf-8")
    words = Parsed(text).words
    header = "Identity provider Client id Redirect URIs Packages"
    start, end = words.index(header) + len(header), words.index("The set-up blocks below check that")
    assert words[start:end].strip() == " ".join(rows)
    assert f"The newest release here is {newest}." in words[:start]
    assert end < words.index("The signing keys") < words.index("Setting a machine up")
    # As code, as whoever reads the page takes them, and before the first block.
    for package in dict(given.digests):
        if newest in package and package in settings:
            provider, client, uris = settings[package]["providerOrigin"], settings[package]["clientId"], \
                settings[package]["redirectUri"]
            for value in filter(None, [provider, client, *uris]):
                assert f"<code>{html.escape(value)}</code>" in text[:text.index("<pre>")], value
    assert f"{FIRST} signed what they install" in words[end:words.index("The signing keys")]


def test_a_folder_without_a_release_says_so_first():
    words = parsed(inputs(digests={}, files=set())).words
    assert words.index("This folder holds no quillgate package yet.") < words.index("The signing keys")


# (the versions withdrawn, what the top of the page says of them, what their section says)
WITHDRAWALS = [
    ((), "No release has been withdrawn from this folder.", "No release has been withdrawn from this folder."),
    (("0.1.0-9", "0.1.0-10"), "Withdrawn releases, which this folder no longer serves: 0.1.0-10, 0.1.0-9.",
     "no longer serves their packages: 0.1.0-10, 0.1.0-9."),
]


@pytest.mark.parametrize("withdrawn, first, section", WITHDRAWALS)
def test_the_withdrawn_releases_are_said_first_and_in_their_section(withdrawn, first, section):
    given = inputs(withdrawn=withdrawn)
    if withdrawn:
        given.files.add(names.WITHDRAWN)
    found = parsed(given)
    words = found.words
    assert first in words[:words.index("The signing keys")]
    oldest = words.index("quillgate 0.1.0-1")  # the last release shown
    heading = words.index("Withdrawn releases", oldest)
    assert oldest < heading < words.index("How long the metadata is valid")
    assert section in words[heading:words.index("How long the metadata is valid")]
    assert (names.WITHDRAWN in found.hrefs) == bool(withdrawn)


@pytest.mark.parametrize("url, said", [
    (URL, "For upgrades without an admin on Debian and Ubuntu, install unattended-upgrades"),
    ("", "published without --url, its keyring packages configure no repository on the machine"),
])
def test_the_page_says_how_machines_upgrade_and_what_the_dnf_block_needs(url, said):
    text = page(inputs(url=url)).decode("utf-8")
    words = Parsed(text).words
    dnf, zypper, releases = (words.index(w) for w in ("Fedora and RHEL (dnf)", "openSUSE and SLES", "Releases"))
    assert dnf < words.index("from the distribution's own repositories, which must be enabled") < zypper
    assert zypper < words.index(said) < releases
    # What it names to run or look at is what docs/fleet.md names.
    with open(os.path.join(ROOT, "docs", "fleet.md"), encoding="utf-8") as fleet:
        documented = fleet.read()
    upgrades = text[text.rindex("</pre>"):text.index("<h2>Releases</h2>")]
    named = [html.unescape(code) for code in re.findall(r"<code>(.*?)</code>", upgrades)]
    assert named and [code for code in named if code not in documented] == []


def test_the_same_folder_gives_the_same_bytes():
    given = inputs()
    reordered = inputs(files=set(sorted(given.files, reverse=True)),
                       digests=dict(sorted(given.digests.items(), reverse=True)))
    assert page(given) == page(reordered)
    assert page(given) != page(inputs(valid_until=""))


@pytest.mark.skipif(not shutil.which("tidy"), reason="tidy is not installed")
@pytest.mark.parametrize("changes", [{}, {"url": "", "valid_until": "", "files": set(), "digests": {}},
                                     {"settings": {DEB: BOTH, RPM: ACME}}])
def test_tidy_finds_nothing_to_report(changes, tmp_path):
    written = tmp_path / "index.html"
    written.write_bytes(page(inputs(**changes)))
    done = subprocess.run(["tidy", "-q", "-e", str(written)], capture_output=True, text=True)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def code_blocks(markdown):
    """The indented code blocks of a Markdown text, each without its indent."""
    blocks, current = [], []
    for line in markdown.splitlines() + [""]:
        if line.startswith("    "):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current) + "\n")
            current = []
    return blocks


def test_the_fleet_documents_the_setup_blocks_that_the_page_gives():
    with open(os.path.join(ROOT, "docs", "fleet.md"), encoding="utf-8") as fleet:
        blocks = code_blocks(fleet.read())
    setups = [block for block in blocks if "VALIDSIG" in block]
    assert setups == [setup_block(template, *DOCS_VALUES) for template, _ in SETUPS]


# Running the set-up blocks: the package managers, rpm and install are stand-ins that log their
# arguments and fail on the one line that STUB_FAIL names; the rest (curl, gpgv, sha256sum) is real.
STUB = """#!/bin/sh
line="$(basename "$0") $*"
echo "$line" >>"$STUB_LOG"
test "$line" != "$STUB_FAIL"
"""
TOOLS = {"setup-apt.sh": ["apt-get update", "apt-get install -y curl ca-certificates gpgv"],
         "setup-dnf.sh": ["dnf install -y /usr/bin/curl ca-certificates /usr/bin/gpgv"],
         "setup-zypper.sh": ["zypper --non-interactive install curl ca-certificates gpg2"]}
INSTALLS = {"setup-apt.sh": ["apt-get install -y ./quillgate-archive-keyring_10_all.deb", "apt-get update",
                             "apt-get install -y quillgate"],
            "setup-dnf.sh": ["dnf install -y ./quillgate-release-10-1.noarch.rpm", "dnf install -y quillgate"],
            "setup-zypper.sh": ["rpm -U --replacepkgs ./quillgate-release-10-1.noarch.rpm",
                                "zypper --non-interactive install quillgate"]}


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A GnuPG home with two throwaway keys without passphrase, the announced one and another:
    (home, announced fingerprint, other fingerprint)."""
    with GnuPGHome(tmp_path_factory.mktemp("gnupg"), ("announced", "other")) as made:
        yield made.path, *made.keys


def served(folder, keys, signer, exported):
    """A folder as publish serves it, in small: keyring packages of versions 9 and 10 (an order
    that sorting as text turns round), the keys, quillgate.repo, SHA256SUMS over them signed by
    signer, and the keyring of the keys exported."""
    home = keys[0]
    folder.mkdir()
    for name in ("quillgate-archive-keyring_9_all.deb", "quillgate-archive-keyring_10_all.deb",
                 "quillgate-release-9-1.noarch.rpm", "quillgate-release-10-1.noarch.rpm",
                 "RPM-GPG-KEY-quillgate", "quillgate.repo"):
        (folder / name).write_text(f"{name}\n")
    (folder / names.KEYRING_FILE).write_bytes(subprocess.run(
        ["gpg", "--homedir", home, "--batch", "--export", *exported], capture_output=True, check=True).stdout)
    sums = sorted(p.name for p in folder.iterdir())
    (folder / names.SUMS).write_text("".join(
        f"{hashlib.sha256((folder / n).read_bytes()).hexdigest()}  {n}\n" for n in sums))
    subprocess.run(["gpg", "--homedir", home, "--batch", "--local-user", signer, "--armor", "--detach-sign",
                    "--output", str(folder / names.SUMS_SIGNATURE), str(folder / names.SUMS)], check=True)


def tamper(folder):
    for name in ("quillgate-archive-keyring_10_all.deb", "quillgate-release-10-1.noarch.rpm"):
        (folder / name).write_text("something else\n")


def run_block(template, url, fingerprint, version, tmp_path, fail="", pasted=False):
    """Runs the set-up block of template filled in, with the stand-ins; returns (the lines they
    logged, the block's exit status, what it said on standard error). Pasted, the fingerprint is
    put in place of FINGERPRINT in the block as docs/fleet.md shows it, as a person pastes it."""
    stubs = tmp_path / "bin"
    stubs.mkdir()
    (stubs / "stub").write_text(STUB)
    (stubs / "stub").chmod(0o755)
    for tool in ("apt-get", "dnf", "zypper", "rpm", "install"):
        (stubs / tool).symlink_to("stub")
    for folder in ("tmp", "gnupg"):
        (tmp_path / folder).mkdir(mode=0o700)
    log = tmp_path / "log"
    log.touch()
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", STUB_LOG=str(log), STUB_FAIL=fail,
               TMPDIR=str(tmp_path / "tmp"), GNUPGHOME=str(tmp_path / "gnupg"), LC_ALL="C")
    block = (setup_block(template, url, "FINGERPRINT", version).replace("FINGERPRINT", fingerprint) if pasted
             else setup_block(template, url, fingerprint, version))
    done = subprocess.run(["sh", "-c", block], env=env, capture_output=True, text=True, cwd=tmp_path)
    return log.read_text().splitlines(), done.returncode, done.stderr


# (case, the key that signs SHA256SUMS, what happens to the folder, the keyring version the
# block asks for, whether installing the tools fails, how far the block gets: "quillgate"
# installed, only its "tools", or not even those: "none")
CASES = [
    ("signed by the announced key", "announced", None, 10, False, "quillgate"),
    ("signed by another key that the served keyring holds", "other", None, 10, False, "tools"),
    ("a download that is not what SHA256SUMS lists", "announced", tamper, 10, False, "tools"),
    ("keyring packages older than the block asks for", "announced", None, 11, False, "tools"),
    ("no signature served", "announced", lambda f: (f / names.SUMS_SIGNATURE).unlink(), 10, False, "tools"),
    ("the tools cannot be installed", "announced", None, 10, True, "none"),
]


@pytest.mark.parametrize("template", [template for template, _ in SETUPS])
@pytest.mark.parametrize("case, signer, change, version, tools_fail, reached", CASES, ids=[c[0] for c in CASES])
def test_a_setup_block_installs_only_what_the_announced_key_signed(template, case, signer, change, version,
                                                                   tools_fail, reached, keys, tmp_path):
    _, announced, other = keys
    folder = tmp_path / "served"
    served(folder, keys, {"announced": announced, "other": other}[signer], [announced, other])
    if change:
        change(folder)
    ran, status, said = run_block(template, f"file://{folder}", announced, version, tmp_path,
                                  fail=TOOLS[template][0] if tools_fail else "")
    expected = {"quillgate": TOOLS[template] + INSTALLS[template], "tools": TOOLS[template],
                "none": TOOLS[template][:1]}[reached]
    assert ran == expected, said
    assert (status == 0) == (reached == "quillgate"), said


def spaced(fingerprint, middle="  "):
    """fingerprint in groups of four digits, as gpg --fingerprint prints it (two spaces in the
    middle) or, with middle " ", as dnf does."""
    groups = [fingerprint[i:i + 4] for i in range(0, len(fingerprint), 4)]
    return " ".join(groups[:5]) + middle + " ".join(groups[5:])


# (case, the announced fingerprint as pasted in place of FINGERPRINT, whether the block takes it
# and installs quillgate; if not, it stops before it runs anything)
PASTED = [
    ("as gpg --fingerprint prints it", spaced, True),
    ("as dnf prints it", lambda f: spaced(f, " "), True),
    ("in lower case", str.lower, True),
    ("in lower case, in groups", lambda f: spaced(f).lower(), True),
    ("with a tab and a line feed", lambda f: f"{f[:20]}\t{f[20:]}\n", True),
    ("its long key id alone", lambda f: f[-16:], False),
    ("nothing", lambda f: "", False),
    ("with a digit that grep reads as any character", lambda f: f[:-1] + ".", False),
    ("with 0x before it", lambda f: "0x" + f, False),
]


@pytest.mark.parametrize("template", [template for template, _ in SETUPS])
@pytest.mark.parametrize("case, pasted, takes", PASTED, ids=[c[0] for c in PASTED])
def test_a_setup_block_takes_the_fingerprint_as_people_copy_it(template, case, pasted, takes, keys, tmp_path):
    _, announced, other = keys
    folder = tmp_path / "served"
    served(folder, keys, announced, [announced, other])
    ran, status, said = run_block(template, f"file://{folder}", pasted(announced), 10, tmp_path, pasted=True)
    assert ran == (TOOLS[template] + INSTALLS[template] if takes else []), said
    assert (status == 0) == takes, said
    if not takes:
        assert said.rstrip("\n").endswith("is not 40 hexadecimal digits"), said


@pytest.mark.parametrize("template", [template for template, _ in SETUPS])
def test_a_setup_block_names_the_key_that_signed_in_place_of_the_announced_one(template, keys, tmp_path):
    """A folder signed by another key that the served keyring holds, as after a rotation: the
    block stops before the keyring package, names that key and says why it may sign."""
    _, announced, other = keys
    folder = tmp_path / "served"
    served(folder, keys, other, [announced, other])
    ran, status, said = run_block(template, f"file://{folder}", announced.lower(), 10, tmp_path)
    assert (ran, status) == (TOOLS[template], 1), said
    assert said.splitlines()[-2:] == [
        f"SHA256SUMS is not signed by {announced}",
        f"It is signed by {other} instead: the publisher's key may have been rotated; check which key it announces now."]
