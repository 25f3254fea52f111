"""DIR's index.html as a browser shows it: listed in SHA256SUMS and so signed, naming the key,
every package with its SHA-256, until when apt takes the metadata and the set-up blocks filled in
for DIR, with no script, and every link a file of DIR; first of all the newest release, the
provider it prints and the withdrawn releases. Headless Chromium renders it."""

import os
import re
import shutil
import subprocess
import urllib.parse

import pytest

from conftest import PROVIDER, URL, VERSION, build
from quillgate_publish import names
from support import Parsed

TEMPLATES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging", "quillgate_publish", "templates")
PACKAGE = re.compile(r"quillgate(_[0-9][^_/]*_[a-z0-9]+\.deb|-[0-9][^/]*\.rpm|-[0-9][^/]*\.tar\.gz)")
KEYRING = re.compile(r"quillgate-archive-keyring_([0-9]+)_all\.deb|quillgate-release-([0-9]+)-1\.noarch\.rpm")


def checked_sums(dist):
    """DIR's SHA256SUMS as {name: digest}, once sha256sum has checked every file it lists."""
    done = subprocess.run(["sha256sum", "--check", "--strict", "--quiet", names.SUMS], cwd=dist,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(dist, names.SUMS), encoding="utf-8") as sums:
        return {line[66:].rstrip("\n"): line[:64] for line in sums}


def setup_blocks(key, keyring_version):
    """The set-up blocks for apt, dnf and zypper, as the templates give them, filled in."""
    blocks = []
    for template in ("setup-apt.sh", "setup-dnf.sh", "setup-zypper.sh"):
        with open(os.path.join(TEMPLATES, template), encoding="utf-8") as text:
            blocks.append(text.read().replace("@URL@", URL).replace("@FINGERPRINT@", key)
                          .replace("@KEYRING_VERSION@", str(keyring_version)))
    return blocks


def rendered(dist, tmp_path):
    if not shutil.which("chromium"):
        pytest.skip("chromium is not installed")
    profile = tmp_path / "chromium"
    done = subprocess.run(["chromium", "--headless", "--disable-gpu", "--no-sandbox", f"--user-data-dir={profile}",
                           "--dump-dom", f"file://{os.path.join(dist, names.PAGE)}"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 0 and "<html" in done.stdout, done.stderr
    return Parsed(done.stdout)


def test_the_page_is_signed_and_shows_the_folder(dist, publisher, tmp_path):
    sums = checked_sums(dist)
    assert names.PAGE in sums
    page = rendered(dist, tmp_path)
    assert "script" not in page.tags
    assert publisher.key in page.words
    packages = [name for name in sums if PACKAGE.fullmatch(name)]
    assert packages
    for name in packages:
        assert f"{name} " in page.words and sums[name] in page.words, name
    newest = max(int(m.group(1) or m.group(2)) for m in map(KEYRING.fullmatch, sums) if m)
    assert page.blocks == setup_blocks(publisher.key, newest)
    assert "has no Valid-Until" in page.words
    deb = next(os.path.join(dist, name) for name in packages if name.endswith(".deb"))
    homepage = subprocess.run(["dpkg-deb", "-f", deb, "Homepage"], capture_output=True, text=True,
                              check=True).stdout.strip()
    for href in page.hrefs:  # with none, not even the placeholder's page
        assert (homepage and href == homepage) or os.path.isfile(os.path.join(dist, urllib.parse.unquote(href))), href
    assert {names.SUMS, names.SUMS_SIGNATURE, names.IN_RELEASE, *packages} <= set(page.hrefs)


def test_a_refresh_says_until_when_apt_takes_the_metadata(dist, publisher, tmp_path):
    publisher("--out", dist, "--valid-for", "7", check=True)
    with open(os.path.join(dist, names.IN_RELEASE), encoding="utf-8") as release:
        until = re.search(r"^Valid-Until: (.*)$", release.read(), re.MULTILINE).group(1)
    page = rendered(dist, tmp_path)
    assert f"until {until}, and refuses it after that" in page.words
    assert names.PAGE in checked_sums(dist)


@pytest.fixture(scope="module")
def release2(tmp_path_factory):
    """Release 2 for PROVIDER, built once."""
    return build(str(tmp_path_factory.mktemp("release2")), release=2)


def test_the_page_begins_with_the_newest_release_and_the_withdrawn_ones(dist, publisher, release2, tmp_path):
    page = rendered(dist, tmp_path)
    assert "No release has been withdrawn from this folder." in page.words
    publisher("--out", dist, "--provider", PROVIDER, "--withdraw", f"{VERSION}-1", release2, check=True)
    page = rendered(dist, tmp_path)
    top = page.words[:page.words.index("The signing keys")]
    assert f"The newest release here is {VERSION}-2." in top and PROVIDER in top
    assert f"Withdrawn releases, which this folder no longer serves: {VERSION}-1." in top
    assert names.WITHDRAWN in page.hrefs and names.WITHDRAWN in checked_sums(dist)
