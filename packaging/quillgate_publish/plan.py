"""The plan of one publish: what the new folder will be, worked out from the inputs and checked
before any key is used. make() completes it once DIR and the packages are taken in, withdrawal
has chosen, and the rebuild and provider checks have passed: the Statement as it will be made,
the URL, Origin and publisher, and the keyring packages, built unsigned. After it, nothing that
came from outside is read but through the plan and publish's own copies."""

import os
from dataclasses import dataclass, field

from . import attest, names, rebuild
from .generation import Generation, remember_rebuild, remembered_rebuild
from .keyring import (KeyringInputs, earlier_rpm_keys, inputs_key, keyring_packages, latest_keyring, of_version,
                      organisation, publisher_of, rpm_key_names)
from .keys import Exports, newest_signature
from .names import KEYRING, QUILLGATE
from .packages import sha256
from .process import Refusal, shown
from .repositories import repo_url, repository_origin
from .rpm_verify import Databases
from .take_packages import taken_digests


@dataclass
class Dir:
    """DIR as the first step took it in (take_dir.take()): its files, verified and copied
    ({name in DIR: copy}; {} for a new DIR), the generation it says it is (found) and
    publish's memory of it (known), the generation that the new folder will be, and whether
    the keys given signed it as publish last published it (signed_last)."""
    published: dict
    known: object  # generation.Remembered
    found: Generation
    generation: Generation
    signed_last: bool


@dataclass
class Written:
    """What write.new_folder() wrote that is still to be signed: the detached and inline
    signatures, as sign.sign_all() takes them; and the keyring packages' version, and whether
    it is new."""
    signatures: list
    keyring_version: int
    new_keyring: bool


@dataclass
class KeyringBuild:
    """The keyring packages as build_keyrings() found them, before any is signed."""
    version: int
    new: bool  # a new version, whose packages are in built
    built: str  # the folder of the packages built; DIR's own, when kept, are not in it
    inputs: tuple  # what inputs_key() takes, but the packages held


@dataclass
class Plan:
    """What the checks found, with no key touched: DIR's verified files, the new packages and
    their records, the URL, the generation the publication will be, the Statement's entries
    and the keyring packages, built; the writers and the signer only write and sign it."""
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


def make(run, dir_, chosen, attestations, records, reproduced, earlier):
    """The Plan, its last checks made: the package Statement as write.py will make it (after the
    rebuild's checks of the records, which say more of what is wrong with one), and the keyring
    packages, built unsigned (build_keyrings()). chosen is what withdrawal.select() chose;
    earlier the entries of DIR's own Statement (take_dir.reproductions())."""
    options, known = run.options, dir_.known
    published, new = chosen.published, chosen.new
    package_statement(taken_digests(published, new, memory=run.files), records, earlier)
    publisher = newest_publisher(published, new, memory=run.files)
    url, origin = served_url(options, published), origin_of(published, publisher)
    keyrings = build_keyrings(published, options.keys, options.next_keys, url, run.scratch, known.keyring, publisher,
                              run.state_file, origin, run.databases, run.exports, memory=run.files)
    return Plan(published=published, new=new, attestations=attestations, records=records,
                url=url, generation=dir_.generation, keyring_floor=known.keyring,
                reproduced=reproduced, publisher=publisher, origin=origin,
                withdrawn=tuple(chosen.record), withdrew=tuple(chosen.withdrew),
                left_out=tuple(chosen.left_out), signed_last=dir_.signed_last,
                entries=reproductions(earlier, reproduced), keyrings=keyrings)


def reproductions(earlier, reproduced):
    """The Statement's entries of the packages that publish built again from their source: the
    new ones (reproduced, {name: Build}) and those of DIR's own Statement (earlier, as
    take_dir.reproductions() reads them)."""
    entries = dict(earlier)
    for name, build in reproduced.items():
        entries[name] = attest.reproduction(name, build.commit, build.preset, build.settings, build.toolchain,
                                            rebuild.REBUILDER_ID, tree=build.tree, signer=build.signer, tag=build.tag)
    return entries


def newest_publisher(published, new, *, memory):
    """The maintainer and homepage of the newest quillgate .deb, of DIR's and the new ones: the
    keyring packages and the page are theirs."""
    debs = {name: path for name, path in published.items() if QUILLGATE.fullmatch(name) and name.endswith(".deb")}
    debs.update((package.name, package.path) for package in new if package.name.endswith(".deb"))
    return publisher_of(debs, memory=memory)


def origin_of(published, publisher):
    """The apt repository's Origin: DIR's own, or for a new DIR the organisation's name."""
    release = ""
    if names.RELEASE in published:
        with open(published[names.RELEASE], encoding="utf-8", errors="replace") as document:
            release = document.read()
    return repository_origin(release, organisation(publisher[0]))


def served_url(options, published):
    """The URL DIR is served at: --url, or else the one that DIR's own quillgate.repo names."""
    if options.url or names.YUM_REPO_FILE not in published:
        return options.url
    with open(published[names.YUM_REPO_FILE], encoding="utf-8", errors="replace") as repo_file:
        return repo_url(repo_file.read())


def build_keyrings(published, keys, next_keys, url, scratch, floor, publisher, state_file, origin="", databases=None,
                   exports=None, *, memory):
    """The keyring packages that write_keyrings() signs into the new folder, built unsigned in
    scratch, as a KeyringBuild: DIR's own are kept when publish would build them again (the
    state file remembers when it found so, for the same inputs and packages), and new ones are
    a version above DIR's and floor. The release RPM takes out of the rpm database the keys
    that DIR's earlier release RPMs carried and it does not, which are read here: a release RPM
    of DIR that cannot be read is refused before any key is used. databases and exports are
    the run's (rpm_verify.Databases, keys.Exports); without them, the keys are exported and
    imported anew in scratch."""
    carried = keys + next_keys
    databases = databases or Databases(scratch)
    keyring, armored = (exports or Exports()).of(carried)
    maintainer, homepage = publisher
    epoch = newest_signature(carried)
    held = {name: sha256(path, memory=memory) for name, path in published.items() if KEYRING.fullmatch(name)}
    latest = latest_keyring(held)
    kept = {name: held[name] for name in of_version(held, latest)}
    key = inputs_key(carried, keyring, armored, epoch, publisher, url, origin, held)
    built = os.path.join(scratch, "keyring")
    os.makedirs(built)
    if latest and remembered_rebuild(state_file, key, "keyrings") == kept:
        version, new = latest, False
    else:
        rpm_keys = rpm_key_names(armored, databases)
        inputs = KeyringInputs(fingerprints=sorted(carried), keyring=keyring, armored=armored, epoch=epoch,
                               maintainer=maintainer, homepage=homepage, url=url, rpm_keys=rpm_keys, origin=origin,
                               dropped=sorted(earlier_rpm_keys(published, databases) - set(rpm_keys)))
        version, new = keyring_packages(inputs, published, built, scratch, floor, memory=memory)
        if not new:
            remember_rebuild(state_file, key, kept, "keyrings")
    return KeyringBuild(version=version, new=new, built=built,
                        inputs=(carried, keyring, armored, epoch, publisher, url, origin))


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
