"""What publish's tests share: throwaway OpenPGP keys in a GnuPG home of their own, a page read as
a browser shows it, small packages built by dpkg-deb and rpmbuild, and a mount namespace of a
test's own."""

import os
import subprocess
import tempfile
from html.parser import HTMLParser

import pytest

_BLOCKS = {"title", "style", "h1", "h2", "h3", "p", "pre", "table", "tr", "th", "td"}


class GnuPGHome:
    """A throwaway GnuPG home made at path (mode 0700) with a new key without passphrase for each
    of names (user id NAME <NAME@quillgate.example>): path, and keys, their fingerprints in order.
    gpg runs under wrap (faketime, another user) and with env, if given; stop(), or the end of a
    with block, ends what gpg started there (its agent)."""

    def __init__(self, path, names=(), algorithm="ed25519", expiry="1d", wrap=(), env=None):
        self.path, self.wrap, self.env = str(path), list(wrap), env
        subprocess.run([*self.wrap, "mkdir", "-p", "-m", "0700", "--", self.path], check=True, env=env)
        subprocess.run([*self.wrap, "chmod", "0700", "--", self.path], check=True, env=env)
        self.keys = [self.add(name, algorithm, expiry) for name in names]

    def add(self, name, algorithm="ed25519", expiry="1d", options=()):
        """A new key of name in the home, made with gpg's options besides; its fingerprint."""
        done = subprocess.run([*self.wrap, "gpg", "--homedir", self.path, "--batch", "--passphrase", "", *options,
                               "--status-fd", "1", "--quick-gen-key", f"{name} <{name}@quillgate.example>",
                               algorithm, "sign", expiry], capture_output=True, text=True, check=True, env=self.env)
        return next(line.split()[3] for line in done.stdout.splitlines() if "KEY_CREATED" in line)

    def stop(self):
        subprocess.run([*self.wrap, "gpgconf", "--homedir", self.path, "--kill", "all"], check=False, env=self.env)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()


class Parsed(HTMLParser):
    """A page's elements, attribute names, links, words and the text of each pre element."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.hrefs, self.blocks, self.text = set(), [], [], [], []
        self.in_pre = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.text.append(" " if tag in _BLOCKS else "")
        self.tags.add(tag)
        self.attributes += [name for name, _ in attrs]
        self.hrefs += [value for name, value in attrs if name == "href"]
        if tag == "pre":
            self.in_pre, self.blocks = True, self.blocks + [""]

    def handle_endtag(self, tag):
        self.text.append(" " if tag in _BLOCKS else "")
        self.in_pre = self.in_pre and tag != "pre"

    def handle_data(self, data):
        self.text.append(data)
        if self.in_pre:
            self.blocks[-1] += data

    @property
    def words(self):
        return " ".join("".join(self.text).split())


def make_deb(folder, control, files=None):
    """The .deb built in folder from the control file's text and files ({path: (mode, bytes)}),
    as dpkg-deb builds it without checking its fields; returns its path."""
    root = os.path.join(folder, "deb-root")
    for path, (mode, data) in {"DEBIAN/control": (0o644, control.encode()), **(files or {})}.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as out:
            out.write(data)
        os.chmod(os.path.join(root, path), mode)
    path = os.path.join(folder, "package.deb")
    subprocess.run(["dpkg-deb", "--nocheck", "--root-owner-group", "-Zgzip", "-b", root, path], check=True,
                   capture_output=True)
    return path


def make_rpm(folder, description="test", files=None, release="1"):
    """The noarch RPM quillgate-0.1.0-RELEASE built in folder with description (as rpmbuild
    reads a recipe: %% for one %) and files ({path: (mode, bytes)}); returns its path."""
    top = os.path.join(folder, "rpmbuild")
    files = files or {"usr/bin/quillgate": (0o755, b"#!/bin/sh\necho quillgate\n")}
    for path, (mode, data) in files.items():
        os.makedirs(os.path.join(top, "SOURCES", "root", os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(top, "SOURCES", "root", path), "wb") as out:
            out.write(data)
        os.chmod(os.path.join(top, "SOURCES", "root", path), mode)
    recipe = os.path.join(top, "quillgate.recipe")
    with open(recipe, "w", encoding="utf-8") as out:
        out.write(f"Name: quillgate\nVersion: 0.1.0\nRelease: {release}\nSummary: test\nLicense: Apache-2.0\n"
                  f"BuildArch: noarch\nAutoReqProv: no\n%description\n{description}\n%install\n"
                  f"cp -a %{{_sourcedir}}/root/. %{{buildroot}}/\n%files\n" + "".join(f"/{p}\n" for p in files))
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define", "__os_install_post %{nil}",
                    "--define", "debug_package %{nil}", "--define", "_build_id_links none", recipe],
                   check=True, capture_output=True)
    return os.path.join(top, "RPMS", "noarch", f"quillgate-0.1.0-{release}.noarch.rpm")


def in_own_mounts(script, *args, env=None):
    """Runs the shell script with args as $1... in a mount namespace of its own, private, so that
    the mounts it makes go with it (for a user other than root, in a user namespace where it may
    mount); returns the completed process. Skips the test where this machine lets no one mount."""
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    namespace = ["unshare", *user, "--mount", "--propagation", "private"]
    with tempfile.TemporaryDirectory() as probe:
        tried = subprocess.run([*namespace, "mount", "-t", "tmpfs", "tmpfs", probe], capture_output=True, text=True)
    if tried.returncode != 0:
        pytest.skip(f"mounting is not permitted here: {tried.stderr.strip()}")
    return subprocess.run([*namespace, "sh", "-c", script, "-", *args], capture_output=True, text=True, env=env)
