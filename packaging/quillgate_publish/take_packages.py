"""Taking packages in: the packages of the PKGDIRs that DIR does not hold, each on publish's
own copy of it (its checksum, the name its header gives), and their SBOMs and build records,
taken in and checked before any key is used: an SBOM that the writers could not complete, or a
new package without a build record, is refused here."""

import os

from . import attest, names
from .names import QUILLGATE
from .packages import packages_of, read_sums, same_package, sha256, take_copy
from .process import Refusal, UsageError, shown


def take(run, dir_):
    """The new packages of run's PKGDIRs (take_new()), against DIR as dir_ took it in."""
    return take_new(run.options.pkgdirs, dir_.published, run.folder("new"), run.options.out, memory=run.files)


def attestations(run, chosen, signed_last):
    """The SBOMs and build records of what withdrawal chose (chosen, withdrawal.select()'s),
    taken in (take_attestations()), and the SBOMs checked as the writers complete them
    (check_sboms()): (attestations taken, {name: parsed build record})."""
    taken, records = take_attestations(chosen.new, chosen.published, run.folder("new"), memory=run.files)
    check_sboms(chosen.published, chosen.new, taken, signed_last, memory=run.files)
    return taken, records


def take_new(pkgdirs, published, copies, out, *, memory):
    """The packages of the PKGDIRs that DIR does not hold, each taken in once. The same package
    again is nothing new; another one under a name that DIR or an earlier PKGDIR holds is refused."""
    holder = {name: path for name, path in published.items() if QUILLGATE.fullmatch(name)}
    new = []
    for pkgdir in pkgdirs:
        if not os.path.isdir(pkgdir):
            raise Refusal(f"{shown(pkgdir)} is not a folder.")
        for package in packages_in(pkgdir, copies, memory=memory):
            if package.name in holder:
                if not same_package(package.path, holder[package.name], memory=memory):
                    raise Refusal(f"{shown(out)} already holds a different {package.name}: rebuild with a "
                                  f"higher QUILLGATE_PACKAGE_RELEASE.")
                continue
            holder[package.name] = package.path
            new.append(package)
    return new


def packages_in(folder, copies, *, memory):
    """The quillgate packages of folder, each taken into copies (packages.packages_of()), for
    publish and packaging/rebuild alike; refuses a folder that holds none."""
    found = packages_of(folder, copies, memory=memory)
    if not found:
        raise Refusal(f"{shown(folder)} holds no packages (quillgate_*.deb, quillgate-*.rpm, "
                      f"quillgate-*.tar.gz).")
    return found


def attestation_of(name):
    """The package an SBOM's file name belongs to, "" for a build record, None for neither."""
    for suffix in (names.SPDX_SUFFIX, names.CYCLONEDX_SUFFIX):
        if name.endswith(suffix) and QUILLGATE.fullmatch(name[:-len(suffix)]):
            return name[:-len(suffix)]
    return "" if attest.is_build_record_name(name) else None


def take_attestations(new, published, copies, *, memory):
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
                take_copy(os.path.join(pkgdir, name), digest, taken[name], memory=memory)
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


def completed_sbom(name, content, package, digest):
    """The SBOM name (its bytes, content) completed with digest, the SHA-256 of package; refuses
    one that cannot be completed in one line that names it."""
    try:
        return attest.complete_sbom(content, package, digest)
    except (ValueError, KeyError, TypeError, AttributeError) as error:  # its JSON is the build's
        raise Refusal(f"{shown(name)} cannot be published: {shown(str(error))}.") from None


def taken_digests(published, new, *, memory):
    """{name: SHA-256} of every quillgate package that the new folder serves, DIR's and the new
    ones, as taken in: an RPM's changes once it is signed, never whether its SBOM or the
    Statement can be made with it."""
    digests = {name: sha256(path, memory=memory) for name, path in published.items() if QUILLGATE.fullmatch(name)}
    digests.update((package.name, sha256(package.path, memory=memory)) for package in new)
    return digests


def check_sboms(published, new, taken, signed_last, *, memory):
    """Refuses now, with no key touched, each SBOM that write_sboms() would refuse to complete
    once RPMs are signed. taken are the attestations taken in from the PKGDIRs; signed_last
    that the keys given signed DIR last, when DIR's RPMs are not signed again."""
    digests = taken_digests(published, new, memory=memory)
    for name, path in sorted({**published, **taken}.items()):
        package = attestation_of(name)
        # DIR's own SBOM of a package that keeps its bytes is carried over as it is, unread; only
        # an RPM's bytes change, when it is signed again.
        carried = path == published.get(name) and package in published and (signed_last or
                                                                            not package.endswith(".rpm"))
        if package in digests and not carried:
            with open(path, "rb") as document:
                completed_sbom(name, document.read(), package, digests[package])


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


def check_provider_given(options, adding):
    """Refuses a publish that adds packages (adding says whether it does) without --provider."""
    if adding and not options.provider:
        raise UsageError("--provider is missing: give the origin that the new packages must print")
