"""publish(): one run of the release tool, in two phases.

gather() checks everything and touches no key: DIR against its own SHA256SUMS, signed by a key
given, and against the generation that publish last signed into it; each new package on
publish's own copy of it (its checksum, the name its header gives, its build record, and the
bytes that its source gives when publish builds it again, and the provider that its confined
executable prints), and whatever the second phase makes of them (the SBOMs, the Statement, the
keyring packages, built unsigned), so that no input is refused once a key is in use. assemble()
then unlocks the keys and signs only
those copies into a new folder, which replaces DIR in one step, so that a failure or a kill
leaves DIR as it was."""

import contextlib
import json
import os
import shutil
import time
from dataclasses import dataclass, field

from . import attest, folder, names, page, rebuild, rpm_verify, source as sources, withdrawal
from .files import copy_new, files_under, plain_scratch, remove_dead_scratch, remove_tree
from .generation import (NOTHING, UNNUMBERED, Generation, default_state_file, next_generation,
                         parse_publication, publication_text, remember, remember_rebuild, remembered,
                         remembered_rebuild, settle)
from .keyring import (KeyringInputs, earlier_rpm_keys, inputs_key, keyring_packages, latest_keyring, of_version,
                      organisation, publisher_of, rpm_key_names)
from .keys import (check_keys, check_next_keys, export_keys, forget_exports, listed_keys, newest_signature, sign,
                   sign_all, signing_failed)
from .packages import (changed_from_taken, changed_while_running, checked_digest, copied,
                       copy_file, forget_digests, link_copy, packages_of, read_sums, replace, same_package, sha256,
                       take_copy)
from .process import Refusal, UsageError, checked, last_line, os_failure, run, shown
from .limits import CHECK_SECONDS
from .names import KEYRING, QUILLGATE
from .provider import check_providers
from .repositories import (client_files, hashed, indexed_digests, keep_earlier_files, release_field, repo_url,
                           repository_origin, write_repositories)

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
    for suffix in (names.SPDX_SUFFIX, names.CYCLONEDX_SUFFIX):
        if name.endswith(suffix) and QUILLGATE.fullmatch(name[:-len(suffix)]):
            return name[:-len(suffix)]
    return "" if attest.is_build_record_name(name) else None


def take_attestations(new, published, copies):
    """The SBOMs of the new packages and the build records of the builds that made them, taken
    in from their PKGDIRs once each, checked against the PKGDIRs' SHA256SUMS, as {name: copy},
    and every build record, DIR's and these, parsed, as {name: record}. A build record that DIR
    holds is DIR's, never a PKGDIR's; each new package must have one, and a PKGDIR's record of
    no new package (a release built before in the same folder) stays out."""
    new_names = {package.name for package in new}
    taken = {}
    for pkgdir in sorted({os.path.dirname(package.source) for package in new}):
        for name, digest in read_sums(os.path.join(pkgdir, names.SUMS)).items():
            if attestation_of(name) in new_names | {""} and name not in published and name not in taken:
                taken[name] = os.path.join(copies, f"attest-{len(taken)}")
                take_copy(os.path.join(pkgdir, name), digest, taken[name])
    records = attest.read_records({n: p for n, p in {**published, **taken}.items() if attestation_of(n) == ""})
    for package in new:
        if attest.record_of(package.name, records) is None:
            raise Refusal(f"{shown(package.source)} has no build record beside it (quillgate-VERSION.ARCH"
                          f"{names.BUILD_RECORD_SUFFIX}, listed in its SHA256SUMS): publish signs only "
                          f"packages whose build it can say.")
    used = {attest.record_of(package.name, records) for package in new}
    for name in [n for n in taken if attestation_of(n) == "" and n not in used]:
        del taken[name], records[name]
    return taken, records


def dir_reproductions(published):
    """The entries of DIR's own Statement of the packages that publish built again from their
    source, by package ({} when DIR has no Statement); refuses a Statement that publish did not
    write, in one line."""
    if names.STATEMENT not in published:
        return {}
    with open(published[names.STATEMENT], "rb") as document:
        try:
            return attest.reproductions(document.read())
        except (ValueError, KeyError) as error:
            raise Refusal(f"DIR's {names.STATEMENT} cannot be read: {shown(str(error))}.") from None


