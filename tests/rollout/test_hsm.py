"""The key in a PKCS#11 token and in gpg-agent on another machine, as docs/publishing.md's "Where
the key lives" says: its blocks marked "not run: the hsm scenario runs it" run here, as written
and in page order, in shells on this machine (a SoftHSM2 token of the scenario's, SOFTHSM2_CONF
naming its config), then:

- the token holds an RSA-3072 key, the keyring only a stub of it, and publish signs with it:
  SHA256SUMS.asc, InRelease and the RPMs verify;
- the fleet moves from an on-disk ed25519 key A to the token's key T through the keyring
  packages: release 1 signed by A, then by A with T as the next key, then a release 2 by T
  alone, which apt and dnf machines take and which prints the organisation's provider;
- a wrong PIN, a token taken away and a library removed are each refused in one line;
- an sshd on 127.0.0.1, of the scenario's, lets the signing machine forward its gpg-agent onto
  the publishing host's socket, and publish there signs through it with a keyring of public keys.

The signing machine is the token's shell (the publisher of the steps before); the publishing
host of the remote blocks is another GNUPGHOME and HOME, with no gpg-agent of its own. A block
of the remote section says on its first line where it runs."""

import os
import re
import shutil
import socket
import subprocess
import time

from pages import STANDARD_PATH, HostShell, Runner, page_blocks
from rollout import (DEFAULT_PROVIDER, RELEASE2_PROVIDER, RUNS, TOP, Apt, Dnf, begin, check, copy_root, fail,
                     free_port, good_signers, gpg_agents, keys_in, prints, publish, refuses, release, rpm_signed_by,
                     rpm_signer, run, signers)

PAGE = "docs/publishing.md"
MARKER = "<!-- not run: the hsm scenario runs it -->"
TOKEN, REMOTE = "### In a PKCS#11 token", "### In gpg-agent on another machine"
LIBRARY = "/usr/lib/softhsm/libsofthsm2.so"
# This scenario's own placeholders, filled with those of pages.PLACEHOLDERS.
PLACEHOLDERS = {"release@publish.corp.example": ("the publishing host, reached by ssh", "ssh")}
# Where a remote block runs, by its first line.
WHERE = {"# On the publishing host:": "publishing host", "# On the signing machine:": "signing machine"}


class Publisher:
    """The environment of a shell: HOME, GNUPGHOME and the rest, as rollout.publish takes keys;
    shell(name, folder) is a shell of pages' with it, on this machine in the source tree."""

    def __init__(self, **env):
        self.vars = {name: str(value) for name, value in env.items()}

    def env(self, home=None, **more):
        return {**os.environ, **self.vars, **more}

    def shell(self, name, folder):
        return HostShell(name, folder, TOP, self.vars)


def section_blocks():
    """The blocks of the two sections, each (section, block), in page order; and the sshd_config
    line that the remote section gives."""
    text = (TOP / PAGE).read_text()
    lines = text.splitlines()
    blocks, problems = page_blocks(TOP, PAGE)
    check(not problems, "\n".join(problems))
    found, sshd_line = [], None
    for block in blocks:
        headings = [line for line in lines[:block.line - 1] if line.startswith("#")]
        section = headings[-1] if headings else ""
        if section not in (TOKEN, REMOTE):
            continue
        if block.kind == "not commands" and section == REMOTE:
            sshd_line = block.text
            continue
        check(lines[block.line - 2].strip() == MARKER, f"{PAGE}, line {block.line}: a block of {section!r} "
              f"without the marker {MARKER}")
        found.append((section, block))
    check(found and sshd_line, f"{PAGE} has no blocks under {TOKEN!r} and {REMOTE!r}, or no sshd_config line")
    return found, sshd_line


