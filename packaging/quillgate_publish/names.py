"""The names of the files in the published folder DIR, as paths relative to it: one place for
publish, its tests and the checks of a served copy."""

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
