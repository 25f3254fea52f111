"""Signing: the only code of publish that uses a secret key. A Signer is made once the plan is
complete (Signer.unlocked()), so that no input is refused once a key is in use; it probes the
keys, signs the RPMs as the new folder is written, the detached and inline signatures at once,
and last SHA256SUMS, which it then checks as a client checks it."""

import json
import os
import shutil

from . import names, write
from .files import copy_new
from .limits import SIGN_SECONDS
from .names import KEYRING, QUILLGATE
from .packages import (changed_while_running, checked_digest, copied, copy_file, read_sums,
                       replace, same_package, unchanged_since_taken)
from .process import Late, Refusal, checked, last_line, run, run_at_once, shown
from .repositories import indexed_digests


class Signer:
    """The keys of one run, unlocked, with what the run remembers of them (whether one is on a
    token); handed only to the steps that sign."""

    def __init__(self, keys, scratch):
        self.keys, self.scratch = list(keys), scratch
        self._tokens = {}

    @classmethod
    def unlocked(cls, run):
        """The run's Signer, its keys probed: for once run's plan is complete, and never before."""
        assert run.plan is not None, "the plan is made before any key is used"
        signer = cls(run.options.keys, run.scratch)
        probe_keys(signer.keys, signer.scratch, signer._tokens)
        return signer

    def rpm(self, stage, name, unsigned=False, *, memory):
        """The RPM name in stage signed by the first key (sign_rpm())."""
        sign_rpm(stage, name, self.keys[0], unsigned, memory=memory)

    def detached(self, stage, published, jobs, *, memory):
        """The signatures of jobs (sign_all()) in stage, by every key at once, once what the
        indexes and Statements of stage name is what publish checked, and no file that
        published ({name: path}) took from DIR changed since."""
        # What the indexers and publish read of DIR's files is what publish checked.
        unchanged_since_taken(published, memory=memory)
        named_as_checked(stage, indexed_digests(stage) + statement_digests(stage), memory=memory)
        sign_all(self.keys, jobs, stage, self._tokens)  # each by every key, at once

    def sums(self, stage, *, memory):
        """SHA256SUMS of stage, signed and checked as a client checks it (sign_and_verify())."""
        sign_and_verify(stage, self.keys, self.scratch, self._tokens, memory=memory)


# gpg's reasons when the smart-card daemon (gnupg-pkcs11-scd for a PKCS#11 token) cannot reach the
# key's token: none at all, or not the one that holds the key.
TOKEN_MISSING = ("Card not present", "Card removed", "No SmartCard daemon", "Wrong card")


def signing_failed(log, what, keys):
    """The Refusal that says why gpg, whose messages are log, could not sign what."""
    lines = [line for line in log.splitlines() if line.strip()]
    reasons = [line[len("gpg: signing failed: "):] for line in lines
               if line.startswith("gpg: signing failed: ")]
    reason = reasons[-1] if reasons else (lines[-1].strip() if lines else "no reason given")
    names = " and ".join(keys)
    which = f"the key {names}" if len(keys) == 1 else f"one of the keys {names}"
    if reason in TOKEN_MISSING:
        return Refusal(f"{which} is on a token that is not present ({reason}): connect the token, "
                       f"or check the library in gnupg-pkcs11-scd.conf, then publish again.")
    if reason in ("Bad PIN", "PIN blocked"):
        return Refusal(f"the token refused the PIN for {which.removeprefix('the key ')} ({reason}): put "
                       f"the token's user PIN in the file that gpg-agent's pinentry reads, then publish again.")
    if reason in ("Inappropriate ioctl for device", "No pinentry", "Operation cancelled", "Timeout"):
        return Refusal(f"gpg-agent could not unlock {names} to sign {what} ({reason}): it does not "
                       f"hold the key's passphrase, and could not ask for it without a terminal. "
                       f"Unlock the key in gpg-agent first (sign anything with it on a terminal, "
                       f"or preset the passphrase with gpg-preset-passphrase), then publish again.")
    return Refusal(f"gpg could not sign {what} with {names}: {reason}.")


def sign(keys, args, what, cwd=None, tokens=None):
    """gpg with every key in keys as a signer, each adding its signature, into a new file: gpg
    refuses an output that exists, so that no file taken from DIR and linked is written over."""
    sign_all(keys, [(args, what)], cwd, tokens)


def on_token(colons):
    """Whether a `gpg --with-colons --list-secret-keys` listing shows a secret key or subkey
    that is not on disk: on a token (a smartcard, or PKCS #11 through gnupg-pkcs11-scd), which
    gpg lists by its serial number, or a stub ("#"). A token signs one thing at a time."""
    return any(fields[0] in ("sec", "ssb") and len(fields) > 14 and fields[14] not in ("", "+")
               for fields in (line.split(":") for line in colons.splitlines()))


def _any_on_token(keys, tokens):
    """Whether one of the secret keys of keys is on a token (on_token()), asked once for what
    tokens ({fingerprints: the answer}, a Signer's) remembers."""
    wanted = tuple(sorted(keys))
    if wanted not in tokens:
        tokens[wanted] = on_token(run(["gpg", "--batch", "--with-colons", "--list-secret-keys", "--",
                                        *wanted]).stdout.decode(errors="replace"))
    return tokens[wanted]


