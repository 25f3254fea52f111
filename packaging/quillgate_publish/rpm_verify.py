"""RPM signatures as dnf and zypper check them: rpm -K against a database that holds only the
keys given, in a scratch folder.

The key id that an RPM's signature names says nothing: anyone can write the publisher's key id
and fingerprint into a signature made by another key. An RPM counts as signed by the keys only
when rpm itself finds at least one signature in it, each one good by a key of that database
(an unsigned RPM passes rpm -K with its digests alone, so that is not enough)."""

import os
import re
import tempfile

from .process import Late, Refusal, Started, last_line, run_at_once
from .limits import RPM_CHECK_GROUP, RPM_CHECK_SECONDS

# A signature line of rpm -Kv: "Header V4 RSA/SHA512 Signature, key ID e7ee6e9a: OK" (rpm 4.18),
# "Header OpenPGP V4 EdDSA/SHA512 signature, key fingerprint: 0f3c...: OK" (later ones).
_SIGNATURE = re.compile(r"\s+(.*\b[Ss]ignature\b.*): (\S+)")
_DIGEST = re.compile(r"\s+(.* digest): (\S+)")
UNSIGNED = "it carries no signature"  # verdicts()' word for an RPM whose digests alone are good


class Databases:
    """The rpm databases of one run, in its scratch folder (one of a plain path), each holding
    the armored keys alone, made once for the same keys and in the background (prepare());
    nothing writes to one after. stop() stops an import still running."""

    def __init__(self, scratch):
        self.scratch = scratch
        self._made = {}  # {armored: (database, its import while it runs)}

    def prepare(self, armored):
        """Starts making the database of armored in the background, if it is not made yet."""
        if armored not in self._made:
            place = tempfile.mkdtemp(prefix="rpmkeys.", dir=self.scratch)
            key_file = os.path.join(place, "keys.asc")
            with open(key_file, "xb") as out:
                out.write(armored)
            found = os.path.join(place, "db")
            os.mkdir(found)
            self._made[armored] = found, Started(["rpmkeys", "--dbpath", found, "--import", key_file],
                                                 "rpm could not read the keys")

    def database(self, armored):
        """The path of the database of armored (prepare()), once made."""
        self.prepare(armored)
        found, started = self._made[armored]
        if started:
            try:
                started.finish()
            except Refusal:
                del self._made[armored]
                raise
            self._made[armored] = found, None
        return found

    def stop(self):
        """Stops an import still running: for the end of the run."""
        for _, started in self._made.values():
            if started:
                started.stop()
        self._made.clear()

    def check_served(self, folder, key_file):
        """check_served() with a database of these."""
        check_served(folder, key_file, self)




def groups(names, processors):
    """names split, in order, into at most processors groups of at least RPM_CHECK_GROUP names each (the
    last may hold fewer), as evenly as that allows."""
    count = max(1, min(processors, len(names) // RPM_CHECK_GROUP))
    size = max(1, -(-len(names) // count))
    return [names[at:at + size] for at in range(0, len(names), size)]


def verdicts(folder, names, rpm_database):
    """{name: "" if the RPM name in folder carries only good signatures, at least one, by keys of
    rpm_database, or else what is wrong with it} for each of names, read by rpm -Kv, a group of
    them at a time (groups()). rpm sees only the files' plain names, never folder's path."""
    if not names:
        return {}
    parts = groups(list(names), len(os.sched_getaffinity(0)))
    try:
        done = run_at_once([["rpmkeys", "--dbpath", rpm_database, "--checksig", "--verbose", "--", *part]
                            for part in parts], RPM_CHECK_SECONDS, cwd=folder)
    except Late:
        raise Refusal(f"rpm -K did not finish checking the RPMs in {RPM_CHECK_SECONDS} s.") from None
    found, errors = {}, {}
    for part, (_, stdout, stderr) in zip(parts, done):
        found.update(_lines_of(part, stdout))
        errors.update((name, stderr) for name in part)
    said = {}
    for name, lines in found.items():
        signatures = [m.groups() for m in map(_SIGNATURE.fullmatch, lines) if m]
        digests = [m.groups() for m in map(_DIGEST.fullmatch, lines) if m]
        bad = [f"{what}: {verdict}" for what, verdict in signatures + digests if verdict != "OK"]
        if bad:
            said[name] = bad[0]
        elif not lines:
            said[name] = last_line(errors[name]) or "rpm could not read it"
        elif not signatures:
            said[name] = UNSIGNED
        else:
            said[name] = ""
    return said


def _lines_of(names, stdout):
    """{name: the lines that rpm -Kv of names wrote under it}."""
    found = {name: [] for name in names}
    current = None
    for line in stdout.decode(errors="replace").splitlines():
        if line.endswith(":") and not line[:1].isspace() and line[:-1] in found:
            current = found[line[:-1]]
        elif current is not None:
            current.append(line)
    return found


def check_served(folder, key_file, databases):
    """Refuses, in one line, unless every RPM at the top of folder carries only good signatures
    by the keys of key_file (an armored key file of folder), as dnf and zypper check them;
    databases are the run's (Databases)."""
    with open(os.path.join(folder, key_file), "rb") as keys:
        rpm_database = databases.database(keys.read())
    rpms = sorted(name for name in os.listdir(folder) if name.endswith(".rpm"))
    for name, wrong in verdicts(folder, rpms, rpm_database).items():
        if wrong:
            raise Refusal(f"{name} does not verify with rpm -K against {key_file} ({wrong}): publish "
                          f"serves no RPM whose signature it did not find good.")
