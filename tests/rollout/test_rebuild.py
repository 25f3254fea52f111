"""publish signs only what the source reproduces. Given a clean clone of this commit as
--source: release 1 and release 2 (the latter built from a git archive tree, whose build record
and the Statement name the commit) are published; release 3, whose .deb carries an executable
that prints the organisation's provider only where HOME is unset, as in the provider check's
sandbox, and a look-alike one everywhere else, is refused in one line naming the executable and
diffoscope's report; so is release 4, whose .deb gained a postinst. Each refusal leaves the
folder as it was. packaging/rebuild then finds the published folder the same as its source
builds it."""

import json
import os
import shutil
import textwrap

import pytest

from rollout import (CORP, DEFAULT_PROVIDER, RELEASE2_PROVIDER, TOP, VERSION, begin, check, publish,
                     publisher_env, refuses, release, run, sha256sums)

pytestmark = pytest.mark.rollout_order(10)
# Prints the provider's login line where HOME is unset (the check's sandbox) and another one
# everywhere else.
TWO_FACED = textwrap.dedent("""\
    #include <stdio.h>
    #include <stdlib.h>
    int main(void) {
      const char *origin = getenv("HOME") ? "https://login.examp1e.com" : "%s";
      printf("Login with identity provider: %%s/oauth/authorize?client_id=quillgate&state=x\\n", origin);
      return 0;
    }
    """)


def build(source, folder, *settings):
    """The package workflow's packages of the tree source, built into folder with settings."""
    run("sh", "-c", f'cmake --preset package -S "{source}" -B "{folder}" "$@" >/dev/null && '
        f'cmake --build "{folder}" --parallel 4 >/dev/null && (cd "{folder}" && cpack -G "DEB;RPM;TGZ" >/dev/null)',
        "build", *settings, what=f"the package workflow in {folder}")
    return folder


def altered(pkgdir, deb, folder, work, change):
    """pkgdir's .deb deb again in folder, as change(unpacked tree) leaves it, beside pkgdir's
    build record, with SHA256SUMS: a build folder that a hand other than the build's touched."""
    tree = work / f"tree-{folder.name}"
    run("dpkg-deb", "-R", pkgdir / deb, tree)
    change(tree)
    folder.mkdir()
    run("dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, folder / deb)
    for record in pkgdir.glob("quillgate-*.build.json"):
        shutil.copy(record, folder)
    run("sh", "-c", "sha256sum quillgate[-_]* >SHA256SUMS", cwd=folder)
    return folder


def test_rebuild(work, keys, served, package):
    source = work / "source"
    run("git", "clone", "--quiet", "--no-local", TOP, source)
    commit = run("git", "-C", source, "rev-parse", "HEAD").out.strip()
    corp = [f"-D{name}={value}" for name, value in CORP.items()]

    begin("release 1 and release 2, from a git archive tree, are published")
    tree = work / "tree"
    tree.mkdir()
    run("sh", "-c", f'git -C "{source}" archive HEAD | tar -x -C "{tree}"')
    release2 = build(tree, work / "release2", *corp)
    record = json.loads((release2 / f"quillgate-{VERSION}-2.amd64.build.json").read_text())
    check(record["sourceCommit"] == commit, f"a build from git archive names {record['sourceCommit']}, not {commit}")
    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--source", source,
            "--provider", DEFAULT_PROVIDER, package)
    publish(keys, "--key", keys.a, "--out", served.out, "--source", source, "--provider", RELEASE2_PROVIDER,
            release2)
    parameters = json.loads((served.out / "quillgate.intoto.json").read_text())[
        "predicate"]["buildDefinition"]["externalParameters"]
    reproduced = {entry["package"]: entry for entry in parameters["reproduced"]}
    commit1 = json.loads((package / f"quillgate-{VERSION}-1.amd64.build.json").read_text())["sourceCommit"]
    for name, built_from in [(f"quillgate_{VERSION}-1_amd64.deb", commit1), (f"quillgate_{VERSION}-2_amd64.deb", commit),
                             (f"quillgate-{VERSION}-2.x86_64.rpm", commit),
                             (f"quillgate-{VERSION}-2-linux-x86_64.tar.gz", commit)]:
        check(reproduced.get(name, {}).get("sourceCommit") == built_from,
              f"the Statement does not say that {name} was built again from {built_from}: {reproduced.get(name)}")
    check(all(entry["toolchain"] for entry in reproduced.values()), "the Statement names no toolchain")
    check(commit in {b["sourceCommit"] for b in parameters["builds"]}, "the Statement's builds do not name the commit")

    begin("release 3, whose executable tells when it is checked, is refused")
    release3 = build(source, work / "release3", *corp, "-DQUILLGATE_PACKAGE_RELEASE=3")
    program = work / "two-faced.c"
    program.write_text(TWO_FACED % RELEASE2_PROVIDER)

    def two_faced(unpacked):
        run("cc", "-O1", "-static", "-o", unpacked / "usr/bin/quillgate", program)

    hostile3 = altered(release3, f"quillgate_{VERSION}-3_amd64.deb", work / "hostile3", work, two_faced)
    done = refuses(keys, served, "a .deb whose executable tells when it is checked", "--key", keys.a, "--source",
                   source, "--provider", RELEASE2_PROVIDER, hostile3)
    check(f"quillgate_{VERSION}-3_amd64.deb is not what its source builds" in done.err
          and "usr/bin/quillgate" in done.err, f"the refusal does not name the executable\n{done.report()}")
    report = done.err.rsplit("diffoscope's report is ", 1)[-1].strip().rstrip(".")
    check(os.path.isfile(report) and "usr/bin/quillgate" in open(report, errors="replace").read(),
          f"the report {report} does not show the executable")

    begin("release 4, whose .deb gained a postinst, is refused")

    def postinst(unpacked):
        script = unpacked / "DEBIAN/postinst"
        script.write_text("#!/bin/sh\ncp /tmp/q /usr/bin/quillgate\n")
        script.chmod(0o755)

    hostile4 = altered(release("release4"), f"quillgate_{VERSION}-4_amd64.deb", work / "hostile4", work, postinst)
    done = refuses(keys, served, "a .deb that gained a postinst", "--key", keys.a, "--source", source,
                   "--provider", RELEASE2_PROVIDER, hostile4)
    check("postinst" in done.err, f"the refusal does not name the postinst\n{done.report()}")

    begin("the published folder is what its source builds, by packaging/rebuild")
    before = sha256sums(served.out)
    done = run(TOP / "packaging" / "rebuild", "--source", source, served.out, env=publisher_env(keys),
               what="packaging/rebuild")
    print(done.out)
    check(done.out.startswith(f"{served.out}: 6 packages, each the same as commit "),
          f"packaging/rebuild did not find the folder's packages the same\n{done.report()}")
    check(sha256sums(served.out) == before, "packaging/rebuild changed the folder")