def start_sshd(folder, line, gnupghome):
    """An sshd of the scenario's on 127.0.0.1, as root, its host key, authorized key and config in
    folder, sessions given gnupghome; returns it and the ssh config that reaches it as
    publishing-host. /run/sshd, which sshd needs, is in a /run of its own mount namespace, with
    the machine's /run/user in it, where the forwarded socket lands."""
    folder.mkdir()
    for name in ("host", "id"):
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", folder / name)
    shutil.copy(folder / "id.pub", folder / "authorized_keys")
    port = free_port()
    (folder / "sshd_config").write_text(
        f"ListenAddress 127.0.0.1:{port}\nHostKey {folder / 'host'}\nAuthorizedKeysFile {folder / 'authorized_keys'}\n"
        f"PidFile {folder / 'sshd.pid'}\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
        f"KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nSetEnv GNUPGHOME={gnupghome}\n{line}")
    (folder / "config").write_text(
        f"Host publishing-host\n  HostName 127.0.0.1\n  Port {port}\n  User root\n  IdentityFile {folder / 'id'}\n"
        f"  IdentitiesOnly yes\n  UserKnownHostsFile {folder / 'known_hosts'}\n  StrictHostKeyChecking yes\n"
        f"  BatchMode yes\n")
    (folder / "known_hosts").write_text(f"[127.0.0.1]:{port} {(folder / 'host.pub').read_text()}")
    (folder / "run").mkdir()
    log = open(folder / "sshd.log", "w")
    sshd = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --rbind /run "$1" && mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/sshd /run/user && '
         'mount --rbind "$1/user" /run/user && exec /usr/sbin/sshd -D -e -f "$2"',
         "sh", folder / "run", folder / "sshd_config"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    for _ in range(100):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return sshd, folder / "config"
        if sshd.poll() is not None:
            break
        time.sleep(0.1)
    fail(f"sshd did not start\n{(folder / 'sshd.log').read_text()}")


def verified_by(folder, fingerprint, work, env):
    """SHA256SUMS.asc and InRelease verify with the published keyring, signed by fingerprint
    alone, and each RPM is signed by it and passes rpm -K (the key exported from env's
    GNUPGHOME)."""
    keyring = folder / "quillgate-archive-keyring.gpg"
    for signature, *data in ([folder / "SHA256SUMS.asc", folder / "SHA256SUMS"], [folder / "deb/dists/stable/InRelease"]):
        done = run("gpgv", "--status-fd", "1", "--keyring", keyring, signature, *data, what=f"gpgv on {signature.name}")
        made = sorted(good_signers(done.out))
        check(made == [fingerprint], f"{signature.name} is signed by {made}, not {fingerprint} alone")
    rpmdb = work / f"rpmdb-{fingerprint[-8:]}-{time.monotonic_ns()}"
    rpmdb.mkdir()
    run("rpm", "--dbpath", rpmdb, "--import", folder / "RPM-GPG-KEY-quillgate")
    rpms = sorted(folder.glob("quillgate-*.rpm"))
    print(run("rpm", "--dbpath", rpmdb, "-K", *rpms, what="rpm -K").out.strip())
    newest = max((r for r in rpms if not r.name.startswith("quillgate-release-")), key=lambda r: r.stat().st_mtime)
    check(rpm_signer(newest) == fingerprint[-16:] and rpm_signed_by(newest, env, fingerprint),
          f"{newest.name} is signed by {rpm_signer(newest)}, not {fingerprint}")
    print(f"{folder.name}: SHA256SUMS.asc, InRelease and {newest.name} verify, signed by {fingerprint}")


