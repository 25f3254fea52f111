#!/usr/bin/python3
"""How the cost of a publish grows with the folder it publishes into, beside reprepro and
createrepo_c doing the same job.

It runs publish as docs/fleet.md installs it, from a copy of packaging/ whose Python is
compiled once. It builds releases 1 to N+1 of the small project that publish's end-to-end tests package (a C
program in a .deb, an RPM and a tarball, each with its build record), with a throwaway key in a
GnuPG home of its own, and publishes release 1 into one folder (small) and releases 1 to N into
another (large). Release N+1 is then published once, so that its rebuild is in the cache. Each
round, in turn and from fresh copies of both folders and of the state file, written through to
the disk as a publish leaves its folder, it times:

- adding release N+1 into small and into large;
- a refresh (no PKGDIR) of small and of large;
- reprepro includedeb of release N+1's .deb into a signed apt repository of releases 1 to N,
  plus rpmsign of its RPM and createrepo_c --update of an rpm repository of releases 1 to N,
  its repomd.xml signed: what a repository of the same packages costs with those tools;
- the same with aptly (repo add, publish update) in place of reprepro.

It prints the median and the range of wall time of each, and the ratios the docs quote. With
--perf it runs each of publish's commands once more under perf stat, which counts the CPU of
every process the command starts, the sandboxes' included. Nothing outside WORK is written.

    bench/publish_cost.py [--releases N] [--rounds R] [--work WORK] [--perf]
"""

import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests/publish"))
sys.dont_write_bytecode = True

from support import GnuPGHome  # noqa: E402

# The end-to-end tests' project and how they build it.
_spec = importlib.util.spec_from_file_location("end_to_end", os.path.join(TOP, "tests/publish/end_to_end/conftest.py"))
end_to_end = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(end_to_end)
PROVIDER, PUBLISH, Source = end_to_end.PROVIDER, end_to_end.PUBLISH, end_to_end.Source


def flush(top):
    """Writes every file and folder under top through to the disk: a folder that a publish wrote
    is on the disk, and a command timed on a fresh copy must not pay for writing the copy."""
    for folder, _, files in os.walk(top):
        for name in [*files, "."]:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                descriptor = os.open(path, os.O_RDONLY)
                try:
                    os.fsync(descriptor)
                finally:
                    os.close(descriptor)


