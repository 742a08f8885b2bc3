"""Topics: declaration, publishing, subscriptions, log reads, leases and the ephemeral sweep."""

import math

import pytest

from admin_helpers import now_ms
from backend_differences import expect

pytestmark = pytest.mark.backends()

@pytest.fixture
def q(store):
    return store.open(namespace="ns")


def test_declare_topic(backend, q):
    with pytest.raises(RuntimeError) as raised:
        q.declare_topic("t", "fanout")
    assert str(raised.value) == 'config error: only "log" topics are declarable, got Fanout'
    with pytest.raises(ValueError, match="^topic retention_ms must be non-negative$"):
        q.declare_topic("t", "log", retention_ms=-1)
    with pytest.raises(ValueError, match=r"^unknown subscription mode 'LOG' \(expected 'fanout' or 'log'\)$"):
        q.declare_topic("t", "LOG")
    assert q.declare_topic("t", "log", retention_ms=60_000) is None
    (first,) = q.list_declared_topics()
    q.declare_topic("t", "log")
    (row,) = q.list_declared_topics()
    kept = 60_000 if expect("topic_redeclare_keeps_retention", backend) else None
    assert row == ("t", "log", kept, first[3]) and isinstance(row[3], int)


def test_publish_fans_out_one_job_per_active_subscription(q):
    assert q.publish("orders", b"x") == []
    q.register_subscription("orders", "mail", "send_mail", queue="mailq", priority=3)
    q.register_subscription("orders", "audit", "record")
    q.set_subscription_active("orders", "audit", False)
    jobs = q.publish("orders", b"x", metadata='{"m":1}')
    assert [(j.task_name, j.queue, j.priority, j.namespace, j.payload_bytes) for j in jobs] == [
        ("send_mail", "mailq", 3, "ns", b"x")]
    assert q.list_subscriptions("orders") == [("orders", "mail", "send_mail", "mailq", True, True)]
    assert sorted(q.list_subscriptions()) == [("orders", "audit", "record", "default", False, True),
                                              ("orders", "mail", "send_mail", "mailq", True, True)]
    stats = {row[1]: row for row in q.topic_backlog_stats()}
    assert stats["mail"][6:9] == (1, 0, 0)
    assert q.unsubscribe("orders", "mail") is True
    assert q.unsubscribe("orders", "mail") is False
    assert q.set_subscription_active("orders", "gone", True) is False


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(delay_seconds=-0.001), "delay_seconds must be a finite non-negative number"),
        (dict(delay_seconds=math.inf), "delay_seconds must be a finite non-negative number"),
        (dict(delay_seconds=1e300), "delay_seconds too large, would overflow"),
        (dict(expires=math.nan), "expires must be a finite non-negative number"),
        (dict(result_ttl=2**62), "result_ttl too large, would overflow"),
        (dict(timeout=2**62), "timeout too large, would overflow"),
        (dict(delay_seconds=-1, timeout=2**62), "delay_seconds must be a finite non-negative number"),
    ],
)
def test_publish_refuses_bad_times_before_storing(q, kwargs, message):
    q.register_subscription("t", "s", "task")
    with pytest.raises(ValueError) as raised:
        q.publish("t", b"", **kwargs)
    assert str(raised.value) == message
    assert q.topic_backlog_stats()[0][6] == 0


def test_publish_times(q):
    q.register_subscription("t", "s", "task")
    before = now_ms()
    (job,) = q.publish("t", b"", delay_seconds=-0.0, timeout=-5)
    assert before <= job.scheduled_at <= now_ms()
    assert job.timeout_ms == -5000
    (later,) = q.publish("t", b"", delay_seconds=60)
    assert later.scheduled_at >= before + 60_000


def test_register_subscription_checks(q):
    with pytest.raises(ValueError, match=r"^an ephemeral subscription \(durable=false\) requires owner_worker_id$"):
        q.register_subscription("t", "s", "task", durable=False, mode="bogus")
    with pytest.raises(ValueError, match=r"^unknown subscription mode 'FANOUT' \(expected 'fanout' or 'log'\)$"):
        q.register_subscription("t", "s", "task", durable=False, owner_worker_id="w", mode="FANOUT")
    assert q.list_subscriptions() == []
    q.register_subscription("t", "s", "task")
    q.register_subscription("t", "s", "task2")
    assert q.list_subscriptions() == [("t", "s", "task2", "default", True, True)]


def test_log_subscription_reads_after_its_cursor(q):
    q.register_subscription("events", "reader", "handle", mode="log")
    assert q.publish("events", b"one", notes='{"n":1}') == []
    q.publish("events", b"two")
    first, second = q.read_topic_messages("events", "reader", 10)
    assert (first[1], first[3], second[1]) == (b"one", '{"n":1}', b"two")
    assert isinstance(first[0], str) and first[2] is None and isinstance(first[4], int)
    assert q.ack_topic_cursor("events", "reader", first[0]) is True
    assert q.ack_topic_cursor("events", "reader", first[0]) is False
    assert [m[1] for m in q.read_topic_messages("events", "reader", 10)] == [b"two"]
    (lag,) = q.topic_log_stats()
    assert lag[:4] == ("events", "reader", first[0], 1)


def test_leases_acks_and_nacks(q):
    q.register_subscription("jobs", "pool", "handle", mode="log")
    for body in (b"a", b"b"):
        q.publish("jobs", body)
    leased = q.lease_topic_messages("jobs", "pool", 10, 60_000)
    assert [m[1] for m in leased] == [b"a", b"b"]
    assert q.lease_topic_messages("jobs", "pool", 10, 60_000) == []
    assert q.ack_message("jobs", "pool", leased[0][0]) is True
    assert q.nack_message("jobs", "pool", leased[1][0]) is True
    assert q.nack_message("jobs", "pool", leased[0][0]) is False
    assert [m[1] for m in q.lease_topic_messages("jobs", "pool", 10, 60_000)] == [b"b"]
    assert q.ack_message("jobs", "pool", "no-such-message") is False


def test_ephemeral_sweep_only_by_the_reaper_lock_holder(store, q):
    q.register_subscription("t", "e", "task", durable=False, owner_worker_id="gone")
    store.age_subscription("t", "e")
    q.acquire_lock("tarvok:reaper", "leader", ttl_ms=60_000)
    assert q.reap_ephemeral_subscriptions(worker_id="not-leader") == 0
    assert len(q.list_subscriptions()) == 1
    assert q.reap_ephemeral_subscriptions() == 1
    assert q.list_subscriptions() == []


def test_sweep_keeps_a_durable_subscription_of_a_gone_owner(store, q):
    q.register_subscription("t", "kept", "task", durable=True, owner_worker_id="gone", mode="log")
    q.register_subscription("t", "e", "task", durable=False, owner_worker_id="gone")
    q.publish("t", b"m")
    (message,) = q.read_topic_messages("t", "kept", 10)
    assert q.ack_topic_cursor("t", "kept", message[0]) is True
    for name in ("kept", "e"):
        store.age_subscription("t", name)
    assert q.reap_ephemeral_subscriptions() == 1
    assert [row[1] for row in q.list_subscriptions()] == ["kept"]
    assert q.read_topic_messages("t", "kept", 10) == []  # the cursor survived with it
