"""Docs that run: every code block of README.md and docs/*.md, as the pages have it, in the
place it is written for, page after page, in a clone of the project as committed.

A marker on the line before each block says what it is:

    <!-- run: PLACE -->                 commands, run in PLACE
    <!-- run: PLACE, in FOLDER -->      the same, after a cd to FOLDER (one of FOLDERS)
    <!-- not commands: WHAT -->         a file's contents, sample output, a synopsis
    <!-- not run: WHY -->               commands that cannot run here, and why

A block without a marker, a marker without a block, an unknown place or folder and a marker
without its reason fail the scenario before anything runs, so that no block is forgotten.

The places (PLACES): the publishing host, which is this machine in a fresh clone (`git clone
--no-local`) with a GNUPGHOME, XDG_STATE_HOME, XDG_CACHE_HOME, HOME, /tmp and /usr/local of
the scenario's; fresh Debian 12 and 13 roots that keep Debian's own sources, as a machine has
them (mmdebstrap's apt variant), where the blocks run by chroot; the same set up by hand before
the keyring package; a dnf root and a zypper root, whose blocks run on this machine with dnf,
zypper and rpm pointed at the root by small wrappers first on PATH. The blocks of one page run
in page order in one shell per place (bash -e), each place's at once with the others'; a
block fails when its shell stops in it, or when its last command fails (which set -e lets by
in `a && b`). The published folder is served on 127.0.0.1 by docs/serving.md's nginx block, at
a URL whose path no page shows.

Before a block runs, the placeholders in PLACEHOLDERS are filled in, and nothing else is
changed; the set-up blocks of docs/fleet.md get the fingerprint in a form of its own on each
machine, as gpgv, gpg --fingerprint and dnf print it and in lower case. Then what the blocks
promise is checked: every machine set up by docs/fleet.md prints the organisation's provider,
the machines set up by hand have moved to the keyring package, the folder of an earlier publish
moved by hand is taken by publish, the server's copy is the folder, and nginx serves it as
docs/serving.md's table says. docs/publishing.md's release flow withdraws a release: the folder's
signed record names it, publish's line of success said so, and no machine's apt, dnf or zypper
offers it. Each client's set-up block given a wrong fingerprint must install nothing, fail and
name the key that signed, and so must docs/publishing.md's check by hand and docs/sbom.md's check
of the provenance, which take the fingerprint in each form as the set-up blocks do.
Last, a release published after the pages reaches every machine by a plain upgrade, dnf and
zypper with no --refresh, 11 minutes on.

test_a_broken_command_fails runs the runner over copies of docs/fleet.md with one command
broken, and expects the failure to name the page and the block."""

import concurrent.futures
import hashlib
import itertools
import os
import re
import shlex
import shutil
import subprocess
import socket
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import rollout
from pages import PLACES, STANDARD_PATH, HostShell, RootShell, Runner, Shell, filled, page_blocks
from rollout import (ROOT_HOME, TOP, Apt, base_root, begin, check, copy_root, fail, fake_package, fetch, free_port,
                     login_line_error, prints, publish, run, signers)


# The pages in the order they run. docs/ci.md's roll-out reuses build/package, which must then be
# the default build, so it comes before the README builds the packages for the organisation;
# publishing every architecture needs the builds of docs/building.md; docs/fleet.md's machines
# take what README.md and docs/publishing.md published; docs/sbom.md reads that folder.
PAGES = ("docs/ci.md", "README.md", "docs/building.md", "docs/packages.md", "docs/publishing.md",
         "docs/serving.md", "docs/fleet.md", "docs/performance.md", "docs/sbom.md", "docs/threat-model.md")

# The organisation of the scenario: tests/rollout/corp.cmake's values, which no page shows.
ORGANISATION = {"provider": rollout.CORP["QUILLGATE_PROVIDER_HOST"], "client_id": rollout.CORP["QUILLGATE_CLIENT_ID"],
                "redirect_uri": rollout.CORP["QUILLGATE_REDIRECT_URI"], "maintainer": rollout.CORP_MAINTAINER}
# A host shell starts with these variables set, as the pages say a publisher has them: none, as
# every block assigns what it uses (test_every_variable_a_block_uses_is_assigned).
VARIABLES = {}


def debian(suite, folder, base, then=None):
    """A Debian root of suite, copied from base() (a base_root with Debian's sources), then given to then."""
    def make(root):
        copy_root(base(), root)
        if then:
            then(Apt(root))
    return RootShell(f"debian {suite}" if then is None else f"debian {suite} ({folder.name})", folder, make)


def set_up_by_hand(url, folder):
    """What a machine set up by hand before the keyring package has (Apt.setup_by_hand): the key
    of the folder at url in /etc/apt/keyrings/quillgate.gpg, a source that names it, and quillgate
    installed."""
    return lambda apt: apt.setup_by_hand(url, folder)


DISTRIBUTION = threading.Lock()


def distribution(work):
    """The stand-in for a Fedora's or a SUSE's own repository: empty packages named as the
    set-up blocks' first install names them, by name or by a file they hold (their programs are
    this machine's), in an rpm-md repository under work; returns its folder."""
    folder = work / "distribution"
    with DISTRIBUTION:
        if not (folder / "repodata").is_dir():
            for name, files in [("curl", ["/usr/bin/curl"]), ("ca-certificates", []),
                                ("gnupg2", ["/usr/bin/gpgv"]), ("gpg2", [])]:
                fake_package("rpm", name, "1", folder, work, files)
            run("createrepo_c", "--quiet", folder)
    return folder


