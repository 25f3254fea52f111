"""What publish's tests share: throwaway OpenPGP keys, and a page read as a browser shows it."""

import subprocess
from html.parser import HTMLParser

_BLOCKS = {"title", "style", "h1", "h2", "h3", "p", "pre", "table", "tr", "th", "td"}


def make_keys(home, names, algorithm, expiry):
    """A new key without passphrase for each of names (user id NAME <NAME@quillgate.example>) in
    the GnuPG home home; returns their fingerprints in order."""
    fingerprints = []
    for name in names:
        done = subprocess.run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--status-fd", "1",
                               "--quick-gen-key", f"{name} <{name}@quillgate.example>", algorithm, "sign", expiry],
                              capture_output=True, text=True, check=True)
        fingerprints += [line.split()[3] for line in done.stdout.splitlines() if "KEY_CREATED" in line]
    return fingerprints


class Parsed(HTMLParser):
    """A page's elements, attribute names, links, words and the text of each pre element."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.hrefs, self.blocks, self.text = set(), [], [], [], []
        self.in_pre = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.text.append(" " if tag in _BLOCKS else "")
        self.tags.add(tag)
        self.attributes += [name for name, _ in attrs]
        self.hrefs += [value for name, value in attrs if name == "href"]
        if tag == "pre":
            self.in_pre, self.blocks = True, self.blocks + [""]

    def handle_endtag(self, tag):
        self.text.append(" " if tag in _BLOCKS else "")
        self.in_pre = self.in_pre and tag != "pre"

    def handle_data(self, data):
        self.text.append(data)
        if self.in_pre:
            self.blocks[-1] += data

    @property
    def words(self):
        return " ".join("".join(self.text).split())
