"""Queues on the Redis backend: opening, and the stores it has so far (settings, paused queues,
breakers, workers), including across os.fork()."""

import os

import pytest

import _tarvok
from conftest import REDIS_URL
from redis_helpers import delete_keyspace, fresh_prefix, glob_escape, open_resp


@pytest.fixture
def resp():
    client = open_resp()
    yield client
    client.close()


@pytest.fixture
def prefix(resp, monkeypatch):
    chosen = fresh_prefix()
    monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", chosen)
    yield chosen
    delete_keyspace(resp, chosen)


def redis_queue(namespace=None):
    return _tarvok.ZeRezur(backend="redis", db_url=REDIS_URL, namespace=namespace)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({}, ValueError, "db_url is required for redis backend"),
        ({"db_url": "rediss://127.0.0.1:6379"}, RuntimeError,
         "config error: Redis connection error: can't connect with TLS, the feature is not enabled"),
        ({"db_url": "redis://user:hunter2@127.0.0.1:1"}, RuntimeError, "config error: Redis connection error: "),
    ],
)
def test_opening_errors(prefix, kwargs, error, text):
    with pytest.raises(error) as raised:
        _tarvok.ZeRezur(backend="redis", **kwargs)
    assert str(raised.value).startswith(text)
    assert "hunter2" not in str(raised.value)


def test_a_prefix_must_end_in_a_colon(monkeypatch):
    monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", "tarvok-test")
    with pytest.raises(ValueError, match="^TARVOK_REDIS_KEY_PREFIX must end in ':', got 'tarvok-test'$"):
        redis_queue()


def test_schemaless_migration_and_keys_under_the_prefix(prefix, resp):
    q = redis_queue()
    assert q.is_migrated() is True
    report = q.migrate()
    assert (report["applied"], report["archived_jobs"], report["schemaless"]) == ([], 0, True)
    q.set_setting("k", "v")
    assert resp.call("HGET", prefix + "dashboard:settings", "k") == "v"
    assert resp.call("GET", prefix + "jobs:by_ns:backfilled") == "1"


def test_migrate_applies_no_workflow_migrations_and_writes_no_key(open_store, resp):
    q = open_store("redis", namespace="n")
    prefix = os.environ["TARVOK_REDIS_KEY_PREFIX"]

    def keys():
        return sorted(resp.call("KEYS", glob_escape(prefix) + "*"))

    before = keys()
    for _ in range(2):
        assert q.migrate()["workflow_applied"] == []
    assert keys() == before


def test_settings(prefix):
    q = redis_queue()
    assert q.get_setting("k") is None
    q.set_setting("k", "")
    assert q.get_setting("k") == ""
    assert redis_queue("n").list_settings() == {"k": ""}
    assert q.set_setting_if("k", "", "new") is True
    assert q.set_setting_if("k", None, "again") is False
    assert q.delete_setting("k") is True
    assert q.delete_setting("k") is False


def test_pause_and_resume_per_namespace(prefix, resp):
    q, other = redis_queue(), redis_queue("n")
    q.pause_queue("a")
    q.pause_queue("a")
    assert q.list_paused_queues() == ["a"]
    assert other.list_paused_queues() == []
    assert resp.call("SMEMBERS", prefix + "queues:paused") == ["a"]
    q.resume_queue("a")
    assert q.list_paused_queues() == []


def test_workers_and_breakers(prefix, resp):
    q, named = redis_queue(), redis_queue("n")
    for worker, segment in (("w-default", "-"), ("w-named", "1:n")):
        resp.call("HSET", f"{prefix}worker:{worker}", "last_heartbeat", 1, "queues", "default", "status", "active",
                  "threads", 4, "pid", 77, "namespace", segment)
        resp.call("SADD", prefix + "workers:all", worker)
    workers = q.list_workers()
    assert [w["worker_id"] for w in workers] == ["w-default"]
    assert (workers[0]["threads"], workers[0]["pid"], workers[0]["tags"]) == (4, 77, None)
    assert q.request_worker_drain("w-named") is False
    assert named.request_worker_drain("w-named") is True
    assert named.list_workers()[0]["status"] == "draining"
    assert q.list_circuit_breakers() == []


def test_a_forked_child_uses_its_own_connections(prefix, resp):
    q = redis_queue()
    q.set_setting("parent", "0")
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            for i in range(200):
                q.set_setting("child", str(i))
                if q.get_setting("child") != str(i):
                    code = 1
        except BaseException:
            code = 2
        os._exit(code)
    for i in range(200):
        q.set_setting("parent", str(i))
        assert q.get_setting("parent") == str(i)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert q.get_setting("child") == "199"
