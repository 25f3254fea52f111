"""The keyring packages: quillgate-archive-keyring (.deb) and quillgate-release (.rpm) carry the
keys, and given the repository's URL its client files, to every machine. Their texts are the
files in templates/; the packages are reproducible, dated by the newest signature on the keys."""

import datetime
import gzip
import hashlib
import io
import json
import os
import shutil
import string
from dataclasses import dataclass, field

from .attest import version_and_architecture
from .names import (APT_PIN_PATH, APT_SOURCE_PATH, KEYRING, KEYRING_PATH, RPM_KEY_PATH, SCRIPT_LOCK, UNATTENDED_PATH,
                    YUM_REPO_PATH, ZYPP_REPO_PATH)
from .packages import remembered_header, same_package
from .process import checked
from .versions import version_key
from .repositories import LABEL, apt_pin, apt_source, url_host, yum_repo, zypp_repo
from .unpack import members

# The texts of the keyring packages and of the page.
TEMPLATES = os.path.join(os.path.dirname(__file__), "templates")
# What unattended-upgrades matches as a shell glob (fnmatch): these match only themselves in
# brackets.
_GLOB = set("*?[")
# What neither apt's configuration nor unattended-upgrades carries in a pattern's value: apt
# ends a string at a double quote; unattended-upgrades splits at "=", reads "%2C" as a comma,
# and gives the value to string.Template, which reads "$" (twice over, in Debian 12's).
_UNCARRIED = set('="\\%$')


@dataclass
class KeyringInputs:
    fingerprints: list
    keyring: bytes  # the keys as gpg --export writes them
    armored: bytes  # the same armored
    epoch: int  # the newest signature on the keys: the packages' date
    maintainer: str
    homepage: str
    url: str
    # The keys as rpm's database names them (gpg-pubkey-VERSION-RELEASE, each "VERSION-RELEASE"):
    # those carried, which the release RPM imports, and those that DIR's earlier release RPMs
    # carried and this one does not, which it takes out of the rpm database.
    rpm_keys: list = field(default_factory=list)
    dropped: list = field(default_factory=list)
    # The apt repository's Origin, which the pattern for unattended-upgrades names; "" for none.
    origin: str = ""


def template(name, **values):
    """The template file name with values put in; a value's text is taken as it is."""
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as text:
        return string.Template(text.read()).substitute(values)


def origins_pattern(origin, label):
    """The Unattended-Upgrade::Origins-Pattern entry that allows the apt repository whose Release
    says Origin origin and Label label, as apt and unattended-upgrades read it: a glob character
    in brackets, a comma escaped, and a character that they cannot carry (_UNCARRIED, or one
    that is not printable) as "?", which matches any one character there and only there."""
    def value(text):
        return "".join(f"[{c}]" if c in _GLOB else "\\," if c == "," else
                       "?" if c in _UNCARRIED or not c.isprintable() else c for c in text)
    return f"origin={value(origin)},label={value(label)}"


def write_tree(root, files, epoch):
    """Writes files ({path: (bytes, mode)}) under root, every file and folder dated epoch."""
    for path, (content, mode) in files.items():
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(content)
        os.chmod(target, mode)
    for folder, dirs, names in os.walk(root):
        for entry in dirs + names:
            os.utime(os.path.join(folder, entry), (epoch, epoch))
        os.chmod(folder, 0o755)
    os.utime(root, (epoch, epoch))


def gzip_bytes(content, epoch):
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", compresslevel=9, mtime=epoch, filename="") as out:
        out.write(content)
    return buffer.getvalue()