class RpmRoot(HostShell):
    """A dnf or zypper root (client), which the blocks reach through wrappers of dnf or zypper
    and rpm first on PATH; the root's repositories hold the stand-in distribution, and first
    (the client's arguments) is installed from it when the root is made. A zypper block writes
    /etc/zypp/repos.d/, which is the root's here. /tmp is the place's own. A zypper root is a
    Debian 12 root with Debian's rpm in it, which the release RPM's %posttrans runs."""

    def __init__(self, client, folder, work, name=None, first=()):
        self.root, self.client, self.work, self.first = folder / folder.name, client, work, first
        if client == "dnf":
            # dnf reads a gpgkey=file:// path on this machine, not in its root (rollout.Dnf).
            self.pointed = ["/usr/bin/dnf", f"--installroot={self.root}", "--releasever=1",
                            f"--setopt=quillgate.gpgkey=file://{self.root}/etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate"]
            self.repos = self.root / "etc/yum.repos.d"
        else:
            # Its downloads go to the root's own /var/tmp (rollout.zypper_env).
            self.pointed = ["/usr/bin/env", f"ZYPPTMPDIR={self.root}/var/tmp", "/usr/bin/zypper",
                            "--root", str(self.root)]
            self.repos = self.root / "etc/zypp/repos.d"
        # As the machine's root runs them: Debian's rpm keeps its database in ~/.rpmdb, the
        # root's /root/.rpmdb here, where rollout's rpm --root reads it too.
        tools = {client: self.pointed, "rpm": ["/usr/bin/rpm", "--root", str(self.root)]}
        tools = {tool: "#!/bin/sh\nHOME=/root exec " + shlex.join(argv) + ' "$@"\n' for tool, argv in tools.items()}
        binds = [(folder / "tmp", "/tmp")] + ([(self.root / "etc/zypp", "/etc/zypp")] if client == "zypper" else [])
        super().__init__(name or client, folder, folder / "home", {"HOME": folder / "home"}, binds, tools)

    def prepare(self):
        super().prepare()
        if self.client == "zypper":
            # The release RPM's %posttrans imports its keys with the root's own rpm; Debian's
            # empty /var/lib/rpm goes, so that zypper takes the root's ~/.rpmdb (rollout.Zypper).
            copy_root(base_root("bookworm", ("rpm",)), self.root)
            (self.root / "var/lib/rpm").rmdir()
        for made in (self.repos, self.folder / "tmp", self.folder / "home"):
            made.mkdir(parents=True, exist_ok=True)
        (self.folder / "tmp").chmod(0o1777)
        (self.repos / "distribution.repo").write_text(
            f"[distribution]\nname=distribution\nbaseurl=file://{distribution(self.work)}\nenabled=1\ngpgcheck=0\n")
        if self.first:
            run(*self.pointed, *self.first, env=ROOT_HOME, what=f"{self.client} installing {' '.join(self.first)}")

    def installed(self):
        return run("rpm", "--root", self.root, "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}\\n", env=ROOT_HOME).out

    def downloads(self):
        return self.folder / "tmp"


def host(work, clone, keys, values):
    """The publishing host: this machine in clone, on a terminal, its GNUPGHOME keys', and its
    HOME, XDG_STATE_HOME, XDG_CACHE_HOME, /tmp and /usr/local folders of its own; VARIABLES set."""
    folder = work / "host"
    for made in ("tmp", "usr-local", "home", "state", "cache"):
        (folder / made).mkdir(parents=True)
    (folder / "tmp").chmod(0o1777)
    env = {"HOME": folder / "home", "GNUPGHOME": keys.home, "XDG_STATE_HOME": folder / "state",
           "XDG_CACHE_HOME": folder / "cache", **{name: values[key] for name, (_, key) in VARIABLES.items()}}
    return HostShell("host", folder, clone, env, [(folder / "tmp", "/tmp"), (folder / "usr-local", "/usr/local")],
                     terminal=True)



# --- The scenario --------------------------------------------------------------------------------

def download(url, into):
    """A download of the folder served at url: SHA256SUMS, its signature and every file it lists."""
    into.mkdir(parents=True)
    sums = fetch(f"{url}/SHA256SUMS")
    names = ["SHA256SUMS.asc"] + [line.split("  ", 1)[1] for line in sums.decode().splitlines()]
    (into / "SHA256SUMS").write_bytes(sums)
    for name in names:
        (into / name).parent.mkdir(parents=True, exist_ok=True)
        (into / name).write_bytes(fetch(f"{url}/{name}"))
    return into


def earlier_publish(folder, into, keys):
    """folder as an earlier publish wrote it: SHA256SUMS lists only the packages and is signed;
    of the rest, only what publish then wrote anew on every run, unlisted."""
    shutil.copytree(folder, into, symlinks=True)
    listed = sorted(p.name for p in into.iterdir() if re.fullmatch(r"quillgate.*\.(deb|rpm|tar\.gz)", p.name))
    kept = {*listed, "SHA256SUMS", "SHA256SUMS.asc", "deb", "rpm", "quillgate-archive-keyring.gpg",
            "RPM-GPG-KEY-quillgate", "quillgate.sources", "quillgate.pref", "quillgate.repo"}
    for path in into.iterdir():
        if path.name not in kept:
            shutil.rmtree(path) if path.is_dir() else path.unlink()
    (into / "SHA256SUMS").write_text(run("sha256sum", *listed, cwd=into).out)
    run("gpg", "--batch", "--local-user", keys.a, "--armor", "--detach-sign", "--yes", "--output",
        into / "SHA256SUMS.asc", into / "SHA256SUMS", env=keys.env(), what="signing the earlier SHA256SUMS")
    return into


def organisation_provider(clone):
    """The provider of the settings file that the README writes, once its placeholders are filled
    in: the organisation's."""
    written = re.search(r'QUILLGATE_PROVIDER_HOST "([^"]+)"', (clone / "README.md").read_text())[1]
    return filled(written, ORGANISATION)


# The path of the URL that the scenario serves the folder at, through docs/serving.md's nginx
# block: two folders, which no page shows.
SERVED_PATH = "/mirror/ravel-qg"
# The release that the scenario publishes after the pages, which the machines that docs/fleet.md
# set up then take (.ci/releases' release4: the organisation's provider and maintainer).
LATER_RELEASE = 4


def fingerprint_forms(keys):
    """The publishing key's fingerprint as people copy it, {form: fingerprint}: as gpgv prints
    it, as gpg --fingerprint does (in groups, two spaces in the middle), as dnf does (in groups),
    and in lower case."""
    listing = run("gpg", "--fingerprint", keys.a, env=keys.env(), what="gpg --fingerprint").out
    grouped = re.search(r"^ +((?:[0-9A-F]{4} +){9}[0-9A-F]{4})$", listing, re.M)
    check(grouped and grouped[1].replace(" ", "") == keys.a, f"gpg --fingerprint lists no {keys.a}:\n{listing}")
    return {"as gpgv prints it": keys.a, "as gpg --fingerprint prints it": grouped[1],
            "as dnf prints it": " ".join(keys.a[i:i + 4] for i in range(0, 40, 4)), "in lower case": keys.a.lower()}


@pytest.mark.rollout_order(0)  # minutes, mostly builds: it starts first
def test_docs(work, keys):
    folder = work / "srv" / "quillgate"
    folder.parent.mkdir()
    clone = work / "quillgate"
    run("git", "clone", "--quiet", "--no-local", TOP, clone, what="cloning the project")
    check(not [v for v in [*ORGANISATION.values(), SERVED_PATH] for page in PAGES if v in (clone / page).read_text()],
          "a page shows one of the scenario's organisation's values, which then prove nothing")
    check(set(PAGES) == {"README.md", *(f"docs/{p.name}" for p in (clone / "docs").glob("*.md"))},
          f"the pages that run, {', '.join(PAGES)}, are not README.md and docs/*.md")
    # The folder is served by docs/serving.md's nginx block from the start, at a URL with a path.
    with Nginx(nginx_block(clone), folder, work / "nginx", SERVED_PATH) as nginx:
        run_pages(work, keys, clone, folder, nginx)