def reproductions(earlier, reproduced):
    """The Statement's entries of the packages that publish built again from their source: the
    new ones (reproduced, {name: Build}) and those of DIR's own Statement (earlier, as
    dir_reproductions() reads them)."""
    entries = dict(earlier)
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
        if package:
            content = completed_sbom(name, content, package, digests[package])
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)


def completed_sbom(name, content, package, digest):
    """The SBOM name (its bytes, content) completed with digest, the SHA-256 of package; refuses
    one that cannot be completed in one line that names it."""
    try:
        return attest.complete_sbom(content, package, digest)
    except (ValueError, KeyError, TypeError, AttributeError) as error:  # its JSON is the build's
        raise Refusal(f"{shown(name)} cannot be published: {shown(str(error))}.") from None


def statements(digests, records, keys, next_keys, url, entries):
    """The two provenance Statements, {name: bytes}: one over every quillgate package of digests,
    each with the record of its build (or listed as unrecorded, if DIR served it before builds
    were recorded, and those built again from their source, entries, said as such), and one over
    the keyring packages, which publish built from keys and next_keys. A Statement that cannot
    be made is refused in one line that names it."""
    made = {}
    try:
        made[names.KEYRING_STATEMENT] = attest.keyring_statement(
            sorted((n, d) for n, d in digests.items() if KEYRING.fullmatch(n)), keys + next_keys, url)
    except (ValueError, KeyError) as error:
        raise Refusal(f"{names.KEYRING_STATEMENT} cannot be made: {shown(str(error))}.") from None
    packages_statement = package_statement(digests, records, entries)
    if packages_statement is not None:
        made[names.STATEMENT] = packages_statement
    return made


def package_statement(digests, records, entries):
    """The Statement over every quillgate package of digests, as statements() makes it; None when
    digests names none. A Statement that cannot be made is refused in one line that names it."""
    packages = sorted(n for n in digests if QUILLGATE.fullmatch(n))
    if not packages:
        return None
    used, unrecorded = {}, []
    for name in packages:
        record = attest.record_of(name, records)
        if record is None:  # served before builds were recorded; a new one has its record
            unrecorded.append(name)
        else:
            used[record] = records[record]
    try:
        return attest.statement([(n, digests[n]) for n in packages], [used[r] for r in sorted(used)], unrecorded,
                                [entries[n] for n in packages if n in entries])
    except (ValueError, KeyError) as error:
        raise Refusal(f"{names.STATEMENT} cannot be made: {shown(str(error))}.") from None


def taken_digests(published, new):
    """{name: SHA-256} of every quillgate package that the new folder serves, DIR's and the new
    ones, as taken in: an RPM's changes once it is signed, never whether its SBOM or the
    Statement can be made with it."""
    digests = {name: sha256(path) for name, path in published.items() if QUILLGATE.fullmatch(name)}
    digests.update((package.name, sha256(package.path)) for package in new)
    return digests


def check_sboms(published, new, taken, signed_last):
    """Refuses now, with no key touched, each SBOM that write_sboms() would refuse to complete
    once RPMs are signed. taken are the attestations taken in from the PKGDIRs; signed_last
    that the keys given signed DIR last, when DIR's RPMs are not signed again."""
    digests = taken_digests(published, new)
    for name, path in sorted({**published, **taken}.items()):
        package = attestation_of(name)
        # DIR's own SBOM of a package that keeps its bytes is carried over as it is, unread; only
        # an RPM's bytes change, when it is signed again.
        carried = path == published.get(name) and package in published and (signed_last or
                                                                            not package.endswith(".rpm"))
        if package in digests and not carried:
            with open(path, "rb") as document:
                completed_sbom(name, document.read(), package, digests[package])