def build_keyring_deb(inputs, version, folder, scratch):
    """Writes quillgate-archive-keyring_<version>_all.deb into folder and returns its path."""
    package = "quillgate-archive-keyring"
    date = datetime.datetime.fromtimestamp(inputs.epoch, datetime.timezone.utc)
    changelog = template("changelog", version=version, maintainer=inputs.maintainer,
                         date=date.strftime("%a, %d %b %Y %H:%M:%S +0000"))
    copyright_text = template("copyright", maintainer=inputs.maintainer, year=date.year,
                              holder=organisation(inputs.maintainer))
    files = {
        KEYRING_PATH: (inputs.keyring, 0o644),
        f"/usr/share/doc/{package}/copyright": (copyright_text.encode(), 0o644),
        f"/usr/share/doc/{package}/changelog.gz": (gzip_bytes(changelog.encode(), inputs.epoch), 0o644),
    }
    conffiles = []
    if inputs.url:
        # An apt source and a pin are what this package is for; Debian's own packages must not
        # install them, which is what lintian's two tags are for.
        overrides = template("lintian-overrides", source=APT_SOURCE_PATH.lstrip("/"),
                             pin=APT_PIN_PATH.lstrip("/"))
        files[APT_SOURCE_PATH] = (apt_source(inputs.url, KEYRING_PATH).encode(), 0o644)
        files[APT_PIN_PATH] = (apt_pin(url_host(inputs.url)).encode(), 0o644)
        files[f"/usr/share/lintian/overrides/{package}"] = (overrides.encode(), 0o644)
        conffiles = [APT_SOURCE_PATH, APT_PIN_PATH]
        if inputs.origin:
            allowed = template("unattended-upgrades", pattern=origins_pattern(inputs.origin, LABEL),
                               pin=APT_PIN_PATH)
            files[UNATTENDED_PATH] = (allowed.encode(), 0o644)
            conffiles.append(UNATTENDED_PATH)
    size = sum((len(content) + 1023) // 1024 for content, _ in files.values())
    md5sums = "".join(f"{hashlib.md5(content).hexdigest()}  {path.lstrip('/')}\n"
                      for path, (content, _) in sorted(files.items()))
    control = template("control", version=version, maintainer=inputs.maintainer, size=size,
                       homepage=inputs.homepage)
    if inputs.url:
        control += template("control-source")
    files["/DEBIAN/control"] = (control.encode(), 0o644)
    files["/DEBIAN/md5sums"] = (md5sums.encode(), 0o644)
    if conffiles:
        files["/DEBIAN/conffiles"] = ("".join(f"{c}\n" for c in conffiles).encode(), 0o644)
    root = os.path.join(scratch, f"deb-{version}")
    write_tree(root, files, inputs.epoch)
    path = os.path.join(folder, f"{package}_{version}_all.deb")
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(inputs.epoch))
    checked(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, path],
            f"dpkg-deb could not build {os.path.basename(path)}", env=env)
    return path


def rpm_key_names(armored, databases):
    """The VERSION-RELEASE that rpm gives each key of armored in its database (the package
    gpg-pubkey-VERSION-RELEASE), sorted: rpm itself imports them into a database of databases
    (rpm_verify.Databases)."""
    database = databases.database(armored)
    listed = checked(["rpm", "--dbpath", database, "-q", "gpg-pubkey", "--qf", "%{VERSION}-%{RELEASE}\\n"],
                     "rpm could not list the keys it imported")
    return sorted(set(listed.decode().split()))


def released_keys(path, what):
    """The armored key file that the quillgate-release RPM at path carries; b"" if none."""
    wanted = RPM_KEY_PATH.lstrip("/")
    for member, data in members(path, what, lambda m: m.isreg() and os.path.normpath(m.name) == wanted):
        if data is not None:
            return bytes(data)
    return b""


def earlier_rpm_keys(published, databases):
    """The keys (as rpm_key_names() names them) that any quillgate-release RPM of published
    ({name: path}, what DIR holds) carried."""
    carried = {released_keys(path, name) for name, path in sorted(published.items())
               if (matched := KEYRING.fullmatch(name)) and matched.group(2)}
    # Release RPMs that carry the same keys (most of them) are read by rpm once.
    return {key for armored in sorted(carried) if armored for key in rpm_key_names(armored, databases)}