def test_hsm(work, served, package, bookworm):
    blocks, sshd_line = section_blocks()
    home = work / "publisher"
    for made in ("home", "tokens"):
        (home / made).mkdir(parents=True)
    (home / "softhsm2.conf").write_text(f"directories.tokendir = {home / 'tokens'}\nobjectstore.backend = file\n"
                                       f"log.level = ERROR\n")
    state = {"XDG_STATE_HOME": RUNS / "publisher-state", "XDG_CACHE_HOME": RUNS / "publisher-cache"}
    publisher = Publisher(HOME=home / "home", GNUPGHOME=home / "gnupg", SOFTHSM2_CONF=home / "softhsm2.conf",
                          PATH=STANDARD_PATH, LANG="C.UTF-8", **state)
    remote_home = work / "publishing-host"
    (remote_home / "home").mkdir(parents=True)
    remote = Publisher(HOME=remote_home / "home", GNUPGHOME=remote_home / "gnupg", PATH=STANDARD_PATH,
                       LANG="C.UTF-8", **state)
    gnupg = publisher.vars["GNUPGHOME"]
    values = {"url": served.url, "copy": "", "folder": served.out, "fingerprint": "", "ssh": ""}
    sshd = None
    try:
        begin("the token")
        token = []
        for section, block in blocks:
            if section != TOKEN:
                continue
            if block.text.startswith("apt-get install"):
                # Installed by .ci/packages.txt; apt's lock is the other scenarios' too.
                named = block.text.split()[3:]
                missing = run("dpkg-query", "-W", "-f", "${Package} ${Status}\n", *named, check=False).out
                check(missing.count("install ok installed") == len(named), f"not installed:\n{missing}")
                continue
            token.append((block, "publisher"))
        Runner(TOP, {"publisher": [publisher.shell("publisher", work / "shells/publisher")]}, values,
               placeholders=PLACEHOLDERS).in_order(PAGE, token, "token")
        env = publisher.env()
        listing = run("gpg", "--batch", "--with-colons", "--list-secret-keys",
                      "=Example Corp quillgate releases (token) <it@corp.example>", env=env).out
        t = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M)[1]
        sec = next(line.split(":") for line in listing.splitlines() if line.startswith("sec:"))
        check(sec[2] == "3072" and sec[3] == "1", f"the token's key is not RSA-3072: {sec}")
        human = run("gpg", "--batch", "--list-secret-keys", t, env=env).out
        check("sec>" in human and "Card serial no." in human, f"the keyring holds more than a stub of {t}:\n{human}")
        grips = re.findall(r"^grp:+([0-9A-F]{40}):", run("gpg", "--batch", "--with-colons", "--with-keygrip",
                                                         "--list-secret-keys", t, env=env).out, re.M)
        for grip in grips:
            stub = (home / "gnupg/private-keys-v1.d" / f"{grip}.key").read_bytes()
            check(b"shadowed-private-key" in stub, f"{grip}.key holds a secret key, not a stub")
        objects = run("pkcs11-tool", "--module", LIBRARY, "--token-label", "quillgate", "--list-objects", env=env).out
        check("RSA 3072 bits" in objects and "Certificate Object" in objects,
              f"the token holds no RSA-3072 key with its certificate:\n{objects}")
        print(f"the token's key {t}: RSA-3072 in SoftHSM2, a stub in the keyring")

        begin("release 1 signed by an on-disk ed25519 key A")
        made = run("gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--status-fd", "1",
                   "--quick-gen-key", "quillgate releases A (on disk) <releases@quillgate.example>", "ed25519",
                   "sign", "1y", env=env, what="making the on-disk key A")
        a = re.search(r"KEY_CREATED \w (\w+)", made.out)[1]
        publish(publisher, "--key", a, "--out", served.out, "--url", served.url, "--provider", DEFAULT_PROVIDER,
                package)
        apt = Apt(copy_root(bookworm, work / "apt-bookworm"))
        apt.setup(served.url, a)
        dnf = Dnf(work / "dnf", work)
        dnf.setup(served.url, a, work)
        for root in (apt.root, dnf.root):
            prints(root, DEFAULT_PROVIDER, 1)

        begin("A signing, the token's key T next")
        publish(publisher, "--key", a, "--next-key", t, "--out", served.out)
        verified_by(served.out, a, work, env)
        apt.upgrade()
        check(keys_in(apt.root / "usr/share/keyrings/quillgate-archive-keyring.gpg") == sorted([a, t]),
              "apt's keyring package does not carry A and T")
        dnf("upgrade", "--refresh")
        check(dnf.version("quillgate-release") == apt.keyring(), f"dnf has quillgate-release "
              f"{dnf.version('quillgate-release')}, apt quillgate-archive-keyring {apt.keyring()}")
        print(f"the machines have the keyring {apt.keyring()} of A and T")

        begin("release 2 signed by T alone")
        publish(publisher, "--key", t, "--out", served.out, "--provider", RELEASE2_PROVIDER, release("release2"))
        verified_by(served.out, t, work, env)
        check(signers(env, served.out / "deb/dists/stable/InRelease") == [t], "InRelease is not signed by T alone")
        apt.upgrade()
        dnf("upgrade", "--refresh")
        for root in (apt.root, dnf.root):
            prints(root, RELEASE2_PROVIDER, 2)
        check(keys_in(apt.root / "usr/share/keyrings/quillgate-archive-keyring.gpg") == [t],
              "apt's keyring package does not carry T alone")

        begin("refusals")
        pin_file = home / "gnupg/token-pin"
        right = pin_file.read_text()
        conf = home / "gnupg/gnupg-pkcs11-scd.conf"
        configured = conf.read_text()

        def kill_agent():
            run("gpgconf", "--kill", "gpg-agent", env=env)

        def wrong_pin():
            pin_file.write_text("0000" + right)

        def no_token():
            (home / "tokens").rename(home / "tokens-away")
            (home / "tokens").mkdir()

        def no_library():
            conf.write_text(configured.replace(LIBRARY, str(work / "removed/libsofthsm2.so")))

        def restore():
            pin_file.write_text(right)
            conf.write_text(configured)
            if (home / "tokens-away").exists():
                (home / "tokens").rmdir()
                (home / "tokens-away").rename(home / "tokens")

        for what, change, says in [("a wrong PIN", wrong_pin, f"publish: the token refused the PIN for {t} "),
                                   ("the token taken away", no_token, f"publish: the key {t} is on a token that is "
                                                                      f"not present "),
                                   ("the token's library removed", no_library, f"publish: the key {t} is on a token "
                                                                                f"that is not present ")]:
            change()
            kill_agent()
            done = refuses(publisher, served, what, "--key", t)
            restore()
            kill_agent()
            check(done.err.strip().startswith(says), f"{what}: publish said {done.err.strip()!r}, not {says!r}...")

        begin("gpg-agent on another machine")
        sshd, ssh_config = start_sshd(work / "ssh", sshd_line, remote.vars["GNUPGHOME"])
        values.update(fingerprint=t, ssh=f"-F {ssh_config} publishing-host")
        before = (served.out / "publication").read_text()
        places = {"publishing host": [remote.shell("publishing host", work / "shells/publishing-host")],
                  "signing machine": [publisher.shell("signing machine", work / "shells/signing-machine")]}
        remote_blocks = []
        for section, block in blocks:
            if section == REMOTE:
                first = block.text.splitlines()[0]
                check(first in WHERE, f"{PAGE}, line {block.line}: the block does not say where it runs "
                      f"(its first line one of {', '.join(WHERE)})")
                remote_blocks.append((block, WHERE[first]))
        Runner(TOP, places, values, placeholders=PLACEHOLDERS).in_order(PAGE, remote_blocks, "remote")
        after = (served.out / "publication").read_text()
        check(after != before, "publish through the forwarded agent published nothing")
        verified_by(served.out, t, work, env)
        check(not gpg_agents(remote.vars["GNUPGHOME"]), "a gpg-agent runs for the publishing host's keyring")
        secrets = remote_home / "gnupg/private-keys-v1.d"
        check(not secrets.exists() or not any(secrets.iterdir()), "the publishing host's keyring holds secret keys")
        print(f"published through the forwarded agent: {after.splitlines()[0]}")
        # With the connection closed, it signs nothing.
        closed = refuses(remote, served, "the forwarding closed", "--key", t)
        check(closed.err.startswith(f"publish: there is no secret key {t} in the GnuPG keyring"),
              f"with the forwarding closed, publish said {closed.err.strip()!r}")
    finally:
        if sshd is not None:
            run("ssh", "-F", work / "ssh/config", "-S", publisher.vars["HOME"] + "/.ssh/quillgate-signing", "-O",
                "exit", "publishing-host", check=False)
            sshd.terminate()
            sshd.wait()
        run("gpgconf", "--kill", "all", env={**os.environ, "GNUPGHOME": gnupg}, check=False)