def write_attestations(stage, published, taken, records, keys, next_keys, url, entries):
    """The SBOMs and build records of what stage serves (write_sboms) and the two provenance
    Statements (statements()) into stage; returns the Statements' signatures, as sign_all()
    makes them. records are the parsed build records; entries those of the packages that
    publish built again (reproductions())."""
    files = {n: p for n, p in published.items() if attestation_of(n) is not None}
    files.update(taken)
    digests = {n: sha256(os.path.join(stage, n)) for n in os.listdir(stage)
               if QUILLGATE.fullmatch(n) or KEYRING.fullmatch(n)}
    write_sboms(stage, files, digests, published)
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
    """Signs the RPM name in stage with key, its old signatures removed first (rpmsign skips a
    package whose signature merely names key), unless rpm -K found it unsigned. What is signed
    is a copy of its own whose digest is the one that publish checked (checked_digest()), and
    the signed file must have that copy's header and payload; refuses otherwise. rpm sees only
    plain names, never stage's path."""
    path = os.path.join(stage, name)
    original, signing = os.path.join(stage, f".unsigned.{name}"), f".signing.{name}"
    # The RPM in stage may be a hard link of DIR's own file, which DIR's owner can write
    # meanwhile; rpmsign writes into the file it is given, so it is given a copy of the copy
    # whose bytes were checked.
    checked = checked_digest(path, name)
    try:
        if copy_file(path, original) != checked:
            raise changed_while_running(name)
        copy_new(original, os.path.join(stage, signing))
        done = run(["rpmsign", "--delsign", "--", signing], cwd=stage) if not unsigned else None
        if done and done.returncode != 0:
            raise Refusal(f"rpmsign could not remove the signatures of {name}: {last_line(done.stderr)}.")
        done = run(["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {key}",
                    "--addsign", "--", signing], cwd=stage)
        if done.returncode != 0:
            raise signing_failed((done.stderr + done.stdout).decode(errors="replace"), name, [key])
        if not same_package(original, os.path.join(stage, signing)):
            raise Refusal(f"signing changed the header or payload of {name}.")
        replace(os.path.join(stage, signing), path)
    finally:
        for made in (original, os.path.join(stage, signing)):
            if os.path.lexists(made):
                os.remove(made)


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


@dataclass
class KeyringBuild:
    """The keyring packages as build_keyrings() found them, before any is signed."""
    version: int
    new: bool  # a new version, whose packages are in built
    built: str  # the folder of the packages built; DIR's own, when kept, are not in it
    inputs: tuple  # what inputs_key() takes, but the packages held


def write_keyrings(stage, published, keys, next_keys, url, scratch, floor, publisher, state_file, origin="",
                   made=None):
    """The keyring packages (signed by the first of keys; a new version above floor), carrying
    keys and next_keys, maintained by publisher ((maintainer, homepage)), the public keys in
    apt's and rpm's forms, and, given url, the client files and the pattern that lets
    unattended-upgrades take the apt repository of Origin origin; made is what build_keyrings()
    built for these, when the first phase built them. Returns (keyring version, whether it is
    new)."""
    if made is None:
        made = build_keyrings(published, keys, next_keys, url, scratch, floor, publisher, state_file, origin)
    unchanged_since_taken(published)  # what the keyring packages were made of, before one is signed
    for name in os.listdir(made.built):
        if name in published:  # the same version again is what DIR held
            continue
        copy_new(os.path.join(made.built, name), os.path.join(stage, name))
        if name.endswith(".rpm"):
            sign_rpm(stage, name, keys[0])
    if made.new:  # the next publish finds them in DIR, and need not build them again
        staged = {name: sha256(os.path.join(stage, name)) for name in os.listdir(stage) if KEYRING.fullmatch(name)}
        remember_rebuild(state_file, inputs_key(*made.inputs, staged),
                         {name: staged[name] for name in of_version(staged, made.version)}, "keyrings")
    keyring, armored = export_keys(keys + next_keys)
    files = {names.KEYRING_FILE: keyring, names.RPM_KEY_FILE: armored}
    if url:
        files.update((name, text.encode()) for name, text in client_files(url).items())
    for name, content in files.items():
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)
    return made.version, made.new