def publisher(host_shell):
    """The environment of publish run as the publisher of the host."""
    return {**os.environ, "PATH": STANDARD_PATH, **{name: str(value) for name, value in host_shell.env.items()}}


def run_pages(work, keys, clone, folder, nginx):
    """The pages in their places, the folder served by nginx; then what they promise."""
    url = nginx.url
    values = {"url": url, "copy": f"{work}/server-copy/", "folder": folder, "fingerprint": keys.a, "source": clone,
              "listen": "listen 127.0.0.1:80;", **ORGANISATION}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        bases = {suite: pool.submit(base_root, suite, sources=True) for suite in ("bookworm", "trixie")}
        later = pool.submit(rollout.release, f"release{LATER_RELEASE}")
        places = {
            "host": [host(work, clone, keys, values)],
            "debian": [debian(s, work / f"debian-{s}", bases[s].result) for s in bases],
            "debian set up by hand": [debian(s, work / f"by-hand-{s}", bases[s].result, set_up_by_hand(url, folder))
                                      for s in bases],
            "dnf": [RpmRoot("dnf", work / "dnf", work)],
            "zypper": [RpmRoot("zypper", work / "zypper", work)],
        }
        # The set-up blocks take the fingerprint as each of them has it.
        forms = fingerprint_forms(keys)
        for shell, form in zip([*places["debian"], *places["dnf"], *places["zypper"]], forms):
            shell.values, shell.form = {"fingerprint": forms[form]}, form
        downloads = itertools.count(1)
        folders = {"the source tree": lambda: clone,
                   "a download of the published folder": lambda: download(url, work / f"download-{next(downloads)}"),
                   "a folder of an earlier publish": lambda: earlier_publish(folder, work / "earlier-publish", keys)}
        runner = Runner(clone, places, values, folders)
        runner.check_markers(PAGES)
        machines = None
        for page in PAGES:
            if page == "docs/fleet.md":
                # Its machines need only the folder published before it, which the pages after it
                # leave as it is: they run beside those.
                machines = pool.submit(beside, fleet, runner, page, places, work, clone, values, bases)
                continue
            begin(page)
            runner.run_page(page)
            if page == "README.md":
                readme_published(folder, keys, organisation_provider(clone), work)
            if page == "docs/publishing.md":
                # "Then publish into it, with --url", as the publisher of the host.
                for moved in runner.made["a folder of an earlier publish"]:
                    run("setsid", "-w", clone / "packaging/publish", "--key", keys.a, "--out", moved, "--url", url,
                        env=publisher(places["host"][0]), what="publish into the folder of an earlier publish, "
                        "moved by hand")
                    print(f"{moved.name}, moved by hand: publish takes it")
                withdrawn_as_said(clone, folder, places["host"][0])
                checked_by_hand(page, clone, places, values, folders, keys, forms)
            if page == "docs/serving.md":
                check(run("diff", "-r", folder, values["copy"], check=False).status == 0,
                      "the server's copy is not the published folder")
                print("the server's copy is the published folder")
                listed = [line.split("  ", 1)[1] for line in (folder / "SHA256SUMS").read_text().splitlines()]
                wrong = nginx_serves(nginx, folder, [*listed, "SHA256SUMS", "SHA256SUMS.asc"], [], OUTSIDE[:4])
                check(not wrong, "docs/serving.md's nginx block serves the published folder otherwise than its "
                      "table says:\n" + "\n".join(wrong))
                print(f"docs/serving.md's nginx block serves the {len(listed) + 2} files of the folder at {url} as its "
                      "table says, and nothing outside that path")
            if page == "docs/sbom.md":
                checked_by_hand(page, clone, places, values, folders, keys, forms)
        begin("docs/fleet.md, beside the pages after it")
        failed = machines.result()
        if failed:
            # Said while another page's step ran: said again under this one.
            fail(re.sub(r"^scenario [^:]*: ", "", getattr(failed, "msg", "") or repr(failed)))
        begin(f"release {LATER_RELEASE}, published after the machines first looked")
        later_release(places, folder, clone, keys, later.result())


def newest_release(folder):
    """The newest release of the quillgate .debs in folder, by their names."""
    found = [int(m[1]) for p in folder.glob("quillgate_*_amd64.deb")
             if (m := re.fullmatch(rf"quillgate_{re.escape(rollout.VERSION)}-([0-9]+)_amd64\.deb", p.name))]
    check(found, f"{folder} holds no quillgate .deb of {rollout.VERSION}")
    return max(found)


# The pages' checks of a download by hand, each run alone in a download of its own: what it says
# when the fingerprint given is not the signer's ({wrong} and {right} filled in).
BY_HAND = {"docs/publishing.md": ["SHA256SUMS is not signed by {wrong}\nIt is signed by {right} instead: the "
                                  "publisher's key may have been rotated"],
           "docs/sbom.md": ["quillgate.intoto.json is not signed by {wrong}\nIt is signed by {right} instead."]}


def checked_by_hand(page, clone, places, values, folders, keys, forms):
    """page's check of a download by hand, in a download of its own: given the fingerprint in
    each form that people copy (forms, {form: fingerprint}), it passes; given another fingerprint
    than the signer's, it fails, and says so (BY_HAND)."""
    blocks = [b for b in page_blocks(clone, page)[0] if b.folder == "a download of the published folder"]
    check(len(blocks) == 1, f"{page} has {len(blocks)} blocks for a download of the published folder, not one")
    wrong = ("0" if keys.a[0] != "0" else "1") + keys.a[1:]
    shell = places["host"][0]
    label = page.replace("/", "-").removesuffix(".md")
    # One download for every run: the block only reads it (and writes its own notes there).
    downloaded = folders["a download of the published folder"]()
    folders = {**folders, "a download of the published folder": lambda: downloaded}
    others = {form: given for form, given in forms.items() if given != keys.a}  # the page ran with keys.a
    for number, (form, given) in enumerate([*others.items(), ("another key's", wrong)]):
        by_hand = Runner(clone, places, {**values, "fingerprint": given}, folders)
        status, output = shell.run(by_hand.script(page, blocks, shell), f"{label}-by-hand-{number}")
        if given != wrong:
            check(status == 0, f"{page}'s check of a download by hand failed with the fingerprint {form}, {given!r} "
                  f"(exit status {status}):\n{rollout.tail(output)}")
            continue
        said = [s.format(wrong=wrong, right=keys.a) for s in BY_HAND[page]]
        check(status != 0 and all(s in output for s in said),
              f"{page}'s check of a download by hand passed, or did not say {said}, with the fingerprint {wrong}, "
              f"not the signer's {keys.a} (exit status {status}):\n{rollout.tail(output)}")
    print(f"{page}, line {blocks[0].line}: passes with the fingerprint {', '.join(others)}; a wrong one: "
          f"exit status {status}, {said}")


