"""The keyring packages and the keys they carry: the next keys beside the signing ones, which
alone sign; the keyring version, which rises when the keys carried change; the release RPM's
%posttrans, which imports its keys into the rpm database and takes out of it the keys that it
no longer carries; the next keys that publish refuses; and the memory of the keys that signed
a folder last, which lets its next keys alone take it."""

import json
import os
import re
import subprocess

import pytest

from quillgate_publish import names
from quillgate_publish.generation import Generation, remember, remembered
from quillgate_publish.keys import check_next_keys, parse_keys
from quillgate_publish.packages import Memory
from quillgate_publish.process import Refusal
from quillgate_publish.sign import Signer
from quillgate_publish.take_dir import handed_over
from quillgate_publish.plan import build_keyrings
from quillgate_publish.write import write_keyrings
from quillgate_publish.names import RPM_KEY_PATH, SCRIPT_LOCK, UNATTENDED_PATH, ZYPP_REPO_PATH
from support import GnuPGHome

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
URL = "https://packages.corp.example/quillgate"
PUBLISHER = ("Corp IT <it@corp.example>", "https://corp.example/")


@pytest.fixture(scope="module")
def gnupg(tmp_path_factory):
    """A GnuPG home with throwaway keys without passphrase: a and b, which sign, and revoked,
    whose revocation is imported; (home, {name: fingerprint})."""
    with GnuPGHome(tmp_path_factory.mktemp("gnupg"), ("a", "b", "revoked"), expiry="30d") as made:
        home, found = made.path, dict(zip(("a", "b", "revoked"), made.keys))
        with open(os.path.join(home, "openpgp-revocs.d", f"{found['revoked']}.rev")) as certificate:
            revocation = certificate.read().replace(":-----BEGIN", "-----BEGIN")
        subprocess.run(["gpg", "--homedir", home, "--batch", "--quiet", "--import"], input=revocation, text=True,
                       check=True, capture_output=True)
        yield home, found


@pytest.fixture
def keys(gnupg, monkeypatch):
    monkeypatch.setenv("GNUPGHOME", gnupg[0])
    return gnupg[1]


def key_database(home, fingerprint, scratch):
    """An rpm database in scratch that holds the key alone, made once."""
    database = scratch / f"db-{fingerprint}"
    if not database.exists():
        exported = subprocess.run(["gpg", "--homedir", home, "--batch", "--armor", "--export", fingerprint],
                                  capture_output=True, check=True).stdout
        database.mkdir()
        (database / "key.asc").write_bytes(exported)
        subprocess.run(["rpm", "--dbpath", str(database), "--import", str(database / "key.asc")], check=True)
    return database


def rpm_name(home, fingerprint, scratch):
    """The gpg-pubkey-VERSION-RELEASE that rpm itself gives the key in its database."""
    return subprocess.run(["rpm", "--dbpath", str(key_database(home, fingerprint, scratch)), "-q", "gpg-pubkey",
                           "--qf", "%{NAME}-%{VERSION}-%{RELEASE}"], capture_output=True, text=True, check=True).stdout


def signed_by(rpm, home, fingerprint, scratch):
    """Whether rpm -Kv, with the key alone in its database, finds the RPM signed by it and whole."""
    done = subprocess.run(["rpm", "--dbpath", str(key_database(home, fingerprint, scratch)), "-Kv", rpm],
                          capture_output=True, text=True)
    return done.returncode == 0 and "ignature, key" in done.stdout and "NOT OK" not in done.stdout


def publish_keyrings(folder, published, keys, next_keys, origin="Corp IT", state=None, url=URL):
    """write_keyrings into a new stage folder, with the state file state (one of folder's own by
    default); (version, new, {name: path} of the stage)."""
    stage, scratch = folder / "stage", folder / "scratch"
    stage.mkdir(parents=True)
    scratch.mkdir()
    version, new = write_keyrings(str(stage), published, keys, next_keys, url, str(scratch), 0, PUBLISHER,
                                  str(state or folder / "state.json"), origin, signer=Signer(keys, str(scratch)),
                                  memory=Memory())  # each call a run of its own
    return version, new, {p.name: str(p) for p in stage.iterdir()}


