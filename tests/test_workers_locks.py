"""Worker registry, distributed locks and circuit breakers."""

import time

import pytest

from admin_helpers import now_ms
from backend_differences import expect

pytestmark = pytest.mark.backends()

WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
               "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"]


@pytest.fixture
def locks(q):
    return q


def test_lock_lifecycle(locks):
    q = locks
    assert q.acquire_lock("x", "a") is True
    assert q.acquire_lock("x", "b") is False
    assert q.acquire_lock("x", "a") is False  # an owner extends, it does not re-acquire
    assert q.release_lock("x", "b") is False
    assert q.get_lock_info("x")["owner_id"] == "a"
    assert q.release_lock("x", "a") is True
    assert q.acquire_lock("x", "b") is True


def test_extend_and_info(locks):
    q = locks
    assert q.get_lock_info("never") is None
    q.acquire_lock("x", "a", ttl_ms=1000)
    before = now_ms()
    assert q.extend_lock("x", "a", ttl_ms=60_000) is True
    info = q.get_lock_info("x")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert before + 60_000 <= info["expires_at"] <= now_ms() + 60_000
    assert q.extend_lock("x", "b") is False


def test_an_expired_lock_is_free_and_shared_across_namespaces(store, locks):
    q = locks
    other = store.open(namespace="n")
    q.acquire_lock("x", "a")
    store.expire_lock("x", now_ms() - 1)
    assert other.acquire_lock("x", "b") is True
    assert q.get_lock_info("x")["owner_id"] == "b"


@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1, ValueError), (None, TypeError)])
def test_bad_ttl(locks, method, ttl, error):
    q = locks
    with pytest.raises(error) as raised:
        getattr(q, method)("x", "a", ttl_ms=ttl)
    if error is ValueError:
        assert str(raised.value) == "ttl_ms must be positive"
    assert q.get_lock_info("x") is None


def test_after_expiry_the_owner_of_a_lock(backend, locks):
    q = locks
    assert q.acquire_lock("x", "a", ttl_ms=30) is True
    time.sleep(0.1)
    answers = expect("expired_lock_still_answers_its_owner", backend)
    assert (q.get_lock_info("x") is not None) is answers
    assert q.extend_lock("x", "a", ttl_ms=30) is answers
    time.sleep(0.1)
    assert q.release_lock("x", "a") is answers
    assert q.acquire_lock("x", "b") is True


def test_workers_are_listed_and_drained_within_their_namespace(store, q):
    named = store.open(namespace="n")
    store.register_worker("w-default")
    store.register_worker("w-named", "n")
    workers = q.list_workers()
    assert [w["worker_id"] for w in workers] == ["w-default"]
    assert list(workers[0]) == WORKER_KEYS
    assert (workers[0]["threads"], workers[0]["pid"], workers[0]["tags"]) == (4, 77, None)
    assert [w["worker_id"] for w in named.list_workers()] == ["w-named"]
    assert q.request_worker_drain("w-named") is False
    assert named.request_worker_drain("w-named") is True
    assert named.list_workers()[0]["status"] == "draining"


def test_circuit_breakers(store, q):
    assert q.list_circuit_breakers() == []
    # A task named like the index of breakers keeps a breaker of its own.
    for task, state in (("half", 2), ("open", 1), ("odd", 9), ("cb:all", 1)):
        store.put_breaker(task, state)
    breakers = {b["task_name"]: b for b in q.list_circuit_breakers()}
    assert {t: b["state"] for t, b in breakers.items()} == {
        "half": "half_open", "open": "open", "odd": "closed", "cb:all": "open"}
    assert list(breakers["half"]) == ["task_name", "state", "failure_count", "last_failure_at", "opened_at",
                                      "threshold", "window_ms", "cooldown_ms"]

