"""Servers of a test's own that it may kill, freeze and restart: a `redis-server` and a PostgreSQL
cluster (initdb in a temporary folder), each on a free loopback port. The suite's shared servers
are never touched.

Each server runs in a process group of its own, and PostgreSQL's backends (each a group leader of its
own) are signalled one by one besides, so `freeze()` stops the backends as well as the postmaster (a
stopped postmaster alone would let open connections go on answering), and `kill()` leaves no orphan
backend holding the port. `restart()` comes back on the same port with the same
data: Redis keeps an append-only file (every acknowledged write is in it before the reply leaves),
PostgreSQL recovers from its log as after a crash.

    def test_outage(private_redis):
        q = ZeRezur(backend="redis", db_url=private_redis.url)
        private_redis.kill()
        ...
        private_redis.restart()
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from store_helpers import run_psql


def free_loopback_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick, released at once)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port, timeout=0.2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


class PrivateServer:
    """One server process group. Subclasses give the command line and the readiness check."""

    name = "server"

    def __init__(self, ready_within=30.0):
        self.port = free_loopback_port()
        self.dir = tempfile.mkdtemp(prefix=f"tarvok-fault-{self.name}-")
        self.ready_within = ready_within
        self.proc = None
        self._log = None

    # ---- what a subclass gives ----

    def command(self):
        raise NotImplementedError

    def answers(self):
        raise NotImplementedError

    def popen_options(self):
        return {}

    # ---- life cycle ----

    def start(self):
        assert self.proc is None, f"{self.name} is already running"
        self._log = open(os.path.join(self.dir, f"{self.name}.log"), "ab")
        self.proc = subprocess.Popen(self.command(), stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, **self.popen_options())
        deadline = time.monotonic() + self.ready_within
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"private {self.name} exited with {self.proc.returncode} at start; "
                                   f"log:\n{self.log_tail()}")
            if self.answers():
                return self
            time.sleep(0.05)
        self.kill()
        raise RuntimeError(f"private {self.name} not answering on 127.0.0.1:{self.port} after "
                           f"{self.ready_within} s; log:\n{self.log_tail()}")

    def _signal_group(self, sig):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        """SIGKILL to the whole group, reaped; the port is free again when it returns. A second call does nothing."""
        if self.proc is None:
            return
        self._signal_group(signal.SIGKILL)
        self.proc.wait()
        self.proc = None
        if self._log is not None:
            self._log.close()
            self._log = None
        deadline = time.monotonic() + 10
        while _accepts(self.port) and time.monotonic() < deadline:
            time.sleep(0.05)  # a killed backend of the group may linger a moment

    def freeze(self):
        """SIGSTOP: connections stay open and new ones are accepted by the kernel, but nobody answers."""
        self._signal_group(signal.SIGSTOP)

    def resume(self):
        self._signal_group(signal.SIGCONT)

    def restart(self):
        """Back on the same port with the same data (after a kill; a running server is killed first)."""
        self.kill()
        return self.start()

    def close(self):
        self._signal_group(signal.SIGCONT)
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_tail(self, lines=20):
        try:
            with open(os.path.join(self.dir, f"{self.name}.log"), "rb") as f:
                return b"".join(f.readlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""


class PrivateRedis(PrivateServer):
    name = "redis"

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def command(self):
        return [shutil.which("redis-server") or "/usr/bin/redis-server", "--bind", "127.0.0.1", "--port",
                str(self.port), "--save", "", "--appendonly", "yes", "--appendfsync", "everysec", "--dir", self.dir,
                "--daemonize", "no"]

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False


def _pg_bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: [int(p) for p in d.split("/")[4].split(".")
                                                                         if p.isdigit()])
    if not dirs:
        raise RuntimeError("no PostgreSQL server binaries under /usr/lib/postgresql (scripts/services.sh installs them)")
    return dirs[-1]


def child_pids(pid):
    """Ids of the live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ")".
        if int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


class PrivatePostgres(PrivateServer):
    name = "postgres"
    # The server refuses to run as root; the files and the process belong to this user then.
    owner = "postgres"

    def __init__(self, ready_within=60.0):
        super().__init__(ready_within)
        self.bindir = _pg_bindir()
        self.data = os.path.join(self.dir, "data")
        as_root = os.getuid() == 0
        if as_root:
            import pwd

            entry = pwd.getpwnam(self.owner)
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        result = subprocess.run([os.path.join(self.bindir, "initdb"), "-D", self.data, "-U", "postgres",
                                 "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"],
                                capture_output=True, text=True, **self.popen_options())
        if result.returncode != 0:
            raise RuntimeError(f"initdb failed: {result.stderr.strip()}")

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def popen_options(self):
        return {"user": self.owner, "group": self.owner} if os.getuid() == 0 else {}

    def _signal_group(self, sig):
        # Every backend makes itself a process group leader (setsid), so the postmaster's group
        # alone would leave open sessions answering: its children get the signal one by one. The
        # postmaster is held before they are listed, so no backend forked meanwhile (a worker's
        # new connection) is missed, and it gets the signal last: a killed postmaster's children
        # would belong to init before they were listed.
        if self.proc is None:
            return
        if sig != signal.SIGCONT:
            super()._signal_group(signal.SIGSTOP)
        for child in child_pids(self.proc.pid):
            try:
                os.kill(child, sig)
            except ProcessLookupError:
                pass
        super()._signal_group(sig)

    def command(self):
        return [os.path.join(self.bindir, "postgres"), "-D", self.data, "-p", str(self.port), "-k", self.dir,
                "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "shared_buffers=16MB",
                "-c", "max_connections=60"]

    def answers(self):
        if not _accepts(self.port):
            return False
        # Accepting is not enough: during start-up and recovery the server refuses sessions.
        try:
            result = run_psql([self.url, "-qAtc", "select 1"], timeout=2)
        except subprocess.TimeoutExpired:
            return False  # frozen
        return result.returncode == 0 and result.stdout.strip() == "1"

    def psql(self, sql):
        """Output of one statement on the private server; raises with psql's message on failure."""
        result = run_psql([self.url, "-qAtc", sql], timeout=30)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.strip())
        return result.stdout


@pytest.fixture
def private_redis():
    """A running `PrivateRedis`, removed with its data after the test (resumed first if frozen)."""
    server = PrivateRedis().start()
    yield server
    server.close()


@pytest.fixture
def private_postgres():
    """A running `PrivatePostgres` (a fresh cluster), removed with its data after the test."""
    if shutil.which("psql") is None:
        pytest.fail("psql is not installed (scripts/services.sh installs PostgreSQL)")
    server = PrivatePostgres().start()
    yield server
    server.close()