def run(argv, env, **kwargs):
    done = subprocess.run(argv, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed:\n{done.stdout}{done.stderr}")
    return done


class Bench:
    def __init__(self, work, releases):
        self.work, self.releases = work, releases
        self.home = os.path.join(work, "gnupg")
        self.key = GnuPGHome(self.home, ("publisher",), "rsa2048", "1y").keys[0]
        self.env = dict(os.environ, GNUPGHOME=self.home, LC_ALL="C",
                        XDG_STATE_HOME=os.path.join(work, "state"), XDG_CACHE_HOME=os.path.join(work, "cache"))
        # publish as docs/fleet.md installs it: a copy of packaging/, its Python compiled once.
        shutil.copytree(os.path.dirname(PUBLISH), os.path.join(work, "tool"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.tool = os.path.join(work, "tool", os.path.basename(PUBLISH))
        run(["/usr/bin/python3", "-m", "compileall", "-q", "--invalidation-mode", "checked-hash",
             os.path.dirname(self.tool)], self.env)
        self.source = Source(os.path.join(work, "source"))
        commit = self.source.commit()
        # Source.build names its folders by count: one build at a time.
        self.pkgdirs = [self.source.build(commit, {"providerOrigin": PROVIDER, "release": str(n)})
                        for n in range(1, releases + 2)]

    def publish(self, out, state, *pkgdirs):
        return ["/usr/bin/python3", self.tool, "--key", self.key, "--source", self.source.repo, "--state", state,
                "--provider", PROVIDER, "--out", out, *pkgdirs]

    def prepare(self):
        """small (release 1), large (releases 1 to N), their state files, the cache warm for
        release N+1, and the reprepro and createrepo_c repositories of releases 1 to N."""
        self.small, self.large = os.path.join(self.work, "small"), os.path.join(self.work, "large")
        self.small_state, self.large_state = (os.path.join(self.work, n) for n in ("small.state", "large.state"))
        run(self.publish(self.small, self.small_state, self.pkgdirs[0]), self.env)
        run(self.publish(self.large, self.large_state, *self.pkgdirs[:-1]), self.env)
        warm = os.path.join(self.work, "warm")
        shutil.copytree(self.small, warm, symlinks=True)
        shutil.copyfile(self.small_state, warm + ".state")
        run(self.publish(warm, warm + ".state", self.pkgdirs[-1]), self.env)
        # The state files remember that rebuild as a second publish of release N+1 finds it.
        with open(warm + ".state") as state:
            rebuilds = json.load(state)["rebuilds"]
        for path in (self.small_state, self.large_state):
            with open(path) as state:
                document = json.load(state)
            document["rebuilds"] = rebuilds
            with open(path, "w") as state:
                json.dump(document, state)
        self.apt, self.yum = os.path.join(self.work, "reprepro"), os.path.join(self.work, "createrepo")
        os.makedirs(os.path.join(self.apt, "conf"))
        with open(os.path.join(self.apt, "conf/distributions"), "w") as conf:
            conf.write(f"Codename: stable\nComponents: main\nArchitectures: amd64 arm64\n"
                       f"SignWith: {self.key}\n")
        os.makedirs(self.yum)
        self.aptly = os.path.join(self.work, "aptly")
        os.makedirs(self.aptly)
        run(self.aptly_command(self.aptly, "repo", "create", "-distribution=stable", "-component=main", "quillgate"),
            self.env)
        for pkgdir in self.pkgdirs[:-1]:
            run(self.includedeb(self.apt, pkgdir), self.env)
            run(self.aptly_command(self.aptly, "repo", "add", "quillgate", *self.files(pkgdir, ".deb")), self.env)
            for rpm in self.files(pkgdir, ".rpm"):
                shutil.copyfile(rpm, os.path.join(self.yum, os.path.basename(rpm)))
        run(self.aptly_command(self.aptly, "publish", "repo", "-batch", f"-gpg-key={self.key}", "quillgate"), self.env)
        rpms = sorted(n for n in os.listdir(self.yum) if n.endswith(".rpm"))
        run(self.rpmsign(rpms), self.env, cwd=self.yum)
        run(["createrepo_c", "--quiet", self.yum], self.env)
        self.yum_add = self.files(self.pkgdirs[-1], ".rpm")

    @staticmethod
    def files(pkgdir, suffix):
        return sorted(os.path.join(pkgdir, n) for n in os.listdir(pkgdir) if n.endswith(suffix))

    @staticmethod
    def aptly_command(root, *args):
        """aptly with a configuration of its own that keeps everything under root."""
        config = os.path.join(root, "aptly.conf")
        if not os.path.exists(config):
            with open(config, "w") as out:
                json.dump({"rootDir": os.path.join(root, "root"), "gpgProvider": "gpg",
                           "architectures": ["amd64", "arm64"]}, out)
        return ["aptly", f"-config={config}", *args]

    def includedeb(self, repo, pkgdir):
        return ["reprepro", "-b", repo, "--section", "utils", "--priority", "optional", "includedeb", "stable",
                *self.files(pkgdir, ".deb")]

    def rpmsign(self, rpms):
        return ["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {self.key}",
                "--addsign", "--", *rpms]

    def fresh(self, name):
        """A fresh copy of folder name and its state file, as round's: (folder, state)."""
        source = getattr(self, name)
        copy = os.path.join(self.work, "round", name)
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        run(["cp", "-a", source, copy], self.env)  # hard links kept, as aptly's pool has them
        state = getattr(self, f"{name}_state", None)
        if state:
            shutil.copyfile(state, copy + ".state")
        flush(os.path.dirname(copy))
        return copy, copy + ".state"

    def commands(self):
        """{what: (function that prepares a round and returns argv and cwd)}."""
        def publishing(name, *pkgdirs):
            def prepare():
                out, state = self.fresh(name)
                return [self.publish(out, state, *pkgdirs)], None
            return prepare

        def rpm_side():
            yum, _ = self.fresh("yum")
            added = [os.path.join(yum, os.path.basename(rpm)) for rpm in self.yum_add]
            for rpm, copy in zip(self.yum_add, added):
                shutil.copyfile(rpm, copy)
            return [self.rpmsign(added), ["createrepo_c", "--quiet", "--update", yum],
                    ["gpg", "--batch", "--yes", "--local-user", self.key, "--armor", "--detach-sign",
                     os.path.join(yum, "repodata/repomd.xml")]]

        def peers():
            apt, _ = self.fresh("apt")
            return [self.includedeb(apt, self.pkgdirs[-1]), *rpm_side()], None

        def aptly_peers():
            aptly, _ = self.fresh("aptly")
            with open(os.path.join(aptly, "aptly.conf"), "w") as out:  # the copy's own root
                json.dump({"rootDir": os.path.join(aptly, "root"), "gpgProvider": "gpg",
                           "architectures": ["amd64", "arm64"]}, out)
            return [self.aptly_command(aptly, "repo", "add", "quillgate", *self.files(self.pkgdirs[-1], ".deb")),
                    self.aptly_command(aptly, "publish", "update", "-batch", f"-gpg-key={self.key}", "stable"),
                    *rpm_side()], None

        n = self.releases
        return {f"add release {n + 1} into 1 release": publishing("small", self.pkgdirs[-1]),
                f"add release {n + 1} into {n} releases": publishing("large", self.pkgdirs[-1]),
                "refresh of 1 release": publishing("small"),
                f"refresh of {n} releases": publishing("large"),
                f"reprepro + createrepo_c, release {n + 1} into {n}": peers,
                f"aptly + createrepo_c, release {n + 1} into {n}": aptly_peers}

    def time(self, rounds):
        timed = {what: [] for what in self.commands()}
        for _ in range(rounds):
            for what, prepare in self.commands().items():
                argvs, cwd = prepare()
                start = time.monotonic()
                for argv in argvs:
                    run(argv, self.env, cwd=cwd)
                timed[what].append(time.monotonic() - start)
        return timed

    def perf(self):
        """{what: perf stat's task-clock in ms} of each publish command, run once more."""
        counted = {}
        for what, prepare in self.commands().items():
            argvs, cwd = prepare()
            if not argvs[0][0].endswith("python3"):
                continue
            done = run(["perf", "stat", "-x", ",", "-e", "task-clock", "--", *argvs[0]], self.env, cwd=cwd)
            counted[what] = float(done.stderr.strip().splitlines()[-1].split(",")[0])
        return counted


def main():
    parser = argparse.ArgumentParser(description="How publish's cost grows with the folder it publishes into.")
    parser.add_argument("--releases", type=int, default=21, help="releases in the large folder (21)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the commands in turn (5)")
    parser.add_argument("--work", help="the folder to work in (a new one in TMPDIR, removed after)")
    parser.add_argument("--perf", action="store_true", help="count each publish's CPU with perf stat too")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="publish-cost.")
    try:
        bench = Bench(work, args.releases)
        bench.prepare()
        timed = bench.time(args.rounds)
        width = max(map(len, timed))
        for what, seconds in timed.items():
            print(f"{what:<{width}}  median {statistics.median(seconds):6.2f} s  "
                  f"range {min(seconds):.2f}-{max(seconds):.2f} s")
        median = {what: statistics.median(seconds) for what, seconds in timed.items()}
        add_small, add_large, refresh_small, refresh_large, peers, aptly = median.values()
        print(f"adding, {args.releases} releases against 1: {add_large / add_small:.2f}x")
        print(f"refresh, {args.releases} releases against 1: {refresh_large / refresh_small:.2f}x")
        print(f"adding into {args.releases} releases against reprepro + createrepo_c: {add_large / peers:.2f}x")
        print(f"adding into {args.releases} releases against aptly + createrepo_c: {add_large / aptly:.2f}x")
        if args.perf:
            for what, ms in bench.perf().items():
                print(f"{what:<{width}}  perf stat task-clock {ms:8.0f} ms")
    finally:
        if not args.work:
            subprocess.run(["gpgconf", "--homedir", os.path.join(work, "gnupg"), "--kill", "all"], check=False)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
