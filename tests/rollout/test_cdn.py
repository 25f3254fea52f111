"""Serving through a CDN, as docs/serving.md describes it. varnish sits in front of the served
folder and keeps every file for 20 s, except the files that name the others (InRelease, Release,
Release.gpg, repomd.xml, repomd.xml.asc), which it passes through. While publish publishes four
new releases and four refreshes, two apt clients in Debian 12 roots (their lists removed before
every update) and dnf (its cache removed before every run) update through the cache in a loop;
none of their updates may fail, as the by-hash indexes and the earlier files that publish keeps
are there. Then the same again with the folder copied after each publish to a second folder by
the two passes of rsync that docs/serving.md gives, through an rsync daemon, and served the same
way. Needs the amd64 build alone.

The releases are build/package's packages built again with QUILLGATE_PACKAGE_RELEASE 2 to 9 in
one build folder of the scenario's own, so that every publish of a release changes every index;
packaging/rebuild builds them again from their commit into publish's cache before the clients
start, so that each publish takes its rebuild from there."""

import concurrent.futures
import hashlib
import re
import shutil
import subprocess
import threading
import time
import urllib.request

import pytest

from rollout import (DEFAULT_PROVIDER, TOP, VERSION, Apt, Dnf, begin, check, copy_root, fail, free_port, publish,
                     publisher_env, run, stop_agents, tail)
from quillgate_publish import names  # from packaging/, which rollout puts on the path

# About three minutes, mostly the clients' loops: it starts first.
pytestmark = pytest.mark.rollout_order(0)

TTL = 20  # how long the cache keeps a file, in seconds
PAUSE = 5  # seconds between two publishes: less than TTL, so the cache holds older files
LIMIT = 900  # seconds that a client's loop runs at most
APT_CLIENTS = ("apt1", "apt2")
CLIENTS = (*APT_CLIENTS, "dnf")
INDEX = "deb/dists/stable/main/binary-amd64/Packages.gz"
# The files that name the others, by their base names, and SHA256SUMS with its signature: as
# publish names them.
NAMING = sorted({name.rsplit("/", 1)[-1] for name in names.NAMING_FILES})
SUMS = (names.SUMS, names.SUMS_SIGNATURE)
# dnf reads repomd.xml and then its detached signature, repomd.xml.asc, in two requests. A
# publish that lands between them pairs one publication's repomd.xml with the next one's
# signature, and that one update ends in this (the next one succeeds). No layout of files
# avoids it, and it is not the fault checked for here (a file missing, or an index of another
# publication): such an update, one during which the served repomd.xml changed, is counted as
# raced, apart from the failures.
RACE = "repomd.xml GPG signature verification error: Bad GPG signature"


def get(url):
    """The answer to a GET of url: its body and its headers."""
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read(), answer.headers


class Daemons:
    """Background processes of the scenario, each logging into the work folder, all stopped at
    its end."""

    def __init__(self, work):
        self.work, self.started = work, []

    def start(self, name, *args):
        log = self.work / f"{name}.log"
        with open(log, "w") as output:
            process = subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT)
        self.started.append((name, process, log))
        return process

    def until_up(self, what, probe):
        """probe() until it succeeds, at most 50 times 0.2 s apart; the scenario stops with the logs of
        what has exited otherwise."""
        for _ in range(50):
            try:
                probe()
                return
            except (OSError, subprocess.CalledProcessError):
                time.sleep(0.2)
        exited = "".join(f"\n--- {name} exited with status {process.returncode}; its log, last lines:\n"
                         f"{tail(log.read_text(errors='replace'))}"
                         for name, process, log in self.started if process.poll() is not None)
        fail(f"{what} did not come up{exited}")

    def stop(self):
        for _, process, _ in self.started:
            process.terminate()
        for _, process, _ in self.started:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def daemons(work):
    started = Daemons(work)
    yield started
    started.stop()


def cache(daemons, work, name, origin_port, path):
    """varnish on a free port in front of the server on origin_port: every file kept for TTL
    seconds with no grace and no keep, but the files that name the others, which are passed
    through. Returns the cache's URL of path."""
    port = free_port()
    naming = "|".join(re.escape(n) for n in NAMING)
    vcl = work / f"{name}.vcl"
    vcl.write_text(f"""vcl 4.1;
backend default {{ .host = "127.0.0.1"; .port = "{origin_port}"; }}
sub vcl_recv {{
  if (req.url ~ "/({naming})$") {{ return (pass); }}
}}
sub vcl_backend_response {{
  set beresp.ttl = {TTL}s;
  set beresp.grace = 0s;
  set beresp.keep = 0s;
  return (deliver);
}}
""")
    daemons.start(f"{name}-varnish", "varnishd", "-F", "-j", "none", "-n", work / f"{name}-varnish",
                  "-a", f"127.0.0.1:{port}", "-f", vcl, "-s", "malloc,64m")
    url = f"http://127.0.0.1:{port}/{path}"
    daemons.until_up(f"the cache of {name}", lambda: get(f"{url}/{names.SUMS}"))
    return url


