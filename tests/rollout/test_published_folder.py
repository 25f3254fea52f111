"""The published folder: what check_signed_folder checks of the signed packages and their sums,
and check_attestations of their SBOMs and the signed provenance Statement;
the client files naming the repository under --url and the keys as local files, and the
warning of the first publish that key A expires within 30 days."""

import datetime
import os

from rollout import (check_attestations, DEFAULT_PROVIDER, check, check_signed_folder, listed_keys, publish, run)


def test_published_folder(work, keys, served, package):
    done = publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url,
                   "--provider", DEFAULT_PROVIDER, package)
    print(done.out)
    listing = run("gpg", "--with-colons", "--list-keys", keys.a, env=keys.env()).out
    expires = datetime.datetime.fromtimestamp(listed_keys(listing)[0][1], datetime.timezone.utc)
    warning = (f"publish: warning: the key {keys.a} expires on {expires:%Y-%m-%d}; extend it with "
               f"gpg --quick-set-expire {keys.a} 2y and publish again.")
    check(warning in done.err.splitlines(), f"publish did not warn that A expires\n{done.report()}")
    check_signed_folder(served.out, [package], work)
    check_attestations(served.out)

    sources = (served.out / "quillgate.sources").read_text().splitlines()
    repo = (served.out / "quillgate.repo").read_text().splitlines()
    print("\n".join(sources + repo))
    for lines, want in [(sources, f"URIs: {served.url}/deb"),
                        (sources, "Signed-By: /usr/share/keyrings/quillgate-archive-keyring.gpg"),
                        (repo, f"baseurl={served.url}/rpm"),
                        (repo, "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-quillgate"),
                        (repo, "gpgcheck=1"), (repo, "repo_gpgcheck=1")]:
        check(want in lines, f"the client files lack the line {want!r}")
    check(not any(name.startswith(".publish.") for name in os.listdir(served.www)),
          "publish left its work folder behind")
