"""publish's command line: the options it takes, the checks each value passes before anything
runs, and main(), which reports the result or the one-line refusal."""

import argparse
import contextlib
import errno
import os
import re
import signal
from dataclasses import dataclass, field

from .process import STOPPING_SIGNALS, Refusal, UsageError, hold_stops, let_stops, os_failure, shown
from .files import plain_scratch, remove_dead_scratch, remove_tree
from .limits import KEEP_HOURS
from .packages import Memory
from .publish import publish
from .run import Defaults
from . import rebuild, source, withdrawal

USAGE = ("usage: packaging/publish --key FINGERPRINT [--key FINGERPRINT]... [--next-key FINGERPRINT]... "
         "--out DIR [--url URL] "
         "[--provider ORIGIN] [--valid-for DAYS] [--keep-hours HOURS] [--state FILE] "
         "[--accept-generation N] [--accept-clock-behind N] [--new-publication] [--source GITDIR] "
         "[--source-ref REF]... [--source-signers FILE] [--rebuild-cache FOLDER] "
         "[--withdraw VERSION]... [--keep-releases K] [--] [PKGDIR...]")

# An http(s) URL with a host (a name, or an IPv6 address in brackets), an optional port and a
# path of RFC 3986's path characters less the quotes: no user, query or fragment, and nothing
# that a client file or a shell could read as more than a URL.
_URL = re.compile(r"https?://(?P<host>[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])"
                  r"(:(?P<port>[0-9]{1,5}))?(?P<path>(/([A-Za-z0-9._~!$&()*+,;=:@-]|%[0-9A-Fa-f]{2})*)*)")
_ORIGIN = re.compile(r"https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?")


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        needs = re.match(r"argument (--[a-z-]+).*: expected one argument", message)
        unknown = re.match(r"unrecognized arguments: (.*)", message)
        if needs:
            message = f"{needs.group(1)} needs a value"
        elif unknown:
            message = f"unknown option {unknown.group(1)}"
        raise UsageError(shown(message))


@dataclass
class Options:
    keys: list
    out: str
    next_keys: list = field(default_factory=list)  # carried by the keyring packages, not signing yet
    url: str = ""
    provider: str = ""
    valid_for: int = 0
    keep_hours: int = KEEP_HOURS
    state: str = ""  # the publisher's state file; "" for the default
    accept_generation: int = -1  # an older generation of DIR to publish from on purpose
    accept_clock_behind: int = -1  # the generation whose date the clock may be behind, on purpose
    new_publication: bool = False  # a remembered DIR that is missing begins anew, on purpose
    source: str = ""  # the git repository the new packages are built again from; "" for publish's own
    source_refs: tuple = ("HEAD",)  # the refs of source whose commits count
    source_signers: str = ""  # the keys whose signatures make a commit count; "" for none asked
    rebuild_cache: str = ""  # the folder that keeps the rebuilds; "" for the default
    pkgdirs: list = field(default_factory=list)
    withdraw: list = field(default_factory=list)  # the versions of the releases to take out of DIR
    keep_releases: int = 0  # given, all but the newest this many releases leave DIR; 0 keeps all


def fingerprints(option, values):
    """The fingerprints given with option, in upper case and in order, checked: each whole, and
    none given twice."""
    found = []
    for key in values:
        # A whole fingerprint, so that no other key in the keyring can match.
        if not re.fullmatch(r"[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64}", key):
            raise Refusal(f'{option} takes the key\'s full fingerprint (40 hexadecimal digits), not "{shown(key)}".')
        if key.upper() in found:
            raise Refusal(f"{option} {key} is given twice.")
        found.append(key.upper())
    return found


def _origin(text):
    if text and not _ORIGIN.fullmatch(text):
        raise Refusal(f'--provider takes the provider\'s https:// origin, as the build was given it, '
                      f'not "{shown(text)}".')
    return text


def _url(text):
    if not text:
        return ""
    found = _URL.fullmatch(text)
    if not found or (found.group("port") and not 0 < int(found.group("port")) < 65536):
        raise Refusal(f'--url takes an http:// or https:// URL of a host, an optional port and a '
                      f'path, without spaces, quotes, a user, a query or a fragment, not "{shown(text)}".')
    return text.rstrip("/")


def _whole(option, pattern, what, empty=None):
    """The type of an option that takes a whole number matching pattern (what it is, for the
    refusal); an empty value stands for empty when that is given."""

    def number(text):
        if text == "" and empty is not None:
            return empty
        if not re.fullmatch(pattern, text):
            raise Refusal(f'{option} takes {what}, not "{shown(text)}".')
        return int(text)
    return number


