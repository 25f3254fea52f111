"""publish(): one run of the release tool, as its steps in order.

Every step that reads an input checks it and touches no key: DIR taken in against its own
signed SHA256SUMS and the generation that publish last signed into it; each new package on
publish's own copy of it, its SBOMs and build record; the withdrawals; the rebuild of each new
package from its source; the provider that its confined executable prints; and last the plan,
with the Statement and the keyring packages as they will be made. Only then are the keys
unlocked: the writers write the new folder from the plan, the signer signs it, and the swap puts
it in DIR's place in one step, so that a failure or a kill leaves DIR as it was."""

import os
import shutil

from . import attest, page, plan as plans, provider, rebuild, sign, swap, take_dir, take_packages, withdrawal, write
from .names import QUILLGATE
from .process import Refusal, shown
from .run import Run

TOOLS = {"gpg": "gnupg", "gpgv": "gpgv", "rpm": "rpm", "rpmkeys": "rpm", "rpmsign": "rpm", "rpmbuild": "rpm",
         "rpm2archive": "rpm2cpio", "createrepo_c": "createrepo-c", "apt-ftparchive": "apt-utils",
         "dpkg-deb": "dpkg", "sha256sum": "coreutils", "bwrap": "bubblewrap", "setpriv": "util-linux",
         "prlimit": "util-linux", "git": "git", "cmake": "cmake"}


def tool_check():
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            raise Refusal(f"{tool} is missing: install the Debian package {package}.")


def publish(options, warn):
    """Publishes as options say, reporting warnings through warn; returns the line of success."""
    tool_check()
    with Run.open(options, warn) as run:
        dir_ = take_dir.take(run)
        new = take_packages.take(run, dir_)
        chosen = withdrawal.select(dir_.published, new, options.pkgdirs, options.withdraw, options.keep_releases,
                                   shown(options.out), dir_.known.withdrawn)
        take_packages.check_provider_given(options, chosen.new)
        attestations, records = take_packages.attestations(run, chosen, dir_.signed_last)
        earlier = take_dir.reproductions(chosen.published)
        reproduced = rebuild.check_new(run, chosen.new, records)
        provider.check_new(run, chosen.new)
        plan = run.planned(plans.make(run, dir_, chosen, attestations, records, reproduced, earlier))
        unnamed = warn_without_client_id(plan, warn)
        # Every input is checked: from here on, nothing from outside is read but through the plan,
        # and only the signer uses a key.
        signer = sign.Signer.unlocked(run)
        written = write.new_folder(run, plan, signer)
        signer.detached(run.stage, plan.published, written.signatures, memory=run.files)
        write.last_files(run, plan, written)
        signer.sums(run.stage, memory=run.files)
        count = sum(1 for n in os.listdir(run.stage) if QUILLGATE.fullmatch(n))
        swap.swap_and_remember(run, plan, written)
    return said(options, plan, written, count, unnamed)


def warn_without_client_id(plan, warn):
    """Warns of the new packages of plan that have an empty client id (without_client_id());
    returns their names."""
    unnamed = without_client_id(plan.new, plan.records)
    if unnamed:
        warn(f"warning: {withdrawal.said(unnamed)} {'has' if len(unnamed) == 1 else 'have'} an empty client id, "
             f"with which the provider refuses every login: set QUILLGATE_CLIENT_ID in the organisation's "
             f"settings file and build a higher QUILLGATE_PACKAGE_RELEASE.")
    return unnamed


def said(options, plan, written, count, unnamed):
    """publish's line of success: count packages in DIR, of plan, written, signed by options' keys."""
    keys, out = options.keys, options.out
    keyring_word = "new keyring packages" if written.new_keyring else "keyring packages"
    return (f"{out}: {count} packages, {len(plan.new)} of them new, "
            + (f"{len(unnamed)} of those with an empty client id, " if unnamed else "")
            + (f"withdrew {withdrawal.said(list(plan.withdrew))}, " if plan.withdrew else "")
            + (f"left out the PKGDIRs' {withdrawal.said(list(plan.left_out))}, " if plan.left_out else "")
            + f"{keyring_word} {written.keyring_version}, "
            f"generation {plan.generation.number}, signed with {' and '.join(keys)}"
            + (f", carrying {' and '.join(options.next_keys)} to sign next" if options.next_keys else ""))


def without_client_id(new, records):
    """The names of the new packages whose build records give them an empty client id, with which
    the provider refuses every login."""
    unnamed = []
    for package in new:
        record = records.get(attest.record_of(package.name, records))
        settings = record.get("settings") if isinstance(record, dict) else None
        if not isinstance(settings, dict) or not page.login_settings(settings)[1]:
            unnamed.append(package.name)
    return sorted(unnamed)
