"""The scheduler's side of the executor link, as far as tests need it: job frames, step snapshots,
and a fake scheduler that accepts one executor over a Unix socket, TCP or TLS."""

import json
import select
import socket
import ssl
import threading

from tarvok._frames import encode_frame, payload_len
from tarvok.context import encode_payload


def job_message(job_id, task_name="work", payload=b"", retry_count=0, lease=None, **fields):
    """A "job" frame header (as a dict) for `payload`."""
    message = {"type": "job", "id": job_id, "task_name": task_name, "payload_len": len(payload),
               "retry_count": retry_count, "max_retries": 3, "queue": "default", "timeout_ms": 0, "namespace": None}
    if lease is not None:
        message["lease"] = lease
    return {**message, **fields}


def step_snapshot(*steps):
    """A step snapshot of run steps given as (step_key, result bytes), in position order."""
    entries = [{"seq": i, "step_key": key, "kind": "run", "result_len": len(result), "wake_at": None, "created_at": 1}
               for i, (key, result) in enumerate(steps)]
    return json.dumps(entries).encode() + b"\n" + b"".join(result for _, result in steps)


def take_frame(buffer):
    """(message, payload, rest) of the first whole frame in `buffer`, or None."""
    end = buffer.find(b"\n")
    if end < 0:
        return None
    message = json.loads(buffer[:end])
    size = payload_len(message)
    if len(buffer) < end + 1 + size:
        return None
    return message, bytes(buffer[end + 1 : end + 1 + size]), buffer[end + 1 + size :]


def acknowledge(message, _payload):
    """A scheduler's "step_ack" taking the commit as it came (a sleep at the deadline it proposed)."""
    ack = {"type": "step_ack", "job_id": message["job_id"], "seq": message["seq"], "ok": True, "already": False}
    if message.get("kind") == "sleep":
        ack["wake_at"] = message["wake_at"]
    return ack


class FakeScheduler:
    """Accepts one executor on `listener` and answers its hello with `capabilities`, or hangs up on
    it when `refuse`. One thread does all of the connection's I/O (a TLS session is not shared
    between threads): it sends what `send` queued, keeps every other frame the executor sends, and
    answers each step commit with `step_ack(message, payload)`."""

    def __init__(self, listener, address, wrap=None, capabilities=("lease",), refuse=False, step_ack=acknowledge,
                 executor_options=None):
        self.address = address
        self.executor_options = dict(executor_options or {})
        self.capabilities = list(capabilities)
        self.refuse = refuse
        self.step_ack = step_ack
        self.hello = None
        self.conn = None
        self.frames = []  # (message, payload) in arrival order, hello and heartbeats left out
        self.step_commits = []
        self._listener = listener
        self._wrap = wrap
        self._outgoing = []
        self._changed = threading.Condition()
        self._closing = False
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
            conn = self._wrap(conn) if self._wrap is not None else conn
        except OSError:
            return
        self.conn = conn
        buffer = b""
        while not self._closing:
            with self._changed:
                outgoing, self._outgoing = self._outgoing, []
            try:
                for data in outgoing:
                    conn.sendall(data)
                if not (isinstance(conn, ssl.SSLSocket) and conn.pending()):
                    if not select.select([conn], [], [], 0.02)[0]:
                        continue
                chunk = conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buffer += chunk
            while (frame := take_frame(buffer)) is not None:
                message, payload, buffer = frame
                if not self._on_frame(message, payload):
                    conn.close()
                    return
        with self._changed:
            self._changed.notify_all()

    def _on_frame(self, message, payload):
        """False once the connection is to be hung up."""
        kind = message.get("type")
        if kind == "hello":
            self.hello = message
            if not self.refuse:
                reply = {"type": "hello_ack", "scheduler_id": "sched-py", "protocol_version": 1}
                self.send(dict(reply, capabilities=self.capabilities))
            self._ready.set()
            return not self.refuse
        if kind == "heartbeat":
            return True
        with self._changed:
            if kind == "step_commit":
                self.step_commits.append((message, payload))
                self._outgoing.append(encode_frame(self.step_ack(message, payload)))
            else:
                self.frames.append((message, payload))
            self._changed.notify_all()
        return True

    def ready(self):
        assert self._ready.wait(10)

    def send(self, message, payload=b""):
        with self._changed:
            self._outgoing.append(encode_frame(message, payload))

    def dispatch(self, job_id, task_name, lease=None, steps=None, **fields):
        """Sends one job (its step snapshot first, when given) with the default payload."""
        if steps is not None:
            self.send({"type": "job_steps", "job_id": job_id, "payload_len": len(steps)}, steps)
        payload = encode_payload()
        self.send(job_message(job_id, task_name, payload, lease=lease, **fields), payload)

    def frame(self, kind, job_id, timeout=20):
        """The first frame of `kind` about `job_id`, waiting for it."""

        def found():
            return next(((m, p) for m, p in self.frames if m["type"] == kind and m.get("job_id") == job_id), None)

        with self._changed:
            assert self._changed.wait_for(found, timeout), f"no {kind} frame for {job_id}: {self.frames}"
            return found()

    def kinds_for(self, job_id):
        with self._changed:
            return [m["type"] for m, _ in self.frames if m.get("job_id") == job_id]

    def close(self):
        self._closing = True
        self._thread.join(5)
        self._listener.close()
        if self.conn is not None:
            self.conn.close()


def listen(transport, where, tls_files=None):
    """(listener, address, wrap, executor options) for "unix", "tcp" or "tls"."""
    if transport == "unix":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(where))
        listener.listen(1)
        return listener, f"unix:{where}", None, {}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    if transport == "tcp":
        return listener, f"tcp://127.0.0.1:{port}", None, {}
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_files["cert"], tls_files["key"])
    return listener, f"tls://localhost:{port}", lambda conn: context.wrap_socket(conn, server_side=True), {
        "tls_ca": tls_files["ca"]
    }