def build_keyrings(published, keys, next_keys, url, scratch, floor, publisher, state_file, origin=""):
    """The keyring packages that write_keyrings() signs into the new folder, built unsigned in
    scratch, as a KeyringBuild: DIR's own are kept when publish would build them again (the
    state file remembers when it found so, for the same inputs and packages), and new ones are
    a version above DIR's and floor. The release RPM takes out of the rpm database the keys
    that DIR's earlier release RPMs carried and it does not, which are read here: a release RPM
    of DIR that cannot be read is refused before any key is used."""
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
    return KeyringBuild(version=version, new=new, built=built,
                        inputs=(carried, keyring, armored, epoch, publisher, url, origin))


def write_page(stage, keys, next_keys, url, keyring_version, publisher, records=None):
    """index.html in stage, from what stage holds once everything but SHA256SUMS and its
    signature is written, so that SHA256SUMS lists the page and so signs it; each quillgate
    package's provider, client id and redirect URIs come from its build record among records
    ({name: parsed build record}), and the withdrawn releases from stage's record of them."""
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
    withdrawn = ()
    if names.WITHDRAWN in files:
        withdrawn = tuple(withdrawal.read_record(os.path.join(stage, names.WITHDRAWN), names.WITHDRAWN))
    inputs = page.PageInputs(maintainer=publisher[0], homepage=publisher[1], keys=listed_keys(keys),
                             next_keys=listed_keys(next_keys) if next_keys else [], url=url,
                             keyring_version=keyring_version, files=files, digests=digests,
                             valid_until=valid_until, settings=settings, withdrawn=withdrawn)
    with open(os.path.join(stage, names.PAGE), "xb") as out:
        out.write(page.page(inputs))


def unchanged_since_taken(files):
    """Refuses the first of files ({name: path}, a name in DIR or in stage) that take_file()
    linked from DIR and whose identity changed since (changed_from_taken()), whatever its bytes
    are now: an indexer, a tool or publish itself may have read other bytes meanwhile. For
    before anything is signed over what was read of them."""
    for name, path in sorted(files.items()):
        if changed_from_taken(path):
            raise changed_while_running(name)


def statement_digests(stage):
    """(Statement, package file name, SHA-256) for each subject of the provenance Statements in
    stage."""
    named = []
    for where in (names.STATEMENT, names.KEYRING_STATEMENT):
        if os.path.exists(os.path.join(stage, where)):
            with open(os.path.join(stage, where), "rb") as document:
                named += [(where, subject["name"], subject["digest"]["sha256"])
                          for subject in json.loads(document.read())["subject"]]
    return named


def sums_digests(stage):
    """(SHA256SUMS, package file name, SHA-256) for each line of stage's SHA256SUMS that lists a
    package, at the top of stage or in a repository."""
    return [(names.SUMS, os.path.basename(name), digest)
            for name, digest in read_sums(os.path.join(stage, names.SUMS)).items()
            if QUILLGATE.fullmatch(os.path.basename(name)) or KEYRING.fullmatch(os.path.basename(name))]


def named_as_checked(stage, named):
    """Refuses the first of named ((file of stage, package file name, SHA-256 that it names))
    whose digest is not the one that publish checked of that package in stage
    (checked_digest()), in one line that names both; for before anything is signed over those
    files."""
    checked = {}
    for where, name, digest in named:
        if name not in checked:
            path = os.path.join(stage, name)
            plain = "/" not in name and name not in ("", ".", "..") and os.path.isfile(path)
            checked[name] = checked_digest(path, name) if plain else None
        if digest != checked[name]:
            raise Refusal(f"{shown(where)} names {shown(name)} by a digest other than the one publish checked: "
                          f"publish signs nothing it did not check. Publish again.")


def sign_and_verify(stage, keys, scratch):
    """SHA256SUMS of every file, signed by every key once it names, for each package, the digest
    that publish checked, and no file linked from DIR changed since it was taken (whatever its
    bytes: its owner may have put them back); then checked as a client checks it: the signature
    by gpgv, and by sha256sum the lines of the files that this publish wrote. (Those it took
    from DIR, unchanged since, are the bytes of DIR's SHA256SUMS lines, checked as they were
    taken.)"""
    folder.write_sums(stage)
    listed = read_sums(os.path.join(stage, names.SUMS))
    unchanged_since_taken({name: os.path.join(stage, name) for name in listed})
    named_as_checked(stage, sums_digests(stage))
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
    # A file linked from DIR that its owner changed there while it was signed is listed as it
    # was checked, and fails every client; it is not published.
    unchanged_since_taken({name: os.path.join(stage, name) for name in listed})


