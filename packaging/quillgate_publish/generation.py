"""A publication's generation: a number that rises by one with each publish into DIR, and the
time it was made. DIR carries its own in the file `publication`, listed in SHA256SUMS and so
signed; the publisher remembers, per DIR, the newest one it signed, in a state file of its own
(under $XDG_STATE_HOME by default). A DIR older than that is a publication put back, not the
one last signed, and publish refuses it unless the operator names it on purpose.

A publication is remembered by what its clients get with it, not by the path that reaches it:
its first generation draws a name, which `publication` carries in every later one, so that an
older generation found at any path, through any link or mount, is the same publication's. A
DIR of a publish from before names is known by its path until it is next published. The state
file also keeps the path each publication was last published at, so that a DIR that vanished
from there is not begun anew in silence; and each publication's date, which the next one's
never goes before.

The state file also remembers the keys that signed DIR last and the next keys its keyring
packages carried, so that a publish with those next keys alone takes DIR as theirs; the newest
keyring packages' version, so that a keyring package's
name, once published, never gets other bytes, even in a DIR accepted on purpose, and the files
that each rebuild of a package's source gave (rebuild.py), so that the rebuilds that publish
keeps in its cache are taken only with the bytes it made.

What was withdrawn from a publication (withdrawal.py) is remembered with it too, so that a DIR
begun anew, or put back from before a withdrawal, does not bring a withdrawn release back. And
a generation is remembered before it is served: publish records it, with a note of where the
new folder waits, before the swap, and again without the note once the swap is done. A publish
killed in between leaves the note, and the next publish into DIR settles it (settle()): the
generation stays remembered unless the new folder is still where it was made, unswapped."""

import datetime
import email.utils
import fcntl
import json
import os
import re
import secrets
import stat
from dataclasses import dataclass, field

from .files import make_folders, open_lock, replace
from .limits import STATE_BYTES
from .process import Refusal, shown
from .withdrawal import well_formed

_PUBLICATION = re.compile(r"Generation: ([1-9][0-9]{0,17})\nDate: ([^\n]+)\n(?:Publication: ([0-9a-f]{32})\n)?")
_NAME = re.compile(r"[0-9a-f]{32}")


@dataclass(frozen=True)
class Generation:
    number: int  # 0 for a DIR published before generations were numbered
    time: int  # seconds since the epoch
    publication: str = ""  # the name every generation of the publication carries; "" before names

    def said(self):
        """As refusals name it: "generation 7 of 2026-12-25 10:50 UTC"."""
        when = datetime.datetime.fromtimestamp(self.time, datetime.timezone.utc)
        return f"generation {self.number} of {when:%Y-%m-%d %H:%M} UTC" if self.number else \
            "a publication without a generation number"


UNNUMBERED = Generation(0, 0)


def utc(seconds):
    """A time as refusals say it to the second: "2026-12-25 10:50:58 UTC"."""
    return f"{datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc):%Y-%m-%d %H:%M:%S} UTC"


def rfc1123(seconds):
    """A time as apt's Release file writes it: "Fri, 25 Dec 2026 10:50:58 +0000"."""
    when = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return when.strftime("%a, %d %b %Y %H:%M:%S +0000")


def publication_text(generation):
    """The content of DIR's publication file."""
    named = f"Publication: {generation.publication}\n" if generation.publication else ""
    return f"Generation: {generation.number}\nDate: {rfc1123(generation.time)}\n{named}"


def parse_publication(data, what):
    """The Generation of a publication file's bytes, with the publication's name when it gives
    one (a publish from before names wrote none); what names the file in refusals."""
    found = _PUBLICATION.fullmatch(data.decode("utf-8", errors="replace"))
    when = None
    if found:
        try:
            when = email.utils.parsedate_to_datetime(found.group(2))
        except (TypeError, ValueError):
            pass
    if when is None or when.tzinfo is None:
        raise Refusal(f"{what} does not give a generation and a date.")
    return Generation(int(found.group(1)), int(when.timestamp()), found.group(3) or "")


def default_state_file():
    """$XDG_STATE_HOME/quillgate/publish.json, or under ~/.local/state when it is not set."""
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "quillgate", "publish.json")


@dataclass(frozen=True)
class Remembered:
    generation: Generation
    keyring: int  # the newest keyring packages' version published into DIR
    signers: tuple = ()  # the fingerprints of the keys that signed it
    next_keys: tuple = ()  # and of those that its keyring packages carried to sign next
    path: str = field(default="", compare=False)  # the real path it was last published at
    withdrawn: tuple = ()  # every version withdrawn from it
    # Recorded before its swap by a publish that was stopped before the swap was done, and not
    # settled since (settle()): it may never have been served.
    unsettled: bool = field(default=False, compare=False)