def keys_in(path):
    listing = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys", path], capture_output=True,
                             text=True, check=True).stdout
    return sorted(key.fingerprint for key in parse_keys(listing))


def query(rpm, *what):
    return subprocess.run(["rpm", "-qp", "--nosignature", *what, rpm], capture_output=True, text=True,
                          check=True).stdout


def posttrans_keys(rpm):
    """The keys that the release RPM's %posttrans imports unless the rpm database holds them,
    and those it removes: the names in its two Lua lists, in order."""
    scripts = query(rpm, "--scripts")
    assert "posttrans scriptlet (using <lua>)" in scripts and "--import" in scripts and '"-e", key' in scripts
    lists = re.findall(r"ipairs\(\{([^}]*)\}\)", scripts)
    assert len(lists) == 2, scripts
    return [re.findall(r'"([^"]+)"', found) for found in lists]


def test_a_next_key_is_carried_and_the_keys_given_alone_sign(keys, gnupg, tmp_path):
    a, b = keys["a"], keys["b"]
    version, new, staged = publish_keyrings(tmp_path / "first", {}, [a], [b])
    assert (version, new) == (1, True)
    release = staged["quillgate-release-1-1.noarch.rpm"]
    assert signed_by(release, gnupg[0], a, tmp_path) and not signed_by(release, gnupg[0], b, tmp_path)
    assert keys_in(staged[names.KEYRING_FILE]) == keys_in(staged[names.RPM_KEY_FILE]) == sorted([a, b])
    deb_keyring = tmp_path / "deb"
    subprocess.run(["dpkg-deb", "-x", staged["quillgate-archive-keyring_1_all.deb"], str(deb_keyring)], check=True)
    assert keys_in(str(deb_keyring / "usr/share/keyrings/quillgate-archive-keyring.gpg")) == sorted([a, b])
    assert posttrans_keys(release) == [sorted(rpm_name(gnupg[0], key, tmp_path) for key in (a, b)), []]


def test_the_version_rises_when_the_keys_carried_change_and_the_old_key_is_removed(keys, gnupg, tmp_path):
    a, b = keys["a"], keys["b"]
    _, _, first = publish_keyrings(tmp_path / "first", {}, [a], [b])
    published = {n: p for n, p in first.items() if n.startswith("quillgate-")}
    assert publish_keyrings(tmp_path / "again", published, [a], [b])[:2] == (1, False)
    # b signing now and a no longer carried: a new version, which takes a out of rpm's database,
    # and obsoletes nothing (dnf 4 fails on a gpg-pubkey obsoleted).
    version, new, moved = publish_keyrings(tmp_path / "moved", published, [b], [])
    assert (version, new) == (2, True)
    release = moved["quillgate-release-2-1.noarch.rpm"]
    assert signed_by(release, gnupg[0], b, tmp_path) and not signed_by(release, gnupg[0], a, tmp_path)
    a_name, b_name = (rpm_name(gnupg[0], key, tmp_path) for key in (a, b))
    assert posttrans_keys(release) == [[b_name], [a_name]]
    assert query(release, "--obsoletes") == ""


