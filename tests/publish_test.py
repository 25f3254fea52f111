"""Tests of packaging/publish's pieces that decide without running gpg, dpkg or rpm: the command
line, gpg's colon listings, the ELF header that picks the emulator, the description that names
the provider, and the client files. The whole command is tested with the real tools in CI's
roll-out."""

import importlib.machinery
import importlib.util
import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written beside packaging/publish

_path = os.path.join(os.path.dirname(__file__), "..", "packaging", "publish")
_loader = importlib.machinery.SourceFileLoader("publish", _path)
_spec = importlib.util.spec_from_loader("publish", _loader)
publish = importlib.util.module_from_spec(_spec)
_loader.exec_module(publish)

A = "86F4CC3637693C547DBFDE4D43B4BC8CCD691929"
B = "B2924FE75000360316510FD1DDA53806F5B641A6"


class ParseOptions(unittest.TestCase):
    def test_keys_in_order_with_the_folders_anywhere(self):
        options = publish.parse_options(["build/package", "--key", A.lower(), "--out", "dist/",
                                         "--key=" + B, "--url", "https://p.example/q/", "build/arm64",
                                         "--valid-for", "7"])
        self.assertEqual(options.keys, [A, B])
        self.assertEqual(options.out, "dist")
        self.assertEqual(options.url, "https://p.example/q")
        self.assertEqual(options.pkgdirs, ["build/package", "build/arm64"])
        self.assertEqual(options.valid_for, 7)

    def test_refusals_are_one_line_naming_the_fault(self):
        cases = [
            (["--out", "d", "p"], publish.UsageError, "--key is missing"),
            (["--key", A, "p"], publish.UsageError, "--out is missing"),
            (["--key", A, "--out"], publish.UsageError, "--out needs a value"),
            (["--key", A, "--out", "d", "--sign", "p"], publish.UsageError, "unknown option --sign"),
            (["--key", "releases@quillgate.example", "--out", "d"], publish.Refusal, "full fingerprint"),
            (["--key", A[:16], "--out", "d"], publish.Refusal, "full fingerprint"),
            (["--key", A, "--key", A.lower(), "--out", "d"], publish.Refusal, "given twice"),
            (["--key", A, "--out", "d", "--provider", "https://idp.example/"], publish.Refusal, "origin"),
            (["--key", A, "--out", "d", "--provider", "http://idp.example"], publish.Refusal, "origin"),
            (["--key", A, "--out", "d", "--url", "ftp://p.example"], publish.Refusal, "--url"),
            (["--key", A, "--out", "d", "--url", "https://p.example/a b"], publish.Refusal, "--url"),
            (["--key", A, "--out", "d", "--valid-for", "0"], publish.Refusal, "--valid-for"),
            (["--key", A, "--out", "d", "--valid-for", "7d"], publish.Refusal, "--valid-for"),
        ]
        for argv, kind, words in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(kind) as caught:
                    publish.parse_options(argv)
                self.assertIn(words, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_the_pin_matches_the_host_alone(self):
        for url, host in [("http://127.0.0.1:8000/quillgate", "127.0.0.1"),
                          ("https://packages.corp.example/q", "packages.corp.example"),
                          ("https://[::1]:8443/q", "[::1]")]:
            with self.subTest(url=url):
                self.assertEqual(publish.url_host(url), host)


class Keys(unittest.TestCase):
    LISTING = "\n".join([
        "tru::1:1766275200:0:3:1:5",
        "pub:u:3072:1:43B4BC8CCD691929:1766275200:1768867200::u:::scSC::::::23::0:",
        f"fpr:::::::::{A}:",
        "uid:u::::1766275200::AAAA::quillgate releases A <releases@quillgate.example>::::::::::0:",
        "pub:e:3072:1:DDA53806F5B641A6:1735689600:1735776000::u:::sc::::::23::0:",
        f"fpr:::::::::{B}:",
        "sub:e:3072:1:1111111111111111:1735689600:1735776000:::::e::::::23:",
        "fpr:::::::::CCCCCCCCCCCCCCCCCCCCCCCC1111111111111111:",
        "pub:r:3072:1:0000000000000000:1735689600:::u:::sc::::::23::0:",
        "fpr:::::::::DDDDDDDDDDDDDDDDDDDDDDDD0000000000000000:",
    ])

    def test_primary_keys_with_validity_and_expiry(self):
        keys = publish.parse_keys(self.LISTING)
        self.assertEqual([(k.fingerprint, k.validity, k.expires) for k in keys], [
            (A, "u", 1768867200), (B, "e", 1735776000), ("DDDDDDDDDDDDDDDDDDDDDDDD0000000000000000", "r", 0)])

    def test_signing_failures_say_what_to_do(self):
        locked = publish.signing_failed("gpg: signing failed: Inappropriate ioctl for device\n", "anything", [A])
        self.assertIn("Unlock the key in gpg-agent first", str(locked))
        other = publish.signing_failed("gpg: signing failed: Bad passphrase\n", "SHA256SUMS", [A, B])
        self.assertEqual(str(other), f"gpg could not sign SHA256SUMS with {A} and {B}: Bad passphrase.")


def elf(machine, wide, little, interpreter=b""):
    """The first bytes of an ELF executable for machine, with a PT_INTERP entry if interpreter."""
    order = "<" if little else ">"
    header_size, entry_size = (64, 56) if wide else (52, 32)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if little else 2, 1]) + bytes(9)
    count = 1 if interpreter else 0
    data_at = header_size + entry_size * count
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", 2, machine, 1, 0, header_size, 0, 0,
                                     header_size, entry_size, count, 64, 0, 0)
        entry = struct.pack(order + "IIQQQQQQ", 3, 4, data_at, 0, 0, len(interpreter), len(interpreter), 1)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", 2, machine, 1, 0, header_size, 0, 0,
                                     header_size, entry_size, count, 40, 0, 0)
        entry = struct.pack(order + "IIIIIIII", 3, data_at, 0, 0, len(interpreter), len(interpreter), 4, 1)
    return header + (entry + interpreter if interpreter else b"")


