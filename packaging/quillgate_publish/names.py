"""The names of files: those in the published folder DIR, as paths relative to it, those that the
keyring packages install on a machine, and the rules that a package's or a record's name keeps.
One place for publish, its tests and the checks of a served copy."""

import re

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
# The publication's generation number and time, listed in SHA256SUMS and so signed.
PUBLICATION = "publication"
# The folder's own page, for the people who set machines up; listed in SHA256SUMS, so signed.
PAGE = "index.html"
# The keys in the forms that apt and rpm read.
KEYRING_FILE = "quillgate-archive-keyring.gpg"
RPM_KEY_FILE = "RPM-GPG-KEY-quillgate"
# For setting a machine up by hand, given --url: an apt source and pin, and a dnf repository file.
APT_SOURCE_FILE = "quillgate.sources"
APT_PIN_FILE = "quillgate.pref"
YUM_REPO_FILE = "quillgate.repo"
CLIENT_FILES = (APT_SOURCE_FILE, APT_PIN_FILE, YUM_REPO_FILE)
# The hashed files of earlier publications that DIR still holds, and since when.
RETAINED = "retained"
# The versions withdrawn from DIR, one a line.
WITHDRAWN = "withdrawn"
# The provenance Statements, of quillgate's packages and of the keyring packages, each signed
# beside it (.asc); and the endings of a package's SBOMs and of a build's record.
STATEMENT = "quillgate.intoto.json"
STATEMENT_SIGNATURE = STATEMENT + ".asc"
KEYRING_STATEMENT = "quillgate-keyring.intoto.json"
SPDX_SUFFIX = ".spdx.json"
CYCLONEDX_SUFFIX = ".cdx.json"
BUILD_RECORD_SUFFIX = ".build.json"
# The files that name the others: a client or a cache reads them first, and they change with
# every publication.
RELEASE = "deb/dists/stable/Release"
IN_RELEASE = "deb/dists/stable/InRelease"
RELEASE_SIGNATURE = "deb/dists/stable/Release.gpg"
REPOMD = "rpm/repodata/repomd.xml"
REPOMD_SIGNATURE = "rpm/repodata/repomd.xml.asc"
NAMING_FILES = (IN_RELEASE, RELEASE, RELEASE_SIGNATURE, REPOMD, REPOMD_SIGNATURE)
# The files whose names carry their digest: apt's indexes by hash and createrepo_c's metadata.
HASHED = re.compile(r"deb/dists/[^/]+/.+/by-hash/SHA(256|512)/[0-9a-f]+|rpm/repodata/[0-9a-f]{64}-[^/]+")

# quillgate's own packages, and the keyring packages that publish makes (with their version).
QUILLGATE = re.compile(r"quillgate(_[0-9][^_/]*_[a-z0-9]+\.deb|-[0-9][^/]*\.rpm|-[0-9][^/]*\.tar\.gz)")
KEYRING = re.compile(r"quillgate-archive-keyring_([0-9]+)_all\.deb|quillgate-release-([0-9]+)-1\.noarch\.rpm")
# A quillgate package's name in its parts: its version and architecture in each format.
QUILLGATE_PARTS = re.compile(r"quillgate_(?P<deb_version>[^_/]+)_(?P<deb>[a-z0-9]+)\.deb|"
                             r"quillgate-(?P<rpm_version>[0-9][^/]*-[^-/]+)\.(?P<rpm>[a-z0-9_]+)\.rpm|"
                             r"quillgate-(?P<tar_version>[0-9][^/]*-[^-/]+)-linux-(?P<machine>[a-z0-9_]+)\.tar\.gz")
# A build record's name (quillgate-<version>-<release>.<deb-arch>.build.json), with the version
# that its release tag names.
BUILD_RECORD = re.compile(r"quillgate-(?P<version>[0-9][0-9.]*-[1-9][0-9]*)\.[a-z0-9]+" + re.escape(BUILD_RECORD_SUFFIX))
# A Debian version without an epoch, as a .deb's file name gives it: an upstream version that
# begins with a digit, and a revision.
RELEASE_VERSION = re.compile(r"[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)+")
# The scratch folders of publish and rebuild: quillgate-<what>.<pid namespace>-<pid>-<start>.<random>.
SCRATCH = re.compile(r"quillgate-[a-z]+\.([0-9]+)-([0-9]+)-([0-9]+)\.[a-z0-9_]{8}")

# Where the keyring packages put the keys and the client files on a machine.
KEYRING_PATH = "/usr/share/keyrings/quillgate-archive-keyring.gpg"
RPM_KEY_PATH = "/etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate"
APT_SOURCE_PATH = "/etc/apt/sources.list.d/quillgate-archive-keyring.sources"
APT_PIN_PATH = "/etc/apt/preferences.d/quillgate-archive-keyring.pref"
YUM_REPO_PATH = "/etc/yum.repos.d/quillgate.repo"
ZYPP_REPO_PATH = "/etc/zypp/repos.d/quillgate.repo"
# The keyring .deb's file that lets unattended-upgrades take quillgate from the repository; it
# adds to the patterns of Debian's 50unattended-upgrades, which apt reads before it.
UNATTENDED_PATH = "/etc/apt/apt.conf.d/51quillgate-archive-keyring"
# The lock of the rpm runs of the release RPM's %posttrans: the transaction that runs it holds
# the rpm database's own lock until it ends, and writes nothing more by then.
SCRIPT_LOCK = "/var/tmp/quillgate-release.rpm.lock"
# Where the rebuild's sandbox shows the build its tree.
SOURCE_TAR = "/source.tar"
