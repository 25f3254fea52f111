"""publish(): one run of the release tool, in two phases.

gather() checks everything and touches no key: DIR against its own SHA256SUMS, signed by a key
given, and against the generation that publish last signed into it; each new package on
publish's own copy of it (its checksum, the name its header gives, its build record, and the
bytes that its source gives when publish builds it again, and the provider that its confined
executable prints). assemble() then unlocks the keys and signs only
those copies into a new folder, which replaces DIR in one step, so that a failure or a kill
leaves DIR as it was."""

import contextlib
import os
import shutil
import time
from dataclasses import dataclass

from . import attest, folder, names, page, rebuild, rpm_verify, source as sources, withdrawal
from .files import copy_new, files_under, plain_scratch, remove_dead_scratch, remove_tree
from .generation import (NOTHING, UNNUMBERED, Generation, default_state_file, next_generation,
                         parse_publication, publication_text, remember, remember_rebuild, remembered,
                         remembered_rebuild, settle)
from .keyring import (KeyringInputs, earlier_rpm_keys, inputs_key, keyring_packages, latest_keyring, of_version,
                      organisation, publisher_of, rpm_key_names)
from .keys import (check_keys, check_next_keys, export_keys, forget_exports, listed_keys, newest_signature, sign,
                   sign_all, signing_failed)
from .packages import (KEYRING, QUILLGATE, changed_from_taken, copied, forget_digests, link_copy, packages_of,
                       read_sums, same_package, sha256, take_copy)
from .process import Refusal, UsageError, checked, last_line, os_failure, run, shown
from .provider import CHECK_SECONDS, check_providers
from .repositories import (client_files, hashed, keep_earlier_files, release_field, repo_url, repository_origin,
                           write_repositories)

TOOLS = {"gpg": "gnupg", "gpgv": "gpgv", "rpm": "rpm", "rpmkeys": "rpm", "rpmsign": "rpm", "rpmbuild": "rpm",
         "rpm2archive": "rpm2cpio", "createrepo_c": "createrepo-c", "apt-ftparchive": "apt-utils",
         "dpkg-deb": "dpkg", "sha256sum": "coreutils", "bwrap": "bubblewrap", "setpriv": "util-linux",
         "prlimit": "util-linux", "git": "git", "cmake": "cmake"}


def tool_check():
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            raise Refusal(f"{tool} is missing: install the Debian package {package}.")


def take_new(pkgdirs, published, copies, out):
    """The packages of the PKGDIRs that DIR does not hold, each taken in once. The same package
    again is nothing new; another one under a name that DIR or an earlier PKGDIR holds is refused."""
    holder = {name: path for name, path in published.items() if QUILLGATE.fullmatch(name)}
    new = []
    for pkgdir in pkgdirs:
        if not os.path.isdir(pkgdir):
            raise Refusal(f"{shown(pkgdir)} is not a folder.")
        found = packages_of(pkgdir, copies)
        if not found:
            raise Refusal(f"{shown(pkgdir)} holds no packages (quillgate_*.deb, quillgate-*.rpm, "
                          f"quillgate-*.tar.gz).")
        for package in found:
            if package.name in holder:
                if not same_package(package.path, holder[package.name]):
                    raise Refusal(f"{shown(out)} already holds a different {package.name}: rebuild with a "
                                  f"higher QUILLGATE_PACKAGE_RELEASE.")
                continue
            holder[package.name] = package.path
            new.append(package)
    return new


def attestation_of(name):
    """The package an SBOM's file name belongs to, "" for a build record, None for neither."""
    for suffix in (attest.SBOM_SUFFIX, attest.CYCLONEDX_SUFFIX):
        if name.endswith(suffix) and QUILLGATE.fullmatch(name[:-len(suffix)]):
            return name[:-len(suffix)]
    return "" if attest.is_build_record_name(name) else None