class ElfHeader(unittest.TestCase):
    def test_every_architecture_names_its_emulator_and_c_library(self):
        cases = [
            (62, True, True, "x86_64", "amd64"), (3, False, True, "i386", "i386"),
            (183, True, True, "aarch64", "arm64"), (40, False, True, "arm", "armhf"),
            (21, True, True, "ppc64le", "ppc64el"), (22, True, False, "s390x", "s390x"),
            (243, True, True, "riscv64", "riscv64"),
        ]
        for machine, wide, little, qemu, arch in cases:
            with self.subTest(qemu=qemu):
                (name, _, debian), interpreter = publish.elf_header(elf(machine, wide, little))
                self.assertEqual((name, debian, interpreter), (qemu, arch, ""))

    def test_a_dynamic_executable_names_its_loader(self):
        loader = b"/lib/ld-linux-aarch64.so.1\0"
        self.assertEqual(publish.elf_header(elf(183, True, True, loader))[1], "/lib/ld-linux-aarch64.so.1")
        loader = b"/lib/ld64.so.1\0"
        self.assertEqual(publish.elf_header(elf(22, True, False, loader))[1], "/lib/ld64.so.1")

    def test_not_elf_or_an_unknown_machine(self):
        for data in [b"#!/bin/sh\n" + bytes(60), elf(21, True, False), elf(8, False, False), b"\x7fELF"]:
            with self.subTest(data=data[:8]):
                self.assertIsNone(publish.elf_header(data))


class Provider(unittest.TestCase):
    def test_the_origin_the_description_names(self):
        cases = [
            ("It prints ...\n This build prints the login URL of https://idp.corp.example:8443.",
             "https://idp.corp.example:8443"),
            ("This build prints the login URL\n of https://a.example.", "https://a.example"),
            ("This build prints the login URL of https://a.example.evil.", "https://a.example.evil"),
            ("quillgate starts an OpenID Connect login.", None),
        ]
        for description, origin in cases:
            with self.subTest(description=description):
                self.assertEqual(publish.described_provider(description), origin)


class ClientFiles(unittest.TestCase):
    def test_the_pin_puts_quillgates_packages_first(self):
        records = publish.apt_pin("packages.corp.example").split("\n\n")
        self.assertEqual(records[0].splitlines(), [
            "Package: quillgate quillgate:any quillgate-archive-keyring", 'Pin: origin "packages.corp.example"',
            "Pin-Priority: 500"])
        self.assertEqual(records[1].splitlines()[0::2], ["Package: *", "Pin-Priority: -1"])

    def test_dnf_takes_only_quillgate_and_checks_both_signatures(self):
        repo = publish.yum_repo("https://p.example/q").splitlines()
        for line in ["baseurl=https://p.example/q/rpm", "gpgcheck=1", "repo_gpgcheck=1",
                     "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate",
                     "includepkgs=quillgate quillgate-release"]:
            self.assertIn(line, repo)


if __name__ == "__main__":
    unittest.main()