@dataclass
class Gathered:
    """What the first phase found and checked, with no key touched: DIR's verified files, the
    new packages and their records, the URL, the generation the publication will be, the
    Statement's entries and the keyring packages, built; the second phase only signs and
    writes."""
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
    withdrew: tuple = ()  # DIR's releases that leave now
    left_out: tuple = ()  # the other releases of the PKGDIRs' packages, not published
    signed_last: bool = False  # DIR is the publication that publish last signed, with the keys given
    entries: dict = field(default_factory=dict)  # the Statement's entries of packages built again (reproductions())
    keyrings: KeyringBuild = None  # the keyring packages, built and not yet signed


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


def gather(options, work, state_file, now, scratch):
    """The first phase: DIR verified against its own signed SHA256SUMS and publish's memory of
    it, and each new package taken in and checked (its checksum, the name its header gives, its
    build record and the provider its confined executable prints); the SBOMs and Statement that
    the second phase makes, checked, and the keyring packages built in scratch, unsigned, so
    that whatever the input, nothing is refused once a key is used. publish's memory of DIR is
    of the publication that DIR's own publication file names, wherever it was last published;
    the keys handed over are those of the one last published at DIR's path."""
    source = early_source(options, os.path.join(work, "rebuilt"))
    try:
        return _gather(options, work, state_file, now, source, scratch)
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


def _gather(options, work, state_file, now, early, scratch):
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
    chosen = withdrawal.select(published, new, options.pkgdirs, options.withdraw, options.keep_releases, shown(out),
                               known.withdrawn)
    published, new = chosen.published, chosen.new
    check_provider_given(options, new)
    signed_last = found == known.generation and set(known.signers) == set(options.keys)
    attestations, records = take_attestations(new, published, os.path.join(work, "new"))
    check_sboms(published, new, attestations, signed_last)
    earlier = dir_reproductions(published)
    reproduced = {}
    if new:
        source = sources.Wanted(options.source or rebuild.default_source(), options.source_refs,
                                options.source_signers)
        reproduced = rebuild.check(new, records, source, options.rebuild_cache or rebuild.default_cache(),
                                   state_file, os.path.join(work, "rebuilt"), early)
    check_providers(new, options.provider, time.monotonic() + CHECK_SECONDS)
    # The Statement as the second phase makes it, made here after the rebuild's checks of the
    # records, which say more of what is wrong with one.
    package_statement(taken_digests(published, new), records, earlier)
    publisher = newest_publisher(published, new)
    url, origin = served_url(options, published), origin_of(published, publisher)
    keyrings = build_keyrings(published, options.keys, options.next_keys, url, scratch, known.keyring, publisher,
                              state_file, origin)
    return Gathered(published=published, new=new, attestations=attestations, records=records,
                    url=url, generation=generation, keyring_floor=known.keyring,
                    reproduced=reproduced, publisher=publisher, origin=origin,
                    withdrawn=tuple(chosen.record), withdrew=tuple(chosen.withdrew),
                    left_out=tuple(chosen.left_out), signed_last=signed_last,
                    entries=reproductions(earlier, reproduced), keyrings=keyrings)


def check_provider_given(options, adding):
    """Refuses a publish that adds packages (adding says whether it does) without --provider."""
    if adding and not options.provider:
        raise UsageError("--provider is missing: give the origin that the new packages must print")


def adds_packages(pkgdirs, real_out):
    """Whether a PKGDIR holds a quillgate package of a name that DIR, at real_out, has no file of:
    one that publish, if it publishes at all, takes in as new. Read before DIR is checked, so
    that a missing option is said first; a PKGDIR that cannot be read is take_new()'s to refuse."""
    for pkgdir in pkgdirs:
        try:
            found = os.listdir(pkgdir)
        except OSError:
            continue
        if any(QUILLGATE.fullmatch(name) and not os.path.isfile(os.path.join(real_out, name)) for name in found):
            return True
    return False