def posttrans_lua(rpm_keys, dropped):
    """The release RPM's %posttrans, in rpm's own Lua, so that it needs no shell: rpm --import of
    the key file when the rpm database lacks any of rpm_keys, and rpm -e of each of dropped
    that it holds, in a root that has rpm (an empty root has no database tool, and nothing is
    done there). zypper trusts only the keys in the rpm database; %post cannot change it, for
    the transaction holds its lock. The keys go by rpm -e, not by Obsoletes, which dnf 4 fails
    on after the transaction (a gpg-pubkey has no architecture)."""
    def names(keys):
        return ", ".join(f'"gpg-pubkey-{name}"' for name in keys)
    return (f'if posix.access("/usr/bin/rpm", "x") then\n'
            f'  local function ran(...)\n'
            f'    return rpm.execute("/usr/bin/rpm", "--define", "_rpmlock_path {SCRIPT_LOCK}", ...) == 0\n'
            f'  end\n'
            f'  for _, key in ipairs({{{names(rpm_keys)}}}) do\n'
            f'    if not ran("-q", "--quiet", key) then\n'
            f'      if not ran("--import", "{RPM_KEY_PATH}") then\n'
            f'        io.stderr:write("quillgate-release: rpm could not import {RPM_KEY_PATH}\\n")\n'
            f'      end\n'
            f'      break\n'
            f'    end\n'
            f'  end\n'
            f'  for _, key in ipairs({{{names(dropped)}}}) do\n'
            f'    if ran("-q", "--quiet", key) and not ran("-e", key) then\n'
            f'      io.stderr:write("quillgate-release: rpm could not remove " .. key .. "\\n")\n'
            f'    end\n'
            f'  end\n'
            f'end\n')


def build_release_rpm(inputs, version, folder, scratch):
    """Writes quillgate-release-<version>-1.noarch.rpm, unsigned, into folder; returns its path.
    rpmbuild runs in scratch, whose path must hold no character that rpm's macros or a shell
    read as more than a name (publish makes it so)."""
    top = os.path.join(scratch, f"rpm-{version}")
    sources = os.path.join(top, "SOURCES")
    os.makedirs(sources)
    with open(os.path.join(sources, "RPM-GPG-KEY-quillgate"), "wb") as key_file:
        key_file.write(inputs.armored)
    with open(os.path.join(sources, "README"), "w", encoding="utf-8") as readme:
        readme.write(template("README", key_path=RPM_KEY_PATH,
                              fingerprints="\n".join(f"  {k}" for k in inputs.fingerprints)))
    source = {"description_source": "", "install_source": "", "files_source": ""}
    if inputs.url:
        with open(os.path.join(sources, "quillgate.repo"), "w", encoding="utf-8") as repo_file:
            repo_file.write(yum_repo(inputs.url))
        with open(os.path.join(sources, "quillgate-zypp.repo"), "w", encoding="utf-8") as repo_file:
            repo_file.write(zypp_repo(inputs.url))
        # The key file is the package's data, not a setting: every upgrade replaces it as it
        # is. The repositories' files are the machine's, once installed.
        source = {
            "description_source": "It also configures the repository for dnf, taking only quillgate from it,\n"
                                  "and for zypper.\n",
            "install_source": f"\ninstall -D -m 644 %{{_sourcedir}}/quillgate.repo %{{buildroot}}{YUM_REPO_PATH}"
                              f"\ninstall -D -m 644 %{{_sourcedir}}/quillgate-zypp.repo %{{buildroot}}{ZYPP_REPO_PATH}",
            "files_source": f"\n%config(noreplace) %attr(0644,root,root) {YUM_REPO_PATH}"
                            f"\n%config(noreplace) %attr(0644,root,root) {ZYPP_REPO_PATH}",
        }
    date = datetime.datetime.fromtimestamp(inputs.epoch, datetime.timezone.utc)

    def escape(text):  # rpmbuild expands % in its input, and %% stands for one
        return text.replace("%", "%%")

    recipe = template("quillgate-release.spec", version=version, homepage=escape(inputs.homepage),
                      vendor=escape(organisation(inputs.maintainer)),
                      maintainer=escape(inputs.maintainer), key_path=RPM_KEY_PATH,
                      date=date.strftime("%a %b %d %Y"), posttrans=posttrans_lua(inputs.rpm_keys, inputs.dropped),
                      **source)
    recipe_path = os.path.join(top, "quillgate-release.rpmspec")
    with open(recipe_path, "w", encoding="utf-8") as recipe_file:
        recipe_file.write(recipe)
    defines = {"_topdir": top, "_buildhost": "reproducible", "use_source_date_epoch_as_buildtime": "1",
               "clamp_mtime_to_source_date_epoch": "1", "_build_id_links": "none",
               "source_date_epoch_from_changelog": "0", "_binary_payload": "w9.gzdio"}
    args = ["rpmbuild", "-bb", "--quiet", recipe_path]
    for name, value in defines.items():
        args[1:1] = ["--define", f"{name} {value}"]
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(inputs.epoch))
    checked(args, "rpmbuild could not build the quillgate-release package", env=env)
    built = os.path.join(top, "RPMS", "noarch", f"quillgate-release-{version}-1.noarch.rpm")
    path = os.path.join(folder, os.path.basename(built))
    shutil.copyfile(built, path)
    return path


