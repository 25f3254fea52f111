"""index.html, the published folder's own page for the people who set machines up: first what
the newest release prints (the provider, client id and redirect URIs that its build records say,
per package where they differ), the key to check and the withdrawn releases; then who publishes
quillgate, the signing keys, the set-up blocks for apt, dnf and zypper and how machines upgrade
after them, every release's packages with their SHA-256, attestations and what they print, the
releases withdrawn, and until when apt takes the metadata.

The page is static HTML5 with inline CSS and no script. It is made from the data it is given
alone (no clock, nothing read but the set-up templates), so the same folder gives the same
bytes; every text from outside is escaped, and every link is relative to the folder and names a
file it holds, but for the publisher's homepage (never the placeholder of a build given none).
The set-up blocks are the templates in templates/, which docs/fleet.md shows too, filled in for
this folder."""

import html
import os
import re
import shlex
import urllib.parse
from dataclasses import dataclass, field

from . import attest, names
from .keyring import DEFAULT_HOMEPAGE, TEMPLATES, of_version, organisation
from .keys import day
from .names import QUILLGATE
from .packages import kind
from .versions import version_key

# The placeholders of the set-up templates.
URL_PLACEHOLDER = "@URL@"
FINGERPRINT_PLACEHOLDER = "@FINGERPRINT@"
KEYRING_VERSION_PLACEHOLDER = "@KEYRING_VERSION@"
# (template, heading) of each set-up block, in the page's order.
SETUPS = (("setup-apt.sh", "Debian and Ubuntu (apt)"),
          ("setup-dnf.sh", "Fedora and RHEL (dnf)"),
          ("setup-zypper.sh", "openSUSE and SLES (zypper)"))
# The files that publish writes after the page, and which the page may link to all the same.
_WRITTEN_AFTER = (names.SUMS, names.SUMS_SIGNATURE)
_FORMATS = {"deb": "Debian package", "rpm": "RPM", "tar.gz": "tarball"}
_HOMEPAGE = re.compile(r"https?://[^\s\"'<>\\]+")
# The host of the homepage that a build given none has (CMake's default): no organisation's page.
_PLACEHOLDER_HOST = urllib.parse.urlsplit(DEFAULT_HOMEPAGE).hostname

_STYLE = """\
body { font-family: sans-serif; line-height: 1.45; max-width: 62rem; margin: 2rem auto; padding: 0 1rem; color: #1b1b1b; }
h1 { font-size: 1.6rem; }
h2 { font-size: 1.25rem; margin-top: 2rem; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05rem; }
code, pre { font-family: monospace; }
pre { background: #f4f4f4; border: 1px solid #ddd; padding: 0.75rem; overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; border-bottom: 1px solid #ddd; padding: 0.3rem 0.5rem; }
td.file { white-space: nowrap; }
td.digest { font-family: monospace; word-break: break-all; font-size: 0.85rem; }
.summary { background: #eef4fb; border: 1px solid #b8cde6; padding: 0.5rem 0.75rem; }
table.summary { border-collapse: separate; padding: 0.25rem 0.5rem; }
table.summary td { font-size: 1.05rem; }
.summary code { font-size: 0.95rem; }
"""


@dataclass
class PageInputs:
    maintainer: str  # the newest quillgate .deb's Maintainer: "Name <address>"
    homepage: str  # and its Homepage
    keys: list  # keys.Key of every signing key, the first one first
    url: str  # where the folder is served, "" if it does not say
    keyring_version: int  # the newest keyring packages' version
    files: set  # every file's path in the folder, relative to it, but those written after the page
    digests: dict  # {package's file name: SHA-256}, of every package in the folder
    valid_until: str  # the Valid-Until of deb/dists/stable/InRelease, "" if it has none
    next_keys: list = field(default_factory=list)  # keys.Key of each key carried to sign next
    # {package's file name: the settings of its build record} of the packages that have one.
    settings: dict = field(default_factory=dict)
    withdrawn: tuple = ()  # the versions withdrawn from the folder, as its record lists them