def take_attestations(new, published, copies):
    """The SBOMs of the new packages and the build records of the builds that made them, taken
    in from their PKGDIRs once each, checked against the PKGDIRs' SHA256SUMS, as {name: copy},
    and every build record, DIR's and these, parsed, as {name: record}. A build record that DIR
    holds is DIR's, never a PKGDIR's; each new package must have one."""
    new_names = {package.name for package in new}
    taken = {}
    for pkgdir in sorted({os.path.dirname(package.source) for package in new}):
        for name, digest in read_sums(os.path.join(pkgdir, names.SUMS)).items():
            if attestation_of(name) in new_names | {""} and name not in published and name not in taken:
                taken[name] = os.path.join(copies, f"attest-{len(taken)}")
                take_copy(os.path.join(pkgdir, name), digest, taken[name])
    records = attest.read_records({**{n: p for n, p in published.items() if attestation_of(n) == ""}, **taken})
    for package in new:
        if attest.record_of(package.name, records) is None:
            raise Refusal(f"{shown(package.source)} has no build record beside it (quillgate-VERSION.ARCH"
                          f"{attest.BUILD_RECORD_SUFFIX}, listed in its SHA256SUMS): publish signs only "
                          f"packages whose build it can say.")
    return taken, records


def reproductions(published, reproduced):
    """The Statement's entries of the packages that publish built again from their source: the
    new ones (reproduced, {name: Build}) and those of DIR's own Statement."""
    entries = {}
    if attest.STATEMENT_NAME in published:
        with open(published[attest.STATEMENT_NAME], "rb") as document:
            entries = attest.reproductions(document.read())
    for name, build in reproduced.items():
        entries[name] = attest.reproduction(name, build.commit, build.preset, build.settings, build.toolchain,
                                            rebuild.REBUILDER_ID, tree=build.tree, signer=build.signer, tag=build.tag)
    return entries


def write_sboms(stage, files, digests, published=None):
    """Each SBOM of files ({name: path}) whose package stage serves, completed with the digest of
    the package published (digests, {name: SHA-256}), into stage; the build records as they are.
    DIR's SBOM of a package that DIR served with the same digest (published, {name: verified
    copy}) is completed already: DIR's copy is taken as it is, as are its build records. A
    document that cannot be completed is refused in one line that names it."""
    published = published or {}
    for name, path in sorted(files.items()):
        package = attestation_of(name)
        if package and package not in digests:
            continue  # an SBOM of a package that DIR does not serve
        if path == published.get(name) and (not package or package in published
                                             and sha256(published[package]) == digests[package]):
            link_copy(path, os.path.join(stage, name))  # the file taken and checked, as DIR serves it
            continue
        with open(path, "rb") as document:
            content = document.read()
        try:
            if package:
                content = attest.complete_sbom(content, package, digests[package])
        except (ValueError, KeyError, TypeError, AttributeError) as error:  # its JSON is the build's
            raise Refusal(f"{shown(name)} cannot be published: {shown(str(error))}.") from None
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)


def statements(digests, records, keys, next_keys, url, entries):
    """The two provenance Statements, {name: bytes}: one over every quillgate package of digests,
    each with the record of its build (or listed as unrecorded, if DIR served it before builds
    were recorded, and those built again from their source, entries, said as such), and one over
    the keyring packages, which publish built from keys and next_keys. A Statement that cannot
    be made is refused in one line that names it."""
    packages = sorted(n for n in digests if QUILLGATE.fullmatch(n))
    used, unrecorded = {}, []
    for name in packages:
        record = attest.record_of(name, records)
        if record is None:  # served before builds were recorded; a new one has its record
            unrecorded.append(name)
        else:
            used[record] = records[record]
    made = {}
    try:
        made[attest.KEYRING_STATEMENT_NAME] = attest.keyring_statement(
            sorted((n, d) for n, d in digests.items() if KEYRING.fullmatch(n)), keys + next_keys, url)
    except (ValueError, KeyError) as error:
        raise Refusal(f"{attest.KEYRING_STATEMENT_NAME} cannot be made: {shown(str(error))}.") from None
    if packages:
        try:
            made[attest.STATEMENT_NAME] = attest.statement(
                [(n, digests[n]) for n in packages], [used[r] for r in sorted(used)], unrecorded,
                [entries[n] for n in packages if n in entries])
        except (ValueError, KeyError) as error:
            raise Refusal(f"{attest.STATEMENT_NAME} cannot be made: {shown(str(error))}.") from None
    return made