def withdrawal(clone):
    """docs/publishing.md's block that withdraws a release, with --withdraw and --keep-releases,
    run on the host; and the release it names."""
    page = "docs/publishing.md"
    found = [b for b in page_blocks(clone, page)[0] if b.kind == "run" and "--withdraw" in b.text]
    check(len(found) == 1 and found[0].place == "host" and "--keep-releases" in found[0].text,
          f"{page} has {len(found)} blocks that withdraw a release, not one run on the host with --keep-releases")
    return found[0], re.search(r"--withdraw (\S+)", found[0].text)[1]


def block_output(shell, block):
    """What block printed when its page ran in shell, from the page's log there."""
    log = shell.folder / "logs" / f"{block.page.replace('/', '-').removesuffix('.md')}.log"
    parts = re.split(r"^::: (\S+), line ([0-9]+) \(.*\) at [0-9.]+\r?$", log.read_text(errors="replace"), flags=re.M)
    found = [text for page, line, text in zip(parts[1::3], parts[2::3], parts[3::3])
             if (page, int(line)) == (block.page, block.line)]
    check(len(found) == 1, f"{log} holds {len(found)} outputs of {block.page}, line {block.line}, not one")
    return found[0].replace("\r\n", "\n")


def withdrawn_as_said(clone, folder, host_shell):
    """What docs/publishing.md's withdrawal promises of the folder: its record of withdrawn
    releases, which SHA256SUMS lists, names the release; no file of the release is left in the
    folder; and publish's line of success said that it withdrew it."""
    block, version = withdrawal(clone)
    record = folder / "withdrawn"
    check(record.is_file() and record.read_text() == f"{version}\n",
          f"{record} does not read {version!r} alone after {block.page}, line {block.line}: "
          f"{record.read_text() if record.is_file() else 'it is not there'!r}")
    digest = hashlib.sha256(record.read_bytes()).hexdigest()
    check(f"{digest}  withdrawn" in (folder / "SHA256SUMS").read_text().splitlines(),
          f"{folder}/SHA256SUMS does not list withdrawn with its digest {digest}")
    named = re.compile(rf"(?<![0-9.]){re.escape(version)}(?![0-9])")
    left = sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if named.search(p.name))
    check(not left, f"{folder} still holds files of the withdrawn {version}: {', '.join(left)}")
    output = block_output(host_shell, block)
    line = rf"^{re.escape(str(folder))}: [0-9]+ packages, [0-9]+ of them new, withdrew {re.escape(version)}, keyring"
    check(re.search(line, output, re.M), f"{block.page}, line {block.line}: publish's line of success does not say "
          f"that it withdrew {version} alone:\n{rollout.tail(output)}")
    print(f"{block.page}, line {block.line}: {folder.name}/withdrawn reads {version}, which SHA256SUMS lists; "
          f"no file of {version} is left; publish said \"withdrew {version}\"")


# How each client lists the versions of quillgate that its repositories offer, and how to read
# them from what it prints.
OFFERED = {"debian": ("apt-cache madison quillgate", r"^ *quillgate \| *(\S+) *\|"),
           "debian set up by hand": ("apt-cache madison quillgate", r"^ *quillgate \| *(\S+) *\|"),
           "dnf": ("dnf repoquery --available -q --qf '%{version}-%{release}' quillgate", r"^([0-9][^\s]*)$"),
           "zypper": ("zypper --non-interactive search --details --match-exact quillgate",
                      r"^[^|]*\| *quillgate *\| *package *\| *(\S+) *\|")}


def not_offered(places, clone, folder):
    """No machine's client offers the release that docs/publishing.md withdrew, and each offers
    the folder's newest."""
    _, version = withdrawal(clone)
    newest = f"{rollout.VERSION}-{newest_release(folder)}"
    for place, (command, pattern) in OFFERED.items():
        for shell in places[place]:
            status, output = shell.run(f"{command}\n", "offered")
            offered = re.findall(pattern, output.replace("\r\n", "\n"), re.M)
            check(status == 0 and newest in offered and version not in offered,
                  f"{shell.name}: {command} offers {offered}, not {newest} without the withdrawn {version} "
                  f"(exit status {status}):\n{rollout.tail(output)}")
            print(f"{shell.name}: {command.split()[0]} offers {', '.join(offered)}, not the withdrawn {version}")


def later_release(places, folder, clone, keys, built):
    """A release published after the machines that docs/fleet.md set up first looked at the
    folder: each takes it by what the page says, apt with apt-get update and upgrade, dnf with
    dnf upgrade and zypper with zypper update, with no --refresh, 11 minutes on (libfaketime), as
    an admin's upgrade does after the release."""
    provider = organisation_provider(clone)
    check(newest_release(folder) < LATER_RELEASE, f"the pages published release {newest_release(folder)}, not one "
          f"before {LATER_RELEASE}")
    run("setsid", "-w", clone / "packaging/publish", "--key", keys.a, "--out", folder, "--provider", provider, built,
        env=publisher(places["host"][0]), what=f"publishing release {LATER_RELEASE}")
    later = f"LD_PRELOAD={rollout.FAKETIME} FAKETIME=+11m NO_FAKE_STAT=1"
    upgrades = {"debian": "apt-get update -q && apt-get upgrade -y -q", "debian set up by hand":
                "apt-get update -q && apt-get upgrade -y -q", "dnf": f"{later} dnf upgrade -y",
                "zypper": f"{later} zypper --non-interactive update"}
    shells = [(shell, upgrades[place]) for place in upgrades for shell in places[place]]
    for shell, _ in shells:
        if shell in places["zypper"]:
            rollout.faketime_into(shell.root)  # for the root's rpm, which the release RPM's scriptlet runs

    def upgrade(given):
        shell, command = given
        return shell.run(f"{command}\n", "later-release")
    with concurrent.futures.ThreadPoolExecutor(len(shells)) as pool:
        done = list(pool.map(upgrade, shells))
    for (shell, command), (status, output) in zip(shells, done):
        check(status == 0, f"{shell.name}: {command} failed with exit status {status}:\n{rollout.tail(output)}")
        prints(shell.root, provider, LATER_RELEASE)