def setup_template(name):
    """The text of the set-up template name, as docs/fleet.md shows it with its values."""
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as text:
        return text.read()


def setup_block(name, url, fingerprint, keyring_version):
    """The set-up template name filled in: url and fingerprint as the shell reads them (quoted
    where they hold more than plain characters), the URL placeholder kept when url is ""."""
    filled = {URL_PLACEHOLDER: shlex.quote(url) if url else URL_PLACEHOLDER,
              FINGERPRINT_PLACEHOLDER: shlex.quote(fingerprint),
              KEYRING_VERSION_PLACEHOLDER: str(int(keyring_version))}
    return re.sub("|".join(map(re.escape, filled)), lambda m: filled[m.group(0)], setup_template(name))


def _text(value):
    return html.escape(str(value), quote=True)


def _shown(values, between=" "):
    """values (texts) as code, side by side; "none" when none of them holds anything."""
    return between.join(f"<code>{_text(v)}</code>" for v in values if v) or "none"


def login_settings(settings):
    """What a build's settings (its record's) say that its quillgate puts in the URL: (provider
    origin, client id, (redirect URI, ...)), each as text, whatever the record holds."""
    uris = settings.get("redirectUri", [])
    uris = tuple(map(str, uris)) if isinstance(uris, list) else (str(uris),)
    return str(settings.get("providerOrigin", "")), str(settings.get("clientId", "")), uris