def write_attestations(stage, published, taken, records, keys, next_keys, url, reproduced):
    """The SBOMs and build records of what stage serves (write_sboms) and the two provenance
    Statements (statements()) into stage; returns the Statements' signatures, as sign_all()
    makes them. records are the parsed build records; reproduced the new packages that publish
    built again, {name: Build}."""
    files = {n: p for n, p in published.items() if attestation_of(n) is not None}
    files.update(taken)
    digests = {n: sha256(os.path.join(stage, n)) for n in os.listdir(stage)
               if QUILLGATE.fullmatch(n) or KEYRING.fullmatch(n)}
    write_sboms(stage, files, digests, published)
    try:
        entries = reproductions(published, reproduced)
    except (ValueError, KeyError) as error:
        raise Refusal(f"DIR's {attest.STATEMENT_NAME} cannot be read: {shown(str(error))}.") from None
    made = statements(digests, records, keys, next_keys, url, entries)
    for name, content in made.items():
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)
    return [(["--armor", "--detach-sign", "--output", f"{name}.asc", name], name) for name in made]


def probe_keys(keys, work):
    """Signs a probe with every key: gpg-agent may have restarted or forgotten a passphrase since
    a key was last used, and it is better to hear so before signing anything."""
    with open(os.path.join(work, "probe"), "w", encoding="utf-8") as probe:
        probe.write("quillgate publish\n")
    sign(keys, ["--detach-sign", "--output", "probe.sig", "probe"], "anything", cwd=work)


def sign_rpm(stage, name, key, unsigned=False):
    """Signs the RPM name in stage with key, in place, its old signatures removed first (rpmsign
    skips a package whose signature merely names key), unless rpm -K found it unsigned;
    refuses if that changed its header or payload. rpm sees only the plain name, never stage's
    path."""
    original = os.path.join(stage, f".unsigned.{name}")
    # The RPM in stage may be a hard link of DIR's own file, which nothing writes: rpmsign
    # writes a file of its own.
    os.rename(os.path.join(stage, name), original)
    copy_new(original, os.path.join(stage, name))
    try:
        done = run(["rpmsign", "--delsign", "--", name], cwd=stage) if not unsigned else None
        if done and done.returncode != 0:
            raise Refusal(f"rpmsign could not remove the signatures of {name}: {last_line(done.stderr)}.")
        done = run(["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {key}",
                    "--addsign", "--", name], cwd=stage)
        if done.returncode != 0:
            raise signing_failed((done.stderr + done.stdout).decode(errors="replace"), name, [key])
        if not same_package(original, os.path.join(stage, name)):
            raise Refusal(f"signing changed the header or payload of {name}.")
    finally:
        os.remove(original)


def place_packages(stage, published, new, keys, scratch, signed_last=False):
    """The packages of the new folder in stage: those DIR held and the new ones, every RPM
    signed by a key given: one that rpm -K does not find signed by these keys alone (a new one,
    one signed by a key no longer given, or one whose signature only names a key given) is
    signed afresh by the first. signed_last says that these keys signed DIR as publish last
    published it, when it saw to its RPMs just so: then only the new RPMs are checked."""
    for name, path in published.items():
        if QUILLGATE.fullmatch(name) or KEYRING.fullmatch(name):
            link_copy(path, os.path.join(stage, name))  # the file taken and checked, on DIR's file system
    for package in new:
        link_copy(package.path, os.path.join(stage, package.name))
    rpms = sorted(name for name in os.listdir(stage) if name.endswith(".rpm")
                  and not (signed_last and name in published))
    signed = rpm_verify.verdicts(stage, rpms, rpm_verify.database(export_keys(keys)[1], scratch))
    for name in rpms:
        if signed[name]:
            sign_rpm(stage, name, keys[0], signed[name] == rpm_verify.UNSIGNED)


def served_url(options, published):
    """The URL DIR is served at: --url, or else the one that DIR's own quillgate.repo names."""
    if options.url or names.YUM_REPO_FILE not in published:
        return options.url
    with open(published[names.YUM_REPO_FILE], encoding="utf-8", errors="replace") as repo_file:
        return repo_url(repo_file.read())


