"""The organisation's OpenPGP keys in the GnuPG keyring (GNUPGHOME is honoured): checking them
before use, exporting their public keys, and telling which of them signed a file. Signing with
them is sign.py's alone."""

import datetime
import os
from dataclasses import dataclass

from .process import Late, Refusal, last_line, run, run_at_once
from .limits import EXPIRY_WARNING_DAYS, SIGN_SECONDS

@dataclass
class Key:
    fingerprint: str
    validity: str
    expires: int  # seconds since the epoch, 0 for never


def parse_keys(colons):
    """The primary keys in a `gpg --with-colons` listing, each with its validity and expiry."""
    keys, pending = [], None
    for line in colons.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sec"):
            pending = fields
        elif fields[0] == "fpr" and pending is not None:
            keys.append(Key(fingerprint=fields[9], validity=pending[1],
                            expires=int(pending[6]) if pending[6] else 0))
            pending = None
    return keys


def listed_keys(fingerprints):
    """The public keys of fingerprints as Keys, in the order given, from the keyring's listing."""
    listing = run(["gpg", "--batch", "--with-colons", "--list-keys", "--", *fingerprints])
    found = {key.fingerprint: key for key in parse_keys(listing.stdout.decode())}
    missing = [fingerprint for fingerprint in fingerprints if fingerprint not in found]
    if missing:
        raise Refusal(f"gpg does not list the key {' and '.join(missing)}.")
    return [found[fingerprint] for fingerprint in fingerprints]


def day(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


def _listed(option, fingerprint):
    """The key fingerprint as gpg lists it with option (--list-keys or --list-secret-keys), or
    None when it lists no such key."""
    listing = run(["gpg", "--batch", "--with-colons", option, "--", fingerprint])
    return next((k for k in parse_keys(listing.stdout.decode()) if k.fingerprint == fingerprint), None)


def _check_valid(key, now, warn, name, instead):
    """Refuses key, called name ("the key" or "the next key"), when it is revoked or has expired,
    saying instead what to give in its place; warns when it expires within EXPIRY_WARNING_DAYS."""
    fingerprint = key.fingerprint
    if key.validity == "r":
        raise Refusal(f"{name} {fingerprint} has been revoked: {instead[0]}.")
    if key.validity == "e" or (key.expires and key.expires <= now):
        raise Refusal(f"{name} {fingerprint} expired on {day(key.expires)}: extend it with "
                      f"gpg --quick-set-expire {fingerprint} 2y, or {instead[1]}.")
    if key.expires and key.expires - now < EXPIRY_WARNING_DAYS * 86400:
        warn(f"warning: {name} {fingerprint} expires on {day(key.expires)}; extend it with "
             f"gpg --quick-set-expire {fingerprint} 2y and publish again.")


def check_keys(fingerprints, now, warn):
    """Refuses a key whose secret key is not in the keyring, or that has expired or is revoked,
    and warns about one that expires within EXPIRY_WARNING_DAYS. Unlocks nothing."""
    home = os.environ.get("GNUPGHOME")
    where = f" in {home}" if home else ""
    for fingerprint in fingerprints:
        key = _listed("--list-secret-keys", fingerprint)
        if key is None:
            raise Refusal(f"there is no secret key {fingerprint} in the GnuPG keyring{where}.")
        _check_valid(key, now, warn, "the key", ("publish with the keys that replace it", "publish with another key"))


def check_next_keys(fingerprints, now, warn):
    """Refuses a next key (one that the keyring packages carry and that does not sign yet)
    whose public key the keyring does not list, or that has expired or is revoked, and warns
    about one that expires within EXPIRY_WARNING_DAYS. Its secret key may be elsewhere."""
    for fingerprint in fingerprints:
        key = _listed("--list-keys", fingerprint)
        if key is None:
            raise Refusal(f"gpg does not list the next key {fingerprint}: import its public key "
                          f"(gpg --import) first.")
        _check_valid(key, now, warn, "the next key", ("give another one", "give another one"))


def signatures(status):
    """{primary-key fingerprint: verdict} of the intact signatures in gpg's --status-fd output,
    each made by a key in the keyring: "GOODSIG" by a key valid now, "EXPKEYSIG" by one that
    has expired since; a revoked key's signatures count for nothing."""
    found, verdict = {}, None
    for line in status.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] != "[GNUPG:]":
            continue
        if words[1] == "NEWSIG":
            verdict = None
        elif words[1] in ("GOODSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "BADSIG", "ERRSIG"):
            verdict = words[1]
        elif words[1] == "VALIDSIG" and verdict in ("GOODSIG", "EXPKEYSIG") and len(words) >= 12:
            found[words[11].upper()] = verdict
    return found


def signatures_of(signature, data, cwd):
    """signatures() of the detached signature over data, checked with publish's own keyring."""
    done = run(["gpg", "--batch", "--no-auto-key-retrieve", "--status-fd", "1", "--verify", "--",
                signature, data], cwd=cwd)
    return signatures(done.stdout.decode(errors="replace"))


class Exports:
    """The public keys as one run exported them: each set of keys is exported once (of())."""

    def __init__(self):
        self._exported = {}  # {fingerprints: their export}

    def of(self, keys):
        """The public keys, as gpg --export writes them and armored, in one order whatever the
        order given."""
        wanted = tuple(sorted(keys))
        if wanted not in self._exported:
            self._exported[wanted] = export_keys(wanted)
        return self._exported[wanted]


def export_keys(keys):
    """The public keys, as gpg --export writes them and armored, in one order whatever the
    order given."""
    wanted = tuple(sorted(keys))
    try:
        done = run_at_once([["gpg", "--batch", *armor, "--export", "--", *wanted]
                            for armor in ([], ["--armor"])], SIGN_SECONDS)
    except Late:
        raise Refusal(f"gpg did not export the keys in {SIGN_SECONDS} s.") from None
    for status, _, stderr in done:
        if status != 0:
            reason = last_line(stderr)
            raise Refusal(f"gpg could not export the keys{': ' + reason if reason else ''}.")
    return tuple(stdout for _, stdout, _ in done)


def newest_signature(fingerprints):
    """The time of the newest signature on the keys: the date of the keyring packages."""
    listing = run(["gpg", "--batch", "--with-colons", "--list-sigs", "--", *fingerprints]).stdout.decode()
    times = [int(f[5]) for f in (line.split(":") for line in listing.splitlines())
             if f[0] in ("sig", "rev", "pub", "sub") and len(f) > 5 and f[5].isdigit()]
    return max(times)
