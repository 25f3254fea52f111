"""Every bound that publish and rebuild keep to, in bytes, seconds and counts: one name for one
value, each with what it bounds. The pages state some of them (tests/publish/pieces/
test_limits.py ties each figure there to the constant here)."""

import resource

# Reading and writing.
READ_BLOCK_BYTES = 1 << 20  # what one read of a file or a pipe takes, at most
DRAIN_BLOCK_BYTES = 1 << 16  # one read of the rest of a package that an unpacking tool is still writing
NAME_ATTEMPTS = 100  # new random names tried for one new file or folder before giving up
FAILURE_TAIL_BYTES = 1 << 16  # of a failed command's standard error, read for its last line
UNCAPPED_BYTES = 1 << 40  # the cap on each stream of a command whose output is not bounded otherwise

# DIR and publish's state.
SUMS_LIMIT = 1 << 22  # a SHA256SUMS that publish reads: 4 MiB, some 40,000 lines
STATE_BYTES = 1 << 20  # publish's state file, as it is read
WITHDRAWN_BYTES = 1 << 20  # DIR's record of the versions withdrawn from it, as it is read
VERSION_LIMIT = 100  # the characters of a version given to --withdraw or listed as withdrawn
# How long the indexes and metadata files of earlier publications stay in DIR once they are no
# longer current (--keep-hours' default): 48 hours outlasts a CDN's common default time to live
# of a day (for files served without Cache-Control) and dnf's own metadata_expire of 48 hours,
# and costs little.
KEEP_HOURS = 48
# How old the metadata of the repository may be before dnf looks at it again (the repo file's
# metadata_expire): dnf's own default is 48 hours, in which a release published meanwhile is
# "Nothing to do". zypper, with autorefresh, looks again once its metadata is older than
# zypp.conf's repo.refresh.delay, 10 minutes, which no repository file can set; dnf then looks
# as often.
METADATA_EXPIRE = "10m"

# Keys and signing.
EXPIRY_WARNING_DAYS = 60  # a key that expires within this many days is warned about
SIGN_SECONDS = 600  # for the signatures that sign_all() makes at once, and for the keys' export

# Packages' headers.
HEADER_FIELDS_BYTES = 64 << 10  # what publish reads of a package's header fields
HEADER_SECONDS = 60  # for reading a package's header fields, when no deadline is given

# A package's file tree, as it is unpacked. A quillgate executable is a few MB, its package a few
# dozen files in a dozen folders; these bounds are many times that and still small.
EXECUTABLE_BYTES = 32 << 20  # one executable's bytes, which publish holds to run it
PACKAGE_TREE_BYTES = 256 << 20  # the whole tree as tar unpacks it: headers, file data and padding
PACKAGE_TREE_ENTRIES = 10_000  # tar headers, extended ones (long names, pax attributes) included
PACKAGE_TREE_DEPTH = 32  # the parts of one member's path
EXTENDED_HEADER_BYTES = 16 << 10  # one extended header: a long name or pax attributes
EXTENDED_HEADER_RUN = 8  # extended headers in a row before a member's own, and global pax headers in all
UNPACKER_TAIL_BYTES = 4096  # of an unpacking tool's standard error: its last line is what a refusal says
ELF_HEADER_BYTES = 1 << 16  # what of an executable is read for its ELF header

# The checks of the login line that each executable prints.
CHECK_SECONDS = 60  # for all the checks of one publish: publish holds DIR's lock meanwhile
# What a run may print: a login line is one short line; bubblewrap's own message is one line.
OUTPUT_BYTES = 4096  # a run's standard output
MESSAGE_BYTES = 8192  # a run's standard error
# The limits of the executable itself, set by prlimit inside the sandbox. Its data segment and
# every private writable mapping count towards MEMORY_BYTES (RLIMIT_DATA, not RLIMIT_AS, for
# qemu-user reserves 4 GiB of address space for a 32-bit guest; its translation buffer, 128 MiB,
# counts, and the rest is the guest's). The processes are counted in the sandbox's user
# namespace (Linux 5.14 on), so that the publisher's other processes do not count; threads count.
MEMORY_BYTES = 512 << 20  # its data segment and private writable mappings (RLIMIT_DATA)
STACK_BYTES = 8 << 20  # its stack (RLIMIT_STACK)
PROCESSES = 8  # its processes and threads (RLIMIT_NPROC)
# Of processor time for each process: a login line takes a fraction of a second, under qemu too;
# qemu-user spins once its own allocations fail, and a spinning process ends here.
CPU_SECONDS = 10
FILE_BYTES = 8 << 20  # one file it writes (RLIMIT_FSIZE)
OPEN_FILES = 64  # its open file descriptors (RLIMIT_NOFILE)
CHECK_TMP_BYTES = 16 << 20  # the private /tmp
# The executables' bytes that publish holds and runs at once, at most, and their number: more
# wait for those. Each run may take MEMORY_BYTES, so the number bounds their memory in all.
RUN_BYTES = 64 << 20  # the executables' bytes held at once
RUN_AT_ONCE = 8  # the executables run at once

# rpm -Kv (rpmkeys --checksig --verbose, which rpm runs for it, run there directly) takes some
# 10 ms to start and 1 ms an RPM: the RPMs are checked in groups of at least this many, one
# rpmkeys a group, as many groups at once as there are processors.
RPM_CHECK_GROUP = 6
RPM_CHECK_SECONDS = 600  # for all the groups

# The source repository.
GIT_SECONDS = 600  # for each git that publish runs on the source, the fetch among them
# Every git runs under timeout(1), which ends the git's whole session when publish ends (the
# kernel sends it SIGTERM then) and, should nothing else end it, this long after the deadline
# that publish keeps.
GIT_KILL_AFTER_SECONDS = 30
# What a fetch may write, in any one file: git keeps every fetch as one pack (fetch.unpackLimit 1).
FETCH_BYTES = 1 << 30  # the refs that count, with their history
TAG_BYTES = 1 << 20  # a release tag, and the tag object itself

# Building the packages again, and the report of how a build differs.
REBUILD_SECONDS = 1200  # for all the rebuilds of one publish, which run at once
# A build of quillgate's tree takes some 50 MiB; the tree, its build folder and /tmp are memory.
BUILD_TREE_BYTES = 1 << 30  # the tree and its build folder
BUILD_TMP_BYTES = 256 << 20  # the build's /tmp
RESULT_BYTES = 256 << 20  # the packages and records a build gives, as one tar stream
LOG_BYTES = 8 << 20  # what a build prints, kept for the report
BUILD_LOG_TAIL_BYTES = 8192  # of what a failed build printed, read for its last line
REPORT_SECONDS = 300  # for diffoscope's report
REPORT_BYTES = 64 << 20  # diffoscope's report
# What the build may use (prlimit's option names: resource, value): the processes of a parallel
# build and its compilers.
BUILD_LIMITS = {"data": (resource.RLIMIT_DATA, 4 << 30), "stack": (resource.RLIMIT_STACK, 64 << 20),
                "nproc": (resource.RLIMIT_NPROC, 512), "fsize": (resource.RLIMIT_FSIZE, 1 << 30),
                "nofile": (resource.RLIMIT_NOFILE, 4096), "cpu": (resource.RLIMIT_CPU, 1800),
                "core": (resource.RLIMIT_CORE, 0)}