def write_keyrings(stage, published, keys, next_keys, url, scratch, floor, publisher, state_file, origin=""):
    """The keyring packages (signed by the first of keys; a new version above floor), carrying
    keys and next_keys, maintained by publisher ((maintainer, homepage)), the public keys in
    apt's and rpm's forms, and, given url, the client files and the pattern that lets
    unattended-upgrades take the apt repository of Origin origin. The release RPM takes out of the
    rpm database the keys that DIR's earlier release RPMs carried and it does not. DIR's own
    are kept when publish would build them again: the state file remembers when it found so,
    for the same inputs and packages. Returns (keyring version, whether it is new)."""
    carried = keys + next_keys
    keyring, armored = export_keys(carried)
    maintainer, homepage = publisher
    epoch = newest_signature(carried)
    held = {name: sha256(path) for name, path in published.items() if KEYRING.fullmatch(name)}
    latest = latest_keyring(held)
    kept = {name: held[name] for name in of_version(held, latest)}
    memory = inputs_key(carried, keyring, armored, epoch, publisher, url, origin, held)
    built = os.path.join(scratch, "keyring")
    os.makedirs(built)
    if latest and remembered_rebuild(state_file, memory, "keyrings") == kept:
        version, new = latest, False
    else:
        rpm_keys = rpm_key_names(armored, scratch)
        inputs = KeyringInputs(fingerprints=sorted(carried), keyring=keyring, armored=armored, epoch=epoch,
                               maintainer=maintainer, homepage=homepage, url=url, rpm_keys=rpm_keys, origin=origin,
                               dropped=sorted(earlier_rpm_keys(published, scratch) - set(rpm_keys)))
        version, new = keyring_packages(inputs, published, built, scratch, floor)
        if not new:
            remember_rebuild(state_file, memory, kept, "keyrings")
    for name in os.listdir(built):
        if name in published:  # the same version again is what DIR held
            continue
        copy_new(os.path.join(built, name), os.path.join(stage, name))
        if name.endswith(".rpm"):
            sign_rpm(stage, name, keys[0])
    if new:  # the next publish finds them in DIR, and need not build them again
        staged = {name: sha256(os.path.join(stage, name)) for name in os.listdir(stage) if KEYRING.fullmatch(name)}
        remember_rebuild(state_file, inputs_key(carried, keyring, armored, epoch, publisher, url, origin, staged),
                         {name: staged[name] for name in of_version(staged, version)}, "keyrings")
    files = {names.KEYRING_FILE: keyring, names.RPM_KEY_FILE: armored}
    if url:
        files.update((name, text.encode()) for name, text in client_files(url).items())
    for name, content in files.items():
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)
    return version, new


def write_page(stage, keys, next_keys, url, keyring_version, publisher, records=None):
    """index.html in stage, from what stage holds once everything but SHA256SUMS and its
    signature is written, so that SHA256SUMS lists the page and so signs it; each quillgate
    package's provider, client id and redirect URIs come from its build record among records
    ({name: parsed build record})."""
    files, digests = set(files_under(stage)), {}
    for name in files:
        if QUILLGATE.fullmatch(name) or KEYRING.fullmatch(name):
            digests[name] = sha256(os.path.join(stage, name))
    with open(os.path.join(stage, names.RELEASE), encoding="utf-8", errors="replace") as release:
        valid_until = release_field(release.read(), "Valid-Until")
    settings = {}
    for name in digests:
        record = attest.record_of(name, records or {}) if QUILLGATE.fullmatch(name) else None
        if record is not None and isinstance(records[record].get("settings"), dict):
            settings[name] = records[record]["settings"]
    inputs = page.PageInputs(maintainer=publisher[0], homepage=publisher[1], keys=listed_keys(keys),
                             next_keys=listed_keys(next_keys) if next_keys else [], url=url,
                             keyring_version=keyring_version, files=files, digests=digests,
                             valid_until=valid_until, settings=settings)
    with open(os.path.join(stage, names.PAGE), "xb") as out:
        out.write(page.page(inputs))


