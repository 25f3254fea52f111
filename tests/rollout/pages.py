"""The pages' code blocks, the places they run in and the runner that runs them, for the
scenarios that run pages as they are written (test_docs.py, test_hsm.py, test_refresh_service.py,
test_unattended_upgrades.py).

A marker on the line before each block says what it is (docs/ci.md): `<!-- run: PLACE -->` or
`<!-- run: PLACE, in FOLDER -->` for commands run in PLACE, `<!-- not commands: WHAT -->` and
`<!-- not run: WHY -->`. Before a block runs, the placeholders (PLACEHOLDERS, and those a
scenario adds) are filled in, and nothing else is changed. A place's blocks run in one shell
(bash -e); a block fails when its shell stops in it, or when its last command fails."""

import concurrent.futures
import itertools
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from markdown_it import MarkdownIt

import rollout
from rollout import check, fail, run

PLACES = {
    "host": "the publishing host: this machine, in a clone of the project",
    "debian": "fresh Debian 12 and 13 roots with Debian's own sources",
    "debian set up by hand": "the same, quillgate's key and source placed by hand and quillgate installed",
    "dnf": "a dnf root, dnf and rpm pointed at it",
    "zypper": "a zypper root, zypper and rpm pointed at it, and /etc/zypp its own",
    # Run by the refresh-service scenario alone (test_refresh_service.py), which boots it.
    "publishing machine": "a Debian 12 machine booted with systemd in a container, as root",
    # Run by the unattended-upgrades scenario alone, one block at a time between the upgrades of
    # its machines.
    "publishing host during a rotation": "the publishing host, in the source tree, during a rotation of its keys",
}

# What a block may name that stands for something of the organisation's, and what it becomes:
# placeholder -> (what it is, the key of its value in the run's values). Matched whole, in one
# pass, the longer first; a word (FINGERPRINT, DIR) only as a word of its own.
PLACEHOLDERS = {
    "https://packages.corp.example/quillgate": ("the URL the folder is served at", "url"),
    "https://git.corp.example/it/quillgate.git": ("the organisation's source repository", "source"),
    # The organisation's own values, which no page shows (tests/rollout/corp.cmake's), so that
    # nothing passes only because the scenario's organisation is the pages' example.
    "https://idp.corp.example:8443": ("the organisation's identity provider", "provider"),
    "quillgate-cli": ("the client id that its provider registered", "client_id"),
    "https://app.corp.example/callback": ("the redirect URI registered with it", "redirect_uri"),
    "Corp IT <it@corp.example>": ("who publishes the packages, whose name is the repository's Origin", "maintainer"),
    "server:/srv/quillgate/": ("the server's copy of the folder (rsync's destination)", "copy"),
    "/srv/quillgate": ("the published folder", "folder"),
    "DIR": ("the published folder", "folder"),
    "FINGERPRINT": ("the announced fingerprint: the publishing key's", "fingerprint"),
    "NEW_FINGERPRINT": ("the fingerprint of the key that a rotation moves to", "new_fingerprint"),
    "listen 80;": ("the address a web server listens on", "listen"),
}
# The folders that a marker's "in FOLDER" names, made by the scenario before the page runs.
FOLDERS = ("the source tree", "a download of the published folder", "a folder of an earlier publish")

MARKER = re.compile(r"<!-- (run|not commands|not run):(.*?)-->")
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
DONE = "::: every block ran"


@dataclass
class Block:
    page: str
    line: int  # of its first line, or of its opening fence
    text: str
    kind: str  # "run", "not commands" or "not run"
    place: str = ""
    folder: str = ""


def page_blocks(root, page):
    """The code blocks of the page at root/page, and what is wrong with their markers."""
    text = (root / page).read_text()
    lines = text.splitlines()
    blocks, problems, marked = [], [], set()
    for token in MarkdownIt("commonmark").parse(text):
        if token.type not in ("code_block", "fence"):
            continue
        first = token.map[0]
        marker = MARKER.fullmatch(lines[first - 1].strip()) if first else None
        where = f"{page}, line {first + 1}"
        if not marker:
            problems.append(f"{where}: a code block without a marker on the line before it")
            continue
        marked.add(first - 1)
        kind, value = marker[1], marker[2].strip()
        if not value:
            problems.append(f"{where}: its marker <!-- {kind}: --> says nothing")
            continue
        block = Block(page, first + 1, token.content, kind)
        if kind == "run":
            block.place, _, block.folder = value.partition(", in ")
            if block.place not in PLACES:
                problems.append(f"{where}: no place is called {block.place!r} (the places: {', '.join(PLACES)})")
            if block.folder and (block.folder not in FOLDERS or block.place != "host"):
                problems.append(f"{where}: {block.folder!r} is not a folder of the host's "
                                f"(those: {', '.join(FOLDERS)})")
        blocks.append(block)
    for number, line in enumerate(lines):
        if MARKER.fullmatch(line.strip()) and number not in marked:
            problems.append(f"{page}, line {number + 1}: a marker with no code block on the line after it")
    return blocks, problems


