"""Install and upgrade with each client: in fresh Debian 12 and 13 roots, each set up from the
keyring package checked against key A's fingerprint, apt-get installs quillgate; a Debian 12
root set up by hand, as before the keyring package, moves to it by one command; dnf
--installroot installs the release RPM and then quillgate, with gpgcheck and repo_gpgcheck;
zypper --root installs quillgate into a root where rpm installed the checked release RPM, whose
%posttrans put key A into the rpm database. Release 2, for another provider and an
organisation's maintainer, published into the same folder, then reaches each through apt-get
upgrade, dnf upgrade and zypper update; the apt repository keeps the Origin that its first
publication gave it, so apt takes release 2 unasked, and zypper once told to take the new
vendor."""

import re

import pytest

from rollout import (DEFAULT_ORIGIN, DEFAULT_PROVIDER, RELEASE2_PROVIDER, check, inroot, prints, publish,
                     release)

pytestmark = pytest.mark.rollout_order(10)


@pytest.mark.parametrize("client", ["apt-bookworm", "apt-trixie", "apt-migrated", "dnf", "zypper"])
def test_install_upgrade(client, machine, keys, served, package):
    release2 = release("release2")
    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider", DEFAULT_PROVIDER,
            package)
    tool = machine(client)
    prints(tool.root, DEFAULT_PROVIDER, 1)

    publish(keys, "--key", keys.a, "--out", served.out, "--url", served.url, "--provider", RELEASE2_PROVIDER,
            release2)
    if client.startswith("apt-"):
        tool.upgrade()
        policy = inroot(tool.root, "apt-cache", "policy").out
        check(re.search(rf"release o={re.escape(DEFAULT_ORIGIN)},a=stable,n=stable,l=quillgate,c=main", policy),
              f"apt in {tool.root.name} does not see the Origin {DEFAULT_ORIGIN} and the Label quillgate:\n{policy}")
    elif client == "dnf":
        tool("upgrade", "--refresh")
    else:
        # zypper keeps an installed package's vendor: release 2, whose vendor is the
        # organisation's, replaces release 1 only once a vendor change is allowed.
        tool("refresh")
        update = tool("update")
        prints(tool.root, DEFAULT_PROVIDER, 1)
        # quillgate-release, of the same vendor as quillgate, is held back with it.
        check(re.search(r"The following 2 package updates will NOT be installed:\n +quillgate quillgate-release\n",
                        update.out),
              f"zypper did not hold the update back for its vendor\n{update.report()}")
        tool("update", "--allow-vendor-change")
    prints(tool.root, RELEASE2_PROVIDER, 2)