def sign_and_verify(stage, keys, scratch):
    """SHA256SUMS of every file, signed by every key, then checked as a client checks it: the
    signature by gpgv, and by sha256sum the lines of the files that this publish wrote. (Those
    it took from DIR, unchanged since, are the bytes of DIR's SHA256SUMS lines, checked as they
    were taken; one linked from DIR and changed there since is refused.)"""
    folder.write_sums(stage)
    sign(keys, ["--armor", "--detach-sign", "--output", names.SUMS_SIGNATURE, names.SUMS], names.SUMS,
         cwd=stage)
    verified = run(["gpgv", "--quiet", "--keyring", os.path.join(stage, names.KEYRING_FILE),
                    names.SUMS_SIGNATURE, names.SUMS], cwd=stage)
    if verified.returncode != 0:
        raise Refusal(f"{names.SUMS_SIGNATURE} does not verify with {' and '.join(keys)}.")
    written = os.path.join(scratch, "written.sums")
    with open(os.path.join(stage, names.SUMS), encoding="utf-8") as sums, open(written, "w", encoding="utf-8") as out:
        out.writelines(line for line in sums if not copied(os.path.join(stage, line[66:-1])))
    checked(["sha256sum", "--check", "--quiet", "--strict", written], f"{names.SUMS} does not hold", cwd=stage)
    # A file linked from DIR that its owner changed there since it was taken is listed as it is
    # now, and passes the check above: its bytes were never checked against DIR's signed list.
    for name in read_sums(os.path.join(stage, names.SUMS)):
        if changed_from_taken(os.path.join(stage, name)):
            raise Refusal(f"{shown(name)}, taken from DIR, changed while publish ran: publish signs nothing it "
                          f"did not check. Publish again.")


@dataclass
class Gathered:
    """What the first phase found and checked, with no key touched: DIR's verified files, the
    new packages and their records, the URL, and the generation the publication will be."""
    published: dict
    new: list
    attestations: dict
    records: dict
    url: str
    generation: Generation
    keyring_floor: int
    reproduced: dict  # {package name: the Build that gave its bytes again}
    publisher: tuple  # (maintainer, homepage) of the newest quillgate .deb
    origin: str  # the apt repository's Origin
    withdrawn: tuple = ()  # every version withdrawn from DIR, for its record
    signed_last: bool = False  # DIR is the publication that publish last signed, with the keys given


def newest_publisher(published, new):
    """The maintainer and homepage of the newest quillgate .deb, of DIR's and the new ones: the
    keyring packages and the page are theirs."""
    debs = {name: path for name, path in published.items() if QUILLGATE.fullmatch(name) and name.endswith(".deb")}
    debs.update((package.name, package.path) for package in new if package.name.endswith(".deb"))
    return publisher_of(debs)


def origin_of(published, publisher):
    """The apt repository's Origin: DIR's own, or for a new DIR the organisation's name."""
    release = ""
    if names.RELEASE in published:
        with open(published[names.RELEASE], encoding="utf-8", errors="replace") as document:
            release = document.read()
    return repository_origin(release, organisation(publisher[0]))


def not_vanished(options, state_file, real_out, settled=True):
    """What the state file remembers at DIR's path, when DIR is missing (NOTHING otherwise):
    refuses a DIR that publish remembers and that is missing, unless the options begin it anew
    on purpose, and refuses beginning anew a DIR that is there. Unless settled, a generation
    recorded before a swap that may not have happened (settle()) is not yet refused."""
    out = shown(options.out)
    if os.path.exists(real_out):
        if options.new_publication:
            raise Refusal(f"{out} exists: --new-publication begins anew only a DIR that publish "
                          f"remembers and that is missing.")
        return NOTHING
    known = remembered(state_file, real_out, given=os.path.abspath(options.out))
    if known is not NOTHING and not options.new_publication and (settled or not known.unsettled):
        at = f", last published at {shown(known.path)}" if known.path != real_out else ""
        raise Refusal(f"{out} is missing, and publish remembers it as {known.generation.said()}{at}: put it "
                      f"back, or begin it anew on purpose with --new-publication, which publishes only "
                      f"the packages given, as its next generation.")
    return known


def gather(options, work, state_file, now):
    """The first phase: DIR verified against its own signed SHA256SUMS and publish's memory of
    it, and each new package taken in and checked (its checksum, the name its header gives, its
    build record and the provider its confined executable prints). publish's memory of DIR is
    of the publication that DIR's own publication file names, wherever it was last published;
    the keys handed over are those of the one last published at DIR's path."""
    source = early_source(options, os.path.join(work, "rebuilt"))
    try:
        return _gather(options, work, state_file, now, source)
    finally:
        if source:
            source.close()