def readme_published(folder, keys, provider, work):
    """What the README's Publishing leaves: folder signed by the publishing key alone, every file
    its SHA256SUMS lists as listed, and a quillgate .deb whose executable prints provider's login
    URL with the organisation's client id and redirect URI, which the README's settings file sets."""
    sums, signature = folder / "SHA256SUMS", folder / "SHA256SUMS.asc"
    check(signers(keys.env(), signature, sums) == [keys.a], f"{signature} is not signed by {keys.a} alone")
    run("sha256sum", "--quiet", "-c", "SHA256SUMS", cwd=folder, what="sha256sum -c in the published folder")
    debs = sorted(folder.glob("quillgate_*_amd64.deb"))
    check(len(debs) == 1, f"the published folder holds {[d.name for d in debs]}, not one quillgate .deb")
    unpacked = work / "readme-deb"
    run("dpkg-deb", "-x", debs[0], unpacked)
    line = run(unpacked / "usr/bin/quillgate").out
    error = login_line_error(line, provider)
    check(error is None, f"the README's {debs[0].name}: quillgate {error}")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(line.strip().split(": ", 1)[1]).query)
    check(query.get("client_id") == [ORGANISATION["client_id"]] and
          query.get("redirect_uri") == [ORGANISATION["redirect_uri"]],
          f"the README's {debs[0].name}: quillgate printed {line.strip()!r}, without the organisation's client id "
          f"{ORGANISATION['client_id']} and redirect URI {ORGANISATION['redirect_uri']}")
    print(f"README.md: {folder} is signed by {keys.a}, and {debs[0].name} prints {provider}")


def beside(function, *args):
    """function(*args), run beside the pages: what it raised, if anything, to be raised again
    once the pages are done."""
    try:
        function(*args)
    except BaseException as failed:  # a failed check is pytest's, not an Exception
        return failed
    return None


def fleet(runner, page, places, work, clone, values, bases):
    """docs/fleet.md's blocks on the machines, then what they promise: each machine prints the
    organisation's provider, and those set up by hand have moved to the keyring package; and each
    client's set-up block given a wrong fingerprint."""
    runner.run_page(page)
    provider, release = organisation_provider(clone), newest_release(runner.values["folder"])
    for shell in [shell for place in PLACES if place != "host" for shell in places.get(place, [])]:
        if getattr(shell, "form", None):
            print(f"{shell.name}: set up with the fingerprint {shell.form}: {shell.values['fingerprint']!r}")
        prints(shell.root, provider, release)
    not_offered(places, clone, runner.values["folder"])
    for shell in places["debian set up by hand"]:
        apt = Apt(shell.root)
        check(apt.keyring(), f"{shell.name} has not moved to the keyring package")
        for old in ("etc/apt/sources.list.d/quillgate.sources", "etc/apt/keyrings/quillgate.gpg"):
            check(not (shell.root / old).exists(), f"{shell.name} still has /{old}")
        update = apt("apt-get", "update", "-q")
        check(not re.search("Conflicting|conffile", update.out + update.err),
              f"{shell.name}'s sources conflict after the move\n{update.report()}")
        print(f"{shell.name}: moved to quillgate-archive-keyring {apt.keyring()}")
    wrong_fingerprint(work, clone, values, bases)


def wrong_fingerprint(work, clone, values, bases):
    """Each client's set-up block of docs/fleet.md, given a fingerprint that differs from the
    publishing key's in its first digit, on a machine that has what the block installs first:
    the block fails after the download of SHA256SUMS.asc and before that of the keyring package,
    naming the publishing key as the one that signed and saying that it may have been rotated,
    and the machine's packages are as they were."""
    right = values["fingerprint"]
    wrong = ("0" if right[0] != "0" else "1") + right[1:]
    # What each set-up block installs first, from the machine's own distribution.
    places = {
        "debian": [debian(s, work / f"wrong-{s}", bases[s].result, lambda apt: apt(
                       "sh", "-c", "apt-get update -q && apt-get install -y -q curl ca-certificates gpgv"))
                   for s in bases],
        "dnf": [RpmRoot("dnf", work / "wrong-dnf", work, "dnf (a wrong fingerprint)",
                        ("install", "-y", "curl", "ca-certificates", "gnupg2"))],
        "zypper": [RpmRoot("zypper", work / "wrong-zypper", work, "zypper (a wrong fingerprint)",
                           ("--non-interactive", "install", "curl", "ca-certificates", "gpg2"))],
    }
    shells = [shell for machines in places.values() for shell in machines]
    with concurrent.futures.ThreadPoolExecutor(len(shells)) as pool:
        list(pool.map(Shell.ensure, shells))
    before = {shell: shell.installed() for shell in shells}
    outcomes = Runner(clone, places, {**values, "fingerprint": wrong}).outcomes("docs/fleet.md")
    check(set(outcomes) == set(shells), "docs/fleet.md has no set-up block for "
          f"{', '.join(shell.name for shell in shells if shell not in outcomes)}")
    for shell, failed in outcomes.items():
        check(failed is not None, f"{shell.name}: the set-up block took the fingerprint {wrong}, not the key's {right}")
        check(shell.installed() == before[shell], f"{shell.name}: the set-up block given a wrong fingerprint changed "
              f"the packages installed\n{failed}")
        fetched = [sorted(p.name for p in d.iterdir()) for d in shell.downloads().glob("tmp.*")
                   if (d / "SHA256SUMS.asc").exists()]
        check(len(fetched) == 1 and not any(re.match(r"quillgate-(archive-keyring_|release-)", n) for n in fetched[0]),
              f"{shell.name}: the set-up block given a wrong fingerprint did not stop at its check, having fetched "
              f"{fetched}\n{failed}")
        named = f"It is signed by {right} instead: the publisher's key may have been rotated"
        check(f"SHA256SUMS is not signed by {wrong}\n{named}" in failed.output,
              f"{shell.name}: the set-up block given a wrong fingerprint does not say that {right} signed, and that "
              f"the key may have been rotated\n{failed}")
        print(f"{shell.name}: a wrong fingerprint: exit status {failed.status}, "
              f"after fetching {', '.join(fetched[0])}; nothing installed; {right} named as the signer")


# A command of docs/fleet.md broken in the block of a place: (place, the command, broken, what
# the output then shows).
BROKEN = [
    ("debian", 'curl -fsSLO "$url/quillgate-archive-keyring_${kv}_all.deb"',
     'curl -fsSLO "$url/quillgate-archive-keyring_${kv}_al.deb"', "404"),
    ("debian set up by hand", "apt-get install quillgate-archive-keyring",
     "apt-get install quillgate-archive-keyrin", "Unable to locate package quillgate-archive-keyrin"),
    ("dnf", "dnf install -y quillgate\n", "dnf install -y quilgate\n", "No match for argument: quilgate"),
    ("zypper", "zypper --non-interactive install quillgate\n", "zypper --non-interactive install quilgate\n",
     "quilgate"),
]


