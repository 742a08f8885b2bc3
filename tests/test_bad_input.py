"""Bad input and damaged storage: a clear exception every time, never an abort, never a lock-out."""

import contextlib
import json
import os
import re
import subprocess
import sys

import pytest

import _tarvok
import _tarvok_probe as probe
from conftest import PG_URL, REDIS_URL
from queue_helpers import put_setting
from store_helpers import BACKENDS

ZeRezur = _tarvok.ZeRezur

PRIVATE_DATABASE = "names a database private to each connection"
# The largest payload or result each backend takes, in bytes.
PAYLOAD_LIMITS = {"sqlite": 64 * 1024 * 1024, "postgres": 64 * 1024 * 1024, "redis": 8 * 1024 * 1024}
SYSTEM_SCHEMA = "it names one of PostgreSQL's system schemas; give the queue a schema of its own"


class Exactly(str):
    """The whole text of the exception, where a plain string is a fragment of its text or notes.
    `{backend}`, `{limit}` and `{over}` (the limit plus one) stand for the row's backend and its limit."""

# Under AddressSanitizer (scripts/sanitize.sh preloads its runtime) operator new ends the process on
# a size no allocation can hold instead of throwing bad_alloc, so the Endless cases cannot run there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class Endless:
    """A sequence that claims more items than memory can hold."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        return 1


# (code, exception type, fragment of the text or of a note, or Exactly the text, isolated). The
# code runs with `q` (a queue on the row's store), `open` (a queue on it with other arguments), `Z`
# (ZeRezur), `T` (the module), `db` (the SQLite file), `probe`, `Endless`, `limit` (the backend's
# payload limit), PG_URL and REDIS_URL in scope. A row runs on every backend unless it names the
# SQLite file or the probe or builds its own queue with Z: then once, on SQLite. Isolated cases used to end
# the interpreter with a signal, so they run in a child process, which must end with the exception
# instead.
BAD_INPUTS = [
    # Sizes that used to reach an allocation or a thread pool unchecked.
    ("Z(db, workers=2**40).run_worker({}, [])", ValueError, "workers must be from 0 to 1024", True),
    ("Z(db, workers=2**63).run_worker({}, [])", ValueError, "got 9223372036854775808", True),
    ("Z(db, workers=100000).run_worker({}, [])", ValueError, "workers must be from 0 to 1024", True),
    # A sequence whose length no allocation can hold.
    ("q.enqueue_batch(Endless(), [b''])", MemoryError, "while processing 'task_names'", False),
    ("q.enqueue('t', Endless())", MemoryError, "while processing 'payload'", False),
    # Library exceptions that reach the boundary.
    ("probe.throw_library('bad_alloc')", MemoryError, "", False),
    ("probe.throw_library('length_error')", RuntimeError, "vector::reserve", False),
    ("probe.throw_library('system_error')", RuntimeError, "Resource temporarily unavailable", False),
    # Values refused at construction rather than at first use.
    ("Z(db, default_timeout=2**62)", ValueError, "default_timeout too large, would overflow", False),
    ("Z(db, default_timeout=-1)", ValueError, "default_timeout must be non-negative", False),
    ("Z(db, default_retry=-1)", ValueError, "default_retry must be non-negative", False),
    ("Z(db, scheduler_poll_interval_ms=2**63)", ValueError, "scheduler_poll_interval_ms must be from 0 to", False),
    # Names SQLite would give each pooled connection privately, and a name it would cut.
    ("Z(':memory:')", ValueError, PRIVATE_DATABASE, False),
    ("Z('')", ValueError, PRIVATE_DATABASE, False),
    ("Z('file::memory:?cache=shared')", ValueError, PRIVATE_DATABASE, False),
    ("Z('file:jobs?mode=memory&cache=shared')", ValueError, PRIVATE_DATABASE, False),
    ("Z('file:jobs?mode=%6demory')", ValueError, PRIVATE_DATABASE, False),
    ("Z('file:/jobs.db?vfs=memdb')", ValueError, PRIVATE_DATABASE, False),
    ("Z(db + '\\0evil')", ValueError, "db_path must not contain a NUL character", False),
    # The contract floor is written only through its guard.
    ("q.set_setting('contract:min_sdk', '999')", ValueError, "cannot require contract 999: this build speaks", False),
    ("q.set_setting('contract:min_sdk', '1')", ValueError, "cannot require contract 1: 2 is the oldest", False),
    ("q.set_setting('contract:min_sdk', 'not-a-number')", ValueError,
     'cannot require contract "not-a-number": a contract level is a whole number', False),
    ("q.set_setting_if('contract:min_sdk', None, '3')", ValueError, "cannot require contract 3", False),
    ("q.set_setting('contract:max_sdk', '999')", ValueError, "cannot require contract 999", False),
    # Setting keys with a NUL would be read back cut.
    ("q.set_setting('a\\0b', 'v')", ValueError, "key must not contain a NUL character", False),
    ("q.set_setting_if('a\\0b', None, 'v')", ValueError, "key must not contain a NUL character", False),
    ("q.get_setting('a\\0b')", ValueError, "key must not contain a NUL character", False),
    ("q.delete_setting('a\\0b')", ValueError, "key must not contain a NUL character", False),
    # Numbers checked, never wrapped or taken with a meaningless sign.
    ("q.purge_completed(-10**9)", ValueError, "older_than_seconds must be non-negative", False),
    ("q.enqueue('t', b'', timeout=-1)", ValueError, "timeout must be non-negative", False),
    ("q.enqueue('t', b'', max_retries=-1)", ValueError, "max_retries must be non-negative", False),
    ("q.enqueue_batch(['t', 't'], [b'', b''], timeouts=[1, -1])", ValueError, "timeout must be non-negative", False),
    ("q.enqueue_batch(['t'], [b''], max_retries_list=[-1])", ValueError, "max_retries must be non-negative", False),
    ("q.run_worker({}, [T.PyTaskConfig('t', max_concurrent=-1)])", ValueError,
     "invalid max_concurrent -1 for task t: expected a whole number of at least 0", False),
    ("q.run_worker({}, [], queue_configs='{\"default\": {\"max_concurrent\": 4294967296}}')", ValueError,
     "invalid max_concurrent 4294967296 for queue default: expected a whole number from 0 to 4294967295", False),
    ("q.run_worker({}, [], queue_configs='{\"default\": {\"max_concurrent\": -1}}')", ValueError,
     "invalid max_concurrent -1 for queue default", False),
    # Queue settings that do not parse.
    ("q.run_worker({}, [], queue_configs='not json {')", ValueError, "queue_configs is not valid JSON: ", False),
    ("q.run_worker({}, [], queue_configs='[{\"default\": {}}]')", ValueError,
     "queue_configs must be a JSON object keyed by queue name, got an array", False),
    # One mistake, one exception type, and a type error names its argument.
    ("q.enqueue('t', b'', debounce_key='k', debounce_window_ms=-1, debounce_max_wait_ms=10)", ValueError,
     "debounce window_ms must be positive, got -1", False),
    ("q.declare_topic('t', 'log', retention_ms=-5)", ValueError, "topic retention_ms must be non-negative", False),
    ("q.run_worker({}, [T.PyTaskConfig('t'), 'not a config'])", TypeError, "while processing 'task_configs'", False),
    ("q.enqueue('t', 'text')", TypeError, "while processing 'payload'", False),
    # Names are refused alike on every backend: PostgreSQL stores no NUL and indexes bounded entries.
    ("q.enqueue('t\\0x', b'')", ValueError, Exactly("task_name must not contain a NUL character"), False),
    ("q.enqueue('t', b'', queue='q\\0x')", ValueError, Exactly("queue must not contain a NUL character"), False),
    ("q.enqueue('t', b'', unique_key='k\\0x')", ValueError,
     Exactly("unique_key must not contain a NUL character"), False),
    ("q.enqueue('t', b'', debounce_key='k\\0', debounce_window_ms=10, debounce_max_wait_ms=10)", ValueError,
     Exactly("debounce_key must not contain a NUL character"), False),
    ("q.enqueue('t' * 1025, b'')", ValueError,
     Exactly("task_name is 1025 bytes, over the limit of 1024 bytes for a name"), False),
    ("q.enqueue('t', b'', unique_key='k' * 10**6)", ValueError,
     Exactly("unique_key is 1000000 bytes, over the limit of 1024 bytes for a name"), False),
    ("q.enqueue_batch(['a', 'b\\0'], [b'', b''])", ValueError,
     Exactly("task_names[1] must not contain a NUL character"), False),
    ("q.enqueue_batch(['a'], [b''], queues=['q' * 1025])", ValueError,
     Exactly("queues[0] is 1025 bytes, over the limit of 1024 bytes for a name"), False),
    ("q.enqueue_batch(['a'], [b''], unique_keys=['k\\0'])", ValueError,
     Exactly("unique_keys[0] must not contain a NUL character"), False),
    ("open(namespace='n\\0')", ValueError, Exactly("namespace must not contain a NUL character"), False),
    ("open(namespace='n' * 1025)", ValueError,
     Exactly("namespace is 1025 bytes, over the limit of 1024 bytes for a name"), False),
    ("q.run_worker({}, [], queues=['a', 'q\\0'])", ValueError,
     Exactly("queues[1] must not contain a NUL character"), False),
    # Payloads just over the backend's limit, refused before any byte is sent.
    ("q.enqueue('t', bytes(limit + 1))", ValueError,
     Exactly("payload is {over} bytes, over the {backend} limit of {limit} bytes"), False),
    ("q.enqueue_batch(['t', 't'], [b'', bytearray(limit + 1)])", ValueError,
     Exactly("payloads[1] is {over} bytes, over the {backend} limit of {limit} bytes"), False),
    # Every per-job list of a batch gives one value per job.
    ("q.enqueue_batch(['t'] * 3, [b''] * 3, queues=['a'])", ValueError,
     Exactly("queues has 1 item(s) but there are 3 job(s); give one value (or None) per job"), False),
    ("q.enqueue_batch(['t'], [b''], priorities=[1, 2])", ValueError,
     Exactly("priorities has 2 item(s) but there are 1 job(s); give one value (or None) per job"), False),
    ("q.enqueue_batch(['t'] * 2, [b''] * 2, result_ttl_list=[])", ValueError,
     Exactly("result_ttl_list has 0 item(s) but there are 2 job(s); give one value (or None) per job"), False),
    # Worker and queue options that used to be taken without a word.
    ("T.PyTaskConfig('t', max_retries=-1)", ValueError, Exactly("max_retries must be non-negative"), False),
    ("q.run_worker({}, [], threads=-1)", ValueError, Exactly("threads must be at least 1, got -1"), False),
    ("q.run_worker({}, [], pool='bogus')", ValueError, Exactly(
        "unknown pool 'bogus': pass pool=\"prefork\" for child processes, or None for threads and coroutines"),
     False),
    ("open(pool_size=0)", ValueError, Exactly("pool_size must be at least 1"), False),
    # Connection settings that used to be cut, defaulted or let into the server's catalogs.
    ("Z(backend='postgres', db_url=PG_URL + '\\0evil')", ValueError,
     Exactly("db_url must not contain a NUL character"), False),
    ("Z(backend='redis', db_url=REDIS_URL + '\\0evil')", ValueError,
     Exactly("db_url must not contain a NUL character"), False),
    ("Z(backend='postgres', db_url='')", ValueError, Exactly("db_url must not be empty"), False),
    ("Z(backend='redis', db_url='')", ValueError, Exactly("db_url must not be empty"), False),
    ("Z(backend='postgres', db_url=PG_URL, schema='information_schema')", RuntimeError,
     Exactly(f"config error: Invalid schema name 'information_schema': {SYSTEM_SCHEMA}"), False),
    ("Z(backend='postgres', db_url=PG_URL, schema='pg_catalog')", RuntimeError,
     Exactly(f"config error: Invalid schema name 'pg_catalog': {SYSTEM_SCHEMA}"), False),
]


def backends_of(code, isolated):
    if isolated or re.search(r"\bdb\b|\bprobe\.|\bZ\(", code):
        return ("sqlite",)
    return BACKENDS


def described(error):
    """The exception's text and its notes, one per line."""
    return "\n".join([str(error), *getattr(error, "__notes__", [])])


