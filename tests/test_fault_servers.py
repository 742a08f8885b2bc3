"""The fault fixture itself: a frozen server answers nothing, a killed one refuses, a restarted one
comes back on its port with what it had acknowledged."""

import socket
import subprocess
import threading
import time

import pytest

import fault_servers
from fault_servers import PrivatePostgres, PrivateRedis


def redis_roundtrip(server, *command, timeout=1.0):
    body = b"*%d\r\n" % len(command) + b"".join(b"$%d\r\n%s\r\n" % (len(c), c) for c in command)
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        s.sendall(body)
        return s.recv(64)


def pg_write(server):
    server.psql("create table kept (v int); insert into kept values (42)")


def pg_read(server):
    return server.psql("select v from kept").strip()


def redis_write(server):
    assert redis_roundtrip(server, b"SET", b"kept", b"42") == b"+OK\r\n"


def redis_read(server):
    return redis_roundtrip(server, b"GET", b"kept").split(b"\r\n")[1].decode()


@pytest.mark.parametrize("make, write, read", [
    (PrivateRedis, redis_write, redis_read),
    (PrivatePostgres, pg_write, pg_read),
], ids=["redis", "postgres"])
def test_freeze_kill_restart(make, write, read):
    server = make().start()
    try:
        write(server)
        server.freeze()
        assert not server.answers()
        server.resume()
        assert read(server) == "42"

        server.kill()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
        server.restart()
        assert read(server) == "42"
    finally:
        server.close()


def test_a_postgres_session_opened_while_the_freeze_lists_the_backends_answers_nothing(monkeypatch):
    # A worker opens connections at any moment; a backend forked between the freeze's listing and
    # its signals would go on answering the frozen server's clients.
    server = PrivatePostgres().start()
    session, lines = None, []
    listing = fault_servers.child_pids

    def until(text, seconds):
        deadline = time.monotonic() + seconds
        while text not in lines and time.monotonic() < deadline:
            time.sleep(0.02)
        return text in lines

    def listing_with_a_new_session(pid):
        nonlocal session
        found = listing(pid)
        session = subprocess.Popen(["psql", server.url, "-qAtX"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=lambda: lines.extend(iter(session.stdout.readline, "")), daemon=True).start()
        session.stdin.write("select 'connected';\n")
        session.stdin.flush()
        until("connected\n", 2)  # at once while the postmaster still runs; never once it is held
        return found

    try:
        monkeypatch.setattr(fault_servers, "child_pids", listing_with_a_new_session)
        server.freeze()
        monkeypatch.undo()
        session.stdin.write("select 'frozen?';\n")
        session.stdin.flush()
        assert not until("frozen?\n", 2)
        server.resume()
        assert until("frozen?\n", 30)
    finally:
        if session is not None:
            session.kill()
        server.close()