# Every option: argparse's settings, each value checked by its type as it is read.
_OPTIONS = {
    "--key": dict(action="append", default=[]),
    "--next-key": dict(action="append", default=[]),
    "--out": dict(default=""),
    "--url": dict(default="", type=_url),
    "--provider": dict(default="", type=_origin),
    "--valid-for": dict(default=0, type=_whole("--valid-for", r"[1-9][0-9]{0,3}",
                                               "a whole number of days from 1 to 9999", empty=0)),
    "--keep-hours": dict(default=KEEP_HOURS, type=_whole("--keep-hours", r"0|[1-9][0-9]{0,4}",
                                                         "a whole number of hours from 0 to 99999")),
    "--state": dict(default=""),
    "--accept-generation": dict(default=-1, type=_whole("--accept-generation", r"0|[1-9][0-9]{0,17}",
                                                        "the generation number of DIR to publish from", empty=-1)),
    "--accept-clock-behind": dict(default=-1, type=_whole(
        "--accept-clock-behind", r"[1-9][0-9]{0,17}",
        "the number of the generation whose date the clock is behind", empty=-1)),
    "--new-publication": dict(action="store_true"),
    "--source": dict(default=""),
    "--source-ref": dict(action="append", default=[]),
    "--source-signers": dict(default=""),
    "--rebuild-cache": dict(default=""),
    "--withdraw": dict(action="append", default=[]),
    "--keep-releases": dict(default=0, type=_whole("--keep-releases", r"[1-9][0-9]{0,3}",
                                                   "a whole number of releases from 1 to 9999")),
}
# The options that take a value: a "--" after one of them is that value.
_VALUED = tuple(option for option, settings in _OPTIONS.items() if settings.get("action") != "store_true")


def _split(argv):
    """argv before the "--" that ends the options, and the words after it, as other commands
    take them; argparse alone would take that "--" for a folder."""
    ends = [i for i, word in enumerate(argv) if word == "--" and (i == 0 or argv[i - 1] not in _VALUED)]
    return (argv[:ends[0]], argv[ends[0] + 1:]) if ends else (argv, [])


def parse_options(argv):
    """The options of argv, checked; raises UsageError or Refusal in one line."""
    parser = _Parser(prog="packaging/publish", add_help=False, allow_abbrev=False)
    for option, settings in _OPTIONS.items():
        parser.add_argument(option, **settings)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("pkgdirs", nargs="*")
    options, rest = _split(argv)
    args = parser.parse_intermixed_args(options)
    if args.help:
        raise Asked(USAGE)
    if not args.key:
        raise UsageError("--key is missing")
    if not args.out:
        raise UsageError("--out is missing")
    keys, next_keys = fingerprints("--key", args.key), fingerprints("--next-key", args.next_key)
    for key in next_keys:
        if key in keys:
            raise Refusal(f"{key} is given both as --key and as --next-key: a key either signs or is "
                          f"carried for later.")
    return Options(keys=keys, next_keys=next_keys, out=args.out.rstrip("/") or "/", url=args.url,
                   provider=args.provider, valid_for=args.valid_for, keep_hours=args.keep_hours, state=args.state,
                   accept_generation=args.accept_generation, accept_clock_behind=args.accept_clock_behind,
                   new_publication=args.new_publication, source=args.source, source_refs=source_refs(args.source_ref),
                   source_signers=args.source_signers, rebuild_cache=args.rebuild_cache,
                   pkgdirs=[d.rstrip("/") or "/" for d in args.pkgdirs + rest], withdraw=withdrawn(args.withdraw),
                   keep_releases=args.keep_releases)


def withdrawn(versions):
    """The versions given with --withdraw, in order, checked: each a release's version as its
    .deb names it, and none given twice."""
    for number, version in enumerate(versions):
        if not withdrawal.well_formed(version):
            raise Refusal(f'--withdraw takes the version of a release as its .deb names it (0.1.0-2), '
                          f'not "{shown(version)}".')
        if version in versions[:number]:
            raise Refusal(f"--withdraw {version} is given twice.")
    return list(versions)


def source_refs(values):
    """The refs given with --source-ref, checked and in order, none twice; HEAD when none is."""
    found = []
    for ref in values:
        if source.check_ref("--source-ref", ref) in found:
            raise Refusal(f"--source-ref {shown(ref)} is given twice.")
        found.append(ref)
    return tuple(found) or ("HEAD",)


class Stopped(Refusal):
    """SIGINT, SIGTERM or SIGHUP arrived: publish stops, its scratch folder goes, DIR stays."""

    def __init__(self, signum):
        self.status = 128 + signum
        super().__init__(f"stopped by {signal.Signals(signum).name}; nothing was published.")


class Asked(Exception):
    """--help: the usage line is said as the line of success."""


def _stop(signum, _frame):
    # What follows a stop, the clean-up and its line, is not stopped again.
    hold_stops()
    raise Stopped(signum)


