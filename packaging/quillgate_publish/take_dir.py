"""Taking DIR in, the first step: DIR verified against its own SHA256SUMS, signed by a key
that vouches for it, and against the generation that publish last signed into it; the files
that publish reads again taken into copies of its own. Nothing is read through a symbolic link.

Who vouches for DIR is said here alone: a good signature on SHA256SUMS.asc by one of the keys
given, each valid now (vouching()); or by the keys that publish itself signed DIR with last,
when they carried the keys given as their next keys (handed_over()), though they have expired
since; no other key of the keyring, and none that DIR supplies. Whether the keys given signed
DIR as publish last published it (signed_last()) says whether its RPMs need looking at again."""

import os
import stat

from . import attest, names
from .files import mount_points
from .generation import NOTHING, UNNUMBERED, next_generation, parse_publication, remembered
from .keys import signatures_of
from .packages import copy_file, open_file, read_sums, sha256_of, take_file
from .plan import Dir
from .process import Refusal, shown
from .repositories import hashed


def take(run):
    """DIR as run's options name it, taken in (take_published(); nothing for a new DIR), with
    publish's memory of it: of the publication that DIR's own publication file names, wherever
    it was last published; the keys handed over are those of the one last published at DIR's
    path. Refuses a DIR that publish remembers and that is missing (not_vanished()), and a next
    generation that cannot be (next_generation())."""
    options, out, real_out, state_file = run.options, run.options.out, run.real_out, run.state_file
    given = os.path.abspath(out)
    known = not_vanished(options, state_file, real_out)
    published, found = {}, None
    if os.path.exists(real_out):
        at_path = remembered(state_file, real_out, given=given)
        published = take_published(real_out, out, run.folder("published"), options.keys,
                                   lambda name: "/" not in name or hashed(name) or name == names.RELEASE,
                                   handed_over(at_path, options.keys), memory=run.files)
        found = UNNUMBERED
        if names.PUBLICATION in published:
            with open(published[names.PUBLICATION], "rb") as publication:
                found = parse_publication(publication.read(), f"{shown(out)}/{names.PUBLICATION}")
        known = remembered(state_file, real_out, found.publication, given)
    generation = next_generation(found, known.generation, options.accept_generation, run.now, shown(out),
                                 options.accept_clock_behind, known.path if known.path != real_out else "")
    return Dir(published=published, known=known, found=found, generation=generation,
               signed_last=signed_last(found, known, options.keys))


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


def no_mount_inside(real_out, what):
    """Refuses a DIR that holds a mount point, of another file system or a bind mount, in one
    line naming it: the folder that DIR replaces is removed, and with it would go what the mount
    shows."""
    inside = sorted(point for point in mount_points(real_out) if point != real_out)
    if inside:
        raise _mounted(what, inside[0][len(real_out) + 1:])


def _mounted(what, relative):
    return Refusal(f"{what}/{shown(relative)} is a mount point: publish puts a new folder in {what}'s place "
                   f"and removes the one before, never across a mount. Unmount it, and keep {what} on one "
                   f"file system.")


def _older_layout(sums, real_out):
    """Whether DIR is of the layout of an earlier publish, which listed only its packages in
    SHA256SUMS and wrote the rest anew every time without listing it."""
    return names.KEYRING_FILE not in sums and os.path.lexists(os.path.join(real_out, names.KEYRING_FILE))


def take_published(real_out, out, copies, keys, wanted=lambda name: "/" not in name, handed_over=(), *, memory):
    """Verifies DIR and takes the files it lists that publish reads again into copies (wanted
    names them: by default the files at its top, the packages among them); returns
    {path in DIR: file taken}: its signed list (signed_sums), in today's layout, naming every file in
    it (unlisted), each file as listed (copied_as_listed). Nothing is read through a symbolic
    link."""
    what = shown(out)
    if not os.path.isdir(real_out) or not os.path.lexists(os.path.join(real_out, names.SUMS_SIGNATURE)):
        raise Refusal(f"{what} exists and is not a folder that publish wrote (it has no {names.SUMS_SIGNATURE}).")
    no_mount_inside(real_out, what)
    sums = signed_sums(real_out, what, copies, keys, handed_over, memory=memory)
    if _older_layout(sums, real_out):
        raise Refusal(f"{what} was written by an earlier publish, whose {names.SUMS} listed only the "
                      f"packages: move it to today's layout by hand, as docs/publishing.md shows "
                      f"(\"A folder of an earlier publish\"), then publish again.")
    unlisted(real_out, what, sums)
    return copied_as_listed(real_out, what, sums, copies, wanted, memory=memory)


