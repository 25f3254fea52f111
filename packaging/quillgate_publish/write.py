"""Writing the new folder: the writers alone, from a complete Plan, into the run's stage. They
read nothing from outside but through the plan and publish's own copies; what is to be signed
they return (new_folder()), but for the RPMs, which the run's Signer signs as they are placed,
before the repositories index them."""

import os

from . import attest, names, page, withdrawal
from .files import copy_new, files_under
from .generation import publication_text, remember_rebuild
from .keyring import inputs_key, of_version
from .keys import Exports, listed_keys
from .names import KEYRING, QUILLGATE
from .packages import link_copy, sha256, unchanged_since_taken
from .plan import Written, build_keyrings, package_statement
from .process import Refusal, shown
from .repositories import client_files, keep_earlier_files, release_field, write_repositories
from .rpm_verify import UNSIGNED, verdicts
from .take_packages import attestation_of, completed_sbom


def new_folder(run, plan, signer):
    """The new folder in run's stage, as plan says, but for the signatures that it returns
    (Written.signatures) and what last_files() writes: the packages (their RPMs signed by
    signer), the record of what is withdrawn, the keyring packages and keys, the SBOMs, build
    records and Statements, the publication file and the repositories."""
    options, stage, published = run.options, run.stage, plan.published
    place_packages(run, plan, signer)
    withdrawal.write_record(stage, plan.withdrawn)
    version, new_keyring = write_keyrings(stage, published, options.keys, options.next_keys, plan.url, run.scratch,
                                          plan.keyring_floor, plan.publisher, run.state_file, plan.origin,
                                          plan.keyrings, signer, run.exports, memory=run.files)
    signatures = write_attestations(run, plan)
    with open(os.path.join(stage, names.PUBLICATION), "x", encoding="utf-8") as publication:
        publication.write(publication_text(plan.generation))
    listed = sorted(os.listdir(stage))
    signatures += write_repositories(stage, [n for n in listed if n.endswith(".deb")],
                                     [n for n in listed if n.endswith(".rpm")], options.valid_for,
                                     plan.generation, plan.origin, memory=run.files)
    return Written(signatures=signatures, keyring_version=version, new_keyring=new_keyring)


def last_files(run, plan, written):
    """What new_folder() leaves for after the signatures it returned are made: the index files
    that DIR's clients may still ask for, kept, and the page, which lists the signatures; then
    every RPM checked as dnf and zypper check it."""
    options, stage, published = run.options, run.stage, plan.published
    keep_earlier_files(stage, published, plan.generation.time, options.keep_hours, memory=run.files)
    write_page(run, plan, written.keyring_version)
    run.databases.check_served(stage, names.RPM_KEY_FILE)  # as dnf and zypper check each RPM
    unchanged_since_taken(published, memory=run.files)


def place_packages(run, plan, signer):
    """The packages of the new folder in run's stage: those DIR held and the new ones, every
    RPM signed by a key given: one that rpm -K does not find signed by these keys alone (a new
    one, one signed by a key no longer given, or one whose signature only names a key given) is
    signed afresh by the first (signer.rpm()). When these keys signed DIR as publish last
    published it (plan.signed_last), it saw to its RPMs just so: then only the new RPMs are
    checked."""
    stage, published, new, signed_last = run.stage, plan.published, plan.new, plan.signed_last
    for name, path in published.items():
        if QUILLGATE.fullmatch(name) or KEYRING.fullmatch(name):
            # the file taken and checked, on DIR's file system
            link_copy(path, os.path.join(stage, name), memory=run.files)
    for package in new:
        link_copy(package.path, os.path.join(stage, package.name), memory=run.files)
    rpms = sorted(name for name in os.listdir(stage) if name.endswith(".rpm")
                  and not (signed_last and name in published))
    signed = verdicts(stage, rpms, run.databases.database(run.exports.of(run.options.keys)[1]))
    for name in rpms:
        if signed[name]:
            signer.rpm(stage, name, signed[name] == UNSIGNED, memory=run.files)