def _failed(tool, usage, error):
    """Says error (a Refusal or an OSError) in one line of tool's on standard error, with usage
    after a UsageError; returns the exit status."""
    if isinstance(error, OSError):
        said(2, f"{tool}: {os_failure(error)}")
        return 1
    said(2, f"{tool}: {error}{'; ' + usage if isinstance(error, UsageError) else ''}")
    return error.status


def standard_files():
    """Opens /dev/null on each of standard input, output and error that the tool was started
    without, so that no file it opens takes that number and gets what is said there; returns
    the numbers of those."""
    closed = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.append(fd)
    for fd in closed:
        null = os.open(os.devnull, os.O_RDWR)  # the lowest number free, so fd
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    return closed


def write_whole(fd, text, closed=()):
    """Writes text and a new line to fd at once, with no buffer left to flush at exit; raises
    OSError when it cannot, with EBADF for a standard file that the tool was started without
    (closed)."""
    if fd in closed:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    data = memoryview(f"{text}\n".encode("utf-8", "backslashreplace"))
    while data:
        data = data[os.write(fd, data):]


def said(fd, text):
    """Says text in a line on fd if it can: a line that cannot be written is not said, and
    nothing else is, as on a full disk."""
    with contextlib.suppress(OSError):
        write_whole(fd, text)


def _run(tool, usage, parse, work):
    """Runs work(parse()) and prints what it returns: status 0, or one line of tool's on standard
    error and the refusal's status. The entry holds the stopping signals back from its first
    lines; they wait through parse() too, as argparse is not safe to interrupt, are delivered
    as Stopped during work, and wait again from the first failure or the result on, so that
    what is said is said whole."""
    closed = standard_files()
    for signum in STOPPING_SIGNALS:
        signal.signal(signum, _stop)
    try:
        try:
            hold_stops()
            try:
                options, asked = parse(), None
            except Asked as question:
                asked = str(question)
            let_stops()
            line = work(options) if asked is None else asked
            hold_stops()
        except (Refusal, OSError) as error:
            hold_stops()
            return _failed(tool, usage, error)
        except MemoryError:
            hold_stops()
            said(2, f"{tool}: out of memory; nothing was published.")
            return 1
    except Stopped as error:  # it came while another failure was being said: the stop is said
        return _failed(tool, usage, error)
    # A stopping signal that came since the work ended came too late to stop it; it is dropped
    # with the process. The line of success that cannot be written is a failure, said as the
    # login program says it.
    try:
        write_whole(1, line, closed)
    except OSError as error:
        said(2, f"{tool}: cannot write to standard output: {error.strerror}.")
        return 1
    return 0


def main(argv):
    """Runs publish with argv: the line of success on standard output and status 0, or one line
    on standard error and the refusal's status."""

    def warn(message):
        said(2, f"publish: {message}")

    return _run("publish", USAGE, lambda: parse_options(argv), lambda options: publish(options, warn))


REBUILD_USAGE = ("usage: packaging/rebuild [--source GITDIR] [--source-ref REF]... [--source-signers FILE] "
                 "[--rebuild-cache FOLDER] [--state FILE] [--] FOLDER...")


def rebuild_main(argv):
    """packaging/rebuild: builds the packages of each FOLDER again from the commits their build
    records name, as publish does before it signs, and compares them. A line for each FOLDER
    and status 0 when every package is the same; one line and status 1 for the first that is
    not, naming the member that differs and diffoscope's report."""
    parser = _Parser(prog="packaging/rebuild", add_help=False, allow_abbrev=False)
    for option in ("--source", "--source-signers", "--rebuild-cache", "--state"):
        parser.add_argument(option, default="")
    parser.add_argument("--source-ref", action="append", default=[])
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("folders", nargs="*")

    def parse():
        args = parser.parse_args(argv)
        if args.help:
            raise Asked(REBUILD_USAGE)
        if not args.folders:
            raise UsageError("no FOLDER is given")
        defaults = Defaults(args.state, args.source, source_refs(args.source_ref), args.source_signers,
                            args.rebuild_cache)
        defaults.source  # worked out now: a source that cannot be named is refused as the options are
        return args, defaults

    def work(parsed):
        args, defaults = parsed
        remove_dead_scratch()
        scratch = plain_scratch()
        try:
            # What the rebuild remembers of the files it takes in, held while it runs.
            checked = rebuild.check_folders(args.folders, defaults.source, defaults.cache, defaults.state_file,
                                            scratch, memory=Memory())
        finally:
            with contextlib.suppress(OSError):
                remove_tree(scratch)  # never across a mount
        return "\n".join(f"{folder}: {len(builds)} packages, each the same as "
                         f"{' and '.join(sorted({build.said for build in builds.values()}))} builds it"
                         for folder, builds in checked.items())

    return _run("rebuild", REBUILD_USAGE, parse, work)