def filled(text, values, more=None):
    """text with each placeholder (PLACEHOLDERS, and more: a scenario's own) replaced by its
    value, in one pass."""
    placeholders = {**PLACEHOLDERS, **(more or {})}

    def pattern(name):
        return rf"(?<![\w$]){name}(?!\w)" if name.isalpha() else re.escape(name)
    names = sorted(placeholders, key=len, reverse=True)
    return re.sub("|".join(map(pattern, names)), lambda m: str(values[placeholders[m[0]][1]]), text)


class BlockFailed(Exception):
    def __init__(self, block, shell, status, output):
        self.block, self.shell, self.status, self.output = block, shell, status, output
        super().__init__(f"{block.page}, the block at line {block.line} ({shell.name}) failed with exit status "
                         f"{status}\n--- the block:\n{block.text}"
                         f"--- its output, last lines:\n{rollout.tail(output, 40)}")


# --- Places --------------------------------------------------------------------------------------

class Shell:
    """A place's shell: runs the script of one page's blocks, its output (standard output and
    error together) in its log."""

    def __init__(self, name, folder):
        self.name, self.folder = name, folder
        self.prepared = False
        # Values of the placeholders that this place has over the run's: the fingerprint as
        # another tool prints it, say.
        self.values = {}

    def prepare(self):
        """Makes the place."""

    def ensure(self):
        """The place made, once, before its first shell."""
        if not self.prepared:
            self.prepare()
            self.prepared = True

    def command(self, script):
        raise NotImplementedError

    def script_path(self, label):
        return self.folder / "scripts" / f"{label}.sh"

    def run(self, script, label):
        self.ensure()
        path = self.script_path(label)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(script)
        log = self.folder / "logs" / f"{label}.log"
        log.parent.mkdir(parents=True, exist_ok=True)
        with open(log, "w") as out:
            done = subprocess.run(self.command(path), cwd=self.cwd(), stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT)
        return done.returncode, log.read_text(errors="replace").replace("\r\n", "\n")

    def cwd(self):
        return None


def bind_keeping(source, target, kept):
    """The commands that mount source over target and leave each path of kept where it was:
    a folder on the machine's target that holds one of them (a checkout under /tmp, say) is
    bound first into source at the same place, so the new target shows it too."""
    commands = []
    for top in dict.fromkeys(Path(target, Path(path).relative_to(target).parts[0]) for path in kept
                             if Path(path).is_relative_to(target) and Path(path) != Path(target)):
        inside = Path(source, top.relative_to(target))
        commands += [f"mkdir -p {shlex.quote(str(inside))}",
                     f"mount --bind {shlex.quote(str(top))} {shlex.quote(str(inside))}"]
    return " && ".join(commands + [f"mount --rbind {shlex.quote(str(source))} {shlex.quote(str(target))}"])


class HostShell(Shell):
    """A shell on this machine with an environment of its own, the folders binds names mounted
    over the machine's in a mount namespace of its own, and tools (name -> script) first on
    PATH; on a terminal of its own (script(1)) when terminal is set, as a person types the
    commands there."""

    def __init__(self, name, folder, cwd, env, binds=(), tools=None, terminal=False):
        super().__init__(name, folder)
        self.home, self.env, self.binds, self.tools = cwd, env, list(binds), tools or {}
        self.terminal = terminal

    def cwd(self):
        return self.home

    def prepare(self):
        for tool, text in self.tools.items():
            (self.folder / "bin").mkdir(parents=True, exist_ok=True)
            (self.folder / "bin" / tool).write_text(text)
            (self.folder / "bin" / tool).chmod(0o755)

    def command(self, script):
        path = f"{self.folder / 'bin'}:{STANDARD_PATH}" if self.tools else STANDARD_PATH
        kept = [self.folder, self.home, script, *(Path(v) for v in map(str, self.env.values()) if v.startswith("/")),
                *(source for source, _ in self.binds)]
        mounts = " && ".join(bind_keeping(source, target, kept) for source, target in self.binds) or "true"
        env = [f"PATH={path}", "LANG=C.UTF-8", "USER=root", "LOGNAME=root",
               *(f"{k}={v}" for k, v in self.env.items())]
        shell = ["bash", "-e", str(script)]
        if self.terminal:
            shell = ["script", "--quiet", "--return", "--flush", "--command",
                     f"stty cols 120 rows 40 && exec bash -e {shlex.quote(str(script))}", "/dev/null"]
        return ["setsid", "-w", "unshare", "--mount", "--propagation", "private", "sh", "-c",
                f'{mounts} && exec "$@"', "sh", "env", "-i", *env, *shell]


