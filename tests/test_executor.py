"""The Python Executor against a fake scheduler on a Unix socket: the handshake and its refusals,
the attributes, and how a session ends (a shutdown frame, stop from another thread, shutdown)."""

import logging
import re
import socket
import threading
import time

import pytest

from tarvok import _tarvok
from tarvok._frames import encode_frame, read_frame

UUID7 = re.compile(r"^python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class FakeScheduler:
    """Accepts one executor; answers its hello with `capabilities`, or hangs up when `refuse`."""

    def __init__(self, path, capabilities=("lease",), refuse=False):
        self.path = str(path)
        self.capabilities = list(capabilities)
        self.refuse = refuse
        self.hello = None
        self.frames = []
        self.conn = None
        self._ready = threading.Event()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.path)
        self._listener.listen(1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        conn, _ = self._listener.accept()
        self.conn = conn
        self.stream = conn.makefile("rb")
        _, self.hello, _ = read_frame(self.stream)
        if self.refuse:
            # The file object keeps the descriptor open; both must go for the peer to see the end.
            self.stream.close()
            conn.close()
            self._ready.set()
            return
        reply = {"type": "hello_ack", "scheduler_id": "sched-py", "protocol_version": 1}
        conn.sendall(encode_frame(dict(reply, capabilities=self.capabilities)))
        self._ready.set()

    def ready(self):
        assert self._ready.wait(10)

    def send(self, message, payload=b""):
        self.conn.sendall(encode_frame(message, payload))

    def close(self):
        self._listener.close()
        if self.conn is not None:
            self.conn.close()


@pytest.fixture
def scheduler(tmp_path):
    made = []

    def make(**kwargs):
        s = FakeScheduler(tmp_path / f"s{len(made)}.sock", **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def attach(s, **kwargs):
    return _tarvok.Executor(f"unix:{s.path}", "", ["work"], 1, **kwargs)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("unix:/nowhere", "", ["work"], 0), ValueError, "slots must be at least 1"),
        (("unix:/nowhere", "", [], 0), ValueError, "slots must be at least 1"),
        (
            ("unix:/nowhere", "", [], 1),
            ValueError,
            "no tasks are registered on this app, so the executor would never be sent any work",
        ),
        (("unix:/nowhere", "", "work", 1), TypeError, "a str cannot be converted to a list"),
        (("", "", ["work"], 1), RuntimeError, None),
    ],
)
def test_bad_arguments_are_refused_before_dialling(args, error, text):
    with pytest.raises(error) as raised:
        _tarvok.Executor(*args)
    if text is not None:
        assert str(raised.value) == text


def test_tls_files_on_a_plain_address_fail_before_connecting(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        _tarvok.Executor(":7070", "", ["work"], 1, tls_ca=tmp_path / "ca.pem")
    assert str(raised.value).startswith("could not reach the scheduler at tcp://127.0.0.1:7070: ")


def test_a_scheduler_hanging_up_on_the_hello_is_a_refused_token(scheduler):
    s = scheduler(refuse=True)
    with pytest.raises(RuntimeError) as raised:
        attach(s, token="wrong")
    assert str(raised.value) == "the scheduler refused the attach (check the attach token)"
    assert s.hello["token"] == "wrong"


def test_attributes_and_the_default_identity(scheduler):
    s = scheduler()
    ex = attach(s)
    try:
        s.ready()
        assert ex.scheduler_id == "sched-py"
        assert UUID7.match(ex.executor_id), ex.executor_id
        assert s.hello["executor_id"] == ex.executor_id
        assert s.hello["tasks"] == ["work"]
        assert ex.peer.startswith("unix:")
        assert ex.is_running()
        assert ex.wait(0) is False
    finally:
        ex.shutdown()
    named = attach(scheduler(), executor_id="ex-named")
    assert named.executor_id == "ex-named"
    named.shutdown()


def test_a_shutdown_frame_stops_the_session(scheduler):
    s = scheduler()
    ex = attach(s)
    s.ready()
    s.send({"type": "shutdown"})
    assert ex.wait(10000) is True
    assert not ex.is_running()
    assert ex.wait(0) is True
    assert ex.shutdown() is None
    assert ex.shutdown() is None
    assert not ex.is_running()
    assert ex.wait(0) is True


@pytest.mark.parametrize("timeout_ms", [60000, 2**64 - 1])
def test_stop_from_another_thread_ends_a_wait_promptly(scheduler, timeout_ms):
    s = scheduler()
    ex = attach(s)
    s.ready()
    threading.Timer(0.1, ex.stop).start()
    started = time.monotonic()
    assert ex.wait(timeout_ms) is True
    assert time.monotonic() - started < 5
    assert not ex.is_running()
    ex.shutdown()


def test_shutdown_logs_detached(scheduler, caplog):
    _tarvok.init_logging()
    # From before the attach: the "no step store" line is logged while the constructor runs.
    with caplog.at_level(logging.INFO):
        s = scheduler()
        ex = attach(s)
        s.ready()
        ex.shutdown()
        # Records reach Python in the order they were logged, so the attach line is in by then.
        give_up = time.monotonic() + 5
        while time.monotonic() < give_up and not messages_with(caplog, "detached"):
            time.sleep(0.01)
    assert messages_with(caplog, "detached") == [f"[tarvok] executor {ex.executor_id} detached"]
    assert messages_with(caplog, "advertises no step store") == [
        f"[tarvok] scheduler sched-py advertises no step store; durable steps on executor {ex.executor_id} "
        "will be refused rather than run un-memoized"
    ]


def messages_with(caplog, text):
    return [m for m in (r.getMessage() for r in caplog.records) if text in m and "pytest-of" not in m]