def held(url, path):
    """Whether the cache at url answered a second request for path itself: varnish then names two
    requests in X-Varnish, the one it answers and the one that filled its copy."""
    get(f"{url}/{path}")
    _, headers = get(f"{url}/{path}")
    return re.fullmatch(r"[0-9]+ [0-9]+", headers.get("X-Varnish", "")) is not None


def build_releases(work, numbers):
    """build/package's packages built again in one build folder with each release number: each
    release's .deb, RPM and build record in work/releaseN, with SHA256SUMS."""
    build = work / "build"
    folders = []
    for number in numbers:
        run("cmake", "--preset", "package", "-B", build, f"-DQUILLGATE_PACKAGE_RELEASE={number}", cwd=TOP,
            what=f"configuring release {number}")
        run("cmake", "--build", build, "--parallel", "4", what=f"building release {number}")
        run("cpack", "-G", "DEB;RPM", cwd=build, what=f"packaging release {number}")
        folder = work / f"release{number}"
        folder.mkdir()
        for name in (f"quillgate_{VERSION}-{number}_amd64.deb", f"quillgate-{VERSION}-{number}.x86_64.rpm",
                     f"quillgate-{VERSION}-{number}.amd64.build.json"):
            shutil.copy(build / name, folder)
        run("sh", "-c", "sha256sum quillgate* >SHA256SUMS", cwd=folder)
        folders.append(folder)
    return folders


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def said(done):
    """All that a command run by run() said, with the command and its exit status."""
    return (f"command: {' '.join(map(str, done.args))}\nexit status: {done.status}\n"
            f"--- its standard output:\n{done.out}--- its standard error:\n{done.err}")


class Clients:
    """The two apt roots and the dnf root, pointed at a URL together, each updating from nothing
    in a loop of its own."""

    def __init__(self, bookworm, work, out):
        self.work = work
        self.apts = {}
        for name in APT_CLIENTS:
            apt = Apt(copy_root(bookworm, work / name))
            shutil.copy(out / names.KEYRING_FILE, apt.root / "usr/share/keyrings/quillgate-archive-keyring.gpg")
            self.apts[name] = apt
        self.dnf = Dnf(work / "dnf", work)
        (self.dnf.root / "etc/yum.repos.d").mkdir(parents=True)
        (self.dnf.root / "etc/pki/rpm-gpg").mkdir(parents=True)
        shutil.copy(out / names.RPM_KEY_FILE, self.dnf.root / "etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate")

    def point(self, url):
        for apt in self.apts.values():
            (apt.root / "etc/apt/sources.list.d/quillgate.sources").write_text(
                f"Types: deb\nURIs: {url}/deb\nSuites: stable\nComponents: main\n"
                f"Signed-By: /usr/share/keyrings/quillgate-archive-keyring.gpg\n")
        (self.dnf.root / "etc/yum.repos.d/quillgate.repo").write_text(
            f"[quillgate]\nname=quillgate\nbaseurl={url}/rpm\ngpgcheck=1\nrepo_gpgcheck=1\n"
            f"gpgkey=file://{self.dnf.root}/etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate\n")

    def update(self, name):
        """One update of client name from nothing: apt-get update with no lists, then the candidate
        of quillgate; dnf makecache with no cache, then the package list. Returns whether it
        succeeded, with its output; any warning or error fails it."""
        if name == "dnf":
            # dnf starts a gpg-agent for the keys of repo_gpgcheck, with its home in its cache:
            # each is stopped before its cache goes.
            stop_agents(self.dnf.root)
            shutil.rmtree(self.dnf.root / "var/cache/dnf", ignore_errors=True)
            made = self.dnf("makecache", check=False)
            if made.status != 0:
                return False, said(made)
            listed = self.dnf("--cacheonly", "list", "--available", "quillgate", check=False)
            return (listed.status == 0 and re.search(r"^quillgate\.x86_64 ", listed.out, re.M) is not None,
                    said(made) + said(listed))
        apt = self.apts[name]
        shutil.rmtree(apt.root / "var/lib/apt/lists", ignore_errors=True)
        done = apt("sh", "-c", "apt-get update -q 2>&1 && apt-cache policy quillgate", check=False)
        output = done.out + done.err
        return (done.status == 0 and re.search(r"Candidate: [0-9]", output) is not None
                and re.search(r"^(W|E|Err):", output, re.M) is None, said(done))

    def loop(self, name, phase, repomd, stop):
        """Updates of client name until stop is set, at most 2000 or for LIMIT seconds; each
        failure's output goes to work/NAME.PHASE.failures. Returns the updates tried, failed
        and raced."""
        tried = failed = raced = 0
        start = time.monotonic()
        failures = self.work / f"{name}.{phase}.failures"
        while not stop.is_set() and tried < 2000 and time.monotonic() - start < LIMIT:
            tried += 1
            before = digest(repomd)
            ok, output = self.update(name)
            if ok:
                continue
            if name == "dnf" and digest(repomd) != before and RACE in output:
                raced += 1
                continue
            failed += 1
            with open(failures, "a") as log:
                log.write(f"--- {name}, update {tried}\n{output}\n")
        return tried, failed, raced