@pytest.mark.rollout_order(10)
@pytest.mark.parametrize("place,command,broken,shows", BROKEN, ids=[b[0].replace(" ", "-") for b in BROKEN])
def test_a_broken_command_fails(place, command, broken, shows, work, keys, served, package):
    """docs/fleet.md with one command broken in the block of place, in a copy: the runner fails,
    naming the page and that block, with its output."""
    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider",
            rollout.DEFAULT_PROVIDER, package)
    copy = work / "pages"
    (copy / "docs").mkdir(parents=True)
    page = (TOP / "docs/fleet.md").read_text()
    block = next(b for b in page_blocks(TOP, "docs/fleet.md")[0] if b.place == place)
    lines = page.splitlines(keepends=True)
    end = block.line - 1 + len(block.text.splitlines())
    inside = "".join(lines[block.line - 1:end])
    check(inside.count(command) == 1, f"docs/fleet.md's block at line {block.line} holds {command!r} "
          f"{inside.count(command)} times, not once")
    (copy / "docs/fleet.md").write_text("".join(lines[:block.line - 1]) + inside.replace(command, broken)
                                        + "".join(lines[end:]))

    def base():
        return base_root("bookworm", sources=True)
    shells = {"debian": debian("bookworm", work / "debian", base),
              "debian set up by hand": debian("bookworm", work / "by-hand", base,
                                              set_up_by_hand(served.url, served.out)),
              "dnf": RpmRoot("dnf", work / "dnf", work),
              "zypper": RpmRoot("zypper", work / "zypper", work)}
    values = {"url": served.url, "copy": f"{work}/server-copy/", "folder": served.out, "fingerprint": keys.a,
              "source": TOP, "listen": "listen 127.0.0.1:80;", **ORGANISATION}
    failed = Runner(copy, {place: [shells[place]]}, values).outcomes("docs/fleet.md")[shells[place]]
    check(failed is not None, f"docs/fleet.md with {command.strip()!r} broken into {broken.strip()!r} ran")
    check(failed.block.page == "docs/fleet.md" and failed.block.line == block.line,
          f"the failure names {failed.block.page}, line {failed.block.line}, not the broken block at line {block.line}")
    check(f"docs/fleet.md, the block at line {block.line}" in str(failed), f"the failure does not say where:\n{failed}")
    check(shows in failed.output, f"the failure's output does not show {shows!r}:\n{failed}")
    print(str(failed).splitlines()[0])


# Pages and what page_blocks makes of them: the blocks as (line, kind, place, folder), and the
# problems, each by its beginning.
MARKED = [
    ("Text:\n\n<!-- run: host -->\n    make\n", [(4, "run", "host", "")], []),
    ("Text:\n\n<!-- run: dnf -->\n```sh\nmake\n```\n", [(4, "run", "dnf", "")], []),
    ("Text:\n\n<!-- run: host, in the source tree -->\n    make\n", [(4, "run", "host", "the source tree")], []),
    ("- an item:\n\n  <!-- not commands: sample output -->\n      output\n", [(4, "not commands", "", "")], []),
    ("Text:\n\n<!-- not run: no bucket -->\n    aws s3 sync\n\n    more\n", [(4, "not run", "", "")], []),
    ("Text:\n\n    make\n", [], ["page.md, line 3: a code block without a marker"]),
    ("Text:\n\n```sh\nmake\n```\n", [], ["page.md, line 3: a code block without a marker"]),
    ("Text:\n<!-- run: host -->\n\n    make\n", [], ["page.md, line 4: a code block without a marker",
                                                   "page.md, line 2: a marker with no code block"]),
    ("Text\n    <!-- run: host -->\n    not code\n", [], ["page.md, line 2: a marker with no code block"]),
    ("Text:\n\n<!-- run: laptop -->\n    make\n", [(4, "run", "laptop", "")], ["page.md, line 4: no place is called"]),
    ("Text:\n\n<!-- not run: -->\n    make\n", [], ["page.md, line 4: its marker <!-- not run: --> says nothing"]),
    ("Text:\n\n<!-- run: debian, in the source tree -->\n    make\n", [(4, "run", "debian", "the source tree")],
     ["page.md, line 4: 'the source tree' is not a folder of the host's"]),
    ("Text:\n\n<!-- run: host, in my folder -->\n    make\n", [(4, "run", "host", "my folder")],
     ["page.md, line 4: 'my folder' is not a folder of the host's"]),
]


@pytest.mark.parametrize("page,blocks,problems", MARKED)
def test_markers(page, blocks, problems, tmp_path):
    (tmp_path / "page.md").write_text(page)
    found, said = page_blocks(tmp_path, "page.md")
    assert [(b.line, b.kind, b.place, b.folder) for b in found] == blocks
    assert len(said) == len(problems) and all(s.startswith(p) for s, p in zip(said, problems)), said


VALUES = {"url": "http://127.0.0.1:9/quillgate", "copy": "/w/copy/", "folder": "/w/srv/quillgate", "fingerprint": "ABC",
          "new_fingerprint": "DEF", "provider": "https://sso.example.test:1", "client_id": "c1",
          "redirect_uri": "https://r.example.test/cb", "maintainer": "M T <m@m.example.test>",
          "listen": "listen 127.0.0.1:9;"}
FILLED = [
    ('url=https://packages.corp.example/quillgate', 'url=http://127.0.0.1:9/quillgate'),
    ('--url https://packages.corp.example/quillgate/deb', '--url http://127.0.0.1:9/quillgate/deb'),
    ('publish --key FINGERPRINT --out /srv/quillgate \\', 'publish --key ABC --out /w/srv/quillgate \\'),
    ('rsync -a DIR/ server:/srv/quillgate/', 'rsync -a /w/srv/quillgate/ /w/copy/'),
    ('aws s3 cp "DIR/$f" x', 'aws s3 cp "/w/srv/quillgate/$f" x'),
    ('fingerprint=FINGERPRINT', 'fingerprint=ABC'),
    ('new=NEW_FINGERPRINT fingerprint=FINGERPRINT', 'new=DEF fingerprint=ABC'),
    # What is not a placeholder stays: the shell's own variables, longer words, other hosts.
    ('gpg --export "$fingerprint" $DIR', 'gpg --export "$fingerprint" $DIR'),
    ('DIRS MY_DIR DIR_2 FINGERPRINTS', 'DIRS MY_DIR DIR_2 FINGERPRINTS'),
    ('https://idp.corp.example:8443 packages.corp.example', 'https://sso.example.test:1 packages.corp.example'),
    ('-DQUILLGATE_CLIENT_ID=quillgate-cli -DQUILLGATE_REDIRECT_URI=https://app.corp.example/callback',
     '-DQUILLGATE_CLIENT_ID=c1 -DQUILLGATE_REDIRECT_URI=https://r.example.test/cb'),
    ('https://idp.corp.example packages.corp.example', 'https://idp.corp.example packages.corp.example'),
    ('set(QUILLGATE_PACKAGE_MAINTAINER "Corp IT <it@corp.example>" CACHE STRING "" FORCE)',
     'set(QUILLGATE_PACKAGE_MAINTAINER "M T <m@m.example.test>" CACHE STRING "" FORCE)'),
    ('    listen 80;\n    root /srv/quillgate;', '    listen 127.0.0.1:9;\n    root /w/srv/quillgate;'),
    ('listen 8080; listen 80.1;', 'listen 8080; listen 80.1;'),
]