def assemble(options, gathered, stage, scratch, state_file):
    """The second phase: the keys unlocked, the new folder written in stage and signed, and
    checked as a client checks it. Returns (keyring version, whether it is new)."""
    keys, published = options.keys, gathered.published
    probe_keys(keys, scratch)
    place_packages(stage, published, gathered.new, keys, scratch, gathered.signed_last)
    withdrawal.write_record(stage, gathered.withdrawn)
    version, new_keyring = write_keyrings(stage, published, keys, options.next_keys, gathered.url, scratch,
                                          gathered.keyring_floor, gathered.publisher, state_file, gathered.origin,
                                          gathered.keyrings)
    signatures = write_attestations(stage, published, gathered.attestations, gathered.records, keys,
                                    options.next_keys, gathered.url, gathered.entries)
    with open(os.path.join(stage, names.PUBLICATION), "x", encoding="utf-8") as publication:
        publication.write(publication_text(gathered.generation))
    listed = sorted(os.listdir(stage))
    signatures += write_repositories(stage, [n for n in listed if n.endswith(".deb")],
                                     [n for n in listed if n.endswith(".rpm")], options.valid_for,
                                     gathered.generation, gathered.origin)
    # What the indexers and publish read of DIR's files is what publish checked.
    unchanged_since_taken(published)
    named_as_checked(stage, indexed_digests(stage) + statement_digests(stage))
    sign_all(keys, signatures, stage)  # each by every key, at once
    keep_earlier_files(stage, published, gathered.generation.time, options.keep_hours)
    write_page(stage, keys, options.next_keys, gathered.url, version, gathered.publisher, gathered.records)
    rpm_verify.check_served(stage, names.RPM_KEY_FILE, scratch)  # as dnf and zypper check each RPM
    unchanged_since_taken(published)
    sign_and_verify(stage, keys, scratch)
    return version, new_keyring


def without_client_id(new, records):
    """The names of the new packages whose build records give them an empty client id, with which
    the provider refuses every login."""
    unnamed = []
    for package in new:
        record = records.get(attest.record_of(package.name, records))
        settings = record.get("settings") if isinstance(record, dict) else None
        if not isinstance(settings, dict) or not page.login_settings(settings)[1]:
            unnamed.append(package.name)
    return sorted(unnamed)


def forget_run():
    """Forgets what one run took once: the copies' digests, the keys' export, the rpm databases."""
    forget_digests()
    forget_exports()
    rpm_verify.forget_databases()


def publish(options, warn):
    """Publishes as options say, reporting warnings through warn; returns the line of success."""
    tool_check()
    keys, out = options.keys, options.out
    check_provider_given(options, adds_packages(options.pkgdirs, folder.real_path(out)))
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
        gathered = gather(options, work, state_file, now, scratch)
        unnamed = without_client_id(gathered.new, gathered.records)
        if unnamed:
            warn(f"warning: {withdrawal.said(unnamed)} {'has' if len(unnamed) == 1 else 'have'} an empty client id, "
                 f"with which the provider refuses every login: set QUILLGATE_CLIENT_ID in the organisation's "
                 f"settings file and build a higher QUILLGATE_PACKAGE_RELEASE.")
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
        forget_run()  # what runs in the background in scratch ends first
        for path in (work, scratch):
            if path:
                with contextlib.suppress(OSError):
                    remove_tree(path)  # never across a mount
        lock.close()
    keyring_word = "new keyring packages" if new_keyring else "keyring packages"
    return (f"{out}: {count} packages, {len(gathered.new)} of them new, "
            + (f"{len(unnamed)} of those with an empty client id, " if unnamed else "")
            + (f"withdrew {withdrawal.said(list(gathered.withdrew))}, " if gathered.withdrew else "")
            + (f"left out the PKGDIRs' {withdrawal.said(list(gathered.left_out))}, " if gathered.left_out else "")
            + f"{keyring_word} {version}, "
            f"generation {gathered.generation.number}, signed with {' and '.join(keys)}"
            + (f", carrying {' and '.join(options.next_keys)} to sign next" if options.next_keys else ""))