def test_cdn(work, keys, served, package, bookworm, daemons):
    begin("the releases 2 to 9, built and built again into publish's cache")
    releases = dict(zip(range(2, 10), build_releases(work, range(2, 10))))
    # Every release built again from its commit at once, into publish's cache, before the
    # clients start: each publish below then takes its rebuild from there.
    run(TOP / "packaging/rebuild", package, *releases.values(), env=publisher_env(keys), what="packaging/rebuild")
    dist = served.out

    def publishes(*args):
        publish(keys, "--key", keys.a, "--out", dist, *args)

    publishes("--provider", DEFAULT_PROVIDER, package)
    print(f"key {keys.a}; release 1 published into {dist}")

    begin("the caches in front of the folder and of its copy, an rsync daemon for the copy")
    url = cache(daemons, work, "dist", served.server.port, "quillgate")
    copy = work / "copy"
    copy.mkdir()
    (work / "rsyncd.conf").write_text(f"use chroot = no\nuid = 0\ngid = 0\n[quillgate]\npath = {copy}\n"
                                      f"read only = no\n")
    rsync_port = free_port()
    daemons.start("rsyncd", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", f"--port={rsync_port}",
                  f"--config={work / 'rsyncd.conf'}", f"--log-file={work / 'rsyncd-transfers.log'}")
    target = f"rsync://127.0.0.1:{rsync_port}/quillgate/"
    daemons.until_up("the rsync daemon", lambda: subprocess.run(["rsync", target], check=True, capture_output=True))

    def upload():
        """Two passes, as docs/serving.md gives them: everything but the files that name others,
        then everything, with those renamed into place together at the end and deletions after."""
        run("rsync", "-a", "--checksum", *[f"--exclude={n}" for n in NAMING], *[f"--exclude=/{n}" for n in SUMS],
            f"{dist}/", target, what="rsync, the first pass")
        run("rsync", "-a", "--checksum", "--delay-updates", "--delete-after", f"{dist}/", target,
            what="rsync, the second pass")

    upload()
    served.server.serve("copy", copy)
    copy_url = cache(daemons, work, "copy", served.server.port, "copy")
    print(f"the folder through {url}, its copy through {copy_url}")
    for at in (url, copy_url):
        check(held(at, INDEX), f"the cache at {at} does not keep {INDEX}")
        for path in (names.IN_RELEASE, names.REPOMD):
            check(not held(at, path), f"the cache at {at} keeps {path}, which it should pass through")
        print(f"{at} keeps {INDEX}, passes {names.IN_RELEASE} and {names.REPOMD} through")

    begin("clients: two apt roots and a dnf root")
    clients = Clients(bookworm, work, dist)
    clients.point(url)
    for name in CLIENTS:
        ok, output = clients.update(name)
        check(ok, f"the first update of {name} through {url} failed\n{output}")
    print(f"each client updates from {url}")

    def phase(name, at, repomd, first, after_publish):
        """The clients at at update in a loop while releases first to first+3 are published,
        each followed by a refresh, each publish followed by after_publish(); then the counts
        of every client, and none may have failed."""
        clients.point(at)
        stop = threading.Event()
        with concurrent.futures.ThreadPoolExecutor(len(CLIENTS)) as pool:
            loops = {c: pool.submit(clients.loop, c, name, repomd, stop) for c in CLIENTS}
            try:
                for number in range(first, first + 4):
                    time.sleep(PAUSE)
                    publishes("--provider", DEFAULT_PROVIDER, releases[number])
                    after_publish()
                    time.sleep(PAUSE)
                    publishes()
                    after_publish()
                time.sleep(TTL + PAUSE)  # the clients meet the last publish after the cache's time, too
            finally:
                stop.set()
            counts = {c: loop.result() for c, loop in loops.items()}
        bad = []
        for c, (tried, failed, raced) in counts.items():
            print(f"{name}, {c}: {tried} updates tried, {failed} failed" + (f", {raced} raced a publish" if raced else ""))
            if failed or tried < 8:
                failures = work / f"{c}.{name}.failures"
                shown = "\n".join(failures.read_text().splitlines()[:40]) if failures.exists() else ""
                bad.append(f"{c}: {tried} updates tried, {failed} failed\n{shown}")
        check(not bad, f"updates through the cache at {at} failed, or too few were tried:\n" + "\n".join(bad))

    begin("eight publishes into the folder, served through the cache")
    phase("dist", url, dist / names.REPOMD, 2, lambda: None)
    begin("eight publishes, each copied by the two passes of rsync, the copy served through the cache")
    phase("copy", copy_url, copy / names.REPOMD, 6, upload)

    begin("the folder and its copy")
    check(re.search(r"^Acquire-By-Hash: yes$", (dist / names.IN_RELEASE).read_text(), re.M),
          f"{names.IN_RELEASE} does not say Acquire-By-Hash: yes")
    run("diff", "-r", dist, copy, what="comparing the folder and its copy")
    print("InRelease says Acquire-By-Hash: yes; the copy holds what the folder holds, no more")
