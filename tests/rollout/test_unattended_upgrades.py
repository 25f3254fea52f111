"""Upgrades without an admin, and the set-up blocks of docs/fleet.md as they are written: into a
new folder the organisation publishes its release 2, whose maintainer's name becomes the apt
repository's Origin; a Debian 12 root with unattended-upgrades, curl and ca-certificates runs the
Debian block, which stops before installing anything when the fingerprint is not the signer's
and otherwise installs release 2. Once release 4 is published, unattended-upgrade --dry-run -d
would not upgrade quillgate until the block that allows the origin runs; then it would, and a
real run does. The Fedora and SUSE blocks are shell that parses, and the Fedora one works out
the keyring version that the published SHA256SUMS lists."""

import hashlib
import html
import json
import re
import shutil
import textwrap
import urllib.parse

import pytest

from rollout import (CORP_ORIGIN, DEFAULT_PROVIDER, RELEASE2_PROVIDER, RUNS, TOP, Apt, Keys, base_root, check,
                     copy_root, inroot, keys_in, prints, publish, release, run, stop_agents, tail)
from pages import PLACES, HostShell, Runner, page_blocks  # noqa: E402

ROTATION = "publishing host during a rotation"
# Where the keyring .deb puts the pattern that allows its repository, as docs/fleet.md says.
UNATTENDED_PATH = "/etc/apt/apt.conf.d/51quillgate-archive-keyring"
assert ROTATION in PLACES

pytestmark = pytest.mark.rollout_order(20)

# The set-up blocks, each by a line only it holds: the package manager it ends with.
SETUP_BLOCKS = {"debian": "apt-get install -y quillgate",
                "fedora": "dnf install -y quillgate",
                "suse": "zypper --non-interactive install quillgate"}


def docs_block(line):
    """The one indented block of docs/fleet.md that holds line, as the shell reads it."""
    text = (TOP / "docs/fleet.md").read_text()
    found = [textwrap.dedent(b) for b in re.findall(r"(?:^ {4}.*\n)+", text, re.M)
             if line in textwrap.dedent(b).splitlines()]
    check(len(found) == 1, f"docs/fleet.md has {len(found)} blocks with the line {line!r}, not one")
    return found[0]


def filled_in(block, url, fingerprint):
    """block with its url= and fingerprint= lines, the only ones to fill in, given url and
    fingerprint."""
    lines = block.splitlines()
    check([line.split("=")[0] for line in lines[:4]] == ["(", "set -e", "url", "fingerprint"],
          f"the set-up block does not start with (, set -e, url= and fingerprint=:\n{block}")
    return "\n".join([*lines[:2], f"url={url}", f"fingerprint={fingerprint}", *lines[4:]]) + "\n"


def page_names_what_quillgate_prints(index, root):
    """The folder's index.html names, as code, the provider origin, the client id and each
    redirect URI of the line that the quillgate installed in root prints."""
    line = run("chroot", root, "/usr/bin/quillgate").out.strip()
    url = urllib.parse.urlsplit(line.split(": ", 1)[1])
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    printed = [f"{url.scheme}://{url.netloc}", *query["client_id"], *query["redirect_uri"][0].split(",")]
    text = index.read_text()
    missing = [value for value in printed if f"<code>{html.escape(value)}</code>" not in text]
    check(not missing, f"{index.name} does not name {missing}, which quillgate prints: {line}")
    print(f"{index.name} names {', '.join(printed)}")