NOTHING = Remembered(UNNUMBERED, 0)


def _document(path):
    """The state file's document: {} when there is none yet."""
    try:
        # Not blocking, so that a FIFO in its place is refused rather than waited on.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return {}
    except OSError as error:
        raise Refusal(f"publish's state file {shown(path)} cannot be read: {error.strerror}.") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise _broken(path)
    with os.fdopen(fd, "rb") as state:
        data = state.read(STATE_BYTES + 1)
    try:
        document = json.loads(data) if len(data) <= STATE_BYTES else None
        if not isinstance(document, dict) or not all(isinstance(document.get(section, {}), dict)
                                                     for section in ("folders", "rebuilds", "keyrings")):
            raise ValueError()
        return document
    except ValueError:
        raise _broken(path) from None


def _broken(path):
    return Refusal(f"publish's state file {shown(path)} is not one that publish wrote: move it "
                   f"aside, and publish once with --accept-generation to start it anew.")


def _read(path):
    """The folders that the state file at path remembers, as {real path: Remembered}. A state
    file from before names gives each folder's entry without one, and from before withdrawals
    were remembered, without them."""
    return _folders(_document(path).get("folders", {}), path)


def _folders(entries, path):
    """{real path: Remembered} of a state file's entries of folders, each checked, the notes of
    generations recorded before their swap (and the entries that they would bring back) too."""
    try:
        return {str(name): Remembered(Generation(int(entry["generation"]), int(entry["time"]),
                                                 _name(entry.get("publication", ""))),
                                      int(entry["keyring"]), _fingerprints(entry.get("signers", [])),
                                      _fingerprints(entry.get("next", [])), str(name),
                                      _versions(entry.get("withdrawn", [])), _note(entry, path) is not None)
                for name, entry in entries.items()}
    except (ValueError, KeyError, TypeError, AttributeError):
        raise _broken(path) from None


def _note(entry, path):
    """The note of an entry recorded before its swap, (the new folder's path, the SHA-256 of its
    SHA256SUMS, the entries it replaced), checked; None if it has none."""
    if "unswapped" not in entry:
        return None
    note = entry["unswapped"]
    if not isinstance(note, dict) or not isinstance(note.get("stage"), str) or \
            not re.fullmatch(r"[0-9a-f]{64}", str(note.get("sums"))) or not isinstance(note.get("before"), dict):
        raise ValueError("not a note of a generation recorded before its swap")
    _folders(note["before"], path)
    return note["stage"], note["sums"], note["before"]


def _versions(listed):
    """The versions of a state file's list of withdrawn releases, as a tuple; refuses what is not
    such a list."""
    if not isinstance(listed, list) or not all(isinstance(v, str) and well_formed(v) for v in listed):
        raise ValueError("not a list of versions")
    return tuple(listed)


def _name(value):
    """A publication's name as the state file gives it; refuses what is not one."""
    if not isinstance(value, str) or (value and not _NAME.fullmatch(value)):
        raise ValueError("not a publication's name")
    return value


def _fingerprints(listed):
    """The fingerprints of a state file's list, as a tuple; refuses what is not such a list."""
    if not isinstance(listed, list) or not all(isinstance(f, str) and re.fullmatch(r"[0-9A-F]{40}|[0-9A-F]{64}", f)
                                              for f in listed):
        raise ValueError("not a list of fingerprints")
    return tuple(listed)


def _write(path, document):
    """Replaces the state file at path whole with document, so that it is never half written."""
    replace(path, (json.dumps(document, indent=1, sort_keys=True) + "\n").encode(), 0o600,
            f"publish's state file {shown(path)}")


def _locked(path):
    """The state file's lock, held until closed: publishes into other DIRs update it too."""
    folder = os.path.dirname(path) or "."
    make_folders(folder, 0o700, f"the folder of publish's state file {shown(path)}")
    lock = open_lock(path + ".lock", 0o600, f"the lock of publish's state file {shown(path)}")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def remembered(path, real_out, publication="", given=""):
    """What the state file at path remembers of the publication found at real_out: the one named
    publication, at whatever path it was last published; else the one last published at
    real_out, or at given, the path as it was given, when that differs (a link put in DIR's
    place); NOTHING if none."""
    with _locked(path):
        folders = _read(path)
    named = [r for r in folders.values() if publication and r.generation.publication == publication]
    return (named or [folders.get(real_out) or folders.get(given) or NOTHING])[0]


