"""The command line: what each option takes, and refusals in one line that name the fault."""

import os
import signal
import subprocess
import sys

import pytest

from quillgate_publish.cli import parse_options
from quillgate_publish.process import Refusal, UsageError
from quillgate_publish.repositories import url_host

A = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929"
B = "B2924FE75000360316510FD1DDA53806F5B641A6"


def test_keys_in_order_with_the_folders_anywhere():
    options = parse_options(["build/package", "--key", A.lower(), "--out", "dist/", "--key=" + B,
                             "--url", "https://p.example/q/", "build/arm64", "--valid-for", "7"])
    assert options.keys == [A, B]
    assert options.out == "dist"
    assert options.url == "https://p.example/q"
    assert options.pkgdirs == ["build/package", "build/arm64"]
    assert options.valid_for == 7
    assert options.keep_hours == 48
    assert parse_options(["--key", A, "--out", "d", "--keep-hours", "0"]).keep_hours == 0
    assert parse_options(["--key", A, "--out", "d", "--keep-hours=72"]).keep_hours == 72
    named = parse_options(["--key", A, "--out", "d", "--state", "s.json", "--accept-generation", "0"])
    assert (named.state, named.accept_generation) == ("s.json", 0)
    assert parse_options(["--key", A, "--out", "d"]).accept_generation == -1
    on_purpose = parse_options(["--key", A, "--out", "d", "--accept-clock-behind", "7", "--new-publication", "p"])
    assert (on_purpose.accept_clock_behind, on_purpose.new_publication, on_purpose.pkgdirs) == (7, True, ["p"])
    assert (named.accept_clock_behind, named.new_publication) == (-1, False)
    rebuilt = parse_options(["--key", A, "--out", "d", "--source", "repo", "--rebuild-cache=-c", "p"])
    assert (rebuilt.source, rebuilt.rebuild_cache, rebuilt.pkgdirs) == ("repo", "-c", ["p"])
    assert (named.source, named.rebuild_cache) == ("", "")


def test_next_keys_in_order_apart_from_the_keys():
    options = parse_options(["--next-key", B.lower(), "--key", A, "--out", "d"])
    assert (options.keys, options.next_keys) == ([A], [B])
    assert parse_options(["--key", A, "--out", "d"]).next_keys == []


def test_a_double_dash_ends_the_options():
    options = parse_options(["--key", A, "--out=-odd", "--", "--url", "-x $(id) %{y}"])
    assert (options.out, options.url, options.pkgdirs) == ("-odd", "", ["--url", "-x $(id) %{y}"])