def rotation(work, keys, served, apt, base):
    """docs/fleet.md's rotation, its blocks for the publishing host run as written one by one
    (the new key made, step 1, step 2), each in a shell of its own on a terminal, in the source
    tree: apt, set up before, follows each step by unattended-upgrade alone; a new machine set up
    with the announced fingerprint installs quillgate, and one set up with the old stops at the
    check."""
    blocks = [b for b in page_blocks(TOP, "docs/fleet.md")[0] if b.place == ROTATION]
    check(len(blocks) == 3, f"docs/fleet.md has {len(blocks)} blocks for the {ROTATION}, not 3 (make the key, "
          f"step 1, step 2)")
    folder = work / "rotation"
    (folder / "home").mkdir(parents=True)
    host = HostShell(ROTATION, folder, TOP, {"HOME": folder / "home", "GNUPGHOME": keys.home,
                                               "XDG_STATE_HOME": RUNS / "publisher-state",
                                               "XDG_CACHE_HOME": RUNS / "publisher-cache"}, terminal=True)
    values = {"url": served.url, "folder": served.out, "fingerprint": keys.a, "copy": "/nonexistent/",
              "source": TOP, "listen": "listen 80;", "new_fingerprint": ""}

    def step(number):
        block = blocks[number]
        status, output = host.run(Runner(TOP, {}, values).script("docs/fleet.md", [block], host), f"rotation-{number}")
        check(status == 0, f"docs/fleet.md, the block at line {block.line} ({ROTATION}) failed with exit status "
              f"{status}\n--- the block:\n{block.text}--- its output:\n{tail(output, 30)}")
        return output

    made = re.findall(r"^([0-9A-F]{40})\s*$", step(0), re.M)
    check(len(made) == 1 and made[0] not in (keys.a, keys.b), f"making the new key printed {made}, not one new fingerprint")
    new = values["new_fingerprint"] = made[0]
    first = re.search(r"new keyring packages ([0-9]+)", step(1))
    check(first, "step 1 made no new keyring packages")
    apt("apt-get", "update", "-q")
    apt("unattended-upgrade", "-d")
    keyring = apt.root / "usr/share/keyrings/quillgate-archive-keyring.gpg"
    check(apt.keyring() == first[1] and keys_in(keyring) == sorted([keys.a, new]),
          f"after step 1, the machine has keyring package {apt.keyring()} with {keys_in(keyring)}, not {first[1]} "
          f"with {keys.a} and {new}")
    second = re.search(r"new keyring packages ([0-9]+)", step(2))
    check(second and int(second[1]) > int(first[1]), "step 2 made no new keyring packages")
    update = apt("apt-get", "update", "-q")
    check(not re.search(r"NO_PUBKEY|not signed|^W: ", update.out + update.err, re.M),
          f"after step 2, apt refuses the repository\n{update.report()}")
    apt("unattended-upgrade", "-d")
    check(apt.keyring() == second[1] and keys_in(keyring) == [new],
          f"after step 2, the machine has keyring package {apt.keyring()} with {keys_in(keyring)}, not {second[1]} "
          f"with {new} alone")
    prints(apt.root, RELEASE2_PROVIDER, 4)
    print(f"the machine set up before followed the rotation to {new} by unattended-upgrade alone")

    debian = docs_block(SETUP_BLOCKS["debian"])
    later = Apt(copy_root(base, work / "set-up-after-the-rotation"))
    for fingerprint, name in [(keys.a, "old"), (new, "announced")]:
        (later.root / "tmp" / name).mkdir()
        (later.root / "tmp" / name / "setup.sh").write_text(filled_in(debian, served.url, fingerprint))
    old = later("sh", "-c", "cd /tmp/old && sh ./setup.sh", check=False)
    check(old.status != 0 and f"SHA256SUMS is not signed by {keys.a}" in old.err and later.keyring() == "",
          f"a machine set up after the rotation with the old fingerprint went on\n{old.report()}")
    print(old.err.strip().splitlines()[-1])
    later("sh", "-c", "cd /tmp/announced && sh ./setup.sh")
    check(later.keyring() == second[1], f"a machine set up from the announcement has keyring {later.keyring()!r}, "
          f"not {second[1]}")
    prints(later.root, RELEASE2_PROVIDER, 4)


def upgradable(root):
    """What unattended-upgrade --dry-run -d in root says it would upgrade, and what it said."""
    done = inroot(root, "unattended-upgrade", "--dry-run", "-d")
    said = done.out + done.err
    found = re.search(r"^Packages that will be upgraded: (.*)$", said, re.M)
    return (found[1].split() if found else []), said