def remember(path, real_out, generation, keyring, signers=(), next_keys=(), withdrawn=(), unswapped=None):
    """Records in the state file at path that DIR at real_out is now generation, with keyring
    packages of version keyring, signed by signers, carrying next_keys to sign next, and with
    the versions withdrawn from it. The publication is remembered at real_out alone: a path it
    was published at before is forgotten. Given unswapped, (the new folder's path, the SHA-256
    of its SHA256SUMS), the entry is recorded before the swap, with a note that lets settle()
    bring back the entries it replaces if the swap never comes; without, the swap is done."""
    with _locked(path):
        document = _document(path)
        entries = document.get("folders", {})
        replaced = {name: entries[name] for name, known in _folders(entries, path).items()
                    if name == real_out or generation.publication and known.generation.publication ==
                    generation.publication}
        entry = {"generation": generation.number, "time": generation.time, "keyring": keyring,
                 "signers": list(signers), "next": list(next_keys),
                 **({"publication": generation.publication} if generation.publication else {}),
                 **({"withdrawn": list(withdrawn)} if withdrawn else {})}
        if unswapped:
            # The note of the entry at real_out itself, settled before this publish began, is
            # never carried on.
            replaced.get(real_out, {}).pop("unswapped", None)
            entry["unswapped"] = {"stage": unswapped[0], "sums": unswapped[1], "before": replaced}
        entries = {name: e for name, e in entries.items() if name not in replaced}
        entries[real_out] = entry
        document["folders"] = dict(sorted(entries.items()))
        _write(path, document)


def settle(path, real_out, unswapped):
    """Settles what the state file at path remembers of DIR at real_out when a publish into it
    recorded a generation before the swap (remember() with unswapped) and was stopped before it
    recorded the swap done: the generation stays remembered, as one that may have been served,
    unless unswapped(new folder's path, SHA-256 of its SHA256SUMS) finds the new folder still
    where it was made, when the entries it replaced come back. Runs under DIR's lock, before
    what the stopped publish left beside DIR is removed."""
    with _locked(path):
        document = _document(path)
        entries = document.get("folders", {})
        _folders(entries, path)
        note = _note(entries[real_out], path) if real_out in entries else None
        if note is None:
            return
        stage, sums, before = note
        if unswapped(stage, sums):
            del entries[real_out]
            entries.update(before)
        else:
            del entries[real_out]["unswapped"]
        document["folders"] = dict(sorted(entries.items()))
        _write(path, document)


def remembered_rebuild(path, key, section="rebuilds"):
    """The files ({name: SHA-256}) that the rebuild of key gave when publish last made it, as the
    state file at path remembers them; None if it does not. With section "keyrings", the
    keyring packages that publish found it would build again from the inputs of key."""
    with _locked(path):
        files = _document(path).get(section, {}).get(key)
    if files is None:
        return None
    if not isinstance(files, dict) or not all(isinstance(v, str) for v in files.values()):
        raise _broken(path)
    return dict(files)


def remember_rebuild(path, key, files, section="rebuilds"):
    """Records in the state file at path the files ({name: SHA-256}) that the rebuild of key gave
    (or, with section "keyrings", the keyring packages of key's inputs)."""
    with _locked(path):
        document = _document(path)
        document.setdefault(section, {})[key] = dict(sorted(files.items()))
        _write(path, document)


def next_generation(found, known, accepted, now, what, clock_behind=-1, where=""):
    """The generation of the publication that replaces DIR, which holds found (None when there
    is no DIR yet, which then holds only the packages given) and of which the state remembers
    known, last published at where (when that is not DIR's own path); refuses a DIR older than
    known unless accepted names found's number, and a clock, now, behind the date of either
    unless clock_behind names that one's number. The number rises past both; the time is now;
    the name is found's, else known's, else a new one."""
    if found is None:
        found = UNNUMBERED
    elif found.number < known.number and accepted != found.number:
        at = f" at {shown(where)}" if where else ""
        raise Refusal(f"{what} is {found.said()}, older than {known.said()}, which publish signed "
                      f"last{at}: an earlier publication was put back in its place. Put the newer one "
                      f"back, or publish from this one on purpose with --accept-generation {found.number}.")
    last = max(found, known, key=lambda g: g.time)
    if now < last.time and clock_behind != last.number:
        raise Refusal(f"this machine's clock, {utc(now)}, is behind the date of {what}'s last publication, "
                      f"{last.said()} ({utc(last.time)}): apt ignores a publication dated before the one "
                      f"it has. Set the clock right, or publish by it on purpose with "
                      f"--accept-clock-behind {last.number}.")
    name = found.publication or known.publication or secrets.token_hex(16)
    return Generation(max(found.number, known.number) + 1, int(now), name)
