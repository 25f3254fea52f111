"""Taking releases out of the next publication: --withdraw VERSION and --keep-releases K.

A release is a version of quillgate as its .deb names it (0.1.0-2). Withdrawn, it leaves the
next publication whole: its packages of every architecture and format, their SBOMs and its
build records, and with them its Statement subjects and index entries, which publish writes
from what the new folder holds. The keyring packages are never withdrawn.

The hashed indexes of earlier publications that DIR keeps for a while (repositories.py) stay
for their time, as they do when no release leaves. DIR remembers, in its signed file `withdrawn`, every version
withdrawn from it, and so does publish's state file (generation.py), which a DIR begun anew or
put back from before a withdrawal cannot take back: a withdrawn release does not come back, and
a DIR that serves one again has it withdrawn again. A build folder keeps every release built in
it (cpack adds to it), so the packages that the PKGDIRs bring of a release that leaves now, or
left before, are left out of the publication; a PKGDIR that brings nothing else is refused, as
the operator's folder and withdrawal then contradict each other."""

import os
from dataclasses import dataclass

from .attest import version_and_architecture
from . import names
from .limits import VERSION_LIMIT, WITHDRAWN_BYTES
from .names import QUILLGATE, RELEASE_VERSION, WITHDRAWN
from .packages import open_file
from .process import Refusal, shown
from .versions import version_key


def well_formed(version):
    """Whether version is a release's version as a .deb names it (0.1.0-2)."""
    return len(version) <= VERSION_LIMIT and RELEASE_VERSION.fullmatch(version) is not None


def version_of(name):
    """The release that a file of DIR's top belongs to: a quillgate package's version, its
    SBOM's or a build record's; None for any other file (the keyring packages among them)."""
    for suffix in (names.SPDX_SUFFIX, names.CYCLONEDX_SUFFIX):
        if name.endswith(suffix) and QUILLGATE.fullmatch(name[:-len(suffix)]):
            name = name[:-len(suffix)]
    if QUILLGATE.fullmatch(name):
        found = version_and_architecture(name)
        return found[0] if found else None
    if name.startswith("quillgate-") and name.endswith(names.BUILD_RECORD_SUFFIX):
        return name[len("quillgate-"):-len(names.BUILD_RECORD_SUFFIX)].rpartition(".")[0] or None
    return None


def releases_of(names):
    """{version: [names]} of the releases that the files named belong to."""
    found = {}
    for name in names:
        version = version_of(name) if "/" not in name else None
        if version:
            found.setdefault(version, []).append(name)
    return found


def leaving(served, brought, withdraw, keep, what):
    """The versions that leave the next publication: those of withdraw, then, given keep, all
    but the newest keep of the rest, among served (DIR's releases) and brought (the PKGDIRs').
    Refuses a version that DIR does not serve and withdrawing every release."""
    for version in withdraw:
        if version not in served:
            listed = ", ".join(sorted(served, key=version_key)) or "none"
            raise Refusal(f"--withdraw {shown(version)}: {what} serves no such release (it serves {listed}).")
    staying = sorted((set(served) | set(brought)) - set(withdraw), key=version_key)
    if not staying and withdraw:
        raise Refusal(f"withdrawing {', '.join(sorted(withdraw, key=version_key))} would leave {what} "
                      f"without a release: publish the release that replaces them in the same run.")
    return set(withdraw) | (set(staying[:-keep]) if keep else set())


def brought_by(pkgdir):
    """{version: path of a package, its .deb where there is one} of the releases that pkgdir
    brings, DIR's own again among them (publish has checked each package's name against its
    header by now)."""
    found = {}
    for name in sorted(os.listdir(pkgdir), key=lambda n: (not n.endswith(".deb"), n)):  # a .deb first
        version = version_of(name) if QUILLGATE.fullmatch(name) else None
        if version:
            found.setdefault(version, os.path.join(pkgdir, name))
    return found


def read_record(path, what):
    """The versions of DIR's record of withdrawn releases at path, checked."""
    with open_file(path, what) as record:
        data = record.read(WITHDRAWN_BYTES + 1)
    lines = data.decode("utf-8", errors="replace").split("\n")
    if len(data) > WITHDRAWN_BYTES or lines[-1] != "" or not all(well_formed(v) for v in lines[:-1]):
        raise Refusal(f"{what} is not a list of withdrawn versions that publish wrote.")
    return lines[:-1]


def write_record(stage, withdrawn):
    """DIR's record of every version withdrawn from it, in stage; none while there is none."""
    if withdrawn:
        with open(os.path.join(stage, WITHDRAWN), "x", encoding="utf-8") as record:
            record.write("".join(f"{version}\n" for version in withdrawn))


@dataclass(frozen=True)
class Selection:
    """What the next publication holds once the releases that leave have left."""
    published: dict  # DIR's verified files that stay, {path in DIR: copy}
    new: list  # the new packages that it publishes
    record: list  # every version withdrawn from DIR ever since, this publish's among them (DIR's alone)
    withdrew: list  # DIR's releases that leave now
    left_out: list  # the other releases of the PKGDIRs' packages that it does not publish


def said(versions):
    """versions as a sentence names them: "a", "a and b", "a, b and c"."""
    return f"{', '.join(versions[:-1])} and {versions[-1]}" if len(versions) > 1 else "".join(versions)


def select(published, new, pkgdirs, withdraw, keep, what, remembered=()):
    """DIR's verified files (published, {path in DIR: copy}) and the new packages (new,
    [Package], the PKGDIRs' that DIR does not hold) less what leaves the next publication, as a
    Selection. remembered are the versions that publish's memory says were withdrawn from the
    publication, which leave it again if DIR serves them (a DIR put back from before their
    withdrawal). The new packages of a release that leaves, or that left before, are left out;
    those of the other releases count among those kept. Refuses in one line: a VERSION that DIR
    does not serve, withdrawing every release, and a PKGDIR that brings only releases that
    leave or left before."""
    recorded = read_record(published[WITHDRAWN], f"{what}/{WITHDRAWN}") if WITHDRAWN in published else []
    before = sorted(set(recorded) | set(remembered), key=version_key)
    served = {version: files for version, files in releases_of(published).items()
              if any(QUILLGATE.fullmatch(name) for name in files)}  # a release is its packages
    withdraw = list(withdraw) + [v for v in sorted(served, key=version_key) if v in before and v not in withdraw]
    # The releases that the PKGDIRs bring count as publish took their packages in, not as the
    # folders list them now; one withdrawn before is not brought back, and so counts for nothing.
    brought = {version_of(package.name) for package in new}
    gone = leaving(served, brought - set(before), withdraw, keep, what)
    out, withdrew = gone | set(before), gone & set(served)
    for pkgdir in pkgdirs:
        found = brought_by(pkgdir)
        if found and set(found) <= out:
            version = max(found, key=version_key)
            if version in before:
                raise Refusal(f"{shown(found[version])} is of release {version}, which was withdrawn from {what}: "
                              f"a withdrawn release does not come back; build a higher QUILLGATE_PACKAGE_RELEASE.")
            raise Refusal(f"{shown(found[version])} is of release {version}, which this publish withdraws, and "
                          f"{shown(pkgdir)} brings no release that stays: give either the folder or the withdrawal.")
    left_out = (brought & out) - set(served)
    files = {name for version in withdrew for name in served[version]}
    return Selection(published={name: path for name, path in published.items() if name not in files},
                     new=[package for package in new if version_of(package.name) not in out],
                     record=sorted(set(before) | withdrew, key=version_key),
                     withdrew=sorted(withdrew, key=version_key), left_out=sorted(left_out, key=version_key))
