"""What publish's tests share: throwaway OpenPGP keys in a GnuPG home of their own, a page read as
a browser shows it, small packages built by dpkg-deb and rpmbuild, and a mount namespace of a
test's own."""

import gzip
import os
import subprocess
import tarfile
import tempfile
import unittest
from html.parser import HTMLParser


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


def write_tree(root, files):
    """files ({path: (mode, bytes)}, or {path: its target} for a symbolic link) under root."""
    for path, entry in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        if isinstance(entry, str):
            os.symlink(entry, os.path.join(root, path))
            continue
        mode, data = entry
        with open(os.path.join(root, path), "wb") as out:
            out.write(data)
        os.chmod(os.path.join(root, path), mode)


def date_tree(root, epoch, dated=None):
    """Dates every entry under root epoch, and those of dated ({path: time}) otherwise."""
    for folder, names, files in os.walk(root):
        for name in names + files:
            os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
    os.utime(root, (epoch, epoch))
    for path, when in (dated or {}).items():
        os.utime(os.path.join(root, path), (when, when))


def _at(epoch):
    """The environment of a build made at epoch (SOURCE_DATE_EPOCH), as a reproducible build is."""
    return None if epoch is None else dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))


def make_deb(folder, control, files=None, name="package.deb", compression="gzip", epoch=None, tree_epoch=None,
             dated=None):
    """The .deb folder/name built from control (the control file's text, or {name: text} of
    DEBIAN's files, each but control a script) and files (as write_tree takes them), as dpkg-deb
    builds it without checking its fields, compressed with compression. With epoch it is built
    as at epoch, every entry of its tree dated tree_epoch (epoch if None), those of dated
    ({path: time}) otherwise. Returns its path."""
    root = os.path.join(folder, "deb-root")
    controls = control if isinstance(control, dict) else {"control": control}
    write_tree(root, files or {})
    write_tree(root, {f"DEBIAN/{n}": (0o644 if n == "control" else 0o755, text.encode())
                      for n, text in controls.items()})
    if epoch is not None:
        date_tree(root, epoch if tree_epoch is None else tree_epoch, dated)
    path = os.path.join(folder, name)
    subprocess.run(["dpkg-deb", "--nocheck", "--root-owner-group", f"-Z{compression}", "-b", root, path], check=True,
                   capture_output=True, env=_at(epoch))
    return path


def make_rpm(folder, description="test", files=None, release="1", epoch=None):
    """The noarch RPM quillgate-0.1.0-RELEASE built in folder with description (as rpmbuild
    reads a recipe: %% for one %) and files ({path: (mode, bytes)}); with epoch, built as at
    epoch, its files' times clamped to it, on the build host quillgate. Returns its path."""
    top = os.path.join(folder, "rpmbuild")
    files = files or {"usr/bin/quillgate": (0o755, b"#!/bin/sh\necho quillgate\n")}
    write_tree(os.path.join(top, "SOURCES", "root"), files)
    recipe = os.path.join(top, "quillgate.recipe")
    with open(recipe, "w", encoding="utf-8") as out:
        out.write(f"Name: quillgate\nVersion: 0.1.0\nRelease: {release}\nSummary: test\nLicense: Apache-2.0\n"
                  f"BuildArch: noarch\nAutoReqProv: no\n%description\n{description}\n%install\n"
                  f"cp -a %{{_sourcedir}}/root/. %{{buildroot}}/\n%files\n" + "".join(f"/{p}\n" for p in files))
    reproducible = [] if epoch is None else [
        "--define", "clamp_mtime_to_source_date_epoch 1", "--define", "use_source_date_epoch_as_buildtime 1",
        "--define", "_buildhost quillgate"]
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define", "__os_install_post %{nil}",
                    "--define", "debug_package %{nil}", "--define", "_build_id_links none", *reproducible, recipe],
                   check=True, capture_output=True, env=_at(epoch))
    return os.path.join(top, "RPMS", "noarch", f"quillgate-0.1.0-{release}.noarch.rpm")


def make_tarball(folder, top, files, level=9, epoch=None, dated=None):
    """The tarball folder/top.tar.gz of files (as write_tree takes them) under top, in their
    order, each after its folders, owned by root, gzip-compressed at level; with epoch, every
    entry dated epoch (those of dated ({path: time}) otherwise). Returns its path."""
    root = os.path.join(folder, top)
    write_tree(root, files)
    if epoch is not None:
        date_tree(root, epoch, dated)

    def owned_by_root(member):
        member.uid = member.gid = 0
        member.uname = member.gname = "root"
        return member

    path = os.path.join(folder, f"{top}.tar.gz")
    with gzip.GzipFile(path, "wb", compresslevel=level, mtime=0) as out, tarfile.open(fileobj=out, mode="w") as tar:
        added = set()
        for name in files:
            parts = name.split("/")
            for entry in ["/".join(parts[:n]) for n in range(len(parts) + 1)]:
                if entry not in added:
                    added.add(entry)
                    tar.add(os.path.join(root, entry), os.path.join(top, entry).rstrip("/"), recursive=False,
                            filter=owned_by_root)
    return path


def in_own_mounts(script, *args, env=None):
    """Runs the shell script with args as $1... in a mount namespace of its own, private, so that
    the mounts it makes go with it (for a user other than root, in a user namespace where it may
    mount); returns the completed process. Skips the test where this machine lets no one mount."""
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    namespace = ["unshare", *user, "--mount", "--propagation", "private"]
    with tempfile.TemporaryDirectory() as probe:
        tried = subprocess.run([*namespace, "mount", "-t", "tmpfs", "tmpfs", probe], capture_output=True, text=True)
    if tried.returncode != 0:
        # unittest's skip, which pytest takes as its own: the benchmarks import this module
        # without pytest.
        raise unittest.SkipTest(f"mounting is not permitted here: {tried.stderr.strip()}")
    return subprocess.run([*namespace, "sh", "-c", script, "-", *args], capture_output=True, text=True, env=env)