class RootShell(Shell):
    """A shell in a Debian root by chroot, with /proc and /dev, as rollout's Apt runs commands."""

    def __init__(self, name, folder, make):
        super().__init__(name, folder)
        self.root, self.make = folder / folder.name, make

    def prepare(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.make(self.root)

    def installed(self):
        return run("chroot", self.root, "dpkg-query", "-W").out

    def downloads(self):
        return self.root / "tmp"

    def script_path(self, label):
        return self.root / "tmp" / "docs" / f"{label}.sh"

    def command(self, script):
        inside = "/" + str(script.relative_to(self.root))
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && exec chroot "$1" env -i '
                f'PATH={STANDARD_PATH} HOME=/root LANG=C.UTF-8 bash -e "$2"', "sh", str(self.root), inside]



# --- The runner ----------------------------------------------------------------------------------

class Runner:
    """Runs pages read from root in places (place -> [Shell]), the placeholders filled from
    values, and from a shell's own values over those; blocks for a place not given are left
    out."""

    def __init__(self, root, places, values, folders=None, placeholders=None):
        self.root, self.places, self.values = root, places, values
        self.folders = folders or {}
        self.placeholders = placeholders  # a scenario's own, filled with PLACEHOLDERS
        self.made = {}  # folder name -> the folders made for it

    def check_markers(self, pages):
        problems = [problem for page in pages for problem in page_blocks(self.root, page)[1]]
        check(not problems, "code blocks whose markers say nothing of how to run them:\n" + "\n".join(problems))

    def script(self, page, blocks, shell):
        lines = ["__block() { printf '\\n::: %s, line %s (%s) at %s\\n' \"$1\" \"$2\" \"$3\" \"$EPOCHREALTIME\"; }"]
        for block in blocks:
            if block.folder:
                folder = self.folders[block.folder]()
                self.made.setdefault(block.folder, []).append(folder)
                lines.append(f"cd {shlex.quote(str(folder))}")
            lines += [f"__block {shlex.quote(page)} {block.line} {shlex.quote(shell.name)}",
                      filled(block.text, {**self.values, **shell.values}, self.placeholders).rstrip("\n"),
                      '__status=$?; [ "$__status" = 0 ] || exit "$__status"']
        lines.append(f"printf '\\n{DONE} at %s\\n' \"$EPOCHREALTIME\"")
        return "\n".join(lines) + "\n"

    def outcomes(self, page):
        """Every block of page in its places, each place's shell at once with the others'; for
        each shell, None or the BlockFailed of the block it stopped in."""
        blocks = [b for b in page_blocks(self.root, page)[0] if b.kind == "run" and b.place in self.places]
        label = page.replace("/", "-").removesuffix(".md")
        jobs = {shell: [b for b in blocks if b.place == place]
                for place in dict.fromkeys(b.place for b in blocks) for shell in self.places[place]}
        scripts = {shell: self.script(page, mine, shell) for shell, mine in jobs.items()}
        with concurrent.futures.ThreadPoolExecutor(max(len(jobs), 1)) as pool:
            futures = {shell: pool.submit(shell.run, scripts[shell], label) for shell in jobs}
            results = {shell: future.result() for shell, future in futures.items()}
        return {shell: self.outcome(page, jobs[shell], shell, status, output)
                for shell, (status, output) in results.items()}

    def outcome(self, page, blocks, shell, status, output):
        """None if shell ran the script of page's blocks to its end with status 0, each block's
        time then printed; else the BlockFailed of the block it stopped in."""
        started = re.findall(r"^::: \S+, line ([0-9]+) \(.*\) at ([0-9.]+)$", output, re.M)
        ended = re.search(rf"^{DONE} at ([0-9.]+)$", output, re.M)
        if status != 0 or not ended:
            line = int(started[-1][0]) if started else blocks[0].line
            block = next(b for b in blocks if b.line == line)
            return BlockFailed(block, shell, status or "0, before the blocks after it ran", output)
        times = [float(t) for _, t in started] + [float(ended[1])]
        for (line, _), begun, end in zip(started, times, times[1:]):
            print(f"{page}, line {line} ({shell.name}): {end - begun:.1f} s")
        return None

    def in_order(self, page, blocks, label):
        """blocks of page, each (block, place), in the order given, where a scenario moves
        between places: each run of blocks of one place in one script of that place's first
        shell, the next run once it has ended. The scenario fails with the first block that fails."""
        for number, (place, run_of) in enumerate(itertools.groupby(blocks, key=lambda given: given[1])):
            mine = [block for block, _ in run_of]
            shell = self.places[place][0]
            status, output = shell.run(self.script(page, mine, shell), f"{label}-{number}")
            failed = self.outcome(page, mine, shell, status, output)
            if failed:
                fail(str(failed))
            print(f"{page}, lines {', '.join(str(b.line) for b in mine)} ({place}): ran")

    def run_page(self, page):
        """page's blocks in their places; the scenario fails with the first block that fails."""
        for failed in self.outcomes(page).values():
            if failed:
                fail(str(failed))

