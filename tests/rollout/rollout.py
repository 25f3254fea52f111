"""The roll-out's shared pieces: commands that say what failed, the keys, the served folder, the
Debian, dnf and zypper roots and what their clients run there.

Every command goes through run(): when it fails, the scenario stops with the command, its exit
status and the tail of its output, and the scenario's work folder is kept (conftest.py).
"""

import fcntl
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
BUILD = TOP / "build"
RUNS = BUILD / "rollout"  # the work folders, and the base roots of this run in base/
PUBLISH = TOP / "packaging" / "publish"
HERE = Path(__file__).resolve().parent

# The login-line check of .ci/, and publish's names of the files it serves, from where they live;
# what publish wrote is judged here by the clients' own tools (gpg, gpgv, rpm), never by
# publish's own parsing, so that a fault there cannot pass its own test.
sys.dont_write_bytecode = True  # nothing written beside the tools
sys.path[:0] = [str(TOP / ".ci"), str(TOP / "packaging")]
from login_line import login_line_error  # noqa: E402


ARCHES = (TOP / ".ci" / "arches").read_text().split()
VERSION = re.search(r"project\(quillgate VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text())[1]
DEFAULT_PROVIDER = "https://login.example.com"


def settings(name):
    """The CMake settings in tests/rollout/NAME.cmake, by setting."""
    text = (HERE / f"{name}.cmake").read_text()
    return dict(re.findall(r'^set\((\w+) "?([^" ]*(?: [^" ]+)*)"? CACHE', text, re.M))


CORP = settings("corp")
RELEASE2_PROVIDER = CORP["QUILLGATE_PROVIDER_HOST"]
CORP_MAINTAINER = CORP["QUILLGATE_PACKAGE_MAINTAINER"]
CORP_HOMEPAGE = CORP["QUILLGATE_PACKAGE_HOMEPAGE"]
DEFAULT_MAINTAINER = re.search(r'^set\(QUILLGATE_PACKAGE_MAINTAINER "([^"]+)" CACHE',
                               (TOP / "CMakeLists.txt").read_text(), re.M)[1]


def organisation(maintainer):
    """The organisation's name in a maintainer "NAME <ADDRESS>": NAME, which apt's Origin and
    rpm's Vendor give."""
    return re.sub(r" <[^>]*>$", "", maintainer)


# The apt repository's Origin: the name of the maintainer of the first publication's newest .deb.
DEFAULT_ORIGIN = organisation(DEFAULT_MAINTAINER)
CORP_ORIGIN = organisation(CORP_MAINTAINER)
LOOKALIKE_PROVIDER = settings("lookalike")["QUILLGATE_PROVIDER_HOST"]
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

scenario = "?"  # the running scenario's name, set by conftest.py
step = ""  # the step of an ordered scenario that is running, if any


def begin(name):
    """The next step of an ordered scenario: a failure names it."""
    global step
    step = name
    print(f"--- step {name}")


def fail(message):
    where = f"scenario {scenario}" + (f", step {step}" if step else "")
    pytest.fail(f"{where}: {message}", pytrace=False)


def check(condition, message):
    if not condition:
        fail(message)


def tail(text, lines=30):
    return "\n".join(text.rstrip("\n").splitlines()[-lines:])


class Done:
    def __init__(self, args, status, out, err):
        self.args, self.status, self.out, self.err = args, status, out, err

    def report(self):
        return (f"command: {' '.join(map(str, self.args))}\nexit status: {self.status}\n"
                f"--- its standard output, last lines:\n{tail(self.out)}\n"
                f"--- its standard error, last lines:\n{tail(self.err)}")


def run(*args, check=True, env=None, cwd=None, days=0, input=None, what=None):
    """args run with DAYS days added to the clock (libfaketime); a failure, when check is on,
    stops the scenario with the command, its status and its output."""
    env = dict(os.environ if env is None else env)
    if days:
        env.update(LD_PRELOAD=FAKETIME, FAKETIME=f"+{days}d", NO_FAKE_STAT="1")
    done = subprocess.run([str(a) for a in args], env=env, cwd=cwd, input=input, capture_output=True,
                          text=True, errors="replace", stdin=None if input else subprocess.DEVNULL)
    result = Done(args, done.returncode, done.stdout, done.stderr)
    if check and done.returncode != 0:
        fail(f"{what or 'a command'} failed\n{result.report()}")
    return result


def refused(result, what):
    """result must be a failure; its report is the message when it is not."""
    check(result.status != 0, f"{what} succeeded\n{result.report()}")
    return result


def sha256sums(folder):
    """Each file under folder with its digest: what a refusal must leave unchanged."""
    if not folder.is_dir():
        return None
    return run("sh", "-c", "find . -type f -exec sha256sum {} + | sort", cwd=folder).out


# --- Building or reusing what a scenario needs -------------------------------------------------

@functools.cache
def locked(name):
    """An exclusive lock, under build/, for as long as this process lives or until released."""
    BUILD.mkdir(exist_ok=True)
    return open(BUILD / f".{name}.lock", "w")


def built(name, make):
    """build/NAME, made by make() unless a finished one is there; one process makes it."""
    lock = locked(name)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        if not (BUILD / name / "SHA256SUMS").is_file():
            make()
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
    return BUILD / name


def package_build():
    return built("package", lambda: run("cmake", "--workflow", "--preset", "package", cwd=TOP,
                                        what="the amd64 package workflow"))


def release(name):
    run(TOP / ".ci" / "releases", name, what=f"building {name}")
    return BUILD / name


def arch_build(arch):
    """build/ARCH, from .ci/cross in CI, or built here without its tests."""
    def make():
        out = f"build/{arch}"
        run("sh", "-c", f'rm -rf {out} && cmake --preset {arch} -DBUILD_TESTING=OFF >/dev/null && '
            f'cmake --build --preset {arch} >/dev/null && cpack --preset {arch} >/dev/null', cwd=TOP,
            what=f"the {arch} package workflow")
    return built(arch, make)


def base_root(suite, include=(), sources=False):
    """A Debian root of suite, built once per run and shared: apt and nothing else but the
    packages include names. Without sources (the default) it has none of Debian's own sources,
    so that the clients see quillgate's repository alone and the clocks can move on past the
    Valid-Until of Debian's indexes; with sources, it keeps them, as a machine has them."""
    base = RUNS / "base"
    base.mkdir(parents=True, exist_ok=True)
    name = "+".join([suite, *include]) + ("-with-sources" if sources else "")
    root = base / name
    with open(base / f".{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (base / f"{name}.done").exists():
            shutil.rmtree(root, ignore_errors=True)
            run("mmdebstrap", "--variant=apt", "--quiet", *(f"--include={p}" for p in include), suite, root,
                what=f"mmdebstrap {name}")
            if not sources:
                for listed in ("etc/apt/sources.list", "etc/apt/sources.list.d/debian.sources"):
                    (root / listed).unlink(missing_ok=True)
                run("sh", "-c", f"rm -rf {root}/var/lib/apt/lists/*_* {root}/var/cache/apt/*.bin")
            (base / f"{name}.done").touch()
    return root


# --- Keys --------------------------------------------------------------------------------------

class Keys:
    """The publisher's keys in GNUPGHOME home, whose passphrase gpg-agent asks the scripted
    pinentry for: A, the first, and B, which replaces it, both expiring in 30 days; one expired
    long ago, one revoked. locked is the same keyring on a machine whose gpg-agent has nobody
    to ask; other_home holds another key, other, of someone else."""

    names = ("a", "b", "expired", "revoked", "other")

    def __init__(self, folder):
        self.folder = folder
        self.home = folder / "gnupg"
        self.locked = folder / "locked-gnupg"
        self.other_home = folder / "other-gnupg"
        self.__dict__.update(dict(zip(self.names, (folder / "fingerprints").read_text().split())))

    def env(self, home=None, **more):
        return {**os.environ, "GNUPGHOME": str(home or self.home), **more}

    @staticmethod
    def make(folder):
        passphrase = os.urandom(18).hex()

        def newkey(home, name, secret, expiry, *options):
            home.mkdir(mode=0o700, exist_ok=True)
            done = run("gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", secret,
                       "--status-fd", "1", *options, "--quick-gen-key",
                       f"quillgate releases {name} <releases@quillgate.example>", "rsa3072", "sign", expiry,
                       env={**os.environ, "GNUPGHOME": str(home)}, what=f"making key {name}")
            return re.search(r"KEY_CREATED \w (\w+)", done.out)[1]

        home = folder / "gnupg"
        prints = [newkey(home, "A", passphrase, "30d"), newkey(home, "B", passphrase, "30d"),
                  newkey(home, "expired", passphrase, "1d", "--faked-system-time", "20250101T000000!"),
                  newkey(home, "revoked", passphrase, "2y")]
        env = {**os.environ, "GNUPGHOME": str(home)}
        # gpg writes each key's revocation certificate with its first line guarded by a colon.
        certificate = (home / "openpgp-revocs.d" / f"{prints[3]}.rev").read_text()
        run("gpg", "--batch", "--quiet", "--import", env=env,
            input=certificate.replace(":-----BEGIN", "-----BEGIN"))
        prints.append(newkey(folder / "other-gnupg", "other", "", "never"))
        (folder / "fingerprints").write_text(" ".join(prints) + "\n")
        stop_agents(folder)
        (folder / "passphrase").write_text(passphrase + "\n")

    def copy(self, folder):
        """These keys in folder, with the pinentry there, for one scenario to change as it likes."""
        shutil.copytree(self.folder, folder, ignore=shutil.ignore_patterns("S.*", "*.lock"))
        keys = Keys(folder)
        (folder / "passphrase").chmod(0o600)
        shutil.copy(HERE / "pinentry", folder / "pinentry")
        (keys.home / "gpg-agent.conf").write_text(f"pinentry-program {folder / 'pinentry'}\n")
        keys.locked.mkdir(mode=0o700)
        for name in ("pubring.kbx", "trustdb.gpg", "private-keys-v1.d"):
            source = keys.home / name
            (shutil.copytree if source.is_dir() else shutil.copy)(source, keys.locked / name)
        return keys


def good_signers(status):
    """The primary-key fingerprints of the good signatures in gpg's or gpgv's --status-fd output:
    a signature (from one NEWSIG to the next) counts when it has both GOODSIG and VALIDSIG, whose
    last field is its primary key's fingerprint. EXPKEYSIG, REVKEYSIG, EXPSIG and BADSIG are
    not GOODSIG: a signature by an expired or revoked key counts for nothing."""
    found = set()
    for signature in re.split(r"^\[GNUPG:\] NEWSIG\b.*$", status, flags=re.M):
        said = [line.split()[1:] for line in signature.splitlines() if line.startswith("[GNUPG:] ")]
        valid = [fields[-1] for fields in said if fields[0] == "VALIDSIG" and len(fields) >= 11]
        if any(fields[0] == "GOODSIG" for fields in said) and len(valid) == 1:
            found.add(valid[0])
    return found


def signers(env, *files):
    """The fingerprints of the good signatures on files (a clearsigned file, or a detached
    signature and its data), as gpg with env's GNUPGHOME reports them."""
    done = run("gpg", "--batch", "--status-fd", "1", "--verify", *files, env=env, check=False)
    return sorted(good_signers(done.out))


def listed_keys(listing):
    """The primary keys in gpg's --with-colons listing, each (fingerprint, expiry): a pub line's
    seventh field is its expiry (seconds since 1970, None if it has none), and the fpr line
    after it gives its fingerprint in the tenth."""
    keys, primary = [], None  # primary: the expiry of a pub line whose fpr line is to come
    for fields in (line.split(":") for line in listing.splitlines()):
        if fields[0] == "pub":
            primary = (int(fields[6]) if fields[6] else None,)
        elif fields[0] == "fpr" and primary:
            keys.append((fields[9], primary[0]))
            primary = None  # the fpr lines after it are its subkeys'
    return keys


def keys_in(keyring):
    """The fingerprints of the primary keys in the file keyring, as gpg --show-keys lists them."""
    with tempfile.TemporaryDirectory() as home:
        listing = run("gpg", "--batch", "--with-colons", "--show-keys", keyring,
                      env={**os.environ, "GNUPGHOME": home})
    return sorted(fingerprint for fingerprint, _ in listed_keys(listing.out))


def rpm_query(path, query):
    """rpm -qp's answer to query on the RPM at path, its signature left unchecked; rpm is given
    the file's own name alone, in its folder, as it reads macros in names."""
    return run("rpm", "-qp", "--nosignature", "--qf", query, "--", path.name, cwd=path.parent,
               what=f"rpm -qp on {path.name}").out


def rpm_signer(path):
    """The key id (16 upper-case hexadecimal digits) that rpm reads in the RPM's signature at
    path; "" if it is unsigned."""
    found = re.search(r"Key ID ([0-9a-fA-F]{16})", rpm_query(path, "%{RSAHEADER:pgpsig}|%{DSAHEADER:pgpsig}"))
    return found[1].upper() if found else ""


def rpm_database(env, fingerprint, scratch):
    """A throwaway rpm database in scratch holding the key fingerprint alone, exported from the
    GNUPGHOME of env."""
    armored = run("gpg", "--batch", "--armor", "--export", fingerprint, env=env, what=f"exporting {fingerprint}").out
    check("BEGIN PGP PUBLIC KEY BLOCK" in armored, f"gpg has no public key {fingerprint}")
    (Path(scratch) / "key.asc").write_text(armored)
    database = Path(scratch) / "db"
    database.mkdir()
    run("rpm", "--dbpath", database, "--import", Path(scratch) / "key.asc", what=f"rpm --import of {fingerprint}")
    return database


def rpm_signed_by(path, env, fingerprint):
    """Whether rpm -K passes the RPM at path against a database holding the key fingerprint (of
    env's GNUPGHOME) alone, and rpm -Kv names a good signature by it: so signed by that key."""
    with tempfile.TemporaryDirectory() as scratch:
        database = rpm_database(env, fingerprint, scratch)
        done = run("rpm", "--dbpath", database, "-Kv", "--", path.name, cwd=path.parent, check=False)
    return done.status == 0 and bool(re.search(rf"Signature, key ID {fingerprint[-8:].lower()}: OK$", done.out, re.M))


def rpm_key_name(keys, fingerprint):
    """The gpg-pubkey-VERSION-RELEASE that rpm gives the publisher's key fingerprint: rpm's own
    name for it, once imported into a throwaway database."""
    with tempfile.TemporaryDirectory() as scratch:
        database = rpm_database(keys.env(), fingerprint, scratch)
        names = run("rpm", "--dbpath", database, "-q", "gpg-pubkey", "--qf", "%{VERSION}-%{RELEASE}\\n").out.split()
    check(len(names) == 1, f"rpm names the key {fingerprint} {names}, not once")
    return f"gpg-pubkey-{names[0]}"


def same_package(a, b):
    """Whether a and b are the same package: the same bytes, or for RPMs the same header and
    payload digests as rpm reads them, which signing leaves as they are."""
    if a.suffix != ".rpm":
        return a.read_bytes() == b.read_bytes()
    query = "%{SHA256HEADER} %{PAYLOADDIGEST}"
    first = rpm_query(a, query)
    return bool(first.strip()) and "(none)" not in first and first == rpm_query(b, query)


def gpg_agents(folder):
    """The pids of the gpg-agents that run for a GNUPGHOME at or under folder (their arguments
    name a path there)."""
    found, named = [], str(folder).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if command[0].endswith(b"gpg-agent") and any(arg == named or arg.startswith(named + b"/")
                                                     for arg in command[1:]):
            found.append(int(pid))
    return found


def stop_agents(work):
    """Ends the gpg-agents of the GNUPGHOMEs under work: the scenario's and those dnf starts for
    repo_gpgcheck with homes in its root."""
    for pid in gpg_agents(work):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass


# --- publish and the served folder -------------------------------------------------------------

def publisher_env(keys, home=None):
    """The publisher's environment: the keys, and one state file and one rebuild cache for the
    run, so that each build is built again once."""
    return keys.env(home, XDG_STATE_HOME=str(RUNS / "publisher-state"), XDG_CACHE_HOME=str(RUNS / "publisher-cache"))


def publish(keys, *args, home=None, check=True, days=0, path=None):
    """packaging/publish with args, as a user runs it, without a terminal."""
    env = publisher_env(keys, home)
    for name in ("GPG_TTY", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    if path is not None:
        env["PATH"] = path
    return run("setsid", "-w", PUBLISH, *args, env=env, check=check, days=days, what="publish")


class Server:
    """An HTTP server on 127.0.0.1 and a free port, serving each name under /NAME/ from the folder
    that folders[NAME] holds; serve() puts another folder in a name's place."""

    def __init__(self):
        self.folders = {}
        folders = self.folders

        class Handler(http.server.SimpleHTTPRequestHandler):
            def translate_path(self, path):
                name, _, rest = path.split("?")[0].lstrip("/").partition("/")
                if name not in folders:
                    return "/nonexistent"
                return str(folders[name] / urllib.parse.unquote(rest))

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, name, folder):
        self.folders[name] = folder
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def free_port():
    """A port on 127.0.0.1 that nothing listens on now, for a server of the scenario's."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url) as answer:
        return answer.read()


# --- Roots and their clients -------------------------------------------------------------------

def faketime_into(root):
    """libfaketime in root at its own path, for what runs there with the clocks moved on."""
    lib = root / FAKETIME.lstrip("/")
    lib.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(FAKETIME, lib)


def inroot(root, *command, days=0, check=True, what=None):
    """command in root, with /proc and /dev, in a mount namespace of its own; days on, the
    root gets libfaketime at its own path first."""
    env = []
    if days:
        faketime_into(root)
        env = ["env", f"LD_PRELOAD={FAKETIME}", f"FAKETIME=+{days}d", "NO_FAKE_STAT=1"]
    return run("unshare", "--mount", "--propagation", "private", "sh", "-c",
               'root=$1; shift; mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && '
               'exec chroot "$root" "$@"', "sh", root, *env, *command, check=check,
               what=what or f"{command[0]} in {root.name}")


def prints(root, provider, release):
    """The installed quillgate in root prints provider's login URL, and is release of VERSION."""
    line = run("chroot", root, "/usr/bin/quillgate", what=f"quillgate in {root.name}").out
    error = login_line_error(line, provider)
    check(error is None, f"quillgate in {root.name} {error}")
    if (root / "var/lib/dpkg/info/quillgate.list").is_file():  # a zypper root is a Debian root too
        installed = run("chroot", root, "dpkg-query", "-W", "-f", "${Version}", "quillgate").out
    else:
        # A zypper root's database is the machine's root user's ~/.rpmdb (Zypper), whoever runs this.
        env = ROOT_HOME if (root / "root/.rpmdb").is_dir() else None
        installed = run("rpm", "--root", root, "-q", "--qf", "%{VERSION}-%{RELEASE}", "quillgate", env=env).out
    check(installed == f"{VERSION}-{release}", f"{root.name} has quillgate {installed} installed, "
          f"not {VERSION}-{release}")
    print(f"{root.name}: quillgate {installed} prints {provider}")


def checked_copy(url, name, folder, fingerprint):
    """name from the served folder at url into folder, checked as the docs say: SHA256SUMS.asc
    verifies with the announced fingerprint and name matches SHA256SUMS."""
    folder.mkdir(parents=True, exist_ok=True)
    for file in ("SHA256SUMS", "SHA256SUMS.asc", "quillgate-archive-keyring.gpg", name):
        (folder / file).write_bytes(fetch(f"{url}/{file}"))
    verified = run("gpgv", "--status-fd", "1", "--keyring", "./quillgate-archive-keyring.gpg", "SHA256SUMS.asc",
                   "SHA256SUMS", cwd=folder, check=False)
    check(f"[GNUPG:] VALIDSIG {fingerprint} " in verified.out, f"{name} from {url} does not verify with "
          f"{fingerprint}\n{verified.report()}")
    run("sha256sum", "-c", "--ignore-missing", "--quiet", "SHA256SUMS", cwd=folder)
    return folder / name


def copy_root(base, root):
    run("cp", "-a", base, root)
    return root


class Apt:
    """A Debian root and what apt does there."""

    def __init__(self, root):
        self.root = root

    def __call__(self, *command, days=0, check=True):
        return inroot(self.root, *command, days=days, check=check)

    def setup(self, url, fingerprint):
        """Set up as the docs say: the keyring package, checked, then quillgate."""
        deb = checked_copy(url, "quillgate-archive-keyring_1_all.deb", self.root / "tmp/setup", fingerprint)
        self("apt-get", "install", "-y", "-q", f"/tmp/setup/{deb.name}")
        self("apt-get", "update", "-q")
        self("apt-get", "install", "-y", "-q", "quillgate")

    def setup_by_hand(self, url, folder):
        """Set up as before the keyring package: the key of the folder published at url (folder
        its path here) in /etc/apt/keyrings/quillgate.gpg, a source that names it, and quillgate
        installed."""
        keyrings = self.root / "etc/apt/keyrings"
        keyrings.mkdir(parents=True, exist_ok=True)
        (keyrings / "quillgate.gpg").write_bytes((folder / "quillgate-archive-keyring.gpg").read_bytes())
        (self.root / "etc/apt/sources.list.d/quillgate.sources").write_text(
            f"Types: deb\nURIs: {url}/deb\nSuites: stable\nComponents: main\n"
            f"Signed-By: /etc/apt/keyrings/quillgate.gpg\n")
        self("apt-get", "update", "-q")
        self("apt-get", "install", "-y", "-q", "quillgate")

    def setup_by_hand_and_move(self, served):
        """Set up by hand (setup_by_hand), then moved to the keyring package by the docs'
        command, without a prompt or a conflict."""
        self.setup_by_hand(served.url, served.out)
        move = self("sh", "-c", "apt-get update -q && apt-get install -y -q quillgate-archive-keyring && "
                    "rm -f /etc/apt/sources.list.d/quillgate.sources /etc/apt/keyrings/quillgate.gpg")
        update = self("apt-get", "update", "-q")
        for done in (move, update):
            check(not re.search("Conflicting|conffile", done.out + done.err),
                  f"moving to the keyring package met a conflict\n{done.report()}")
        check(self.keyring() == "1", "the moved machine has no keyring package")

    def upgrade(self, days=0):
        self("apt-get", "update", "-q", days=days)
        return self("apt-get", "upgrade", "-y", "-q", days=days)

    def version(self, package):
        return run("chroot", self.root, "dpkg-query", "-W", "-f", "${Version}", package, check=False).out

    def keyring(self):
        return self.version("quillgate-archive-keyring")


class Dnf:
    """An empty root that dnf installs into, holding a filesystem 1 that the repository may
    later offer at a higher version."""

    def __init__(self, root, work):
        self.root = root
        fake_package("rpm", "filesystem", "1", work / "fake", work)
        root.mkdir()
        run("rpm", "--root", root, "-i", work / "fake/filesystem-1-1.noarch.rpm")

    def __call__(self, *args, days=0, check=True):
        return run("dnf", "--assumeyes", f"--installroot={self.root}", "--releasever=1",
                   f"--setopt=quillgate.gpgkey=file://{self.root}/etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate",
                   *args, days=days, check=check, what="dnf")

    def setup(self, url, fingerprint, work):
        rpm = checked_copy(url, "quillgate-release-1-1.noarch.rpm", work / "dnf-setup", fingerprint)
        self("install", rpm)
        self("install", "quillgate")

    def version(self, package):
        return run("rpm", "--root", self.root, "-q", "--qf", "%{VERSION}", package, check=False).out


class Zypper:
    """A root that zypper installs into, set up as docs/fleet.md says: quillgate-release, checked,
    installed by rpm, then quillgate. The root is a Debian root with Debian's rpm in it, as the
    release RPM's %posttrans runs the root's own /usr/bin/rpm to import its keys. Debian's rpm
    keeps its database in ~/.rpmdb, the root's /root/.rpmdb for the machine's root user, where
    rpm --root here reads it too; Debian's empty /var/lib/rpm goes, so that zypper takes the
    same database rather than one of its own there."""

    def __init__(self, root):
        self.root = root
        (root / "var/lib/rpm").rmdir()

    def __call__(self, *args, check=True, days=0):
        if days:  # for the root's rpm, which the scriptlet runs
            faketime_into(self.root)
        return run("zypper", "--root", self.root, "--non-interactive", *args, check=check, days=days,
                   env=zypper_env(self.root), what="zypper")

    def rpm(self, *args, check=True):
        return run("rpm", "--root", self.root, *args, check=check, env=ROOT_HOME, what="rpm")

    def setup(self, url, fingerprint, work):
        rpm = checked_copy(url, "quillgate-release-1-1.noarch.rpm", work / "zypper-setup", fingerprint)
        self.rpm("-U", "--replacepkgs", rpm)
        self("install", "quillgate")

    def version(self, package):
        return self.rpm("-q", "--qf", "%{VERSION}", package, check=False).out

    def keys(self):
        """The gpg-pubkey-VERSION-RELEASE entries of the root's rpm database, sorted."""
        return sorted(self.rpm("-q", "gpg-pubkey", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}\\n", check=False).out.split())


ROOT_HOME = {**os.environ, "HOME": "/root"}


def zypper_env(root):
    """ROOT_HOME, with zypper's downloads in root's own /var/tmp: libzypp hard-links what it
    fetched into the root's cache, and falls back to running cp when /var/tmp is on another file
    system than the root, which failed under load."""
    return {**ROOT_HOME, "ZYPPTMPDIR": str(root / "var/tmp")}


def fake_package(kind, name, version, folder, work, files=()):
    """A package name of version in folder, which stands for a package of the system: an RPM
    holds an empty file at each path of files (a block may install by path), a .deb nothing."""
    tree = work / f"fake-tree-{name}-{version}"
    folder.mkdir(parents=True, exist_ok=True)
    if kind == "deb":
        (tree / "DEBIAN").mkdir(parents=True)
        (tree / "DEBIAN/control").write_text(
            f"Package: {name}\nVersion: {version}\nArchitecture: all\nMaintainer: x <x@x.example>\n"
            f"Description: stands in for {name}\n")
        run("dpkg-deb", "--root-owner-group", "-b", tree, folder / f"{name}_{version}_all.deb")
        return folder / f"{name}_{version}_all.deb"
    tree.mkdir(parents=True)
    (tree / "fake.recipe").write_text(
        f"Name: {name}\nVersion: {version}\nRelease: 1\nSummary: stands in for {name}\nLicense: MIT\n"
        f"BuildArch: noarch\n%description\nstands in\n%install\n"
        + "".join(f"install -D -m 755 /dev/null %{{buildroot}}{path}\n" for path in files)
        + "%files\n" + "".join(f"{path}\n" for path in files))
    run("rpmbuild", "--quiet", "-bb", "--define", f"_topdir {tree}", "--define", f"_rpmdir {folder}",
        "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", tree / "fake.recipe",
        what=f"building a fake {name}")
    return folder / f"{name}-{version}-1.noarch.rpm"


# quillgate's packages and the keyring packages, by the names their builds give them.
PACKAGE = re.compile(r"quillgate(_[0-9][0-9a-z.+~]*-[0-9]+_[a-z0-9]+\.deb|-[0-9][0-9a-z.+~]*-[0-9]+\.[a-z0-9_]+\.rpm"
                     r"|-[0-9][0-9a-z.+~]*-[0-9]+-linux-[a-z0-9_]+\.tar\.gz)")
KEYRING_PACKAGE = re.compile(r"quillgate-archive-keyring_[0-9]+_all\.deb|quillgate-release-[0-9]+-1\.noarch\.rpm")


def packages(folder):
    """quillgate's packages in folder, by name."""
    return sorted(p.name for p in folder.iterdir() if PACKAGE.fullmatch(p.name))


def check_signed_folder(out, pkgdirs, work):
    """The folder out, published from pkgdirs: every package there, SHA256SUMS.asc verifies with
    gpgv and fails once SHA256SUMS changes, the checksums hold, no private key; rpm -K fails
    without the key and passes with it; the signed RPMs keep the build's header and payload
    digests but are not the build's bytes, require rpmlib features alone, and rpmlint finds no
    signature problem and nothing else beyond the allowed findings."""
    given = [pkgdir / name for pkgdir in pkgdirs for name in packages(pkgdir)]
    check(packages(out) == sorted(p.name for p in given),
          f"{out.name} holds {packages(out)}, not the {len(given)} packages given")
    keyring = out / "quillgate-archive-keyring.gpg"
    run("gpgv", "--keyring", keyring, out / "SHA256SUMS.asc", out / "SHA256SUMS", what="gpgv")
    print(tail(run("sha256sum", "-c", "SHA256SUMS", cwd=out, what="sha256sum -c").out, 3))
    changed = work / "changed-SHA256SUMS"
    sums = (out / "SHA256SUMS").read_text()
    changed.write_text(("1" if sums[0] == "0" else "0") + sums[1:])  # another first digest digit
    refused(run("gpgv", "--keyring", keyring, out / "SHA256SUMS.asc", changed, check=False),
            "gpgv on a changed SHA256SUMS")
    for path in out.rglob("*"):
        check(not path.is_file() or b"PRIVATE KEY" not in path.read_bytes(), f"{path} holds a private key")
    rpmdb = work / "rpmdb"
    rpmdb.mkdir()
    rpms = sorted(out.glob("quillgate-*.rpm"))
    for rpm in rpms:
        refused(run("rpm", "--dbpath", rpmdb, "-K", rpm, check=False), f"rpm -K on {rpm.name} without the key")
    run("rpm", "--dbpath", rpmdb, "--import", out / "RPM-GPG-KEY-quillgate")
    print(run("rpm", "--dbpath", rpmdb, "-K", *rpms, what="rpm -K").out)
    for built in (p for p in given if p.suffix == ".rpm"):
        check(same_package(built, out / built.name), f"the signed {built.name} has other digests than the build's")
        check(built.read_bytes() != (out / built.name).read_bytes(), f"{built.name} was published unsigned")
    for rpm in rpms:
        needs = run("rpm", "-qpR", "--nosignature", rpm).out.split("\n")
        check(all(n.startswith("rpmlib(") for n in needs if n), f"{rpm.name} requires more than rpmlib: {needs}")
    # rpmlint checks the signature with rpm -Kv, which reads the key from the rpm database that
    # $HOME/.rpmmacros names.
    home = work / "home"
    home.mkdir()
    (home / ".rpmmacros").write_text(f"%_dbpath {rpmdb}\n")
    print(run(TOP / ".ci/rpmlint-check", "--signed", *rpms, env={**os.environ, "HOME": str(home)},
              what="rpmlint on the signed RPMs").out)


def refuses(keys, served, what, *args, home=None, days=0, path=None):
    """publish into served.out, which must fail with one line on standard error (a warning about
    a key that expires soon may come first), leaving the folder as it was and no work folder."""
    before = sha256sums(served.out)
    done = refused(publish(keys, "--url", served.url, "--out", served.out, *args, home=home, check=False,
                           days=days, path=path), f"publish given {what}")
    lines = [line for line in done.err.splitlines() if not line.startswith("publish: warning: ")]
    check(len(lines) == 1 and lines[0].startswith("publish: "),
          f"publish refused {what} without one line of message\n{done.report()}")
    check(sha256sums(served.out) == before, f"publish refused {what} but changed {served.out.name}")
    check(not list(served.www.glob(".publish.*")), "publish left its work folder behind")
    print(f"{what}: refused, exit {done.status}: {lines[0]}")
    return done


def redescribed(deb, was, now, folder, work):
    """deb again in folder, with SHA256SUMS, its description naming now in place of was."""
    unpacked = work / f"unpacked-{folder.name}"
    run("dpkg-deb", "-R", deb, unpacked)
    control = unpacked / "DEBIAN/control"
    text = control.read_text()
    check(f"login URL of {was}." in text, f"{deb.name} does not describe {was}")
    control.write_text(text.replace(f"login URL of {was}.", f"login URL of {now}."))
    folder.mkdir()
    run("dpkg-deb", "--root-owner-group", "-b", unpacked, folder / deb.name)
    run("sh", "-c", "sha256sum quillgate[-_]* >SHA256SUMS", cwd=folder)
    return folder


def at_once(keys, out, url, jobs):
    """One publish for each (provider, pkgdir) of jobs into out, all started together. Each must
    succeed, saying at most that it waited (or warning that a key expires soon, or that the
    packages, built with the default settings, have an empty client id); out must then hold
    every package given, signed and checksummed, and the packages the publishes reported as new
    must add up to them."""
    env = publisher_env(keys)
    started = [(subprocess.Popen([str(PUBLISH), "--key", keys.a, "--out", str(out), "--url", url, "--provider",
                                  provider, str(pkgdir)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), provider, pkgdir)
               for provider, pkgdir in jobs]
    new = waited = 0
    for publishing, provider, pkgdir in started:
        stdout, stderr = publishing.communicate()
        done = Done(publishing.args, publishing.returncode, stdout, stderr)
        check(done.status == 0, f"a publish into {out.name} failed\n{done.report()}")
        said = [line for line in stderr.splitlines()
                if not re.match(r"publish: (waiting for another publish into .* to finish|warning: the key .* expires on "
                                r"|warning: .* ha(s|ve) an empty client id, )", line)]
        check(not said, f"a publish into {out.name} said more than that it waited\n{done.report()}")
        waited += stderr.count("publish: waiting")
        new += int(re.search(r" packages, ([0-9]+) of them new, ", stdout)[1])
    given = [name for _, pkgdir in jobs for name in packages(pkgdir)]
    missing = sorted(set(given) - set(packages(out)))
    check(not missing, f"{out.name} lacks {missing}")
    run("gpgv", "--quiet", "--keyring", out / "quillgate-archive-keyring.gpg", out / "SHA256SUMS.asc",
        out / "SHA256SUMS", what="gpgv")
    run("sha256sum", "--quiet", "-c", "SHA256SUMS", cwd=out, what="sha256sum -c")
    check(new == len(given), f"the publishes into {out.name} reported {new} new packages, not {len(given)}")
    print(f"{out.name}: {len(jobs)} publishes at once, {waited} waited; all {len(given)} packages in place, "
          f"signed, reported once")


def validators():
    """build/attest-validator (CycloneDX's library) and build/statement-validator (the in-toto
    attestation framework's), installed by .ci/packages.sh unless they are there."""
    made = {"attest-validator": "attest-validator/validate.mjs",
            "statement-validator": "statement-validator/validate-statement"}
    for name, program in made.items():
        lock = locked(name)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not (BUILD / program).exists():
                run("bash", "-c", f"source .ci/packages.sh && install_{name.replace('-', '_')} build/{name}",
                    cwd=TOP, what=f"installing {name}")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    return BUILD / made["attest-validator"], BUILD / made["statement-validator"]


def check_attestations(out):
    """Every published package has its SBOMs (SPDX, CycloneDX), listed in SHA256SUMS, with the
    SHA-256 it is published with, and is a subject of the signed provenance Statement, which
    names every build; the formats' own validators accept the SBOMs and the Statement."""
    attest, statement_validator = validators()
    listed = dict(reversed(line.split("  ", 1)) for line in (out / "SHA256SUMS").read_text().splitlines())
    published = [n for n in listed if PACKAGE.fullmatch(n)]
    keyrings = [n for n in listed if KEYRING_PACKAGE.fullmatch(n)]
    statement = json.loads((out / "quillgate.intoto.json").read_text())
    subjects = {s["name"]: s["digest"]["sha256"] for s in statement["subject"]}
    keyring_statement = json.loads((out / "quillgate-keyring.intoto.json").read_text())
    keyring_subjects = {s["name"]: s["digest"]["sha256"] for s in keyring_statement["subject"]}
    check(keyring_subjects == {n: hashlib.sha256((out / n).read_bytes()).hexdigest() for n in keyrings},
          f"the keyring Statement's subjects are {sorted(keyring_subjects)}, not the keyring packages")
    builds = statement["predicate"]["buildDefinition"]["externalParameters"]["builds"]
    for name in published:
        digest = hashlib.sha256((out / name).read_bytes()).hexdigest()
        check(f"{name}.spdx.json" in listed and f"{name}.cdx.json" in listed, f"SHA256SUMS lacks {name}'s SBOMs")
        spdx = json.loads((out / f"{name}.spdx.json").read_text())
        described = [p for p in spdx["packages"] if p.get("packageFileName") == name]
        sums = [c["checksumValue"] for p in described[:1] for c in p["checksums"] if c["algorithm"] == "SHA256"]
        check(sums == [digest], f"{name}.spdx.json gives {sums}, not its published SHA-256 {digest}")
        check({"glibc", "gcc-12"} <= {p["name"] for p in spdx["packages"]}, f"{name}.spdx.json lacks glibc or gcc-12")
        check(subjects.get(name) == digest, f"the Statement gives {name} {subjects.get(name)}, not {digest}")
        # A cross build links the cross C library: the .deb's executable libc6-arm64-cross's
        # libc.so.6, the static ones libc6-dev-arm64-cross's libc.a.
        if re.search(r"_arm64\.|\.aarch64\.|-aarch64\.", name):
            check(re.search(r"pkg:deb/debian/libc6(-dev)?-arm64-cross@", json.dumps(spdx)),
                  f"{name}.spdx.json names no arm64 cross C library")
    check(set(subjects) == set(published), f"the Statement's subjects are {sorted(subjects)}, not the packages")
    check(all(b["settings"]["providerOrigin"] and len(b["sourceCommit"]) == 40 for b in builds),
          "a build in the Statement lacks its provider or its commit")
    for name in ("quillgate.intoto.json", "quillgate-keyring.intoto.json"):
        run("gpgv", "--keyring", out / "quillgate-archive-keyring.gpg", out / f"{name}.asc", out / name,
            what=f"gpgv on {name}")
    print(tail(run("node", attest, *sorted(out.glob("*.cdx.json")), what="CycloneDX's validator").out, 3))
    for name in ("quillgate.intoto.json", "quillgate-keyring.intoto.json"):
        print(run(statement_validator, out / name, what=f"the Statement's validator on {name}").out)
    print(f"{len(published)} packages: each has its SBOMs, listed, with its published SHA-256, and is a subject "
          f"of the Statement; {len(builds)} builds in it; {len(keyrings)} keyring packages, the subjects of "
          f"the keyring Statement")
