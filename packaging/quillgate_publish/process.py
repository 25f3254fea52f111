"""Running the tools publish drives, and the one kind of failure it reports: a Refusal, said in
one line on standard error."""

import contextlib
import ctypes
import os
import selectors
import signal
import subprocess
import tempfile
import time

from .limits import FAILURE_TAIL_BYTES, READ_BLOCK_BYTES, UNCAPPED_BYTES

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl

# The signals that stop publish and rebuild, once they can say so (the entries hold them back
# from their first lines, before this is imported).
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def hold_stops():
    """The stopping signals wait from now until let_stops()."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)


def let_stops():
    """The stopping signals are delivered again, those that waited first."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING_SIGNALS)


class Refusal(Exception):
    """A reason not to publish, said in one line; exit status 1."""

    status = 1


class UsageError(Refusal):
    """A command line that publish cannot take; exit status 2."""

    status = 2


def shown(text):
    """text as one printable line: control bytes and DEL as Python escapes, so that an outside
    name can neither break a message's line nor hide in it."""
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


def run(args, *, stdin=subprocess.DEVNULL, cwd=None, env=None, timeout=None, pass_fds=()):
    """Runs args with untranslated messages and returns the completed process, output captured."""
    environment = dict(os.environ if env is None else env, LC_ALL="C")
    return subprocess.run(args, stdin=stdin, cwd=cwd, env=environment, capture_output=True,
                          timeout=timeout, check=False, pass_fds=pass_fds)


def run_at_once(commands, seconds, **popen):
    """Runs the commands (argument lists) at once, each as run() runs one, and returns their
    (exit status, standard output, standard error) in order; all are killed, and Late raised,
    once seconds have passed. popen goes to subprocess.Popen."""
    environment = dict(popen.pop("env", None) or os.environ, LC_ALL="C")
    return bounded_runs([(args, dict(popen, env=environment)) for args in commands],
                        time.monotonic() + seconds, (UNCAPPED_BYTES, UNCAPPED_BYTES))


def last_line(stderr):
    lines = [line.strip() for line in stderr.decode(errors="replace").splitlines() if line.strip()]
    return shown(lines[-1]) if lines else ""


def checked(args, failure, **kwargs):
    """Runs args and returns its standard output; refuses with failure and its last line if it fails."""
    done = run(args, **kwargs)
    if done.returncode != 0:
        reason = last_line(done.stderr)
        raise Refusal(f"{failure}{': ' + reason if reason else ''}.")
    return done.stdout


def tied_to(parent, sent):
    """In a child that parent started, before it runs its program: the kernel sends the child
    the signal sent when the thread of parent that started it ends. False, and nothing asked,
    when the child's parent is no longer parent, which has ended already."""
    return _prctl(ctypes.c_int(_PR_SET_PDEATHSIG), ctypes.c_ulong(sent), ctypes.c_ulong(0), ctypes.c_ulong(0),
                  ctypes.c_ulong(0)) == 0 and os.getppid() == parent


def _ends_with(parent):
    """What a background child runs before its program: it is killed when publish ends, even
    by SIGKILL, so that nothing it writes outlives the run in the run's scratch."""
    def tie():
        if not tied_to(parent, signal.SIGKILL):
            os._exit(125)
    return tie


class Started:
    """args running in the background, as checked() runs it, its output thrown away, until
    finish() waits for it or stop() kills it; killed, too, when the process that started it
    ends. Start it from publish's main thread, whose end is publish's. popen goes to
    subprocess.Popen."""

    def __init__(self, args, failure, **popen):
        environment = dict(popen.pop("env", None) or os.environ, LC_ALL="C")
        self.failure, self.errors = failure, tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self.errors, env=environment,
                                            preexec_fn=_ends_with(os.getpid()), **popen)
        except BaseException:
            self.errors.close()
            raise

    def finish(self):
        """Waits for it; refuses with failure and its last line if it failed."""
        status = self.process.wait()
        with self.errors:
            if status != 0:
                self.errors.seek(max(0, self.errors.seek(0, os.SEEK_END) - FAILURE_TAIL_BYTES))
                reason = last_line(self.errors.read())
                raise Refusal(f"{self.failure}{': ' + reason if reason else ''}.")

    def stop(self):
        """Kills it, if it still runs, and waits for it."""
        self.process.kill()
        self.process.wait()
        self.errors.close()


@contextlib.contextmanager
def running(args, failure, **popen):
    """Runs args while the with-block runs (Started): at the block's end, finish(); an exception
    in the block, or one that stops the wait (a stopping signal), stops it first."""
    started = Started(args, failure, **popen)
    try:
        yield
        started.finish()
    except BaseException:
        started.stop()  # nothing, once finish() has waited for it
        raise


def os_failure(error, what=""):
    """The Refusal for an OSError: the path it names and the system's reason."""
    path = error.filename if error.filename is not None else what
    return Refusal(f"{shown(str(path))}: {error.strerror or error}.")


class Late(Exception):
    """The deadline passed before the command finished; args: the indexes of the commands that
    had not, when bounded_runs() ran several."""


class TooMuch(Exception):
    """The command printed more than its cap on one stream; args: which stream and the cap."""


def bounded_run(args, deadline, caps, **popen):
    """Runs args with no input until it exits and returns (exit status, standard output, standard
    error), reading each stream only up to its cap in caps (two byte counts). Raises TooMuch once
    a stream passes its cap, and Late at deadline (a time.monotonic() value), the command then
    killed; popen goes to subprocess.Popen."""
    return bounded_runs([(args, popen)], deadline, caps)[0]


def bounded_runs(commands, deadline, caps):
    """Runs the commands ((args, popen keywords) pairs) at once, as bounded_run() runs one, and
    returns their (exit status, standard output, standard error) in order. A stream past its cap
    raises TooMuch (its args end with the command's index), and the deadline Late, for all of
    them: every command is then killed."""
    if time.monotonic() >= deadline:
        raise Late()
    processes, streams = [], {}
    try:
        for index, (args, popen) in enumerate(commands):
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, **popen)
            processes.append(process)
            streams[process.stdout] = ("standard output", caps[0], bytearray(), index)
            streams[process.stderr] = ("standard error", caps[1], bytearray(), index)
        with selectors.DefaultSelector() as selector:
            for stream in streams:
                selector.register(stream, selectors.EVENT_READ)
            while selector.get_map():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Late(*sorted({streams[key.fileobj][3] for key in selector.get_map().values()}))
                for key, _ in selector.select(left):
                    which, cap, read, index = streams[key.fileobj]
                    chunk = os.read(key.fd, min(cap + 1 - len(read), READ_BLOCK_BYTES))
                    if not chunk:
                        selector.unregister(key.fileobj)
                    read += chunk
                    if len(read) > cap:
                        raise TooMuch(which, cap, index)
        results = []
        for process in processes:
            try:
                status = process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise Late(*(i for i, p in enumerate(processes) if p.poll() is None)) from None
            results.append((status, bytes(streams[process.stdout][2]), bytes(streams[process.stderr][2])))
        return results
    except BaseException:
        for process in processes:
            process.kill()
        raise
    finally:
        for process in processes:
            process.stdout.close()
            process.stderr.close()
            process.wait()