def early_source(options, scratch):
    """The source to build new packages again from, its fetch begun now so that it runs while
    DIR is verified, when PKGDIRs are given; None when there are none, or when the source cannot
    be named yet (rebuild.check() then names it, and refuses, if a package is new)."""
    if not options.pkgdirs:
        return None
    try:
        wanted = sources.Wanted(options.source or rebuild.default_source(), options.source_refs,
                                options.source_signers)
        return sources.Source(wanted, scratch, at_once=True)
    except Refusal:
        return None


def _gather(options, work, state_file, now, early):
    out, real_out = options.out, folder.real_path(options.out)
    given = os.path.abspath(out)
    known = not_vanished(options, state_file, real_out)
    published, found = {}, None
    if os.path.exists(real_out):
        at_path = remembered(state_file, real_out, given=given)
        published = folder.take_published(real_out, out, os.path.join(work, "published"), options.keys,
                                          lambda name: "/" not in name or hashed(name) or name == names.RELEASE,
                                          at_path.handed_over(options.keys))
        found = UNNUMBERED
        if names.PUBLICATION in published:
            with open(published[names.PUBLICATION], "rb") as publication:
                found = parse_publication(publication.read(), f"{shown(out)}/{names.PUBLICATION}")
        known = remembered(state_file, real_out, found.publication, given)
    generation = next_generation(found, known.generation, options.accept_generation, now, shown(out),
                                 options.accept_clock_behind, known.path if known.path != real_out else "")
    new = take_new(options.pkgdirs, published, os.path.join(work, "new"), out)
    published, withdrawn = withdrawal.select(published, options.pkgdirs, options.withdraw, options.keep_releases,
                                             shown(out), known.withdrawn)
    if new and not options.provider:
        raise UsageError("--provider is missing: give the origin that the new packages must print")
    attestations, records = take_attestations(new, published, os.path.join(work, "new"))
    reproduced = {}
    if new:
        source = sources.Wanted(options.source or rebuild.default_source(), options.source_refs,
                                options.source_signers)
        reproduced = rebuild.check(new, records, source, options.rebuild_cache or rebuild.default_cache(),
                                   state_file, os.path.join(work, "rebuilt"), early)
    check_providers(new, options.provider, time.monotonic() + CHECK_SECONDS)
    publisher = newest_publisher(published, new)
    return Gathered(published=published, new=new, attestations=attestations, records=records,
                    url=served_url(options, published), generation=generation, keyring_floor=known.keyring,
                    reproduced=reproduced, publisher=publisher, origin=origin_of(published, publisher),
                    withdrawn=tuple(withdrawn),
                    signed_last=found == known.generation and set(known.signers) == set(options.keys))


def assemble(options, gathered, stage, scratch, state_file):
    """The second phase: the keys unlocked, the new folder written in stage and signed, and
    checked as a client checks it. Returns (keyring version, whether it is new)."""
    keys, published = options.keys, gathered.published
    probe_keys(keys, scratch)
    place_packages(stage, published, gathered.new, keys, scratch, gathered.signed_last)
    withdrawal.write_record(stage, gathered.withdrawn)
    version, new_keyring = write_keyrings(stage, published, keys, options.next_keys, gathered.url, scratch,
                                          gathered.keyring_floor, gathered.publisher, state_file, gathered.origin)
    signatures = write_attestations(stage, published, gathered.attestations, gathered.records, keys,
                                    options.next_keys, gathered.url, gathered.reproduced)
    with open(os.path.join(stage, names.PUBLICATION), "x", encoding="utf-8") as publication:
        publication.write(publication_text(gathered.generation))
    listed = sorted(os.listdir(stage))
    signatures += write_repositories(stage, [n for n in listed if n.endswith(".deb")],
                                     [n for n in listed if n.endswith(".rpm")], options.valid_for,
                                     gathered.generation, gathered.origin)
    sign_all(keys, signatures, stage)  # each by every key, at once
    keep_earlier_files(stage, published, gathered.generation.time, options.keep_hours)
    write_page(stage, keys, options.next_keys, gathered.url, version, gathered.publisher, gathered.records)
    rpm_verify.check_served(stage, names.RPM_KEY_FILE, scratch)  # as dnf and zypper check each RPM
    sign_and_verify(stage, keys, scratch)
    return version, new_keyring