def test_the_keyring_packages_are_built_again_only_when_nothing_remembers_them(keys, tmp_path, monkeypatch):
    """Once publish has found that DIR's keyring packages are the ones it builds, it keeps them
    without building them again for the same inputs; another URL, other next keys, other bytes
    in DIR's packages or another state file build them again, and each comes to the same."""
    a, b = keys["a"], keys["b"]
    state = tmp_path / "state.json"
    _, _, first = publish_keyrings(tmp_path / "first", {}, [a], [b])
    published = {n: p for n, p in first.items() if n.startswith("quillgate-")}
    built = []
    real = build_keyrings.__globals__["keyring_packages"]
    monkeypatch.setitem(build_keyrings.__globals__, "keyring_packages",
                        lambda *args, **kwargs: built.append(1) or real(*args, **kwargs))
    # A state file that did not see them built finds them so once; the one that did, at once.
    assert publish_keyrings(tmp_path / "found", published, [a], [b], state=state)[:2] == (1, False)
    assert built == [1]
    assert publish_keyrings(tmp_path / "kept", published, [a], [b], state=state)[:2] == (1, False)
    assert publish_keyrings(tmp_path / "seen", published, [a], [b], state=tmp_path / "first/state.json")[:2] == \
        (1, False)
    assert built == [1], "the same inputs built the keyring packages again"
    altered = dict(published)
    altered["quillgate-release-1-1.noarch.rpm"] = str(tmp_path / "altered.rpm")
    with open(published["quillgate-release-1-1.noarch.rpm"], "rb") as rpm:
        (tmp_path / "altered.rpm").write_bytes(rpm.read() + b"\0")
    # rpm finds the altered RPM's header and payload those it builds: the same package.
    for name, given, next_keys, url, made in [("url", published, [b], "https://other.corp.example/q", (2, True)),
                                              ("next", published, [], URL, (2, True)),
                                              ("bytes", altered, [b], URL, (1, False))]:
        version, new, _ = publish_keyrings(tmp_path / name, given, [a], next_keys, state=state, url=url)
        assert len(built) == 2 and (version, new) == made, name
        built.clear()
        built.append(1)
    assert publish_keyrings(tmp_path / "other-state", published, [a], [b])[:2] == (1, False)
    assert built == [1, 1]


def test_the_release_rpm_installs_into_a_root_without_rpm_and_is_lint_clean(keys, tmp_path):
    _, _, staged = publish_keyrings(tmp_path / "first", {}, [keys["a"]], [keys["b"]])
    release = staged["quillgate-release-1-1.noarch.rpm"]
    root = tmp_path / "root"
    root.mkdir()
    # No /usr/bin/rpm in the root: the %posttrans imports nothing, and says nothing.
    done = subprocess.run(["rpm", "--root", str(root), "--dbpath", "/db", "--nosignature", "-i", release],
                          capture_output=True, text=True)
    assert done.returncode == 0 and "could not import" not in done.stderr, done.stderr
    assert (root / RPM_KEY_PATH.lstrip("/")).read_bytes() == open(staged[names.RPM_KEY_FILE], "rb").read()
    zypp = (root / ZYPP_REPO_PATH.lstrip("/")).read_text()
    assert f"baseurl={URL}/rpm\n" in zypp and "repo_gpgcheck=1\n" in zypp and "pkg_gpgcheck=1\n" in zypp
    assert not (root / SCRIPT_LOCK.lstrip("/")).exists()
    # rpmlint checks the signature against the rpm database that $HOME/.rpmmacros names.
    home, database = tmp_path / "home", tmp_path / "rpmdb"
    home.mkdir()
    database.mkdir()
    subprocess.run(["rpm", "--dbpath", str(database), "--import", staged[names.RPM_KEY_FILE]], check=True)
    (home / ".rpmmacros").write_text(f"%_dbpath {database}\n")
    lint = subprocess.run([os.path.join(ROOT, ".ci", "rpmlint-check"), "--signed", release], capture_output=True,
                          text=True, env=dict(os.environ, HOME=str(home)))
    assert lint.returncode == 0, lint.stdout


def test_refused_next_keys(keys, tmp_path):
    unknown = "0" * 40
    cases = [([unknown], 0, "gpg does not list the next key"),
             ([keys["revoked"]], 0, "has been revoked"),
             ([keys["b"]], 10**10, "expired on")]
    for given, now, words in cases:
        with pytest.raises(Refusal) as caught:
            check_next_keys(given, now, print)
        assert words in str(caught.value) and "\n" not in str(caught.value)
    warned = []
    check_next_keys([keys["b"]], 0, warned.append)
    assert warned == []


A, B, C = "A" * 40, "B" * 40, "C" * 40


