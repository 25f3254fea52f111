"""The refused re-signed copy: machines that run release 2 from the published folder meet, at the
same address, a repository signed with another key that offers a release 3 for a look-alike
provider. apt, dnf and zypper each refuse it, and release 2 stays installed and prints its
provider."""

import re

import pytest

from rollout import DEFAULT_PROVIDER, LOOKALIKE_PROVIDER, RELEASE2_PROVIDER, check, prints, publish, release

pytestmark = pytest.mark.rollout_order(10)


def said(done, pattern, what):
    output = done.out + done.err
    check(re.search(pattern, output, re.M), f"{what}\n{done.report()}")
    print("\n".join(line for line in output.splitlines() if re.search(pattern, line)))


@pytest.mark.parametrize("client", ["apt-bookworm", "apt-trixie", "dnf", "zypper"])
def test_resigned_copy(client, machine, keys, served, package):
    release2, release3 = release("release2"), release("release3")
    copy = served.www / "copy"
    for home, key, out in [(None, keys.a, served.out), (keys.other_home, keys.other, copy)]:
        publish(keys, "--key", key, "--out", out, "--url", served.url, "--provider", DEFAULT_PROVIDER,
                package, home=home)
        publish(keys, "--key", key, "--out", out, "--provider", RELEASE2_PROVIDER, release2, home=home)
    publish(keys, "--key", keys.other, "--out", copy, "--provider", LOOKALIKE_PROVIDER, release3,
            home=keys.other_home)

    tool = machine(client)
    prints(tool.root, RELEASE2_PROVIDER, 2)

    served.swap(copy)
    if client.startswith("apt-"):
        # apt-get update warns and keeps the lists it had when a signature does not verify.
        said(tool("apt-get", "update", "-q", check=False),
             rf"^(W|E):(?=.*(NO_PUBKEY|Missing key)).*{re.escape(served.url)}", f"apt in {client} did not refuse the other key")
        tool("apt-get", "upgrade", "-y", "-q", check=False)
        offered = tool("apt-cache", "madison", "quillgate").out
        check("-3 " not in offered, f"apt offers the release signed with the other key:\n{offered}")
    elif client == "dnf":
        # dnf reports the repository's bad signature and, as skip_if_unavailable is on in
        # Debian's dnf, goes on without the repository.
        said(tool("upgrade", "--refresh", check=False), "repomd.xml GPG signature verification error",
             "dnf did not refuse the other key")
    else:
        said(tool("refresh", check=False), "Signature verification failed for repomd.xml|signed with an unknown key",
             "zypper did not refuse the other key")
        tool("update", check=False)
    prints(tool.root, RELEASE2_PROVIDER, 2)