def signed_sums(real_out, what, copies, keys, handed_over, *, memory):
    """DIR's SHA256SUMS as {name: digest}, read from the copy in copies whose signature, copied
    beside it, was checked: SHA256SUMS.asc must carry a good signature by one of keys, the keys
    publish signs with this time, each valid now (vouching()): no other key of the keyring
    vouches for DIR, and DIR supplies none; but for handed_over (handed_over()), the keys that
    publish itself signed DIR with last, when it carried keys as their next keys, whose good
    signature counts though they have expired since."""
    for name in (names.SUMS, names.SUMS_SIGNATURE):
        copy_file(os.path.join(real_out, name), os.path.join(copies, name), f"{what}/{name}", memory=memory)
    found = signatures_of(names.SUMS_SIGNATURE, names.SUMS, cwd=copies)
    if not vouching(found, keys) and not any(found.get(key) in ("GOODSIG", "EXPKEYSIG") for key in handed_over):
        given = " and ".join(keys)
        if not found:
            raise Refusal(f"{what}/{names.SUMS_SIGNATURE} carries no good signature by {given}: it is not "
                          f"a folder that these keys published.")
        raise Refusal(f"{what}/{names.SUMS_SIGNATURE} is signed by {' and '.join(sorted(found))}, not by "
                      f"{given}, each valid now: to move {what} to new keys, publish once with the keys "
                      f"that signed it and the new ones as next keys (--key OLD --next-key NEW) or "
                      f"signing too (--key OLD --key NEW), as a rotation does.")
    return read_sums(os.path.join(copies, names.SUMS), f"{what}/{names.SUMS}")


def unlisted(real_out, what, sums):
    """Refuses anything in DIR but folders and the files that sums lists (and the list and its
    signature): what publish did not write is never published again. A folder on another file
    system is a mount point, refused as no_mount_inside() refuses one."""
    device = os.lstat(real_out).st_dev
    for folder, dirs, files in os.walk(real_out):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            relative = path[len(real_out):].lstrip("/")
            found = os.lstat(path)
            mode = found.st_mode
            if stat.S_ISDIR(mode) and found.st_dev != device:
                raise _mounted(what, relative)
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise Refusal(f"{what}/{shown(relative)} is not a file or folder that publish wrote.")
            if stat.S_ISREG(mode) and relative not in sums and relative not in (names.SUMS, names.SUMS_SIGNATURE):
                raise Refusal(f"{what}/{shown(relative)} is not listed in {what}/{names.SUMS}: publish did not "
                              f"write it. Remove it, or publish into a new folder.")


def copied_as_listed(real_out, what, sums, copies, wanted, *, memory):
    """Every file that sums lists, there and matching its digest, checked on the file taken into
    copies (take_file()) for those that wanted names and read in place for the rest; returns
    {name: file taken}."""
    taken = {}
    for number, (name, digest) in enumerate(sums.items()):
        path = os.path.join(real_out, name)
        listed = f"{what}/{shown(name)}"
        if not os.path.lexists(path):
            raise Refusal(f"{listed} is listed in {what}/{names.SUMS} and missing.")
        if wanted(name):
            path = taken[name] = os.path.join(copies, str(number))
            matches = take_file(os.path.join(real_out, name), path, listed, memory=memory) == digest
        else:
            with open_file(path, listed) as data:
                matches = sha256_of(data) == digest
        if not matches:
            raise Refusal(f"{listed} does not match its checksum in {what}/{names.SUMS}.")
    return taken


def vouching(found, keys):
    """The keys among keys that made a signature of found (signatures()) while valid now: the
    only signers that vouch for what they signed. Any other key of the keyring counts for nothing."""
    return sorted(key for key in keys if found.get(key) == "GOODSIG")


def handed_over(known, keys):
    """The keys that signed DIR last, as publish remembers it (known, a generation.Remembered),
    when keys, the keys of this publish, are among the next keys they announced with it (and
    the signers): those signers then vouch for DIR as keys do, though no longer given. ()
    otherwise."""
    if known.next_keys and set(keys) & set(known.next_keys) and set(keys) <= set(known.signers + known.next_keys):
        return known.signers
    return ()


def signed_last(found, known, keys):
    """Whether DIR, whose publication file says it is the generation found, is the publication
    that publish last signed (known), with keys: then publish saw to its RPMs with these keys."""
    return found == known.generation and set(known.signers) == set(keys)


def reproductions(published):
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