def write_keyrings(stage, published, keys, next_keys, url, scratch, floor, publisher, state_file, origin="",
                   made=None, signer=None, exports=None, *, memory):
    """The keyring packages (signed by the first of keys; a new version above floor), carrying
    keys and next_keys, maintained by publisher ((maintainer, homepage)), the public keys in
    apt's and rpm's forms, and, given url, the client files and the pattern that lets
    unattended-upgrades take the apt repository of Origin origin; made is what build_keyrings()
    built for these, when the plan built them; signer signs the release RPM, and
    exports are the run's exports of the keys (keys.Exports). Returns (keyring version, whether it is
    new)."""
    if made is None:
        made = build_keyrings(published, keys, next_keys, url, scratch, floor, publisher, state_file, origin,
                              exports=exports, memory=memory)
    unchanged_since_taken(published, memory=memory)  # what the keyring packages were made of, before one is signed
    for name in os.listdir(made.built):
        if name in published:  # the same version again is what DIR held
            continue
        copy_new(os.path.join(made.built, name), os.path.join(stage, name))
        if name.endswith(".rpm"):
            signer.rpm(stage, name, memory=memory)
    if made.new:  # the next publish finds them in DIR, and need not build them again
        staged = {name: sha256(os.path.join(stage, name), memory=memory) for name in os.listdir(stage)
                  if KEYRING.fullmatch(name)}
        remember_rebuild(state_file, inputs_key(*made.inputs, staged),
                         {name: staged[name] for name in of_version(staged, made.version)}, "keyrings")
    keyring, armored = (exports or Exports()).of(keys + next_keys)
    files = {names.KEYRING_FILE: keyring, names.RPM_KEY_FILE: armored}
    if url:
        files.update((name, text.encode()) for name, text in client_files(url).items())
    for name, content in files.items():
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)
    return made.version, made.new


def write_sboms(stage, files, digests, published=None, *, memory):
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
                                             and sha256(published[package], memory=memory) == digests[package]):
            link_copy(path, os.path.join(stage, name), memory=memory)  # the file taken and checked, as DIR serves it
            continue
        with open(path, "rb") as document:
            content = document.read()
        if package:
            content = completed_sbom(name, content, package, digests[package])
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)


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


def write_attestations(run, plan):
    """The SBOMs and build records of what run's stage serves (write_sboms) and the two
    provenance Statements (statements()) into it, from plan's attestations, build records and
    entries of the packages built again (plan.reproductions()); returns the Statements'
    signatures, as sign_all() makes them."""
    stage, published, records = run.stage, plan.published, plan.records
    keys, next_keys = run.options.keys, run.options.next_keys
    files = {n: p for n, p in published.items() if attestation_of(n) is not None}
    files.update(plan.attestations)
    digests = {n: sha256(os.path.join(stage, n), memory=run.files) for n in os.listdir(stage)
               if QUILLGATE.fullmatch(n) or KEYRING.fullmatch(n)}
    write_sboms(stage, files, digests, published, memory=run.files)
    made = statements(digests, records, keys, next_keys, plan.url, plan.entries)
    for name, content in made.items():
        with open(os.path.join(stage, name), "xb") as out:
            out.write(content)
    return [(["--armor", "--detach-sign", "--output", f"{name}.asc", name], name) for name in made]


def write_page(run, plan, keyring_version):
    """index.html in run's stage, from what the stage holds once everything but SHA256SUMS and
    its signature is written, so that SHA256SUMS lists the page and so signs it; each quillgate
    package's provider, client id and redirect URIs come from its build record among plan's
    records, and the withdrawn releases from the stage's record of them."""
    stage, records, publisher, url = run.stage, plan.records, plan.publisher, plan.url
    keys, next_keys = run.options.keys, run.options.next_keys
    files, digests = set(files_under(stage)), {}
    for name in files:
        if QUILLGATE.fullmatch(name) or KEYRING.fullmatch(name):
            digests[name] = sha256(os.path.join(stage, name), memory=run.files)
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


def write_sums(stage, *, memory):
    """SHA256SUMS in stage, listing every file in it, folders' files by their relative paths."""
    lines = [f"{sha256(os.path.join(stage, n), memory=memory)}  {n}\n" for n in sorted(files_under(stage))
             if n not in (names.SUMS, names.SUMS_SIGNATURE)]
    with open(os.path.join(stage, names.SUMS), "x", encoding="utf-8") as sums:
        sums.write("".join(lines))