@pytest.mark.parametrize("argv, kind, words", [
    (["--out", "d", "p"], UsageError, "--key is missing"),
    (["--key", A, "p"], UsageError, "--out is missing"),
    (["--key", A, "--out"], UsageError, "--out needs a value"),
    (["--key", A, "--out", "d", "--sign", "p"], UsageError, "unknown option --sign"),
    (["--key", "releases@quillgate.example", "--out", "d"], Refusal, "full fingerprint"),
    (["--key", A[:16], "--out", "d"], Refusal, "full fingerprint"),
    (["--key", A, "--key", A.lower(), "--out", "d"], Refusal, "given twice"),
    (["--key", A, "--out", "d", "--provider", "https://idp.example/"], Refusal, "origin"),
    (["--key", A, "--out", "d", "--provider", "http://idp.example"], Refusal, "origin"),
    (["--key", A, "--out", "d", "--valid-for", "0"], Refusal, "--valid-for"),
    (["--key", A, "--out", "d", "--valid-for", "7d"], Refusal, "--valid-for"),
    (["--key", A, "--out", "d", "--keep-hours", "-1"], Refusal, "--keep-hours"),
    (["--key", A, "--out", "d", "--keep-hours", "2.5"], Refusal, "--keep-hours"),
    (["--key", A, "--out", "d", "--keep-hours", "100000"], Refusal, "--keep-hours"),
    (["--key", A, "--out", "d", "--keep-hours"], UsageError, "--keep-hours needs a value"),
    (["--key", "\x1b[2J\n", "--out", "d"], Refusal, r"\x1b[2J\n"),
    (["--key", A, "--out", "d", "--accept-generation", "-1"], Refusal, "--accept-generation"),
    (["--key", A, "--out", "d", "--accept-generation", "07"], Refusal, "--accept-generation"),
    (["--key", A, "--out", "d", "--state"], UsageError, "--state needs a value"),
    (["--key", A, "--out", "d", "--accept-clock-behind", "0"], Refusal, "--accept-clock-behind takes the number"),
    (["--key", A, "--out", "d", "--accept-clock-behind", "07"], Refusal, "--accept-clock-behind"),
    (["--key", A, "--out", "d", "--accept-clock-behind", "3d"], Refusal, "--accept-clock-behind"),
    (["--key", A, "--out", "d", "--accept-clock-behind"], UsageError, "--accept-clock-behind needs a value"),
    (["--key", A, "--out", "d", "--new-publication=yes"], UsageError, "--new-publication"),
    (["--key", A, "--next-key", B[:16], "--out", "d"], Refusal, "--next-key takes the key's full fingerprint"),
    (["--key", A, "--next-key", B, "--next-key", B.lower(), "--out", "d"], Refusal, "--next-key"),
    (["--key", A, "--next-key", A.lower(), "--out", "d"], Refusal, "both as --key and as --next-key"),
    (["--key", A, "--out", "d", "--next-key"], UsageError, "--next-key needs a value"),
])
def test_refusals_are_one_line_naming_the_fault(argv, kind, words):
    with pytest.raises(kind) as caught:
        parse_options(argv)
    assert words in str(caught.value)
    assert "\n" not in str(caught.value) and "\x1b" not in str(caught.value)


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:8000/quillgate", "https://packages.corp.example", "https://[::1]:8443/q/",
    "https://p.example/a%20b/(x)/~me/",
])
def test_urls_of_a_host_a_port_and_a_path(url):
    assert parse_options(["--key", A, "--out", "d", "--url", url]).url == url.rstrip("/")


@pytest.mark.parametrize("url", [
    "ftp://p.example", "https://p.example/a b", "https://p.example/q?x=1", "https://p.example/q#top",
    "https://user@p.example/q", "https://user:pw@p.example/q", "https://p.example/it's",
    'https://p.example/"q"', "https://p.example/q\x7f", "https://p.example/q\n", "https://p.example/%zz",
    "https://p.example:99999/q", "https:///q", "https://-p.example/q",
])
def test_urls_with_more_than_that_are_refused(url):
    with pytest.raises(Refusal) as caught:
        parse_options(["--key", A, "--out", "d", "--url", url])
    assert str(caught.value).startswith("--url takes")
    assert "\n" not in str(caught.value) and "\x7f" not in str(caught.value)


@pytest.mark.parametrize("url, host", [
    ("http://127.0.0.1:8000/quillgate", "127.0.0.1"),
    ("https://packages.corp.example/q", "packages.corp.example"),
    ("https://[::1]:8443/q", "[::1]"),
])
def test_the_pin_matches_the_host_alone(url, host):
    assert url_host(url) == host


# A stopping signal at any instant after the entry's first lines gives one line. Each case
# sends it from inside a step that cannot be interrupted safely, or sends two at once.
PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging")
SIGNALLED = """
import argparse, os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
sys.path.insert(0, sys.argv[1])
from quillgate_publish import cli
where, tool = sys.argv[2], sys.argv[3]
if where == "twice":  # two signals come together, while publish works
    def working(options, warn):
        signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGTERM, signal.SIGHUP))
        os.kill(os.getpid(), signal.SIGTERM)
        os.kill(os.getpid(), signal.SIGHUP)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGTERM, signal.SIGHUP))
    cli.publish = working
else:  # the signal comes inside argparse's own step
    original = getattr(argparse.ArgumentParser, where)
    def interrupted(self, *args, **kwargs):
        os.kill(os.getpid(), signal.SIGHUP)
        return original(self, *args, **kwargs)
    setattr(argparse.ArgumentParser, where, interrupted)
argv = ["--key", "86F4CC3637693C547DBFDE4D43B4BC8CCD691929", "--out", "/nonexistent/d", "/nonexistent/p"]
# rebuild is given its source, so that it needs no git repository around the tools (a tree
# unpacked from a release tarball has none).
sys.exit(cli.main(argv) if tool == "publish" else cli.rebuild_main(["--source", "/nonexistent/s", argv[-1]]))
"""


