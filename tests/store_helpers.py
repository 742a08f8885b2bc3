"""A test's own store on one backend, and the few direct reads and writes tests make past the queue
API: a SQL arm (a SQLite file or a PostgreSQL schema, the same statements with `?` placeholders)
and a Redis arm (the documents and index keys the Redis backend writes under the test's prefix)."""

import json
import os
import sqlite3
import subprocess
from contextlib import closing

PG_URL = os.environ.get("TARVOK_TEST_PG_URL", "postgresql://postgres@127.0.0.1:5432/postgres")
REDIS_URL = os.environ.get("TARVOK_TEST_REDIS_URL", "redis://127.0.0.1:6379/0")

BACKENDS = ("sqlite", "postgres", "redis")


def run_psql(args, **kwargs):
    """`subprocess.run` of psql with `args`, without the sanitizer runtime a sanitized test run
    preloads: psql is not built for it, and its GSSAPI set-up deadlocks under that preload."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["psql", *args], env=env, capture_output=True, text=True, **kwargs)

# Job status codes as the SQL tables store them.
STATUS_CODES = {"pending": 0, "running": 1, "complete": 2, "failed": 3, "dead": 4, "cancelled": 5}


def open_location(location, **kwargs):
    """A queue on a store named by `Store.location`, as another process opens it.

    A Redis location sets this process's TARVOK_REDIS_KEY_PREFIX, which the queue reads when it opens.
    """
    import _tarvok

    if location.startswith("postgres:"):
        return _tarvok.ZeRezur(backend="postgres", db_url=PG_URL, schema=location[len("postgres:") :], **kwargs)
    if location.startswith("redis:"):
        # A Redis queue takes its key prefix from the environment when it is built.
        os.environ["TARVOK_REDIS_KEY_PREFIX"] = location[len("redis:") :]
        return _tarvok.ZeRezur(backend="redis", db_url=REDIS_URL, **kwargs)
    return _tarvok.ZeRezur(db_path=location, **kwargs)


class Store:
    """One fresh store of `backend`: every `open()` reaches the same data, as the processes of one
    deployment do. `location` names it for another process ("postgres:<schema>", "redis:<prefix>"
    or the SQLite file's path)."""

    def __init__(self, backend, location, resp=None):
        self.backend = backend
        self.location = location
        self.resp = resp  # the Redis arm's client
        self.prefix = location[len("redis:") :] if backend == "redis" else None

    @property
    def is_sql(self):
        return self.backend != "redis"

    def open(self, **kwargs):
        return open_location(self.location, **kwargs)

    # ---- the SQL arm ----

    def rows(self, sql, params=(), as_text=False):
        """Rows of a direct read, `?` placeholders bound. PostgreSQL's values come back as text with
        `as_text`, else integers and booleans as such."""
        self._need_sql("rows")
        if self.backend == "postgres":
            return pg_rows(self.location[len("postgres:") :], sql, params, as_text)
        with closing(sqlite3.connect(self.location)) as conn:
            return conn.execute(sql, params).fetchall()

    def execute(self, sql, params=()):
        self._need_sql("execute")
        if self.backend == "postgres":
            pg_rows(self.location[len("postgres:") :], sql, params)
            return
        with closing(sqlite3.connect(self.location)) as conn:
            conn.execute(sql, params)
            conn.commit()

    def _need_sql(self, what):
        if not self.is_sql:
            raise ValueError(f"{what} reads SQL tables; the {self.backend} store has none")

    # ---- the Redis arm ----

    def key(self, *parts):
        """The Redis key of `parts` under the test's prefix; names that keys hold as segments go
        through `segment`."""
        return self.prefix + ":".join(str(p) for p in parts)

    def doc(self, *parts):
        text = self.resp.call("GET", self.key(*parts))
        return None if text is None else json.loads(text)

    def put_doc(self, value, *parts):
        self.resp.call("SET", self.key(*parts), json.dumps(value))

    # ---- reads and writes on every backend ----

    def job(self, job_id, archived=None):
        """The stored record of a job as a dict, `status` as its code: the live one or else the
        archived one; only the archived one with `archived=True`, only the live one with False."""
        places = {None: ("live", "archived"), True: ("archived",), False: ("live",)}[archived]
        for place in places:
            if self.is_sql:
                table = "jobs" if place == "live" else "archived_jobs"
                columns = self.columns(table)
                found = self.rows(f"SELECT {', '.join(columns)} FROM {table} WHERE id = ?", (job_id,))
                record = dict(zip(columns, found[0])) if found else None
            else:
                record = self.doc("job" if place == "live" else "archived", job_id)
                if record is not None:
                    record["status"] = status_code(record["status"])
            if record is not None:
                return record
        return None

    def set_job_fields(self, job_id, **fields):
        """Overwrites stored fields of a live or archived job (a creation time keeps the Redis
        listing index in step)."""
        if self.is_sql:
            assignments = ", ".join(f"{name} = ?" for name in fields)
            for table in ("jobs", "archived_jobs"):
                self.execute(f"UPDATE {table} SET {assignments} WHERE id = ?", (*fields.values(), job_id))
            return
        for place in ("job", "archived"):
            record = self.doc(place, job_id)
            if record is not None:
                record.update(fields)
                self.put_doc(record, place, job_id)
                if place == "job" and "created_at" in fields:
                    self.resp.call("ZADD", self.key("jobs:all"), -fields["created_at"], job_id)

    def recorded_dependencies(self):
        """Every (job, job it depends on) pair the store keeps."""
        if self.is_sql:
            return sorted(self.rows("SELECT job_id, depends_on_job_id FROM job_dependencies"))
        pairs = []
        for key in self.scan_keys(self.key("job", "*", "depends_on")):
            job_id = key[len(self.key("job", "")) : -len(":depends_on")]
            pairs += [(job_id, dep) for dep in self.resp.call("SMEMBERS", key)]
        return sorted(pairs)

    def scan_keys(self, pattern):
        """The keys matching `pattern`, a glob whose literal part is escaped by the caller."""
        from redis_helpers import glob_escape

        literal, _, rest = pattern.partition("*")
        found, cursor = [], "0"
        while True:
            cursor, keys = self.resp.call("SCAN", cursor, "MATCH", glob_escape(literal) + "*" + rest, "COUNT", 500)
            found += keys
            if cursor == "0":
                return found

    AUDIT_FIELDS = ("namespace", "principal_kind", "token_id", "principal", "operation", "target_kind", "target",
                    "outcome", "access")

    def audit_records(self):
        """Every stored audit record as a tuple of AUDIT_FIELDS, by operation and target kind."""
        if self.is_sql:
            records = self.rows(f"SELECT {', '.join(self.AUDIT_FIELDS)} FROM audit_log", as_text=True)
        else:
            records = []
            for key in self.scan_keys(self.key("audit", "rec", "*")):
                record = json.loads(self.resp.call("GET", key))
                records.append(tuple(record[f] for f in self.AUDIT_FIELDS))
        return sorted(records, key=lambda r: (r[4], r[5]))

    def dead_letter_count(self):
        if self.is_sql:
            return self.rows("SELECT COUNT(*) FROM dead_letter")[0][0]
        return self.resp.call("ZCARD", self.key("dlq:all"))

    def shift_replays(self, original_job_id, by_ms):
        """Moves every replay of a job `by_ms` later (negative: earlier)."""
        if self.is_sql:
            self.execute("UPDATE replay_history SET replayed_at = replayed_at + ? WHERE original_job_id = ?",
                         (by_ms, original_job_id))
            return
        for replay_id in self.resp.call("LRANGE", self.key("replay:by_original", original_job_id), 0, -1):
            record = self.doc("replay", replay_id)
            record["replayed_at"] += by_ms
            self.put_doc(record, "replay", replay_id)

    def columns(self, table):
        if self.backend == "postgres":
            return [r[0] for r in self.rows(
                "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                "AND table_name = ? ORDER BY ordinal_position", (table,))]
        return [r[1] for r in self.rows(f"PRAGMA table_info({table})")]

    def run_attempt(self, job_id, attempt, owner="w"):
        """The job Running on `attempt` under an execution claim of `owner` (epoch 7), as a claim
        leaves it."""
        if self.is_sql:
            self.execute("UPDATE jobs SET status = 1, retry_count = ?, started_at = 1 WHERE id = ?",
                         (attempt, job_id))
            self.execute("DELETE FROM execution_claims WHERE job_id = ?", (job_id,))
            self.execute("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (?, ?, 1, 7)",
                         (job_id, owner))
            return
        job = self.doc("job", job_id)
        previous = status_code(job["status"])
        job.update(status="Running", retry_count=attempt, started_at=1)
        self.put_doc(job, "job", job_id)
        self.resp.call("ZREM", self.key("queue", job["queue"], "pending"), job_id)
        self.resp.call("SREM", self.key("jobs:status", previous), job_id)
        self.resp.call("SADD", self.key("jobs:status", 1), job_id)
        self.resp.call("SET", self.key("exec_claim", job_id), f"{owner}:1.7")

    def delete_job(self, job_id):
        """The live job vanishes (its document or row only)."""
        if self.is_sql:
            self.execute("DELETE FROM jobs WHERE id = ?", (job_id,))
            return
        self.resp.call("DEL", self.key("job", job_id))

    def live_job_count(self):
        if self.is_sql:
            return self.rows("SELECT COUNT(*) FROM jobs")[0][0]
        return self.resp.call("ZCARD", self.key("jobs:all"))

    def setting(self, key):
        if self.is_sql:
            found = self.rows("SELECT value FROM dashboard_settings WHERE key = ?", (key,), as_text=True)
            return found[0][0] if found else None
        return self.resp.call("HGET", self.key("dashboard:settings"), key)

    def put_setting(self, key, value):
        """Writes a setting past the queue's checks (a value the API would refuse)."""
        if self.is_sql:
            self.execute(
                "INSERT INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = 0",
                (key, value),
            )
            return
        self.resp.call("HSET", self.key("dashboard:settings"), key, value)

    def expire_lock(self, name, expires_at):
        """Moves a lock's expiry, as if its lease had run out at `expires_at`."""
        if self.is_sql:
            self.execute("UPDATE distributed_locks SET expires_at = ? WHERE lock_name = ?", (expires_at, name))
            return
        self.resp.call("HSET", self.key("lock", name), "expires_at", expires_at)

    def register_worker(self, worker_id, namespace=None, heartbeat=None):
        """A registered worker of 4 threads and pid 77, as a worker's start-up records one."""
        import time

        beat = time.time_ns() // 1_000_000 if heartbeat is None else heartbeat
        if self.is_sql:
            self.execute(
                "INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads, pid, namespace) "
                "VALUES (?, ?, 'default', 'active', 4, 77, ?)",
                (worker_id, beat, namespace),
            )
            return
        fields = {"last_heartbeat": beat, "queues": "default", "status": "active", "tags": "", "resources": "",
                  "resource_health": "", "threads": 4, "started_at": beat, "hostname": "", "pid": 77,
                  "pool_type": "", "sdk": "", "sdk_version": "", "registry_fingerprint": "",
                  "namespace": namespace_key_segment(namespace)}
        self.resp.call("HSET", self.key("worker", worker_id), *[v for kv in fields.items() for v in kv])
        self.resp.call("SADD", self.key("workers:all"), worker_id)

    def put_breaker(self, task_name, state):
        """A circuit breaker of `task_name` with the stored state code `state` (0 closed, 1 open,
        2 half open)."""
        code = state
        if self.is_sql:
            self.execute(
                "INSERT INTO circuit_breakers (task_name, state, failure_count, threshold, window_ms, cooldown_ms, "
                "half_open_max_probes, half_open_success_rate, half_open_probe_count, half_open_success_count, "
                "half_open_failure_count) VALUES (?, ?, 3, 5, 60000, 30000, 5, 0.8, 0, 0, 0)",
                (task_name, code),
            )
            return
        record = {"task_name": task_name, "state": code, "failure_count": 3,
                  "last_failure_at": None, "opened_at": None, "half_open_at": None, "threshold": 5,
                  "window_ms": 60000, "cooldown_ms": 30000}
        self.put_doc(record, "cb", segment(task_name))
        self.resp.call("SADD", self.key("cb:all"), task_name)

    def age_log_lines(self, message, logged_at):
        """Moves the time of every task log line with `message`, as if logged at `logged_at`."""
        if self.is_sql:
            self.execute("UPDATE task_logs SET logged_at = ? WHERE message = ?", (logged_at, message))
            return
        for line_id in self.resp.call("ZRANGE", self.key("logs:all"), 0, -1):
            line = self.doc("log", line_id)
            if line["message"] == message:
                line["logged_at"] = logged_at
                self.put_doc(line, "log", line_id)
                self.resp.call("ZADD", self.key("logs:all"), logged_at, line_id)
                self.resp.call("ZADD", self.key("logs:by_job", line["job_id"]), logged_at, line_id)

    def put_metric(self, metric_id, task_name, recorded_at, namespace=None):
        """A metric of a succeeded run of job "j": 5 ns of wall time, 6 bytes of memory."""
        if self.is_sql:
            self.execute(
                "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
                "namespace) VALUES (?, ?, 'j', 5, 6, TRUE, ?, ?)",
                (metric_id, task_name, recorded_at, namespace),
            )
            return
        record = {"id": metric_id, "task_name": task_name, "job_id": "j", "wall_time_ns": 5, "memory_bytes": 6,
                  "succeeded": True, "recorded_at": recorded_at, "namespace": namespace}
        self.put_doc(record, "metric", metric_id)
        self.resp.call("ZADD", self.key("metrics:all"), recorded_at, metric_id)
        self.resp.call("ZADD", self.key("metrics:by_task", task_name), recorded_at, metric_id)

    def put_job_error(self, error_id, job_id, attempt, failed_at, error="e"):
        if self.is_sql:
            self.execute("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (?, ?, ?, ?, ?)",
                         (error_id, job_id, attempt, error, failed_at))
            return
        record = {"id": error_id, "job_id": job_id, "attempt": attempt, "error": error, "failed_at": failed_at}
        self.resp.call("RPUSH", self.key("job_errors", job_id), json.dumps(record))

    def periodic_args_and_zone(self, name):
        """The stored args (bytes) and timezone of the default namespace's periodic task `name`."""
        if self.backend == "sqlite":
            ((args, zone),) = self.rows("SELECT args, timezone FROM periodic_tasks WHERE name = ?", (name,))
            return args, zone
        if self.backend == "postgres":
            ((args, zone),) = self.rows("SELECT encode(args, 'hex'), timezone FROM periodic_tasks WHERE name = ?",
                                        (name,), as_text=True)
            return (None if args is None else bytes.fromhex(args)), zone
        record = self.doc("periodic", "-", name)
        return (None if record["args"] is None else bytes(record["args"])), record["timezone"]

    def set_periodic_fields(self, name, **fields):
        """Overwrites stored fields of the default namespace's periodic task `name`."""
        if self.is_sql:
            assignments = ", ".join(f"{field} = ?" for field in fields)
            self.execute(f"UPDATE periodic_tasks SET {assignments} WHERE name = ?", (*fields.values(), name))
            return
        record = self.doc("periodic", "-", name)
        record.update(fields)
        self.put_doc(record, "periodic", "-", name)

    def age_subscription(self, topic, name, created_at=0):
        if self.is_sql:
            self.execute("UPDATE topic_subscriptions SET created_at = ? WHERE topic = ? AND subscription_name = ?",
                         (created_at, topic, name))
            return
        parts = ("sub", segment(topic), segment(name))
        record = self.doc(*parts)
        record["created_at"] = created_at
        self.put_doc(record, *parts)

    def set_dead_letter_fields(self, entry_id, **fields):
        """Overwrites stored fields of a dead letter (a failure time keeps the Redis indexes in step)."""
        if self.is_sql:
            assignments = ", ".join(f"{name} = ?" for name in fields)
            self.execute(f"UPDATE dead_letter SET {assignments} WHERE id = ?", (*fields.values(), entry_id))
            return
        record = self.doc("dlq", entry_id)
        record.update(fields)
        self.put_doc(record, "dlq", entry_id)
        if "failed_at" in fields:
            self.resp.call("ZADD", self.key("dlq:all"), fields["failed_at"], entry_id)
            by_ns = self.key("dlq:by_ns", namespace_key_segment(record.get("namespace")))
            self.resp.call("ZADD", by_ns, fields["failed_at"], entry_id)


def status_code(status):
    return STATUS_CODES[status.lower()] if isinstance(status, str) else status


def segment(name):
    """A name as keys hold it: its length in bytes, ':' and the name."""
    return f"{len(name.encode())}:{name}"


def namespace_key_segment(namespace):
    return "-" if namespace is None else segment(namespace)


def pg_rows(schema, sql, params=(), as_text=False):
    """Rows of `sql` in `schema`, read with psql; each `?` is bound as a psql variable, never spliced."""
    parts = sql.split("?")
    if len(parts) - 1 != len(params):
        raise ValueError(f"{len(parts) - 1} placeholders for {len(params)} parameters")
    text = parts[0] + "".join(_pg_placeholder(i, params[i]) + part for i, part in enumerate(parts[1:]))
    # Unit and record separators, so values holding tabs or newlines (tracebacks) stay whole; NULL
    # prints as a marker of its own.
    args = [PG_URL, "-qAtX", "-F", "\x1f", "-R", "\x1e", "-v", "ON_ERROR_STOP=1", "-v", f"schema={schema}",
            "-P", f"null={_PG_NULL}"]
    for i, value in enumerate(params):
        if value is not None:
            args += ["-v", f"p{i}={_pg_param(value)}"]
    script = "SET search_path TO :\"schema\";\n" + text + ";\n"
    done = run_psql(args, input=script, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr.strip()}")
    records = done.stdout.rstrip("\n").split("\x1e")
    value = (lambda v: None if v == _PG_NULL else v) if as_text else _pg_value
    return [tuple(value(v) for v in record.split("\x1f")) for record in records if record]


_PG_NULL = "\x02null\x02"


class HeldPgRow:
    """`with HeldPgRow(schema, table, row_id) as held:` a psql session of its own holds the row locked
    (FOR UPDATE) until the block ends, so a write of that row waits while the rest of the store answers;
    `held.waiters()` counts the sessions waiting on it."""

    def __init__(self, schema, table, row_id):
        self.schema, self.table, self.row_id = schema, table, row_id

    def __enter__(self):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen(
            ["psql", PG_URL, "-qAtX", "-v", "ON_ERROR_STOP=1", "-v", f"schema={self.schema}", "-v",
             f"tbl={self.table}", "-v", f"id={self.row_id}"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.proc.stdin.write('SET search_path TO :"schema";\nBEGIN;\nSELECT pg_backend_pid();\n'
                              "SELECT count(*) FROM (SELECT 1 FROM :\"tbl\" WHERE id = :'id' FOR UPDATE) AS held;\n")
        self.proc.stdin.flush()
        self.pid = int(self.proc.stdout.readline())
        if int(self.proc.stdout.readline()) != 1:
            self.__exit__()
            raise RuntimeError(f"no row {self.row_id} in {self.table} to hold")
        return self

    def waiters(self):
        return pg_rows(self.schema, "SELECT count(*) FROM pg_stat_activity WHERE ? = ANY(pg_blocking_pids(pid))",
                       (self.pid,))[0][0]

    def __exit__(self, *exc):
        self.proc.communicate("COMMIT;\n", timeout=60)


def _pg_placeholder(i, value):
    if value is None:
        return "NULL"
    if isinstance(value, (bytes, bytearray)):
        return f"decode(:'p{i}', 'hex')"
    return f":'p{i}'"


def _pg_param(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return str(value)


def _pg_value(text):
    """psql's text of one value: integers as int, booleans as bool, NULL as None, the rest as text."""
    if text == _PG_NULL:
        return None
    try:
        return int(text)
    except ValueError:
        return {"t": True, "f": False}.get(text, text)
