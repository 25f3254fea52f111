"""The command line: what each option takes, and refusals in one line that name the fault."""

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