def sign_all(keys, jobs, cwd=None, tokens=None):
    """The signatures of jobs ((gpg's arguments, what it signs) pairs), each made as sign()
    makes one, all at once, or one after another when a key is on a token (on_token(), asked
    once for what tokens remembers); refuses for the first in order that gpg could not make."""
    signers = [option for key in keys for option in ("--local-user", key)]
    commands = [["gpg", "--batch", "--quiet", *signers, *args] for args, _ in jobs]
    one_by_one = len(jobs) > 1 and _any_on_token(keys, {} if tokens is None else tokens)
    rounds = [[n] for n in range(len(jobs))] if one_by_one else [range(len(jobs))]
    for numbers in rounds:
        try:
            done = run_at_once([commands[n] for n in numbers], SIGN_SECONDS, cwd=cwd)
        except Late:
            said = " and ".join(jobs[n][1] for n in numbers)
            raise Refusal(f"gpg did not sign {said} in {SIGN_SECONDS} s.") from None
        for n, (status, _, stderr) in zip(numbers, done):
            if status != 0:
                raise signing_failed(stderr.decode(errors="replace"), jobs[n][1], keys)


def probe_keys(keys, work, tokens=None):
    """Signs a probe with every key: gpg-agent may have restarted or forgotten a passphrase since
    a key was last used, and it is better to hear so before signing anything."""
    with open(os.path.join(work, "probe"), "w", encoding="utf-8") as probe:
        probe.write("quillgate publish\n")
    sign(keys, ["--detach-sign", "--output", "probe.sig", "probe"], "anything", cwd=work, tokens=tokens)


def sign_rpm(stage, name, key, unsigned=False, *, memory):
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
    checked = checked_digest(path, name, memory=memory)
    try:
        if copy_file(path, original, memory=memory) != checked:
            raise changed_while_running(name)
        copy_new(original, os.path.join(stage, signing))
        done = run(["rpmsign", "--delsign", "--", signing], cwd=stage) if not unsigned else None
        if done and done.returncode != 0:
            raise Refusal(f"rpmsign could not remove the signatures of {name}: {last_line(done.stderr)}.")
        done = run(["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {key}",
                    "--addsign", "--", signing], cwd=stage)
        if done.returncode != 0:
            raise signing_failed((done.stderr + done.stdout).decode(errors="replace"), name, [key])
        if not same_package(original, os.path.join(stage, signing), memory=memory):
            raise Refusal(f"signing changed the header or payload of {name}.")
        replace(os.path.join(stage, signing), path, memory=memory)
    finally:
        for made in (original, os.path.join(stage, signing)):
            if os.path.lexists(made):
                os.remove(made)


def sign_and_verify(stage, keys, scratch, tokens=None, *, memory):
    """SHA256SUMS of every file, signed by every key once it names, for each package, the digest
    that publish checked, and no file linked from DIR changed since it was taken (whatever its
    bytes: its owner may have put them back); then checked as a client checks it: the signature
    by gpgv, and by sha256sum the lines of the files that this publish wrote. (Those it took
    from DIR, unchanged since, are the bytes of DIR's SHA256SUMS lines, checked as they were
    taken.)"""
    write.write_sums(stage, memory=memory)
    listed = read_sums(os.path.join(stage, names.SUMS))
    unchanged_since_taken({name: os.path.join(stage, name) for name in listed}, memory=memory)
    named_as_checked(stage, sums_digests(stage), memory=memory)
    sign(keys, ["--armor", "--detach-sign", "--output", names.SUMS_SIGNATURE, names.SUMS], names.SUMS,
         cwd=stage, tokens=tokens)
    verified = run(["gpgv", "--quiet", "--keyring", os.path.join(stage, names.KEYRING_FILE),
                    names.SUMS_SIGNATURE, names.SUMS], cwd=stage)
    if verified.returncode != 0:
        raise Refusal(f"{names.SUMS_SIGNATURE} does not verify with {' and '.join(keys)}.")
    written = os.path.join(scratch, "written.sums")
    with open(os.path.join(stage, names.SUMS), encoding="utf-8") as sums, open(written, "w", encoding="utf-8") as out:
        out.writelines(line for line in sums if not copied(os.path.join(stage, line[66:-1]), memory=memory))
    checked(["sha256sum", "--check", "--quiet", "--strict", written], f"{names.SUMS} does not hold", cwd=stage)
    # A file linked from DIR that its owner changed there while it was signed is listed as it
    # was checked, and fails every client; it is not published.
    unchanged_since_taken({name: os.path.join(stage, name) for name in listed}, memory=memory)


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


def named_as_checked(stage, named, *, memory):
    """Refuses the first of named ((file of stage, package file name, SHA-256 that it names))
    whose digest is not the one that publish checked of that package in stage
    (checked_digest()), in one line that names both; for before anything is signed over those
    files."""
    checked = {}
    for where, name, digest in named:
        if name not in checked:
            path = os.path.join(stage, name)
            plain = "/" not in name and name not in ("", ".", "..") and os.path.isfile(path)
            checked[name] = checked_digest(path, name, memory=memory) if plain else None
        if digest != checked[name]:
            raise Refusal(f"{shown(where)} names {shown(name)} by a digest other than the one publish checked: "
                          f"publish signs nothing it did not check. Publish again.")

