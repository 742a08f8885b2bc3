"""Event sinks of a real worker: an HTTP webhook that receives every lifecycle event, signed,
before run_worker returns; the kinds not built in are refused."""

import hashlib
import hmac
import http.server
import json
import threading

import pytest

from tarvok import _tarvok
from tarvok.context import encode_payload

from queue_helpers import query
from worker_helpers import ThreadWorker, wait_for

SECRET = "webhook-test-secret"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "q.db")


class Recorder(http.server.BaseHTTPRequestHandler):
    received = None  # set per server

    def do_POST(self):  # noqa: N802 - the handler's protocol
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((dict(self.headers.items()), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def webhook():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.received = []
    thread = threading.Thread(target=server.serve_forever, name="test-webhook", daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def short_type(cloud_event):
    return ".".join(cloud_event["type"].split(".")[-2:])


def test_a_worker_posts_every_lifecycle_event_signed_before_it_returns(db, webhook, monkeypatch):
    monkeypatch.setenv("TARVOK_TEST_HOOK_SECRET", SECRET)
    sinks = json.dumps({"sinks": [{
        "kind": "http", "name": "hook", "url": f"http://127.0.0.1:{webhook.server_port}/events",
        "allow": ["127.0.0.1"], "allow_loopback": True, "hmac_secret_env": "TARVOK_TEST_HOOK_SECRET",
    }]})
    q = _tarvok.ZeRezur(db, workers=2, event_sinks=sinks)
    failed_once = []

    def flaky():
        if not failed_once:
            failed_once.append(True)
            raise RuntimeError("first attempt fails")
        return "ok"

    jobs = [q.enqueue("ok", encode_payload()), q.enqueue("flaky", encode_payload()), q.enqueue("ok", encode_payload())]
    configs = [_tarvok.PyTaskConfig("flaky", max_retries=2, retry_backoff=0.0)]
    with ThreadWorker(q, {"ok": lambda: "ok", "flaky": flaky}, configs):
        wait_for(lambda: all(q.get_job(j.id).status == "complete" for j in jobs), what="three completed jobs")
    # run_worker has returned: the hub drained into the server before that.

    events = []
    for headers, body in webhook.received:
        assert headers["content-type"] == "application/cloudevents+json"
        timestamp = headers["x-tarvok-event-timestamp"]
        expected = hmac.new(SECRET.encode(), timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
        assert headers["x-tarvok-event-signature"] == "v1=" + expected
        assert "authorization" not in {name.lower() for name in headers}
        events.append(json.loads(body))
    ids = [e["id"] for e in events]
    assert len(ids) == len(set(ids))
    per_job = {j.id: [short_type(e) for e in events if e["subject"] == j.id] for j in jobs}
    assert per_job == {
        jobs[0].id: ["job.started", "job.completed"],
        jobs[1].id: ["job.started", "job.failed", "job.retrying", "job.started", "job.completed"],
        jobs[2].id: ["job.started", "job.completed"],
    }
    failed = next(e for e in events if short_type(e) == "job.failed")
    assert "first attempt fails" in failed["data"]["error"]


def test_a_webhook_whose_url_the_allowlist_refuses_stops_the_worker_before_registering(db):
    sinks = json.dumps({"sinks": [{"kind": "http", "name": "hook", "url": "https://example.invalid/e",
                                   "allow": ["other.invalid"]}]})
    q = _tarvok.ZeRezur(db, event_sinks=sinks)
    with pytest.raises(ValueError, match="^events sink 'hook': url host 'example.invalid' is not on the allowlist$"):
        q.run_worker({}, [])
    assert query(db, "SELECT COUNT(*) FROM workers")[0][0] == 0


def test_a_kafka_sink_whose_credentials_are_unset_is_refused_before_registering(db, monkeypatch):
    monkeypatch.delenv("TARVOK_TEST_KAFKA_USER_UNSET", raising=False)
    sink = {"kind": "kafka", "name": "k", "brokers": ["127.0.0.1:9092"], "topic": "events",
            "sasl": {"mechanism": "scram-sha-256", "username_env": "TARVOK_TEST_KAFKA_USER_UNSET",
                     "password_env": "TARVOK_TEST_KAFKA_USER_UNSET"}}
    q = _tarvok.ZeRezur(db, event_sinks=json.dumps({"sinks": [sink]}))
    with pytest.raises(ValueError, match="^events sink 'k': sasl.username_env names "
                                         "'TARVOK_TEST_KAFKA_USER_UNSET', which is unset or empty$"):
        q.run_worker({}, [])
    assert query(db, "SELECT COUNT(*) FROM workers")[0][0] == 0


@pytest.mark.parametrize("sink", [
    {"kind": "nats", "name": "n", "url_env": "TARVOK_TEST_NATS_URL_ENV", "subject": "events"},
], ids=["nats"])
def test_an_event_sink_of_a_kind_not_built_in_is_refused_before_registering(db, sink):
    q = _tarvok.ZeRezur(db, event_sinks=json.dumps({"sinks": [sink]}))
    with pytest.raises(ValueError, match="not available in this build"):
        q.run_worker({}, [])
    assert query(db, "SELECT COUNT(*) FROM workers")[0][0] == 0