CHILD = """
import sys
import _tarvok as T
Z = T.ZeRezur
db = sys.argv[1]
q = Z(db, workers=1)
try:
    exec(sys.argv[2])
except BaseException as error:
    print(type(error).__name__)
    print("\\n".join([str(error), *getattr(error, "__notes__", [])]))
else:
    print("no exception")
"""


@pytest.mark.parametrize(
    "backend, code, kind, fragment, isolated",
    [
        pytest.param(backend, *case, id=f"{backend}-{case[0]}")
        for case in BAD_INPUTS
        for backend in backends_of(case[0], case[3])
    ],
)
def test_bad_input_raises_a_clear_exception(stores, db, backend, code, kind, fragment, isolated):
    if SANITIZED and "Endless()" in code:
        pytest.skip("AddressSanitizer aborts an impossible allocation rather than throw bad_alloc")
    if isolated:
        done = subprocess.run([sys.executable, "-c", CHILD, db, code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"ended by signal or error {done.returncode}: {done.stderr[-2000:]}"
        name, _, text = done.stdout.partition("\n")
        assert name == kind.__name__, done.stdout
        assert fragment in text
        return
    store = stores(backend)
    q = store.open(workers=1)
    limit = PAYLOAD_LIMITS[backend]
    scope = {"q": q, "open": store.open, "db": db, "Z": ZeRezur, "T": _tarvok, "probe": probe,
             "Endless": Endless, "limit": limit, "PG_URL": PG_URL, "REDIS_URL": REDIS_URL}
    with pytest.raises(kind) as raised:
        exec(code, scope)
    assert type(raised.value) is kind
    if isinstance(fragment, Exactly):
        assert str(raised.value) == fragment.format(backend=backend, limit=limit, over=limit + 1)
    else:
        assert fragment in described(raised.value)
    # Refused before anything was started or stored.
    assert q.list_workers() == []
    assert store.live_job_count() == 0
    assert q.list_settings() == {}


def test_a_refused_floor_leaves_the_storage_open_to_new_handles(db):
    q = ZeRezur(db)
    with pytest.raises(ValueError):
        q.set_setting("contract:min_sdk", "999")
    assert ZeRezur(db, auto_migrate=False).min_contract() == 2
    # The guard passes this build's own level, written the way set_min_contract writes it.
    q.set_setting("contract:min_sdk", " +2 ")
    assert q.get_setting("contract:min_sdk") == "2"
    assert q.set_setting_if("contract:min_sdk", "2", "2") is True
    assert q.delete_setting("contract:min_sdk") is True
    assert ZeRezur(db).min_contract() == 2
    # Other keys stay free-form, those under other reserved prefixes included.
    q.set_setting("contract-notes", "999")
    q.set_setting("quota:default", "not json")
    assert q.list_settings() == {"contract-notes": "999", "quota:default": "not json"}


def test_stored_keys_are_listed_whole(db):
    q = ZeRezur(db)
    put_setting(db, "a\0b", "1")
    put_setting(db, "a\0c", "2")
    assert q.list_settings() == {"a\0b": "1", "a\0c": "2"}


# ---- opening storage that cannot hold a queue ----


def can_mount():
    return os.geteuid() == 0 and subprocess.run(["mount", "--version"], capture_output=True).returncode == 0


@contextlib.contextmanager
def mounted_read_only(path, source):
    """`path` mounted read-only: a small tmpfs filled by `source(path)`, or skip where mounting fails.

    The size leaves room for a freshly migrated database with its write-ahead log (about 1 MB).
    """
    os.makedirs(path)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", path], capture_output=True).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        source(path)
        subprocess.run(["mount", "-o", "remount,ro", path], check=True, capture_output=True)
        yield path
    finally:
        subprocess.run(["umount", path], capture_output=True)


@contextlib.contextmanager
def read_only_directory(path):
    """An empty directory nobody may write to. Root ignores permission bits, so there it is mounted read-only."""
    if os.geteuid() != 0:
        os.makedirs(path)
        os.chmod(path, 0o555)
        try:
            yield path
        finally:
            os.chmod(path, 0o755)
        return
    if not can_mount():
        pytest.skip("running as root without mount: a directory cannot be made read-only")
    with mounted_read_only(path, lambda _: None) as directory:
        yield directory


def migrated_database(directory):
    ZeRezur(os.path.join(directory, "q.db"))


@pytest.mark.parametrize(
    "make, reasons",
    [
        pytest.param("text file", ["file is not a database"], id="a text file"),
        pytest.param("cut database", ["database disk image is malformed"], id="a damaged database"),
        pytest.param("read-only directory", ["unable to open database file"], id="a read-only directory"),
        # A cleanly closed database has no shared-memory file, which SQLite cannot make there, so it
        # refuses to open it; one left with its write-ahead log opens and refuses the first write.
        pytest.param(
            "read-only file system",
            ["unable to open database file", "attempt to write a readonly database"],
            id="a read-only file system",
        ),
    ],
)
def test_storage_that_cannot_be_opened_fails_at_once_with_sqlites_reason(tmp_path, make, reasons):
    with contextlib.ExitStack() as stack:
        if make == "text file":
            path = tmp_path / "notes.txt"
            path.write_text("not a database\n" * 300)
        elif make == "cut database":
            path = tmp_path / "q.db"
            migrated_database(tmp_path)
            os.truncate(path, 1024)
        elif make == "read-only directory":
            path = os.path.join(stack.enter_context(read_only_directory(str(tmp_path / "ro"))), "q.db")
        else:
            if not can_mount():
                pytest.skip("mounting a read-only file system needs root and mount")
            path = os.path.join(stack.enter_context(mounted_read_only(str(tmp_path / "ro"), migrated_database)), "q.db")
        with pytest.raises(RuntimeError) as raised:
            ZeRezur(str(path))
    # SQLite's reason, from the pool or from the first write after it; only a busy or locked
    # database is waited for, and its failure would read "timed out waiting for connection".
    expected = [f"connection pool error: {reason}: {path}" for reason in reasons]
    expected += [f"storage error: {reason}" for reason in reasons]
    assert str(raised.value) in expected


# ---- one name rule for every name ----

# (call with N for the name, the argument the refusal names). Every call that takes a task, queue,
# topic, subscription, lock, setting, periodic, namespace or workflow name, or a workflow node name.
NAME_CALLS = [
    ("q.enqueue(N, b'')", "task_name"),
    ("q.enqueue('t', b'', queue=N)", "queue"),
    ("q.enqueue_batch(['t'], [b''], queues=[N])", "queues[0]"),
    ("q.dead_letters_by_task(N)", "task_name"),
    ("q.purge_dead_by_task(N)", "task_name"),
    ("q.list_jobs(queue=N)", "queue"),
    ("q.list_jobs(task_name=N)", "task_name"),
    ("q.list_jobs(namespace=N)", "namespace"),
    ("q.list_jobs_after(queue=N)", "queue"),
    ("q.list_jobs_filtered(task_name=N)", "task_name"),
    ("q.list_jobs_filtered_after(namespace=N)", "namespace"),
    ("q.write_task_log('j', N, 'info', 'm')", "task_name"),
    ("q.query_task_logs(task_name=N)", "task_name"),
    ("q.get_metrics(task_name=N)", "task_name"),
    ("q.register_periodic(N, 't', '* * * * *')", "name"),
    ("q.register_periodic('p', N, '* * * * *')", "task_name"),
    ("q.register_periodic('p', 't', '* * * * *', queue=N)", "queue"),
    ("q.delete_periodic(N)", "name"),
    ("q.pause_periodic(N)", "name"),
    ("q.resume_periodic(N)", "name"),
    ("q.get_setting(N)", "key"),
    ("q.set_setting(N, 'v')", "key"),
    ("q.set_setting_if(N, None, 'v')", "key"),
    ("q.delete_setting(N)", "key"),
    ("q.stats_by_queue(N)", "queue_name"),
    ("q.count_pending_by_queue(N)", "queue_name"),
    ("q.pause_queue(N)", "queue_name"),
    ("q.resume_queue(N)", "queue_name"),
    ("q.purge_queue(N)", "queue_name"),
    ("q.revoke_task(N)", "task_name"),
    ("q.acquire_lock(N, 'o')", "lock_name"),
    ("q.acquire_lock('l', N)", "owner_id"),
    ("q.extend_lock(N, 'o')", "lock_name"),
    ("q.release_lock(N, 'o')", "lock_name"),
    ("q.get_lock_info(N)", "lock_name"),
    ("q.publish(N, b'')", "topic"),
    ("q.declare_topic(N, 'log')", "name"),
    ("q.register_subscription(N, 's', 't')", "topic"),
    ("q.register_subscription('t', N, 't')", "subscription_name"),
    # The task and queue of the jobs every publish makes for the subscription.
    ("q.register_subscription('t', 's', N)", "task_name"),
    ("q.register_subscription('t', 's', 't', queue=N)", "queue"),
    ("q.list_subscriptions(N)", "topic"),
    ("q.unsubscribe(N, 's')", "topic"),
    ("q.unsubscribe('t', N)", "subscription_name"),
    ("q.set_subscription_active('t', N, False)", "subscription_name"),
    ("q.read_topic_messages('t', N, 1)", "subscription_name"),
    ("q.ack_topic_cursor(N, 's', '0')", "topic"),
    ("q.lease_topic_messages('t', N, 1, 1000)", "subscription_name"),
    ("q.ack_message('t', N, 'm')", "subscription_name"),
    ("q.nack_message(N, 's', 'm')", "topic"),
    ("open(namespace=N)", "namespace"),
    ("q.run_worker({}, [], queues=[N])", "queues[0]"),
    # Workflow submission: the run's name and queue, and every node's name, task and queue.
    ("q.submit_workflow(N, 1, b'', '{}', {})", "name"),
    ("q.submit_workflow('w', 1, b'', '{}', {}, queue_default=N)", "queue_default"),
    ("q.submit_workflow('w', 1, b'', json.dumps({N: {'task_name': 't'}}), {})", "step_metadata_json node name"),
    ("q.submit_workflow('w', 1, b'', json.dumps({'a': {'task_name': N}}), {})", "step_metadata_json task_name"),
    ("q.submit_workflow('w', 1, b'', json.dumps({'a': {'task_name': 't', 'queue': N}}), {})",
     "step_metadata_json queue"),
    ("q.submit_workflow('w', 1, b'', '{}', {N: b''})", "node_payloads node name"),
    ("q.submit_workflow('w', 1, b'', '{}', {}, deferred_node_names=[N])", "deferred_node_names node name"),
    ("q.submit_workflow('w', 1, b'', '{}', {}, cache_hit_nodes={N: 'h'})", "cache_hit_nodes node name"),
    ("q.submit_workflow('w', 1, b'', '{}', {}, parent_node_name=N)", "parent_node_name"),
    ("q.set_workflow_node_running('r', N)", "node_name"),
    ("q.set_workflow_node_waiting_approval('r', N)", "node_name"),
    ("q.set_workflow_node_fan_out_count('r', N, 1)", "node_name"),
    ("q.fail_workflow_node('r', N, 'e')", "node_name"),
    ("q.skip_workflow_node('r', N)", "node_name"),
    ("q.resolve_workflow_gate('r', N, True)", "node_name"),
    ("q.set_workflow_node_compensation_job('r', N, 'j', 0)", "node_name"),
    ("q.set_workflow_node_compensated('r', N, 0)", "node_name"),
    ("q.set_workflow_node_compensation_failed('r', N, 'e', 0)", "node_name"),
    ("q.expand_fan_out('r', N, [], [], 't', 'q', 0, 0, 0)", "parent_node_name"),
    ("q.expand_fan_out('r', 'p', [N], [b''], 't', 'q', 0, 0, 0)", "child_names[0]"),
    ("q.expand_fan_out('r', 'p', [], [], N, 'q', 0, 0, 0)", "task_name"),
    ("q.expand_fan_out('r', 'p', [], [], 't', N, 0, 0, 0)", "queue"),
    ("q.create_deferred_job('r', N, b'', 't', 'q', 0, 0, 0)", "node_name"),
    ("q.create_deferred_job('r', 'n', b'', N, 'q', 0, 0, 0)", "task_name"),
    ("q.create_deferred_job('r', 'n', b'', 't', N, 0, 0, 0)", "queue"),
    ("q.check_fan_out_completion('r', N)", "parent_node_name"),
    ("q.list_workflow_runs(N)", "definition_name"),
    ("q.list_workflow_runs_after(N)", "definition_name"),
]

# (bad name, the refusal after the argument's name).
BAD_NAMES = [
    ("n\0x", "must not contain a NUL character"),
    ("n" * 1025, "is 1025 bytes, over the limit of 1024 bytes for a name"),
    ("n" * 10**6, "is 1000000 bytes, over the limit of 1024 bytes for a name"),
]


@pytest.mark.parametrize("backend", BACKENDS)
def test_every_name_is_held_to_one_rule_before_any_storage_work(stores, backend):
    store = stores(backend)
    q = store.open(workers=1)
    wrong = []
    for code, argument in NAME_CALLS:
        for name, refusal in BAD_NAMES:
            try:
                exec(code, {"q": q, "open": store.open, "N": name, "json": json})
            except ValueError as error:
                if str(error) != f"{argument} {refusal}":
                    wrong.append(f"{code} with {len(name)} bytes: {str(error)[:200]}")
            except Exception as error:
                wrong.append(f"{code} with {len(name)} bytes: {type(error).__name__} {str(error)[:200]}")
            else:
                wrong.append(f"{code} with {len(name)} bytes: no exception")
    assert wrong == []
    # Nothing reached storage.
    assert store.live_job_count() == 0
    assert q.list_settings() == {}
    assert q.list_periodic() == []
    assert q.list_subscriptions() == []
    assert q.list_declared_topics() == []


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("argument", ["metadata_like", "error_like"])
def test_a_filter_text_too_long_for_any_backend_is_refused_alike(stores, backend, argument):
    q = stores(backend).open(workers=1)
    for call in (q.list_jobs_filtered, q.list_jobs_filtered_after):
        with pytest.raises(ValueError) as raised:
            call(**{argument: "m" * 10**6})
        assert str(raised.value) == f"{argument} is 1000000 bytes, over the limit of 32768 bytes for a filter text"
        with pytest.raises(ValueError) as raised:
            call(**{argument: "m\0"})
        assert str(raised.value) == f"{argument} must not contain a NUL character"
        # The longest text taken still runs as a filter on every backend.
        assert call(**{argument: "m" * 32768}) in ([], ([], None))