@pytest.mark.parametrize("signers, next_keys, keys, vouching", [
    ((A,), (B,), [B], (A,)),  # the step after --key A --next-key B
    ((A,), (B,), [B, A], (A,)),
    ((A,), (B,), [C], ()),  # a key that A never announced
    ((A,), (B,), [B, C], ()),
    ((A,), (), [B], ()),  # A announced no next key
    ((A,), (B,), [A], ()),  # A is given, and vouches as a key given
])
def test_the_keys_that_signed_last_vouch_only_for_the_next_keys_they_carried(signers, next_keys, keys, vouching,
                                                                               tmp_path):
    state, out = str(tmp_path / "state.json"), "/srv/quillgate/dist"
    remember(state, out, Generation(7, 1800000000), 3, signers, next_keys)
    assert handed_over(remembered(state, out), keys) == vouching


def test_a_state_file_of_an_earlier_publish_hands_nothing_over(tmp_path):
    state = tmp_path / "state.json"
    state.write_text(json.dumps({"folders": {"/srv/d": {"generation": 7, "time": 1800000000, "keyring": 3}}}))
    known = remembered(str(state), "/srv/d")
    assert (known.generation.number, known.keyring, handed_over(known, [B])) == (7, 3, ())


# An apt repository's Origin, and the pattern that apt then reads from the keyring .deb's file for
# unattended-upgrades: a comma escaped, a glob character in brackets, and what neither apt nor
# unattended-upgrades can carry as "?". What apt's configuration would end a string or a
# statement at (a double quote, ";", "}", "//", "#") must not cut the pattern short.
ORIGINS = [
    ("Acme Widgets", "origin=Acme Widgets,label=quillgate"),
    ("Acme, Inc.", "origin=Acme\\, Inc.,label=quillgate"),
    ("Star*Corp?[x]", "origin=Star[*]Corp[?][[]x],label=quillgate"),
    ("${distro_id} Ltd", "origin=?{distro_id} Ltd,label=quillgate"),
    ("$$ Ltd", "origin=?? Ltd,label=quillgate"),
    ("100%2C Ltd", "origin=100?2C Ltd,label=quillgate"),
    ("A=B", "origin=A?B,label=quillgate"),
    ('Say "hi"', "origin=Say ?hi?,label=quillgate"),
    ("Back\\slash", "origin=Back?slash,label=quillgate"),
    ("a;b{c}//d#e", "origin=a;b{c}//d#e,label=quillgate"),
    ("Ünïcode GmbH", "origin=Ünïcode GmbH,label=quillgate"),
]


@pytest.mark.parametrize("origin, pattern", ORIGINS)
def test_the_keyring_deb_lets_unattended_upgrades_take_its_own_origin(origin, pattern, keys, tmp_path):
    _, _, staged = publish_keyrings(tmp_path / "first", {}, [keys["a"]], [], origin)
    deb = staged["quillgate-archive-keyring_1_all.deb"]
    unpacked = tmp_path / "deb"
    subprocess.run(["dpkg-deb", "-R", deb, str(unpacked)], check=True)
    conffiles = (unpacked / "DEBIAN/conffiles").read_text().splitlines()
    assert UNATTENDED_PATH in conffiles and UNATTENDED_PATH.startswith("/etc/apt/apt.conf.d/")
    # apt itself reads the file, beside an empty main configuration.
    config = tmp_path / "apt.conf"
    config.write_text("")
    dumped = subprocess.run(["apt-config", "-c", str(unpacked / UNATTENDED_PATH.lstrip("/")), "dump",
                             "--format", "%f\t%v%n", "Unattended-Upgrade::Origins-Pattern"],
                            capture_output=True, text=True, env=dict(os.environ, APT_CONFIG=str(config)))
    assert dumped.returncode == 0, dumped.stderr
    values = [line.split("\t", 1)[1] for line in dumped.stdout.splitlines()
              if line.startswith("Unattended-Upgrade::Origins-Pattern::")]
    assert values[-1:] == [pattern], dumped.stdout


def test_a_keyring_deb_without_an_origin_or_a_url_carries_no_pattern(keys, tmp_path):
    _, _, staged = publish_keyrings(tmp_path / "first", {}, [keys["a"]], [], "")
    listed = subprocess.run(["dpkg-deb", "-c", staged["quillgate-archive-keyring_1_all.deb"]], capture_output=True,
                            text=True, check=True).stdout
    assert "apt.conf.d" not in listed and "sources.list.d" in listed