class _Page:
    """The page's parts, each built from inputs alone."""

    def __init__(self, inputs):
        self.inputs = inputs
        self.present = set(inputs.files) | set(_WRITTEN_AFTER)
        order = list(_FORMATS)
        # {version: [(package's file name, architecture)]}, each release's packages in the order shown.
        self.released = {}
        for name in inputs.digests:
            found = attest.version_and_architecture(name) if QUILLGATE.fullmatch(name) else None
            if found:
                self.released.setdefault(found[0], []).append((name, found[1]))
        for packages in self.released.values():
            packages.sort(key=lambda p: (order.index(kind(p[0])), p[1], p[0]))

    def link(self, path, text=None):
        """A link to the file path in the folder, or text alone if the folder does not hold it."""
        shown = _text(path if text is None else text)
        if path not in self.present:
            return shown
        return f'<a href="{_text(urllib.parse.quote(path))}">{shown}</a>'

    def organisation(self):
        """The organisation's name (keyring.organisation), or the maintainer as given if it has none."""
        return organisation(self.inputs.maintainer) or self.inputs.maintainer

    def homepage(self):
        """The publisher's homepage when it is an http(s) URL of the organisation's own, "" when
        it is none: not a URL, or a page on the host of the placeholder that a build given no
        homepage carries."""
        given = self.inputs.homepage
        if not _HOMEPAGE.fullmatch(given):
            return ""
        try:
            host = urllib.parse.urlsplit(given).hostname or ""
        except ValueError:  # a bracketed host that is no IPv6 address
            return ""
        return "" if host.rstrip(".") == _PLACEHOLDER_HOST else given

    def publisher(self):
        """The organisation's name, linked to its homepage when it has one of its own."""
        if self.homepage():
            return f'<a href="{_text(self.homepage())}">{_text(self.organisation())}</a>'
        return _text(self.organisation())

    def head(self):
        name = self.organisation()
        return ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
                '<meta name="viewport" content="width=device-width, initial-scale=1">',
                f"<title>quillgate from {_text(name)}</title>", f"<style>\n{_STYLE}</style>", "</head>"]

    def summary(self):
        """What whoever sets a machine up needs first: the newest release and what it prints, the
        key that the set-up blocks check, and the releases withdrawn."""
        withdrawn = self.withdrawn_versions()
        withdrawn = (f"Withdrawn releases, which this folder no longer serves: {_shown(withdrawn, ', ')}."
                     if withdrawn else "No release has been withdrawn from this folder.")
        checked = (f"The set-up blocks below check that <code>{_text(self.inputs.keys[0].fingerprint)}</code> "
                   f"signed what they install: compare it with the fingerprint that the organisation "
                   f"announces.")
        if not self.released:
            return [f'<p class="summary">This folder holds no quillgate package yet. {checked} {withdrawn}</p>']
        newest = max(self.released, key=version_key)
        packages = self.released[newest]
        groups, unknown = self.printed([name for name, _ in packages])
        architectures = dict(packages)

        def built(names):
            return ", ".join(f"{_FORMATS[kind(n)]} {_text(architectures[n])}" for n in names)
        if len(groups) == 1 and not unknown:
            rows = [(groups[0][0], "every package")]
        else:
            rows = [(found, built(names)) for found, names in groups]
        cells = [f"<tr><td>{_shown([provider])}</td><td>{_shown([client])}</td><td>{_shown(uris)}</td>"
                 f"<td>{which}</td></tr>" for (provider, client, uris), which in rows]
        if unknown:
            cells.append(f"<tr><td colspan=\"3\">no build record says</td><td>{built(unknown)}</td></tr>")
        return ['<div class="summary">',
                f"<p>The newest release here is <strong>{_text(newest)}</strong>. Its quillgate sends its "
                f"users to this identity provider, with this client id and these redirect URIs in the "
                f"login URL, as its build records say:</p>",
                '<table class="summary">',
                "<tr><th>Identity provider</th><th>Client id</th><th>Redirect URIs</th><th>Packages</th></tr>",
                *cells, "</table>", f"<p>{checked} {withdrawn}</p>", "</div>"]

    def introduction(self):
        return [f"<p>The signed quillgate packages of {self.publisher()} "
                f"(<code>{_text(self.inputs.maintainer)}</code>), and the apt and rpm repositories "
                f"that machines install them from. Every file here, this page too, is listed in "
                f"{self.link(names.SUMS)}, which {self.link(names.SUMS_SIGNATURE)} signs.</p>",
                "<p>This page comes from the same server as the packages, so it cannot vouch for "
                "them by itself: check the fingerprint below against the one that the organisation "
                "announces where its admins look.</p>"]

    def keys(self):
        rows = [f"<tr><td class=\"digest\">{_text(k.fingerprint)}</td>"
                f"<td>{_text(day(k.expires)) if k.expires else 'never'}</td><td>{role}</td></tr>"
                for keys, role in ((self.inputs.keys, "signs"), (self.inputs.next_keys, "not signing yet"))
                for k in keys]
        version = self.inputs.keyring_version
        keyrings = sorted(of_version(self.inputs.digests, version))
        parts = ["<h2>The signing keys</h2>",
                 "<p>Every key that signs signs the repositories and the list of files; the first one "
                 "also signs the RPMs." + (" A key not signing yet is a next one: the keyring packages "
                                           "carry it, so that machines have it before a later "
                                           "publication is signed with it." if self.inputs.next_keys else "")
                 + "</p>",
                 "<table>", "<tr><th>Fingerprint</th><th>Expires</th><th>Role</th></tr>", *rows, "</table>",
                 f"<p>The keys as apt reads them: {self.link(names.KEYRING_FILE)}; armored, as "
                 f"<code>rpm --import</code> reads them: {self.link(names.RPM_KEY_FILE)}. The keyring "
                 f"packages carry them to every machine and bring each change of keys with the "
                 f"upgrades; the newest are version {_text(version)}:</p>",
                 "<table>", "<tr><th>File</th><th>SHA-256</th></tr>"]
        parts += [f"<tr><td class=\"file\">{self.link(n)}</td><td class=\"digest\">{_text(self.inputs.digests[n])}</td></tr>"
                  for n in keyrings]
        parts.append("</table>")
        if names.KEYRING_STATEMENT in self.present:
            parts.append(f"<p>Their provenance: {self.link(names.KEYRING_STATEMENT)} (signed in "
                         f"{self.link(names.KEYRING_STATEMENT + '.asc')}).</p>")
        return parts

    def setups(self):
        first = self.inputs.keys[0].fingerprint
        parts = ["<h2>Setting a machine up</h2>",
                 f"<p>Run the block for the machine's system as root. It installs the tools it needs "
                 f"from the distribution's own repositories, "
                 f"downloads {_text(names.SUMS)} and stops unless {_text(names.SUMS_SIGNATURE)} carries "
                 f"a good signature by <code>{_text(first)}</code>, the first key above, and unless the "
                 f"newest keyring version is at least {_text(self.inputs.keyring_version)}; it then "
                 f"checks every download against {_text(names.SUMS)}, installs the keyring package and "
                 f"then quillgate, and stops at the first step that fails.</p>"]
        if not self.inputs.url:
            parts.append(f"<p>This folder does not say where it is served (it was published without "
                         f"<code>--url</code>): put its URL in place of <code>{URL_PLACEHOLDER}</code> "
                         f"before running a block.</p>")
        notes = {"setup-dnf.sh": "<p>dnf installs the tools (<code>/usr/bin/curl</code>, "
                                 "<code>ca-certificates</code>, <code>/usr/bin/gpgv</code>) from the "
                                 "distribution's own repositories, which must be enabled: on RHEL, the "
                                 "machine registered, or given mirrors of its BaseOS and AppStream "
                                 "repositories. This folder's repository offers quillgate alone.</p>"}
        for template, heading in SETUPS:
            block = setup_block(template, self.inputs.url, first, self.inputs.keyring_version)
            parts += [f"<h3>{_text(heading)}</h3>", *([notes[template]] if template in notes else []),
                      f"<pre><code>{_text(block)}</code></pre>"]
        return parts + self.upgrades()

    def upgrades(self):
        """How a machine set up so takes the next releases, unattended too (as docs/fleet.md says)."""
        if not self.inputs.url:
            return ["<h3>Upgrades</h3>",
                    "<p>As this folder was published without <code>--url</code>, its keyring packages "
                    "configure no repository on the machine and allow unattended-upgrades nothing: "
                    "machines upgrade from it only once the repository is configured by other means.</p>"]
        return ["<h3>Upgrades</h3>",
                "<p>From then on <code>apt-get upgrade</code>, <code>dnf upgrade</code> and <code>zypper "
                "update</code> bring each new release, and each change of the signing keys with the "
                "keyring package.</p>",
                "<p>For upgrades without an admin on Debian and Ubuntu, install "
                "<code>unattended-upgrades</code>, whose package switches its daily run on: the keyring "
                "package's <code>/etc/apt/apt.conf.d/51quillgate-archive-keyring</code> already lets it "
                "take quillgate and <code>quillgate-archive-keyring</code> from this repository, with "
                "nothing to edit; leave that file, the apt source and the pin as packaged, as "
                "unattended-upgrades holds back a keyring package whose files were edited.</p>",
                "<p>On Fedora and RHEL, dnf-automatic does the same: with dnf 4, <code>dnf install -y "
                "dnf-automatic</code> and <code>systemctl enable --now dnf-automatic-install.timer</code>; "
                "with dnf 5, the package <code>dnf5-plugin-automatic</code>, <code>apply_updates = "
                "yes</code> in <code>/etc/dnf/automatic.conf</code> and <code>dnf5-automatic.timer</code>.</p>"]

    def releases(self):
        releases = self.released
        parts = ["<h2>Releases</h2>"]
        if not releases:
            return parts + ["<p>This folder holds no quillgate package yet.</p>"]
        if names.STATEMENT in self.present:
            parts.append(f"<p>The provenance of every package, with the record of the build that made "
                         f"it: {self.link(names.STATEMENT)} (signed in "
                         f"{self.link(names.STATEMENT_SIGNATURE)}).</p>")
        for version in sorted(releases, key=version_key, reverse=True):
            packages = releases[version]
            parts += [f"<h3>quillgate {_text(version)}</h3>", *self.built_for([n for n, _ in packages]), "<table>",
                      "<tr><th>File</th><th>Kind</th><th>Architecture</th><th>SHA-256</th><th>SBOMs</th></tr>"]
            for name, architecture in packages:
                sboms = [self.link(name + suffix, label) for suffix, label in
                         ((names.SPDX_SUFFIX, "SPDX"), (names.CYCLONEDX_SUFFIX, "CycloneDX"))
                         if name + suffix in self.present]
                parts.append(f"<tr><td class=\"file\">{self.link(name)}</td><td>{_FORMATS[kind(name)]}</td>"
                             f"<td>{_text(architecture)}</td><td class=\"digest\">{_text(self.inputs.digests[name])}"
                             f"</td><td>{', '.join(sboms) or 'none'}</td></tr>")
            parts.append("</table>")
        return parts

    def printed(self, packages):
        """What the packages (file names) print, by their build records: [((provider origin,
        client id, (redirect URI, ...)), [the packages built so]), ...] in order, and the packages
        that no record speaks for."""
        groups = {}
        for name in packages:
            found = self.inputs.settings.get(name)
            groups.setdefault(login_settings(found) if isinstance(found, dict) else None, []).append(name)
        unknown = groups.pop(None, [])
        return sorted(groups.items()), unknown

    def built_for(self, packages):
        """Where the packages (file names) send their users, from their build records: each
        provider origin, client id and redirect URIs, with the packages built so."""
        groups, unknown = self.printed(packages)
        rows = [f"<tr><td>{_shown([provider])}</td><td>{_shown([client])}</td><td>{_shown(uris)}</td>"
                f"<td>{', '.join(map(_text, names))}</td></tr>" for (provider, client, uris), names in groups]
        if unknown:
            rows.append(f"<tr><td colspan=\"3\">no build record says</td><td>{', '.join(map(_text, unknown))}</td></tr>")
        return ["<p>What quillgate prints, by the build records: the identity provider it sends its users "
                "to, the client id and the redirect URIs in the URL.</p>", "<table>",
                "<tr><th>Provider</th><th>Client id</th><th>Redirect URIs</th><th>Packages</th></tr>", *rows,
                "</table>"]

    def withdrawn_versions(self):
        """The versions withdrawn from the folder, the newest first."""
        return sorted(map(str, self.inputs.withdrawn), key=version_key, reverse=True)

    def withdrawn(self):
        versions = self.withdrawn_versions()
        parts = ["<h2>Withdrawn releases</h2>"]
        if not versions:
            return parts + ["<p>No release has been withdrawn from this folder.</p>"]
        return parts + [f"<p>These releases were withdrawn from this folder, which no longer serves their "
                        f"packages: {_shown(versions, ', ')}. A withdrawn release does not come back. A machine "
                        f"that installed one keeps it, as apt and dnf do not downgrade, until a higher "
                        f"release replaces it at its next upgrade. The folder's {self.link(names.WITHDRAWN)} "
                        f"lists them, and {self.link(names.SUMS)} lists it, so signs it.</p>"]

    def expiry(self):
        release = self.link(names.IN_RELEASE)
        if self.inputs.valid_until:
            said = (f"<p>apt takes this folder's metadata, {release}, until "
                    f"<strong>{_text(self.inputs.valid_until)}</strong>, and refuses it after that "
                    f"(&ldquo;Release file &hellip; is expired&rdquo;), keeping what it had: the publisher "
                    f"signs it again before then.</p>")
        else:
            said = (f"<p>This folder's apt metadata, {release}, has no <code>Valid-Until</code>: apt "
                    f"takes it however old it is, so it would not notice a copy of the folder frozen at "
                    f"this publication.</p>")
        return ["<h2>How long the metadata is valid</h2>", said,
                "<p>dnf and zypper have no such date: for them the metadata never expires.</p>"]


def page(inputs):
    """index.html for the folder that inputs (PageInputs) describe, as bytes: the same inputs
    give the same bytes."""
    built = _Page(inputs)
    lines = [*built.head(), "<body>", "<main>", f"<h1>quillgate from {built.publisher()}</h1>", *built.summary(),
             *built.introduction(), *built.keys(), *built.setups(), *built.releases(), *built.withdrawn(),
             *built.expiry(), "</main>", "</body>", "</html>"]
    return ("\n".join(lines) + "\n").encode("utf-8")
