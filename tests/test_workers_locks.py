"""Worker registry, distributed locks and circuit breakers."""

import pytest

import _tarvok
from admin_helpers import now_ms
from queue_helpers import execute

LOCK_BACKENDS = pytest.mark.parametrize("backend", ["sqlite", "redis"])

WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
               "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"]



def register(db, worker_id, namespace=None):
    execute(
        db,
        "INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads, pid, namespace) "
        "VALUES (?, ?, 'default', 'active', 4, 77, ?)",
        (worker_id, now_ms(), namespace),
    )


@pytest.fixture
def locks(queue_on):
    return queue_on()


def expire_lock(backend, db, name):
    """Moves the lock's expiry a millisecond into the past, as if its lease had run out."""
    if backend == "sqlite":
        execute(db, "UPDATE distributed_locks SET expires_at = ? WHERE lock_name = ?", (now_ms() - 1, name))
        return
    from redis_helpers import keyspace, open_resp

    resp = open_resp()
    resp.call("HSET", f"{keyspace()}lock:{name}", "expires_at", now_ms() - 1)
    resp.close()


@LOCK_BACKENDS
def test_lock_lifecycle(locks):
    q = locks
    assert q.acquire_lock("x", "a") is True
    assert q.acquire_lock("x", "b") is False
    assert q.acquire_lock("x", "a") is False  # an owner extends, it does not re-acquire
    assert q.release_lock("x", "b") is False
    assert q.get_lock_info("x")["owner_id"] == "a"
    assert q.release_lock("x", "a") is True
    assert q.acquire_lock("x", "b") is True


@LOCK_BACKENDS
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


@LOCK_BACKENDS
def test_an_expired_lock_is_free_and_shared_across_namespaces(backend, db, locks, queue_on):
    q = locks
    other = queue_on(namespace="n")
    q.acquire_lock("x", "a")
    expire_lock(backend, db, "x")
    assert other.acquire_lock("x", "b") is True
    assert q.get_lock_info("x")["owner_id"] == "b"


@LOCK_BACKENDS
@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1, ValueError), (None, TypeError)])
def test_bad_ttl(locks, method, ttl, error):
    q = locks
    with pytest.raises(error) as raised:
        getattr(q, method)("x", "a", ttl_ms=ttl)
    if error is ValueError:
        assert str(raised.value) == "ttl_ms must be positive"
    assert q.get_lock_info("x") is None


def test_workers_are_listed_and_drained_within_their_namespace(db, q):
    named = _tarvok.ZeRezur(db_path=db, namespace="n")
    register(db, "w-default")
    register(db, "w-named", "n")
    workers = q.list_workers()
    assert [w["worker_id"] for w in workers] == ["w-default"]
    assert list(workers[0]) == WORKER_KEYS
    assert (workers[0]["threads"], workers[0]["pid"], workers[0]["tags"]) == (4, 77, None)
    assert [w["worker_id"] for w in named.list_workers()] == ["w-named"]
    assert q.request_worker_drain("w-named") is False
    assert named.request_worker_drain("w-named") is True
    assert named.list_workers()[0]["status"] == "draining"


def test_circuit_breakers(db, q):
    assert q.list_circuit_breakers() == []
    for task, state in (("half", 2), ("open", 1), ("odd", 9)):
        execute(
            db,
            "INSERT INTO circuit_breakers (task_name, state, failure_count, threshold, window_ms, cooldown_ms, "
            "half_open_max_probes, half_open_success_rate, half_open_probe_count, half_open_success_count, "
            "half_open_failure_count) VALUES (?, ?, 3, 5, 60000, 30000, 5, 0.8, 0, 0, 0)",
            (task, state),
        )
    breakers = {b["task_name"]: b for b in q.list_circuit_breakers()}
    assert {t: b["state"] for t, b in breakers.items()} == {"half": "half_open", "open": "open", "odd": "closed"}
    assert list(breakers["half"]) == ["task_name", "state", "failure_count", "last_failure_at", "opened_at",
                                      "threshold", "window_ms", "cooldown_ms"]