def test_unattended_upgrades(work, keys, served, package):
    release2, release4 = release("release2"), release("release4")
    base = base_root("bookworm", ("unattended-upgrades", "curl", "ca-certificates"))
    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider", RELEASE2_PROVIDER,
            release2)
    apt = Apt(copy_root(base, work / "bookworm"))

    debian = docs_block(SETUP_BLOCKS["debian"])
    setup = apt.root / "tmp/setup"
    setup.mkdir()
    for fingerprint, folder in [(keys.b, "wrong"), (keys.a, "right")]:
        (setup / folder).mkdir()
        (setup / folder / "setup.sh").write_text(filled_in(debian, served.url, fingerprint))
    wrong = apt("sh", "-c", "cd /tmp/setup/wrong && sh ./setup.sh", check=False)
    check(wrong.status != 0 and f"SHA256SUMS is not signed by {keys.b}" in wrong.err,
          f"the Debian block went on with a fingerprint that did not sign\n{wrong.report()}")
    check(apt.keyring() == "" and not list((setup / "wrong").glob("*.deb")),
          "the Debian block fetched or installed the keyring package with a fingerprint that did not sign")
    apt("sh", "-c", "cd /tmp/setup/right && sh ./setup.sh")
    check(apt.keyring() == "1", f"the Debian block installed keyring package {apt.keyring()!r}, not 1")
    prints(apt.root, RELEASE2_PROVIDER, 2)
    page_names_what_quillgate_prints(served.out / "index.html", apt.root)

    for name in ("fedora", "suse"):
        block = filled_in(docs_block(SETUP_BLOCKS[name]), served.url, keys.a)
        run("sh", "-n", "-c", block, what=f"sh -n on the {name} block")
    kv = next(line for line in docs_block(SETUP_BLOCKS["fedora"]).splitlines() if line.startswith("kv="))
    worked_out = run("sh", "-c", f'set -e; {kv}; echo "$kv"', cwd=served.out).out.strip()
    check(worked_out == "1" and (served.out / f"quillgate-release-{worked_out}-1.noarch.rpm").is_file(),
          f"the Fedora block works out kv={worked_out!r}, not the published release RPM's 1")

    allow = docs_block("apt-get install -y unattended-upgrades")
    check("Corp IT" not in CORP_ORIGIN and CORP_ORIGIN not in allow,
          f"the organisation's Origin {CORP_ORIGIN!r} is on the page, so the block may match it by construction")
    allowed = apt("sh", "-c", allow)
    check(f"unattended-upgrades takes quillgate from o={CORP_ORIGIN},l=quillgate" in allowed.out,
          f"the unattended-upgrades block did not find the repository allowed:\n{allowed.report()}")

    publish(keys, "--key", keys.a, "--out", served.out, "--provider", RELEASE2_PROVIDER, release4)
    apt("apt-get", "update", "-q")
    would, said = upgradable(apt.root)
    check(re.search(rf"^Allowed origins are: .*origin={re.escape(CORP_ORIGIN)},label=quillgate", said, re.M),
          f"unattended-upgrades does not list the keyring package's origin:\n{said}")
    check("quillgate" in would, f"unattended-upgrades would upgrade {would}, not quillgate:\n{said}")
    print(f"unattended-upgrade --dry-run would upgrade {' '.join(would)}")
    prints(apt.root, RELEASE2_PROVIDER, 2)
    apt("unattended-upgrade", "-d")
    prints(apt.root, RELEASE2_PROVIDER, 4)

    rotation(work, keys, served, apt, base)

    # A machine whose pattern is gone (an older keyring package, a file edited away) is told.
    (apt.root / UNATTENDED_PATH.lstrip("/")).unlink()
    refused = apt("sh", "-c", allow, check=False)
    check(refused.status != 0 and "unattended-upgrades does not take quillgate from o=" in refused.err,
          f"the unattended-upgrades block passed without a pattern that allows the repository\n{refused.report()}")
    print(refused.err.strip().splitlines()[-1])


# Origins that apt's configuration or unattended-upgrades read specially, each with one that
# differs from it only where a glob would let it match: the pattern allows the first, not the
# second. ("=", a double quote, a backslash, "%" and "$" become "?", which matches any one
# character there.)
ORIGINS = [
    ("Ravelworks Platform", "Ravelworks Platforms"),
    ("Star*Corp", "StarXYZCorp"),
    ("What? Ltd", "WhatX Ltd"),
    ("[Ops] EU", "O EU"),
    ("Acme, Inc.", "Acme"),
    ("${distro_id} Team", "Debian Team"),
    ("$$ Team", "$ Team"),
    ("100%2C Ltd", "100, Ltd"),
    ("A=B Corp", "A=B Corp!"),
    ('Say "hi"', "Say hi"),
    ("Back\\slash", "Backslash"),
    ("a;b{c}//d#e", "a;b{c}"),
    ("Ünïcode GmbH", "Unicode GmbH"),
]


