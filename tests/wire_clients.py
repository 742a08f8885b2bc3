"""Just enough of the Redis and NATS wire protocols for tests to look at what a sink wrote; no
client packages are installed."""

import json
import os
import socket
import time
from urllib.parse import urlsplit


def _split(url, default_port):
    parts = urlsplit(url if "://" in url else "nats://" + url)
    return parts.hostname or "127.0.0.1", parts.port or default_port


def reachable(url, default_port):
    try:
        socket.create_connection(_split(url, default_port), timeout=1).close()
        return True
    except OSError:
        return False


def redis_command(url, *args):
    """One command and its decoded reply (bytes, int, None, list); an error reply raises."""
    with socket.create_connection(_split(url, 6379), timeout=5) as sock:
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        sock.sendall(out)
        return _read_reply(sock.makefile("rb"))


def _read_reply(f):
    line = f.readline()[:-2]
    kind, rest = line[:1], line[1:]
    if kind == b"+":
        return rest
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        return None if n < 0 else f.read(n + 2)[:-2]
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read_reply(f) for _ in range(n)]
    raise RuntimeError(f"unreadable reply {line!r}")


def stream_entries(url, key):
    """The stream's entries, oldest first, each as its list of (field, value) texts."""
    entries = []
    for _id, flat in redis_command(url, "XRANGE", key, "-", "+"):
        texts = [v.decode() for v in flat]
        entries.append(list(zip(texts[::2], texts[1::2])))
    return entries


class NatsWire:
    """A plain NATS connection: subscribe, collect messages with their headers, make requests."""

    def __init__(self, url):
        self.sock = socket.create_connection(_split(url, 4222), timeout=5)
        self.f = self.sock.makefile("rb")
        self.f.readline()  # INFO
        connect = {"verbose": False, "pedantic": False, "headers": True, "no_responders": True, "protocol": 1}
        self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\nPING\r\n")
        self._until_pong()
        self.sid = 0

    def close(self):
        self.sock.close()

    def _send(self, data):
        self.sock.sendall(data)

    def _until_pong(self):
        messages = []
        while True:
            item = self._read()
            if item == "PONG":
                return messages
            if item is not None:
                messages.append(item)

    def _read(self):
        line = self.f.readline()
        if not line:
            raise ConnectionError("nats closed the connection")
        words = line.split()
        if words[0] == b"PING":
            self._send(b"PONG\r\n")
            return None
        if words[0] == b"PONG":
            return "PONG"
        if words[0] == b"MSG":
            body = self.f.read(int(words[-1]) + 2)[:-2]
            return words[1].decode(), {}, body
        if words[0] == b"HMSG":
            header_len, total = int(words[-2]), int(words[-1])
            data = self.f.read(total + 2)[:-2]
            headers = {}
            for h in data[:header_len].decode().split("\r\n")[1:]:
                if ":" in h:
                    name, value = h.split(":", 1)
                    headers[name.strip()] = value.strip()
            return words[1].decode(), headers, data[header_len:]
        if words[0] == b"-ERR":
            raise RuntimeError(line.decode())
        return None

    def subscribe(self, subject):
        self.sid += 1
        self._send(b"SUB %s %d\r\nPING\r\n" % (subject.encode(), self.sid))
        self._until_pong()

    def messages(self, count, timeout=10.0):
        """Reads until `count` messages have arrived (or fails after `timeout`)."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                item = self._read()
            except socket.timeout:
                raise AssertionError(f"{len(got)} of {count} messages arrived") from None
            if item not in (None, "PONG"):
                got.append(item)
        self.sock.settimeout(5)
        return got

    def request(self, subject, payload):
        inbox = "_INBOX.tarvok-test." + os.urandom(8).hex()
        self.subscribe(inbox)
        self._send(b"PUB %s %s %d\r\n%s\r\n" % (subject.encode(), inbox.encode(), len(payload), payload))
        while True:
            item = self._read()
            if item not in (None, "PONG") and item[0] == inbox:
                return json.loads(item[2])
