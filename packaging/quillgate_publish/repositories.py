"""The repositories and client files in the published folder: a signed apt repository in deb/,
its indexes also by hash, a signed rpm repository in rpm/, the earlier publications' hashed
files kept for a while, and, given the URL they are served at, the files that set a machine up
by hand: an apt source and pin, and a dnf repository file."""

import gzip
import os
import re
import xml.etree.ElementTree as ElementTree

from .files import files_under
from .generation import rfc1123
from .limits import METADATA_EXPIRE
from .names import (CLIENT_FILES, HASHED, IN_RELEASE, KEYRING_PATH, RELEASE, RELEASE_SIGNATURE, REPOMD,
                    REPOMD_SIGNATURE, RETAINED, RPM_KEY_PATH)
from .packages import link_copy
from .process import checked, running



def url_host(url):
    """The host of an http(s) URL, without user, port or path: what apt's origin pin matches."""
    return re.match(r"https?://(\[[^\]]+\]|[^/:]+)", url).group(1)


def apt_source(url, keyring):
    return (f"Types: deb\nURIs: {url}/deb\nSuites: stable\nComponents: main\n"
            f"Signed-By: {keyring}\n")


def apt_pin(host):
    # apt_preferences(5) takes the first record that matches, so the named packages come first;
    # quillgate:any takes in quillgate of every architecture, not only the native one.
    return (f"Package: quillgate quillgate:any quillgate-archive-keyring\nPin: origin \"{host}\"\nPin-Priority: 500\n\n"
            f"Package: *\nPin: origin \"{host}\"\nPin-Priority: -1\n")


def yum_repo(url):
    return (f"[quillgate]\nname=quillgate\nbaseurl={url}/rpm\nenabled=1\nmetadata_expire={METADATA_EXPIRE}\n"
            f"gpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://{RPM_KEY_PATH}\nincludepkgs=quillgate quillgate-release\n")


def zypp_repo(url):
    # zypper has no includepkgs; pkg_gpgcheck and repo_gpgcheck are its own names for the two
    # checks, and autorefresh makes zypper read the repository anew before a command that reads
    # it, once its metadata is older than repo.refresh.delay.
    return (f"[quillgate]\nname=quillgate\nbaseurl={url}/rpm\ntype=rpm-md\nenabled=1\nautorefresh=1\n"
            f"gpgcheck=1\nrepo_gpgcheck=1\npkg_gpgcheck=1\ngpgkey=file://{RPM_KEY_PATH}\n")


def repo_url(text):
    """The URL that a quillgate.repo of publish's serves the repository at, or ""."""
    found = re.search(r"^baseurl=(.*)/rpm$", text, re.MULTILINE)
    return found.group(1) if found else ""


def client_files(url):
    """The client files for set-up by hand, {name: text}."""
    return dict(zip(CLIENT_FILES, (apt_source(url, KEYRING_PATH), apt_pin(url_host(url)), yum_repo(url))))


def dated(release, seconds, valid_for):
    """The Release file's text with its Date the time given (seconds since the epoch), and,
    given valid_for, Valid-Until valid_for days after it, where apt-ftparchive writes them."""
    fields = f"Date: {rfc1123(seconds)}\n"
    if valid_for:
        fields += f"Valid-Until: {rfc1123(seconds + valid_for * 86400)}\n"
    return re.sub(r"^Date: .*\n(Valid-Until: .*\n)?", lambda _: fields, release, count=1, flags=re.M)


def release_field(release, field):
    """The value of field in a Release file's text, or "" when it has none."""
    found = re.search(rf"^{field}: (.*)$", release, re.M)
    return found.group(1) if found else ""


LABEL = "quillgate"


def repository_origin(release, name):
    """The Origin of the apt repository: the one that the Release of DIR's publication (its text,
    or "" for a new DIR) names, for apt refuses a repository whose Origin changes until each
    machine is told to take it; or else name, the organisation's."""
    return release_field(release, "Origin") or name