def forget_run():
    """Forgets what one run took once: the copies' digests, the keys' export, the rpm databases."""
    forget_digests()
    forget_exports()
    rpm_verify.forget_databases()


def publish(options, warn):
    """Publishes as options say, reporting warnings through warn; returns the line of success."""
    tool_check()
    keys, out = options.keys, options.out
    if os.isatty(0):  # standard input, which publish may have been started without (sys.stdin None)
        # gpg-agent asks for a key's passphrase on the terminal that publish runs in.
        os.environ["GPG_TTY"] = os.ttyname(0)
    now = time.time()
    check_keys(keys, now, warn)
    check_next_keys(options.next_keys, now, warn)
    real_out = folder.real_path(out)
    if not os.path.isdir(os.path.dirname(real_out)):
        raise Refusal(f"{shown(os.path.dirname(out) or '.')}, the folder to hold {shown(out)}, does not exist.")
    state_file = options.state or default_state_file()
    # Before the check below, so that a refresh of a vanished DIR says what it is; gather()
    # asks again under DIR's lock, once a publish stopped at its swap is settled.
    not_vanished(options, state_file, real_out, settled=False)
    if not os.path.exists(real_out) and not options.pkgdirs:
        raise UsageError(f"no PKGDIR is given, and {shown(out)} does not exist yet")
    lock = folder.take_lock(real_out, out, warn)  # held until publish exits
    work = scratch = None
    try:
        settle(state_file, real_out, folder.unswapped)  # before the leftovers, which say how it ended
        folder.remove_leftovers(real_out, warn)
        remove_dead_scratch()
        work, scratch = folder.make_work(real_out), plain_scratch()
        for name in ("published", "new", "rebuilt", "out"):
            os.mkdir(os.path.join(work, name))
        # The rpm databases of the public keys, which the second phase checks the RPMs with, are
        # made while the first runs.
        for carried in {tuple(keys), tuple(keys) + tuple(options.next_keys)}:
            rpm_verify.prepare(export_keys(list(carried))[1], scratch)
        gathered = gather(options, work, state_file, now)
        stage = os.path.join(work, "out")
        version, new_keyring = assemble(options, gathered, stage, scratch, state_file)
        count = sum(1 for n in os.listdir(stage) if QUILLGATE.fullmatch(n))
        # The generation is remembered before it is served; a publish stopped before the
        # swap is recorded done leaves a note, which the next one settles.
        sums = sha256(os.path.join(stage, names.SUMS))
        try:
            folder.swap(stage, real_out, out, lambda: remember(state_file, real_out, gathered.generation, version,
                                                               keys, options.next_keys, gathered.withdrawn,
                                                               (stage, sums)))
        except (OSError, Refusal):
            with contextlib.suppress(OSError, Refusal):
                settle(state_file, real_out, folder.unswapped)  # unswapped: the memory goes back
            raise
        try:
            remember(state_file, real_out, gathered.generation, version, keys, options.next_keys, gathered.withdrawn)
        except (OSError, Refusal) as error:
            reason = error.strerror if isinstance(error, OSError) else str(error)
            raise Refusal(f"{shown(out)} is published as generation {gathered.generation.number}, but "
                          f"publish could not record that in {shown(state_file)}: {shown(str(reason))}") from None
    except OSError as error:
        raise os_failure(error) from None
    finally:
        for path in (work, scratch):
            if path:
                with contextlib.suppress(OSError):
                    remove_tree(path)  # never across a mount
        forget_run()
        lock.close()
    keyring_word = "new keyring packages" if new_keyring else "keyring packages"
    return (f"{out}: {count} packages, {len(gathered.new)} of them new, {keyring_word} {version}, "
            f"generation {gathered.generation.number}, signed with {' and '.join(keys)}"
            + (f", carrying {' and '.join(options.next_keys)} to sign next" if options.next_keys else ""))