DEFAULT_MAINTAINER = "quillgate maintainers <maintainers@quillgate.example>"
DEFAULT_HOMEPAGE = "https://quillgate.example/"


def organisation(maintainer):
    """The organisation that a maintainer ("Corp IT <it@corp.example>") names: the name before
    the address, on one line. It is the keyring packages' copyright holder and vendor, and the
    apt repository's Origin."""
    return " ".join(maintainer.split(" <")[0].split())


def publisher_of(debs, *, memory):
    """The maintainer and homepage that the newest of the quillgate .debs ({name: path}, each
    named as its header says, quillgate_VERSION_ARCH.deb) names: who publishes quillgate, and so
    its keys. Only the newest one is read, unless its header was read with its name in this run
    (remembered_header())."""
    if not debs:
        return DEFAULT_MAINTAINER, DEFAULT_HOMEPAGE
    name = max(debs, key=lambda deb: (version_key(version_and_architecture(deb)[0]), deb))
    newest = remembered_header(debs[name], memory=memory)
    if newest is None:
        output = checked(["dpkg-deb", "-f", "--", debs[name], "Maintainer", "Homepage"],
                         f"cannot read {name}").decode(errors="replace")
        newest = dict(line.split(": ", 1) for line in output.splitlines() if ": " in line)
    return newest.get("Maintainer", DEFAULT_MAINTAINER), newest.get("Homepage", DEFAULT_HOMEPAGE)


_CODE = []  # the digest of publish's code and templates, taken once


def inputs_key(fingerprints, keyring, armored, epoch, publisher, url, origin, held):
    """The key by which publish remembers that DIR's keyring packages (held, {name: SHA-256}) are
    those it builds for these inputs (as write_keyrings() takes them): a digest of the inputs,
    of held and of publish's own code and templates, which build the packages."""
    if not _CODE:
        code = hashlib.sha256()
        here = os.path.dirname(__file__)
        for folder in (here, TEMPLATES):
            for name in sorted(os.listdir(folder)):
                if name.endswith(".py") or folder == TEMPLATES:
                    with open(os.path.join(folder, name), "rb") as text:
                        code.update(f"{folder == TEMPLATES} {name} ".encode() + hashlib.sha256(text.read()).digest())
        _CODE.append(code.hexdigest())
    fields = [sorted(fingerprints), hashlib.sha256(keyring).hexdigest(), hashlib.sha256(armored).hexdigest(), epoch,
              list(publisher), url, origin, sorted(held.items()), _CODE[0]]
    return hashlib.sha256(json.dumps(fields).encode()).hexdigest()


def keyring_version(name):
    """The version of the keyring package name, None for another name."""
    found = KEYRING.fullmatch(name)
    return int(found.group(1) or found.group(2)) if found else None


def latest_keyring(names):
    """The newest version of the keyring packages among names, 0 if none."""
    return max(filter(None, map(keyring_version, names)), default=0)


def of_version(names, version):
    """The keyring packages of version among names."""
    return [name for name in names if keyring_version(name) == version]


def keyring_packages(inputs, published, stage, scratch, floor=0, *, memory):
    """Puts into stage the keyring packages for inputs: those of published ({name: path}, what
    DIR holds) when they are what publish would build now, else new ones one version above
    both DIR's and floor, the newest version ever published into DIR, so that no version's
    name gets other bytes. Returns (version, whether they are new)."""
    latest = latest_keyring(published)
    if latest:
        candidates = os.path.join(scratch, "candidate")
        os.makedirs(candidates)
        built = [build_keyring_deb(inputs, latest, candidates, scratch),
                 build_release_rpm(inputs, latest, candidates, scratch)]
        if all(os.path.basename(p) in published and same_package(p, published[os.path.basename(p)], memory=memory)
               for p in built):
            return latest, False
    version = max(latest, floor) + 1
    build_keyring_deb(inputs, version, stage, scratch)
    build_release_rpm(inputs, version, stage, scratch)
    return version, True