def release_file(repo, arches, origin):
    """The Release file of deb/ at repo (its indexes written), as apt-ftparchive writes it: Origin
    the organisation's name, Label quillgate, its hashes and, by hash, its indexes."""
    release = "APT::FTPArchive::Release"
    # DoByHash: apt-ftparchive also writes every index at by-hash/SHA256/ and by-hash/SHA512/
    # beside it and says Acquire-By-Hash, so that apt fetches indexes by digest and a cache
    # never hands it an index of another publication under the name InRelease gives.
    options = ["-o", "APT::FTPArchive::MD5=false", "-o", "APT::FTPArchive::SHA1=false",
               "-o", "APT::FTPArchive::SHA512=true", "-o", "APT::FTPArchive::DoByHash=true",
               "-o", f"{release}::Origin={origin}", "-o", f"{release}::Label={LABEL}",
               "-o", f"{release}::Suite=stable", "-o", f"{release}::Codename=stable",
               "-o", f"{release}::Components=main", "-o", f"{release}::Architectures={' '.join(sorted(arches))}",
               "-o", f"{release}::Description=quillgate packages"]
    return checked(["apt-ftparchive", *options, "release", "dists/stable"],
                   "apt-ftparchive could not write the Release file", cwd=repo).decode()


def write_repositories(stage, debs, rpms, valid_for, generation, origin, *, memory):
    """deb/ and rpm/ in stage, as write_apt_repository() and write_rpm_repository() write them,
    createrepo_c indexing the RPMs while the apt side is written; returns the signatures they
    need, as sign.sign_all() makes them: the Release, inline and detached, and repomd.xml."""
    write_rpm_repository(stage, rpms, generation, lambda: write_apt_repository(stage, debs, valid_for, generation,
                                                                               origin, memory=memory),
                         memory=memory)
    return [(["--clearsign", "--output", IN_RELEASE, RELEASE], IN_RELEASE),
            (["--armor", "--detach-sign", "--output", RELEASE_SIGNATURE, RELEASE], RELEASE_SIGNATURE),
            (["--armor", "--detach-sign", "--output", REPOMD_SIGNATURE, REPOMD], REPOMD)]


def write_apt_repository(stage, debs, valid_for, generation, origin, *, memory):
    """deb/ in stage: a pool of the .debs named (in stage), an index per architecture, and a
    Release, unsigned, dated by the generation, its Origin origin; Valid-Until valid_for days
    on, if given."""
    pool = os.path.join(stage, "deb/pool/main/q/quillgate")
    os.makedirs(pool)
    arches = set()
    for deb in debs:
        link_copy(os.path.join(stage, deb), os.path.join(pool, deb), memory=memory)
        # Each .deb in stage has the name its header gives: NAME_VERSION_ARCHITECTURE.deb.
        arches.add(deb[:-len(".deb")].rpartition("_")[2])
    arches.discard("all")
    repo = os.path.join(stage, "deb")
    for arch in sorted(arches):
        index = os.path.join(repo, f"dists/stable/main/binary-{arch}")
        os.makedirs(index)
        packages = checked(["apt-ftparchive", "--arch", arch, "packages", "pool/main"],
                           "apt-ftparchive could not index the .debs", cwd=repo)
        with open(os.path.join(index, "Packages"), "xb") as out:
            out.write(packages)
        with open(os.path.join(index, "Packages.gz"), "xb") as out:
            out.write(gzip.compress(packages, 9, mtime=0))
    content = release_file(repo, arches, origin)
    with open(os.path.join(stage, RELEASE), "x", encoding="utf-8") as out:
        out.write(dated(content, generation.time, valid_for))


def write_rpm_repository(stage, rpms, generation, meanwhile=lambda: None, *, memory):
    """rpm/ in stage: the RPMs named (in stage) and their metadata, repomd.xml unsigned, its
    revision the generation's number; meanwhile() runs while createrepo_c indexes them."""
    repo = os.path.join(stage, "rpm")
    os.makedirs(repo)
    for rpm in rpms:
        link_copy(os.path.join(stage, rpm), os.path.join(repo, rpm), memory=memory)
    # No sqlite databases: dnf and zypper read the XML metadata alone, and yum builds its own
    # databases from it (createrepo_c has made none by default since 1.0). The metadata is
    # compressed by gzip, which every client reads and publish reads back (indexed_digests()),
    # whatever createrepo_c's default (zstd since 1.0).
    with running(["createrepo_c", "--quiet", "--no-database", "--general-compress-type", "gz", "--revision",
                  str(generation.number), repo],
                 "createrepo_c could not index the RPMs"):
        meanwhile()


