"""A small RESP2 client for tests on the real Redis: a keyspace of the test's own, deleted after."""

import secrets
import socket
from urllib.parse import urlparse

from conftest import require_server
from store_helpers import REDIS_URL


class Resp:
    def __init__(self, url=REDIS_URL):
        parsed = urlparse(url)
        self.sock = socket.create_connection((parsed.hostname or "127.0.0.1", parsed.port or 6379), timeout=5)
        self.file = self.sock.makefile("rb")
        db = (parsed.path or "/0").lstrip("/") or "0"
        if db != "0":
            self.call("SELECT", db)

    def close(self):
        self.file.close()
        self.sock.close()

    def call(self, *args):
        out = [f"*{len(args)}\r\n".encode()]
        for a in args:
            data = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(out))
        return self._read()

    def _read(self):
        line = self.file.readline()[:-2]
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.file.read(n + 2)[:-2]
            return data.decode()
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")


def glob_escape(text):
    return "".join("\\" + c if c in "*?[]\\" else c for c in text)


def open_resp():
    try:
        return Resp()
    except OSError:
        require_server("Redis", False)


def delete_keyspace(resp, prefix):
    cursor = "0"
    while True:
        cursor, keys = resp.call("SCAN", cursor, "MATCH", glob_escape(prefix) + "*", "COUNT", 500)
        if keys:
            resp.call("DEL", *keys)
        if cursor == "0":
            break


def fresh_prefix():
    return f"tarvok-test:{secrets.token_hex(8)}:"