@pytest.mark.parametrize("where,tool", [("format_usage", "publish"), ("parse_known_args", "publish"),
                                        ("_parse_known_args", "publish"), ("parse_known_args", "rebuild"),
                                        ("_parse_known_args", "rebuild"), ("twice", "publish")])
def test_a_stopping_signal_while_options_are_read_or_with_another_is_one_line(where, tool):
    done = subprocess.run([sys.executable, "-c", SIGNALLED, PACKAGING, where, tool], capture_output=True,
                          text=True, timeout=60)
    # Of two signals at once, the one delivered first is said.
    said = signal.SIGTERM if done.returncode == 128 + signal.SIGTERM and where == "twice" else signal.SIGHUP
    assert (done.returncode, done.stderr, done.stdout) == (
        128 + said, f"{tool}: stopped by {said.name}; nothing was published.\n", "")


@pytest.mark.parametrize("tool", ["publish", "rebuild"])
def test_the_tools_run_debians_python_whatever_python3_is_first_in_path(tool, tmp_path):
    # Another python3 first in PATH (pyenv's, say) lacks Debian's modules; the tools never run it.
    (tmp_path / "python3").write_text("#!/bin/sh\necho another python3 ran >&2\nexit 3\n")
    (tmp_path / "python3").chmod(0o755)
    done = subprocess.run([os.path.join(PACKAGING, tool), "--help"], capture_output=True, text=True,
                          env={"PATH": f"{tmp_path}:/usr/bin:/bin"})
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"usage: packaging/{tool} ")


# How the tool is started, as a shell runs it: $@ is the tool and its arguments.
UNWRITABLE = {
    "the line of success to a full disk": ('exec "$@" >/dev/full', ["--help"], 1,
                                           "cannot write to standard output: No space left on device.\n"),
    "the line of success with standard output closed": ('exec "$@" >&-', ["--help"], 1,
                                                        "cannot write to standard output: Bad file descriptor.\n"),
    "a refusal to a full disk": ('exec "$@" 2>/dev/full', ["--bogus"], 2, ""),
    "a refusal with standard error closed": ('exec "$@" 2>&-', ["--bogus"], 2, ""),
    "a refusal whose first write fails": (
        'exec strace -f -qq -o /dev/null -e trace=write -e inject=write:error=EIO:when=1 "$@"', ["--bogus"], 2, ""),
}


@pytest.mark.parametrize("tool", ["publish", "rebuild"])
@pytest.mark.parametrize("case", UNWRITABLE)
def test_a_line_that_cannot_be_written_is_the_status_alone(case, tool):
    start, args, status, stderr = UNWRITABLE[case]
    done = subprocess.run(["sh", "-c", start, "-", os.path.join(PACKAGING, tool), *args], capture_output=True,
                          text=True, timeout=60)
    # As the login program says it on a full disk; and no traceback, nor any other line.
    assert (done.returncode, done.stdout, done.stderr) == (status, "", f"{tool}: {stderr}" if stderr else "")


def test_a_publish_started_without_standard_input_refuses_as_with_one(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    argv = [os.path.join(PACKAGING, "publish"), "--key", A, "--out", str(tmp_path / "dist"), str(tmp_path)]
    done = subprocess.run(["sh", "-c", 'exec "$@" <&-', "-", *argv], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, GNUPGHOME=str(home)))
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"publish: there is no secret key {A} in the GnuPG keyring in {home}.\n")