@pytest.mark.parametrize("text,becomes", FILLED)
def test_placeholders(text, becomes):
    assert filled(text, VALUES) == becomes


def test_a_place_under_the_folder_it_binds_over_keeps_its_paths(tmp_path):
    """A checkout under /tmp: the place's own /tmp is bound over the machine's, and its
    script, HOME, tools and other binds, all under the old /tmp, are still there."""
    machine_tmp = tmp_path / "tmp"
    place = machine_tmp / "tmp.clone" / "build" / "place"
    (place / "other").mkdir(parents=True)
    (place / "other" / "marker").write_text("other\n")
    (place / "tmp").mkdir()
    (machine_tmp / "left").write_text("the machine's\n")
    shell = HostShell("place", place, place, {"HOME": place / "home"},
                      [(place / "tmp", str(machine_tmp)), (place / "other", str(tmp_path / "usr-local"))],
                      {"tool": "#!/bin/sh\necho tool ran\n"})
    (tmp_path / "usr-local").mkdir()
    status, output = shell.run(f"tool\nls {machine_tmp}\ncat {tmp_path}/usr-local/marker\necho \"$HOME\"\n", "t")
    assert status == 0, output
    assert output.split("\n")[:4] == ["tool ran", "tmp.clone", "other", str(place / "home")]


# --- docs/serving.md's nginx server block ------------------------------------------------------

def nginx_block(root):
    """docs/serving.md's nginx server block (the one block that starts with "server {"), as the
    page at root has it."""
    found = [b for b in page_blocks(root, "docs/serving.md")[0] if b.text.startswith("server {")]
    check(len(found) == 1, f"docs/serving.md has {len(found)} nginx server blocks, not one")
    return found[0]


# The Cache-Control of docs/serving.md's table, as this test reads the table: by a file's path in DIR.
NAMING = {"deb/dists/stable/InRelease", "deb/dists/stable/Release", "deb/dists/stable/Release.gpg",
          "rpm/repodata/repomd.xml", "rpm/repodata/repomd.xml.asc", "SHA256SUMS", "SHA256SUMS.asc"}
IMMUTABLE, DAY, FIVE_MINUTES = "public, max-age=31536000, immutable", "public, max-age=86400", "public, max-age=300"


def table_cache_control(path):
    if path in NAMING:
        return "no-cache"
    top = "/" not in path
    if (path.startswith("deb/pool/") or "/by-hash/" in path or path.startswith("rpm/repodata/")
            or (top and re.fullmatch(r"quillgate.*\.deb|quillgate-.*\.tar\.gz", path))):
        return IMMUTABLE
    return DAY if path.endswith(".rpm") else FIVE_MINUTES


# The path of the URL in docs/serving.md's nginx block, which the scenario's own URL's path
# takes the place of.
URL_PATH = {"/quillgate/": ("the path of the URL the folder is served at, with a / after it", "path")}


class Nginx:
    """Debian's nginx on 127.0.0.1 and a free port, running docs/serving.md's server block with
    only the folder's path, the URL's path (path, "/a/b") and the listen address filled in, its
    files in folder; url is where it serves the folder."""

    def __init__(self, block, served, folder, path):
        self.folder, self.port = folder, free_port()
        self.url = f"http://127.0.0.1:{self.port}{path}"
        folder.mkdir(parents=True, exist_ok=True)
        server = filled(block.text, {"folder": served, "listen": f"listen 127.0.0.1:{self.port};", "url": self.url,
                                     "path": f"{path}/"}, URL_PATH)
        (folder / "quillgate.conf").write_text(server)
        # nginx's own page, in the root of a server that names none, as Debian's has one.
        (folder / "html").mkdir(exist_ok=True)
        (folder / "html/index.html").write_text("<p>Welcome to nginx!</p>\n")
        (folder / "nginx.conf").write_text(
            f"user root;\ndaemon off;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
            f"events {{ worker_connections 64; }}\n"
            f"http {{ include /etc/nginx/mime.types; access_log off; client_body_temp_path {folder}/body;\n"
            f"  include {folder}/quillgate.conf; }}\n")
        run("nginx", "-t", "-q", "-p", folder, "-e", folder / "error.log", "-c", folder / "nginx.conf",
            what="nginx -t on docs/serving.md's server block")

    def __enter__(self):
        self.process = subprocess.Popen(["nginx", "-p", self.folder, "-e", self.folder / "error.log", "-c",
                                         self.folder / "nginx.conf"], stdin=subprocess.DEVNULL)
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.1)
        fail(f"nginx did not come up:\n{rollout.tail((self.folder / 'error.log').read_text(errors='replace'))}")

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait(timeout=30)

    def get(self, path, outside=False):
        """(status, Cache-Control, body) of a GET of path in the folder served, or, outside, of
        path from the server's top."""
        url = f"http://127.0.0.1:{self.port}/{path}" if outside else f"{self.url}/{urllib.parse.quote(path)}"
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                return answer.status, answer.headers.get_all("Cache-Control"), answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get_all("Cache-Control"), b""


def nginx_serves(nginx, served, paths, hidden, outside=()):
    """Each of paths (in served) comes as it is with the table's Cache-Control, once; each of
    hidden, and each of outside (from the server's top), is refused. Returns what is wrong, one
    line each."""
    wrong = []
    for path in paths:
        status, fields, body = nginx.get(path)
        want = table_cache_control(path)
        if (status, fields) != (200, [want]) or body != (served / path).read_bytes():
            wrong.append(f"{path}: {status}, Cache-Control {fields}, not 200 and {want!r} with its bytes")
    for path, far in [(path, False) for path in hidden] + [(path, True) for path in outside]:
        status, fields, _ = nginx.get(path, far)
        if status not in (403, 404) or fields:
            wrong.append(f"{'/' + path if far else path} ({'outside the path' if far else 'hidden or a link'}): "
                         f"{status}, Cache-Control {fields}, not refused uncached")
    return wrong


HIDDEN = [".publish.lock", ".~tmp~/SHA256SUMS", "deb/.~tmp~/dists/stable/InRelease",
          "deb/dists/stable/.InRelease.swp", "rpm/repodata/.git/config", "a link.deb", "deb/link/Release"]