def keyring_patterns(keys, package, folder):
    """{Origin: the file that publish's keyring .deb carries for unattended-upgrades} for each
    Origin of ORIGINS: a folder published once is copied for each, its Release given that
    Origin and its SHA256SUMS signed again with the publishing key, as that organisation's own
    folder would have them; publish keeps a folder's Origin, so a refresh of the copy builds
    keyring packages anew, whose pattern is that Origin's."""
    base = folder / "base"
    publish(keys, "--key", keys.a, "--out", base, "--url", "http://127.0.0.1:9/quillgate", "--provider",
            DEFAULT_PROVIDER, "--state", folder / "base.json", package)
    found = {}
    for number, (origin, _) in enumerate(ORIGINS):
        copy = folder / f"origin-{number}"
        shutil.copytree(base, copy)
        release = copy / "deb/dists/stable/Release"
        release.write_text(re.sub(r"^Origin: .*$", lambda _: f"Origin: {origin}", release.read_text(), count=1,
                                  flags=re.M))
        digest = hashlib.sha256(release.read_bytes()).hexdigest()
        sums = copy / "SHA256SUMS"
        sums.write_text(re.sub(r"^[0-9a-f]{64}(  deb/dists/stable/Release)$", rf"{digest}\1", sums.read_text(),
                               flags=re.M))
        run("gpg", "--batch", "--yes", "--local-user", keys.a, "--armor", "--detach-sign", "--output",
            copy / "SHA256SUMS.asc", sums, env=keys.env(), what="signing the copy's SHA256SUMS")
        shutil.copyfile(folder / "base.json", folder / f"origin-{number}.json")
        publish(keys, "--key", keys.a, "--out", copy, "--state", folder / f"origin-{number}.json")
        debs = sorted(copy.glob("quillgate-archive-keyring_*_all.deb"), key=lambda deb: int(deb.name.split("_")[1]))
        unpacked = folder / f"unpacked-{number}"
        run("dpkg-deb", "-x", debs[-1], unpacked)
        found[origin] = (unpacked / UNATTENDED_PATH.lstrip("/")).read_text()
    return found


def test_the_keyring_pattern_matches_its_origin_alone(key_store, package):
    """Each Origin's pattern, in the file that the keyring .deb of a folder with that Origin
    carries, read by apt and matched by unattended-upgrades' own code in a Debian 12 root: it
    allows its repository (Label quillgate), and neither the near miss nor the same Origin with
    another Label. Its folder is its own, beside the scenario's, which the scenario's other test
    empties."""
    folder = RUNS / "unattended-upgrades-origins"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    keys = Keys(key_store).copy(folder / "keys")
    try:
        patterns = keyring_patterns(keys, package, folder)
    finally:
        stop_agents(folder)
    root = copy_root(base_root("bookworm", ("unattended-upgrades", "curl", "ca-certificates")), folder / "bookworm")
    for number, origin in enumerate(patterns):
        (root / f"etc/apt/apt.conf.d/51quillgate-origin-{number}").write_text(patterns[origin])
    (root / "tmp/origins.json").write_text(json.dumps(ORIGINS))
    judged = inroot(root, "python3", "-c", textwrap.dedent("""\
        import importlib.machinery, json, types
        import apt_pkg
        uu = types.ModuleType("unattended_upgrade")
        importlib.machinery.SourceFileLoader(uu.__name__, "/usr/bin/unattended-upgrade").exec_module(uu)
        apt_pkg.init_config()
        allowed = [p for p in uu.get_allowed_origins() if "label=quillgate" in p]
        def origin(name, label):
            return types.SimpleNamespace(origin=name, label=label, archive="stable", codename="stable",
                                         component="main", site="127.0.0.1")
        for name, near in json.load(open("/tmp/origins.json")):
            print(json.dumps([name, uu.is_allowed_origin(origin(name, "quillgate"), allowed),
                              uu.is_allowed_origin(origin(near, "quillgate"), allowed),
                              uu.is_allowed_origin(origin(name, "quillgate-other"), allowed)]))
        """)).out
    results = {name: verdicts for name, *verdicts in map(json.loads, judged.splitlines())}
    wrong = [f"{name!r}: {verdicts}" for name, verdicts in results.items() if verdicts != [True, False, False]]
    check(len(results) == len(ORIGINS) and not wrong,
          "unattended-upgrades does not allow exactly each Origin's own repository ([own, near miss, "
          "other label]):\n" + "\n".join(wrong))
    print(f"unattended-upgrades allows each of {len(ORIGINS)} Origins' repositories and not their near misses")
    shutil.rmtree(folder)
