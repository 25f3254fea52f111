"""The fixtures that scenarios share. Each scenario works in a folder of its own,
build/rollout/NAME, kept when it fails; what takes long (the keys, the base roots, the builds)
is made once per run and copied."""

import fcntl
import itertools
import shutil

import pytest

import rollout
from rollout import RUNS, Keys


def scenario_name(item):
    name = item.module.__name__.removeprefix("test_").replace("_", "-")
    callspec = getattr(item, "callspec", None)
    return f"{name}-{callspec.id}" if callspec else name


def rollout_order(item):
    """Where the scenario starts among the others: its rollout_order marker's number, or 50."""
    marker = item.get_closest_marker("rollout_order")
    if marker is None:
        return 50
    if len(marker.args) != 1 or marker.kwargs or type(marker.args[0]) is not int:
        raise pytest.UsageError(f"{item.nodeid}: rollout_order takes one whole number, not "
                                f"{marker.args} {marker.kwargs}")
    return marker.args[0]


def pytest_collection_modifyitems(items):
    # Where a scenario starts and what it needs are its markers (pytest.ini); a module constant
    # ORDER or CROSS would be read by nothing, so it is refused.
    for module in {item.module for item in items}:
        for name in ("ORDER", "CROSS"):
            if hasattr(module, name):
                raise pytest.UsageError(
                    f"{module.__name__}.py sets {name}, which nothing reads: a scenario says where it "
                    f"starts with pytest.mark.rollout_order(N) and that it needs every architecture "
                    f"with pytest.mark.every_architecture")
    # The longest scenarios first, so that the shorter ones fill the workers around them.
    # pytest-xdist starts each worker on two consecutive tests, so each test with an order of its
    # own (a long one) is followed by one without (a short one), as long as there are short ones:
    # no worker begins with two long scenarios, one after the other.
    ordered = sorted(items, key=rollout_order)
    long = [item for item in ordered if rollout_order(item) < 50]
    short = [item for item in ordered if rollout_order(item) >= 50]
    pairs = itertools.zip_longest(long, short)
    items[:] = [item for pair in pairs for item in pair if item is not None]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call":
        item.passed = report.passed


@pytest.fixture
def work(request):
    """The scenario's own folder; its gpg-agents and dnf's are ended afterwards, and the folder
    is removed only if the scenario passed."""
    rollout.scenario, rollout.step = scenario_name(request.node), ""
    folder = RUNS / rollout.scenario
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    yield folder
    rollout.stop_agents(folder)
    if getattr(request.node, "passed", False):
        shutil.rmtree(folder, ignore_errors=True)
    else:
        print(f"scenario {rollout.scenario}: its work folder is kept in {folder}")


@pytest.fixture(scope="session")
def key_store():
    """The keys, made once per run, for every scenario to copy."""
    folder = RUNS / "keys"
    RUNS.mkdir(parents=True, exist_ok=True)
    with open(RUNS / ".keys.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (folder / "fingerprints").exists():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            Keys.make(folder)
    return folder


@pytest.fixture
def keys(work, key_store):
    return Keys(key_store).copy(work / "keys")


@pytest.fixture
def server():
    serving = rollout.Server()
    yield serving
    serving.stop()


class Served:
    """The folder that publish writes, out, served at url."""

    def __init__(self, work, server):
        self.www = work / "www"
        self.www.mkdir()
        self.out = self.www / "quillgate"
        self.server = server
        self.url = server.serve("quillgate", self.out)

    def swap(self, folder):
        """folder served in the published folder's place, until swap(self.out)."""
        self.server.serve("quillgate", folder)


@pytest.fixture
def served(work, server):
    return Served(work, server)


@pytest.fixture(scope="session")
def package():
    """build/package, the amd64 package workflow's, built unless it is there."""
    return rollout.package_build()


@pytest.fixture(scope="session")
def bookworm():
    return rollout.base_root("bookworm")


@pytest.fixture(scope="session")
def bookworm_rpm():
    """A Debian 12 root with Debian's rpm in it: what a zypper root starts from."""
    return rollout.base_root("bookworm", ("rpm",))


@pytest.fixture(scope="session")
def trixie():
    return rollout.base_root("trixie")


@pytest.fixture
def machine(request, work, keys, served):
    """machine(client) sets up a root of client's ("apt-bookworm", "apt-trixie", "apt-migrated",
    "dnf" or "zypper") for the served folder as its users would, with quillgate installed, and
    returns its Apt, Dnf or Zypper. apt-migrated is a Debian 12 root set up by hand and moved to
    the keyring package."""
    def make(client):
        if client.startswith("apt-"):
            suite = "bookworm" if client == "apt-migrated" else client[4:]
            apt = rollout.Apt(rollout.copy_root(request.getfixturevalue(suite), work / client))
            if client == "apt-migrated":
                apt.setup_by_hand_and_move(served)
            else:
                apt.setup(served.url, keys.a)
            return apt
        if client == "dnf":
            dnf = rollout.Dnf(work / "dnf", work)
            dnf.setup(served.url, keys.a, work)
            return dnf
        zypper = rollout.Zypper(rollout.copy_root(request.getfixturevalue("bookworm_rpm"), work / "zypper"))
        zypper.setup(served.url, keys.a, work)
        return zypper
    return make