# A small DIR: every kind of file of docs/serving.md's table, as this test reads it, and the
# Cache-Control that the table gives it.
SERVED = {
    "SHA256SUMS": "no-cache", "SHA256SUMS.asc": "no-cache", "deb/dists/stable/InRelease": "no-cache",
    "deb/dists/stable/Release": "no-cache", "deb/dists/stable/Release.gpg": "no-cache",
    "rpm/repodata/repomd.xml": "no-cache", "rpm/repodata/repomd.xml.asc": "no-cache",
    "deb/pool/main/q/quillgate/quillgate_0.1.0-2_amd64.deb": IMMUTABLE, "quillgate_0.1.0-2_amd64.deb": IMMUTABLE,
    "quillgate-archive-keyring_3_all.deb": IMMUTABLE, "quillgate-0.1.0-2-linux-x86_64.tar.gz": IMMUTABLE,
    f"deb/dists/stable/main/binary-amd64/by-hash/SHA256/{'a' * 64}": IMMUTABLE,
    f"deb/dists/stable/main/binary-amd64/by-hash/SHA512/{'b' * 128}": IMMUTABLE,
    f"rpm/repodata/{'c' * 64}-primary.xml.gz": IMMUTABLE,
    "quillgate-0.1.0-2.x86_64.rpm": DAY, "rpm/quillgate-0.1.0-2.x86_64.rpm": DAY,
    "quillgate-release-3-1.noarch.rpm": DAY,
    "deb/dists/stable/main/binary-amd64/Packages": FIVE_MINUTES,
    "deb/dists/stable/main/binary-amd64/Packages.gz": FIVE_MINUTES, "quillgate-archive-keyring.gpg": FIVE_MINUTES,
    "RPM-GPG-KEY-quillgate": FIVE_MINUTES, "quillgate.sources": FIVE_MINUTES, "quillgate.repo": FIVE_MINUTES,
    "retained": FIVE_MINUTES, "index.html": FIVE_MINUTES, "quillgate.intoto.json": FIVE_MINUTES,
    # Names that only look like the files that name the others.
    "deb/dists/stable/main/binary-amd64/Release": FIVE_MINUTES, "SHA256SUMS.txt": FIVE_MINUTES,
    "Release": FIVE_MINUTES, "InRelease.deb": FIVE_MINUTES,
}


# What the block must not serve from outside the URL's path, /mirror/qg here: nginx's own page,
# DIR's files at the top, beside the path, one folder up, and beside DIR, through a path that
# only begins as the URL's does.
OUTSIDE = ["", "index.html", "SHA256SUMS", "deb/dists/stable/InRelease", "quillgate_0.1.0-2_amd64.deb", "mirror/SHA256SUMS",
           "mirror/qg", "mirror/qg../secret", "mirror/qg../quillgate/SHA256SUMS", "mirror/qgSHA256SUMS"]


@pytest.mark.skipif(not shutil.which("nginx"), reason="nginx is not installed")
def test_the_nginx_block_serves_the_table(tmp_path):
    """docs/serving.md's nginx block, run by Debian's nginx over a small DIR at a URL's path that
    no page shows: every file with the table's Cache-Control; hidden files and folders, links and
    everything outside the path refused."""
    served = tmp_path / "srv" / "quillgate"
    for path in [*SERVED, *HIDDEN[:5]]:
        (served / path).parent.mkdir(parents=True, exist_ok=True)
        (served / path).write_bytes(f"{path}\n".encode())
    (served / "a link.deb").symlink_to("quillgate_0.1.0-2_amd64.deb")
    (served / "deb/link").symlink_to("dists/stable")
    (tmp_path / "srv" / "secret").write_text("beside DIR\n")
    assert [p for p, want in SERVED.items() if table_cache_control(p) != want] == []
    with Nginx(nginx_block(TOP), served, tmp_path / "nginx", "/mirror/qg") as nginx:
        assert nginx_serves(nginx, served, SERVED, HIDDEN, OUTSIDE) == []


# --- Variables that the blocks use --------------------------------------------------------------

# What a shell has without a page assigning it.
ENVIRONMENT = {"HOME", "PATH", "PWD", "USER", "LANG", "GNUPGHOME", "TMPDIR"}


def unassigned(root, page):
    """The shell variables that a block of page (at root) to be run uses ($name or ${name...})
    before any block of its place, or itself, assigns them (name=..., for name in ..., read
    name..., and jq's ... as $name), as (line, place, sorted names)."""
    assigned, found = {}, []
    for block in page_blocks(root, page)[0]:
        if block.kind != "run":
            continue
        text = block.text
        have = assigned.setdefault(block.place, set())
        have |= set(re.findall(r"(?:^|[\s;(&|'])([A-Za-z_]\w*)=", text))
        have |= set(re.findall(r"\bfor ([A-Za-z_]\w*) in\b", text)) | set(re.findall(r"\bas \$(\w+)", text))
        for names in re.findall(r"\bread(?: -\w+)*((?: [A-Za-z_]\w*)+)", text):
            have |= set(names.split())
        missing = set(re.findall(r"\$\{?([A-Za-z_]\w*)", text)) - have - ENVIRONMENT
        if missing:
            found.append((block.line, block.place, sorted(missing)))
    return found


ASSIGNED = [
    ("<!-- run: host -->\n    fingerprint=ABC\n    gpg --export \"$fingerprint\"\n", []),
    ("<!-- run: host -->\n    gpg --export \"$fingerprint\"\n", [(2, "host", ["fingerprint"])]),
    ("<!-- run: host -->\n    f=1\n\n<!-- run: debian -->\n    echo ${f}\n", [(5, "debian", ["f"])]),
    ("<!-- run: host -->\n    f=1\n\n<!-- run: host -->\n    echo ${f:-0} $HOME\n", []),
    ("<!-- run: host -->\n    for f in a b; do echo \"$f\"; done\n", []),
    ("<!-- run: host -->\n    ls | while read -r a b; do echo \"$a $b $c\"; done\n", [(2, "host", ["c"])]),
    ("<!-- not run: an example -->\n    echo $nothing\n", []),
]


@pytest.mark.parametrize("page, found", ASSIGNED)
def test_unassigned_variables_are_found(page, found, tmp_path):
    (tmp_path / "page.md").write_text(page)
    assert unassigned(tmp_path, "page.md") == found


def test_every_variable_a_block_uses_is_assigned():
    """A block run as written assigns every variable it uses, or a block before it of the same
    place and page does: the reader runs what the page shows, with nothing set beforehand."""
    found = [f"{page}, line {line} ({place}): {', '.join(names)}" for page in PAGES
             for line, place, names in unassigned(TOP, page)]
    assert not found, "blocks that use variables that no block assigns:\n" + "\n".join(found)
