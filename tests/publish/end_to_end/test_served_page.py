"""DIR's index.html as a browser shows it: listed in SHA256SUMS and so signed, naming the key,
every package with its SHA-256, until when apt takes the metadata and the set-up blocks filled in
for DIR, with no script, and every link a file of DIR. Headless Chromium renders it."""

import os
import re
import shutil
import subprocess
import urllib.parse

import pytest

from conftest import URL
from quillgate_publish import names
from quillgate_publish.keyring import DEFAULT_HOMEPAGE
from quillgate_publish.packages import KEYRING, QUILLGATE, read_sums, sha256
from quillgate_publish.page import SETUPS, setup_block
from support import Parsed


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
    sums = read_sums(os.path.join(dist, names.SUMS))
    assert sums[names.PAGE] == sha256(os.path.join(dist, names.PAGE))
    page = rendered(dist, tmp_path)
    assert "script" not in page.tags
    assert publisher.key in page.words
    packages = [name for name in sums if QUILLGATE.fullmatch(name)]
    assert packages
    for name in packages:
        assert f"{name} " in page.words and sums[name] in page.words, name
    newest = max(int(m.group(1) or m.group(2)) for m in map(KEYRING.fullmatch, sums) if m)
    assert page.blocks == [setup_block(template, URL, publisher.key, newest) for template, _ in SETUPS]
    assert "has no Valid-Until" in page.words
    for href in page.hrefs:
        assert href == DEFAULT_HOMEPAGE or os.path.isfile(os.path.join(dist, urllib.parse.unquote(href))), href
    assert {names.SUMS, names.SUMS_SIGNATURE, names.IN_RELEASE, *packages} <= set(page.hrefs)


def test_a_refresh_says_until_when_apt_takes_the_metadata(dist, publisher, tmp_path):
    publisher("--out", dist, "--valid-for", "7", check=True)
    with open(os.path.join(dist, names.IN_RELEASE), encoding="utf-8") as release:
        until = re.search(r"^Valid-Until: (.*)$", release.read(), re.MULTILINE).group(1)
    page = rendered(dist, tmp_path)
    assert f"until {until}, and refuses it after that" in page.words
    assert read_sums(os.path.join(dist, names.SUMS))[names.PAGE] == sha256(os.path.join(dist, names.PAGE))
