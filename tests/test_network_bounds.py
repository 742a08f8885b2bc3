"""Calls to PostgreSQL and Redis are bounded, and waiting on them never stops the rest of the process.

A server that stops answering fails the call within its bound with an error naming the server and
the bound, while other Python threads go on running; a connection that can never work fails at
once instead of waiting out the connect bound.
"""

import contextlib
import secrets
import socket
import threading
import time

import pytest

from conftest import PG_URL
from fault_servers import free_loopback_port
from tarvok import _tarvok


@contextlib.contextmanager
def ticking():
    """Counts the turns of a Python thread that sleeps 10 ms a turn; yields a function reading the count."""
    ticks = [0]
    stop = threading.Event()

    def run():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.01)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    try:
        yield lambda: ticks[0]
    finally:
        stop.set()
        thread.join()


@contextlib.contextmanager
def silent_listener():
    """A loopback port that accepts connections and never sends a byte."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    accepted = []
    done = threading.Event()

    def accept():
        server.settimeout(0.1)
        while not done.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1]
    finally:
        done.set()
        thread.join()
        for conn in accepted:
            conn.close()
        server.close()


def open_queue(backend, url, monkeypatch):
    if backend == "redis":
        monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", f"tarvok_bounds_{secrets.token_hex(4)}:")
        return _tarvok.ZeRezur(backend="redis", db_url=url)
    return _tarvok.ZeRezur(backend="postgres", db_url=url, schema=f"tarvok_bounds_{secrets.token_hex(4)}")


# Bounds of 1 s so that the frozen call fails within seconds: PostgreSQL waits for a reply the
# statement bound plus the connect bound (or, when the idle connection is tested first, the connect
# bound of its replacement), Redis the command bound.
FROZEN_CASES = [
    ("postgres", "?connect_timeout=1&options=-c%20statement_timeout%3D1000",
     ["did not answer within 2000 ms (statement_timeout 1000 ms + connect_timeout 1000 ms)",
      "did not complete the connection within 1000 ms (connect_timeout)"]),
    ("redis", "?connect_timeout_ms=1000&command_timeout_ms=1000",
     ["did not answer within 1000 ms (command_timeout_ms)", "did not answer within 1000 ms (connect_timeout_ms)"]),
]


@pytest.mark.parametrize("backend,query,bounds", FROZEN_CASES, ids=[c[0] for c in FROZEN_CASES])
def test_a_frozen_server_fails_the_call_in_time_and_other_threads_run(backend, query, bounds, request, monkeypatch):
    server = request.getfixturevalue(f"private_{backend}")
    q = open_queue(backend, server.url + query, monkeypatch)
    q.enqueue("warm", b"")
    server.freeze()
    try:
        with ticking() as ticks:
            before = ticks()
            started = time.monotonic()
            with pytest.raises(RuntimeError) as raised:
                q.enqueue("frozen", b"")
            waited = time.monotonic() - started
            ran = ticks() - before
    finally:
        server.resume()
    message = str(raised.value)
    assert f"127.0.0.1:{server.port}" in message and any(b in message for b in bounds), message
    assert 0.9 <= waited < 8, waited
    # A reply that did not come may still be that of a stored job; a connection never made stored none.
    if bounds[0] in message:
        assert message.endswith("; the enqueue may have been stored"), message
    else:
        assert "may have been stored" not in message, message
    # The ticker sleeps 10 ms a turn: it ran through the wait instead of stopping with the caller.
    assert ran >= 10 * waited, (ran, waited)
    # The server is back: the next call takes a fresh connection.
    q.enqueue("after", b"")


REFUSALS = [
    # what is wrong, the URL, a part of the message naming it
    ("unknown role", PG_URL.replace("postgres@", "tarvok_no_such_role@", 1), 'role "tarvok_no_such_role"'),
    ("missing database", PG_URL.rsplit("/", 1)[0] + "/tarvok_no_such_db", 'database "tarvok_no_such_db"'),
    ("refused port", "postgresql://postgres@127.0.0.1:{free_port}/postgres", "refused"),
    ("bad URL", PG_URL + "?tarvok_no_such_parameter=1", "invalid PostgreSQL connection string"),
]


@pytest.mark.parametrize("what,url,names", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_that_cannot_mend_fail_at_once(what, url, names):
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        _tarvok.ZeRezur(backend="postgres", db_url=url.format(free_port=free_loopback_port()), schema="tarvok_refused")
    waited = time.monotonic() - started
    message = str(raised.value)
    assert names in message and "timed out" not in message, message
    # Far below the 10 s connect bound that a retried refusal used to wait out.
    assert waited < 3, waited


@pytest.mark.parametrize("backend,url,bound", [
    # A database that happens to be called connect_timeout keeps the URL's bound in force.
    ("postgres", "postgresql://postgres@127.0.0.1:{port}/connect_timeout?connect_timeout=1",
     "did not complete the connection within 1000 ms (connect_timeout)"),
    ("redis", "redis://127.0.0.1:{port}/0?connect_timeout_ms=500", "did not answer within 500 ms (connect_timeout_ms)"),
])
def test_a_server_that_accepts_and_never_answers_fails_within_the_connect_bound(backend, url, bound):
    with silent_listener() as port:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            if backend == "redis":
                _tarvok.ZeRezur(backend="redis", db_url=url.format(port=port))
            else:
                _tarvok.ZeRezur(backend="postgres", db_url=url.format(port=port), schema="tarvok_silent")
        waited = time.monotonic() - started
    message = str(raised.value)
    assert f"127.0.0.1:{port}" in message and bound in message, message
    assert waited < 5, waited