_REPO = "{http://linux.duke.edu/metadata/repo}"
_COMMON = "{http://linux.duke.edu/metadata/common}"


def indexed_digests(stage):
    """(index, package file name, SHA-256) for each package that the repositories in stage name,
    as their clients read them, the index a path in stage: apt's Packages files, each .deb by
    its Filename and SHA256 field, and the rpm metadata (primary.xml, which repomd.xml names),
    each RPM by its location and package checksum ("" when that is not a SHA-256)."""
    named = []
    for index in sorted(files_under(os.path.join(stage, "deb", "dists"))):
        if os.path.basename(index) == "Packages":
            with open(os.path.join(stage, "deb", "dists", index), encoding="utf-8", errors="replace") as text:
                for stanza in text.read().split("\n\n"):
                    fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", stanza, re.M))
                    if "Filename" in fields:
                        named.append((f"deb/dists/{index}", os.path.basename(fields["Filename"]),
                                      fields.get("SHA256", "")))
    if os.path.exists(os.path.join(stage, REPOMD)):
        for data in ElementTree.parse(os.path.join(stage, REPOMD)).getroot().iter(f"{_REPO}data"):
            if data.get("type") != "primary":
                continue
            href = data.find(f"{_REPO}location").get("href")
            with gzip.open(os.path.join(stage, "rpm", href)) as primary:
                for package in ElementTree.parse(primary).getroot().iter(f"{_COMMON}package"):
                    checksum = package.find(f"{_COMMON}checksum")
                    digest = checksum.text or "" if checksum is not None and checksum.get("type") == "sha256" else ""
                    named.append((f"rpm/{href}", os.path.basename(package.find(f"{_COMMON}location").get("href")),
                                  digest))
    return named


# The hashed files (HASHED), which a client that read an earlier InRelease or repomd.xml, or a
# cache that holds one, names.
# Each publish writes a new folder, so they are carried over here, by time. apt-ftparchive's own
# By-Hash-Keep counts generations (3) by file time, and skips one index folder of a suite; so
# the files are copied in only after it has run, where it neither sees nor prunes them.


def hashed(name):
    """Whether the path name in DIR is one of the hashed files that a publish may carry over."""
    return HASHED.fullmatch(name) is not None


def parse_retained(text):
    """{path: the time it stopped being current} of a retained file's "SECONDS PATH" lines."""
    found = (re.fullmatch(r"([0-9]+) (\S+)", line) for line in text.splitlines())
    return {m.group(2): int(m.group(1)) for m in found if m}


def to_keep(published, current, recorded, now, keep_seconds):
    """{path: since} of the hashed files of DIR that the new folder no longer names and that
    stopped being current less than keep_seconds before now: since is the time recorded for
    them (now, if that is later), or now for those that were current until this publish."""
    kept = {}
    for name in published:
        if hashed(name) and name not in current:
            since = min(recorded.get(name, now), now)  # a time still to come is taken as now
            if now - since < keep_seconds:
                kept[name] = since
    return kept


def keep_earlier_files(stage, published, now, keep_hours, *, memory):
    """Links the earlier publications' hashed files that are still to be kept from the files
    taken from DIR and checked into stage, once its repositories are written, and writes the file
    retained, which records since when each is no longer current: the next publish reads it
    from DIR, which holds nothing else of that."""
    current = set(files_under(stage))
    recorded = {}
    if RETAINED in published:
        with open(published[RETAINED], encoding="utf-8", errors="replace") as retained:
            recorded = parse_retained(retained.read())
    kept = to_keep(published, current, recorded, int(now), keep_hours * 3600)
    for name in kept:
        os.makedirs(os.path.dirname(os.path.join(stage, name)), exist_ok=True)
        link_copy(published[name], os.path.join(stage, name), memory=memory)  # the file taken and checked
    with open(os.path.join(stage, RETAINED), "x", encoding="utf-8") as retained:
        retained.write("".join(f"{since} {name}\n" for name, since in sorted(kept.items())))
