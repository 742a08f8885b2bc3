"""Administration reads against a large history: every listing, count and statistics call of the
queue timed on a store of many finished jobs; prints a table and never fails on a figure.

    .venv/bin/python bench/bench_history.py [--jobs N] [--dead N] [--pending N] [--repeat N]
        [--backend sqlite|postgres|redis|all] [--pin CPUS] [--only WORD ...]
        [--sqlite-path FILE] [--pg-url URL] [--redis-url URL]

The store holds --jobs archived jobs spread over the last 6.9 days (1,000,000 by default; a smaller
figure makes a smaller store), one metric row each, job errors for every failed and dead job,
--dead dead letters and --pending live pending jobs. Jobs finish in groups sharing a millisecond,
as batches do, so keyset pages cross equal timestamps.

The history is not made by running a million jobs: a real worker runs a handful of template jobs
(one completes, one fails into the dead-letter queue) and the rows and keys it wrote are copied,
field by field, with new ids, times, queues, tasks and statuses: bulk INSERTs on SQLite, COPY on
PostgreSQL and a `redis-cli --pipe` stream on Redis. The pending jobs are real `enqueue_batch`
calls.

PostgreSQL and Redis run on private servers the bench starts on free loopback ports (an initdb
cluster and a redis-server, removed at the end), so the shared servers are never loaded with a
million rows. A store given with --sqlite-path, --pg-url or --redis-url (a server of your own) is
made on the first run and read again by later ones, so two builds are timed on the same data.
Each call runs --repeat times after one warm-up; the table gives the median and the slowest run in
milliseconds and the rows returned. "deep" is a page 90 % of the way into history (by offset for
the offset listings, by cursor for the keyset ones).
"""

import argparse
import csv
import itertools
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fault_servers import PrivatePostgres, PrivateRedis  # noqa: E402
from redis_helpers import Resp  # noqa: E402

from tarvok import _tarvok  # noqa: E402
from tarvok.context import encode_payload  # noqa: E402
from tarvok.worker import run_worker  # noqa: E402

DAY_MS = 86_400_000
SPAN_MS = int(6.9 * DAY_MS)  # inside the default 7-day retention
QUEUES = ["default", "emails", "reports", "billing"]
TASKS = ["send_email", "resize_image", "sync_account", "render_report", "charge_card", "notify", "index_doc",
         "export_csv"]
RARE_TASK = "reconcile_ledger"  # one job in a thousand
GROUP = 20  # jobs created in one millisecond (a batch)
FINISH_GROUP = 5  # jobs finished in one millisecond
STATUS = {"complete": 2, "failed": 3, "dead": 4, "cancelled": 5}


def uuid7(ms, n):
    """A version-7 UUID text for time `ms` whose remaining bits count `n`: ids of one millisecond sort by n."""
    return (f"{ms >> 16:08x}-{ms & 0xFFFF:04x}-7{(n >> 48) & 0xFFF:03x}-{8 | ((n >> 60) & 3):x}{(n >> 36) & 0xFFF:03x}-"
            f"{n & 0xFFFFFFFFF:012x}")


class History:
    """The shape of the made history: for archived job n, its id, times, queue, task and status."""

    def __init__(self, jobs, dead, now_ms):
        self.jobs, self.dead = jobs, dead
        self.start = now_ms - SPAN_MS
        groups = max(1, jobs // GROUP)
        self.step = max(1, SPAN_MS // groups)
        self.dead_every = max(1, jobs // max(1, dead)) if dead else 0

    def status(self, n):
        if self.dead_every and n % self.dead_every == 2 % self.dead_every and n // self.dead_every < self.dead:
            return "dead"
        return {0: "failed", 1: "cancelled"}.get(n % 100, "complete")

    def created(self, n):
        return self.start + (n // GROUP) * self.step

    def completed(self, n):
        return self.created(n) + 3 + (n % GROUP) // FINISH_GROUP

    def job_id(self, n):
        return uuid7(self.created(n), n)

    def queue(self, n):
        return QUEUES[n % len(QUEUES)]

    def task(self, n):
        return RARE_TASK if n % 1000 == 7 else TASKS[n % len(TASKS)]

    def metadata(self, n):
        return json.dumps({"tenant": f"t{n % 50}"}) if n % 3 == 0 else None

    def error_count(self, n):
        return {"failed": 2, "dead": 3}.get(self.status(n), 0)


# ---- templates: rows and keys written by a real worker ----------------------------------------


def make_templates(q):
    """Runs one job that completes and one that dies on `q`; returns their ids."""
    ok = q.enqueue("send_email", encode_payload(), metadata=json.dumps({"tenant": "t0"}))
    bad = q.enqueue("charge_card", encode_payload(), max_retries=1)
    done = threading.Event()
    seen = []

    def send_email():
        seen.append("ok")

    def charge_card():
        seen.append("bad")
        raise RuntimeError("card declined")

    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if q.get_job(ok.id).status == "complete" and q.dead_letters():
                break
            time.sleep(0.05)
        q.request_shutdown()
        done.set()

    threading.Thread(target=watch, daemon=True).start()
    run_worker(q, {"send_email": send_email, "charge_card": charge_card}, handle_signals=False,
               task_configs=[_tarvok.PyTaskConfig("charge_card", max_retries=1, retry_backoff=0.0,
                                                  retry_delays=[0.0])])
    done.wait()
    if q.get_job(ok.id).status != "complete" or not q.dead_letters():
        raise RuntimeError("the template jobs did not finish")
    return ok.id, bad.id


def add_pending(q, count):
    payload = encode_payload()
    for start in range(0, count, 1000):
        n = min(1000, count - start)
        q.enqueue_batch(["send_email"] * n, [payload] * n, queues=[QUEUES[(start + i) % len(QUEUES)] for i in range(n)])


# ---- SQL stores ---------------------------------------------------------------------------------


def archived_row(t, h, n):
    """Archived job n, the template row `t` with the fields that differ."""
    status = h.status(n)
    row = dict(t)
    created, completed = h.created(n), h.completed(n)
    row.update(id=h.job_id(n), queue=h.queue(n), task_name=h.task(n), status=STATUS[status], created_at=created,
               scheduled_at=created, started_at=completed - 2, completed_at=completed, metadata=h.metadata(n),
               error=None if status == "complete" else "RuntimeError: card declined",
               retry_count=h.error_count(n))
    return row


def sql_rows(templates, h):
    """(table, rows) of the history, each rows an iterator of dicts over the template's columns,
    made as they are written so a million rows never sit in memory at once."""
    mt, et, dt = templates["task_metrics"], templates["job_errors"], templates["dead_letter"]

    def archived():
        for n in range(h.jobs):
            yield archived_row(templates["archived_ok" if h.status(n) == "complete" else "archived_bad"], h, n)

    def metrics():
        for n in range(h.jobs):
            m = dict(mt)
            m.update(id=uuid7(h.completed(n), n | 1 << 40), job_id=h.job_id(n), task_name=h.task(n),
                     succeeded=h.status(n) == "complete", recorded_at=h.completed(n))
            yield m

    def errors():
        for n in range(h.jobs):
            started = h.completed(n) - 2
            for attempt in range(h.error_count(n)):
                e = dict(et)
                e.update(id=uuid7(started + attempt, n | 2 << 40 | attempt << 32), job_id=h.job_id(n),
                         attempt=attempt, failed_at=started + attempt)
                yield e

    def dead():
        for n in range(h.jobs):
            if h.status(n) == "dead":
                d = dict(dt)
                d.update(id=uuid7(h.completed(n), n | 3 << 40), original_job_id=h.job_id(n), queue=h.queue(n),
                         task_name=h.task(n), failed_at=h.completed(n), metadata=h.metadata(n),
                         retry_count=h.error_count(n))
                yield d

    return [("archived_jobs", archived()), ("task_metrics", metrics()), ("job_errors", errors()),
            ("dead_letter", dead())]


def sqlite_templates(path, ok, bad):
    with sqlite3.connect(path) as conn:
        conn.row_factory = sqlite3.Row

        def one(sql, *args):
            row = conn.execute(sql, args).fetchone()
            if row is None:
                raise RuntimeError(f"no template row for {sql}")
            return dict(row)

        return {"archived_ok": one("SELECT * FROM archived_jobs WHERE id = ?", ok),
                "archived_bad": one("SELECT * FROM archived_jobs WHERE id = ?", bad),
                "task_metrics": one("SELECT * FROM task_metrics WHERE job_id = ?", ok),
                "job_errors": one("SELECT * FROM job_errors WHERE job_id = ?", bad),
                "dead_letter": one("SELECT * FROM dead_letter WHERE original_job_id = ?", bad)}


def sqlite_fill(path, templates, h):
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA journal_mode=WAL")
        for table, rows in sql_rows(templates, h):
            first = next(rows, None)
            if first is None:
                continue
            cols = list(first)
            conn.executemany(f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})",
                             (tuple(r[c] for c in cols) for r in itertools.chain([first], rows)))
        conn.commit()
        conn.execute("ANALYZE")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def psql(url, sql, stdin=None):
    result = subprocess.run(["psql", url, "-qXAt", "-v", "ON_ERROR_STOP=1", "-c", sql], input=stdin,
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return result.stdout


NULL_MARK = "\x01null\x01"


def pg_templates(url, schema, ok, bad):
    def one(table, where):
        cols = psql(url, f"SELECT column_name FROM information_schema.columns WHERE table_schema = '{schema}' "
                         f"AND table_name = '{table}' ORDER BY ordinal_position").split()
        out = subprocess.run(["psql", url, "-qXA", "-F", "\x1f", "-P", f"null={NULL_MARK}", "-t", "-c",
                              f'SELECT {", ".join(f"{chr(34)}{c}{chr(34)}" for c in cols)} '
                              f'FROM "{schema}"."{table}" WHERE {where} LIMIT 1'],
                             capture_output=True, text=True, check=True).stdout.rstrip("\n")
        if not out:
            raise RuntimeError(f"no template row in {table}")
        return {c: (None if v == NULL_MARK else v) for c, v in zip(cols, out.split("\x1f"))}

    return {"archived_ok": one("archived_jobs", f"id = '{ok}'"), "archived_bad": one("archived_jobs", f"id = '{bad}'"),
            "task_metrics": one("task_metrics", f"job_id = '{ok}'"),
            "job_errors": one("job_errors", f"job_id = '{bad}'"),
            "dead_letter": one("dead_letter", f"original_job_id = '{bad}'")}


def pg_text(value):
    if value is True:
        return "t"
    if value is False:
        return "f"
    return value


def pg_fill(url, schema, templates, h):
    for table, rows in sql_rows(templates, h):
        first = next(rows, None)
        if first is None:
            continue
        cols = list(first)
        quoted = ", ".join(f'"{c}"' for c in cols)
        # The bench server commits asynchronously, and VACUUM marks a page all-visible only once
        # its rows' commit is on disk: a COPY still in the log when the VACUUM below runs would
        # leave the visibility map empty and every count fetching its rows from the heap.
        copy = subprocess.Popen(["psql", url, "-qXAt", "-v", "ON_ERROR_STOP=1", "-c",
                                 f'COPY "{schema}"."{table}" ({quoted}) FROM STDIN WITH (FORMAT csv)'],
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, "PGOPTIONS": "-c synchronous_commit=on"})
        w = csv.writer(copy.stdin)
        for r in itertools.chain([first], rows):
            w.writerow(["" if r[c] is None else pg_text(r[c]) for c in cols])
        copy.stdin.close()
        if copy.wait() != 0:
            raise RuntimeError(copy.stderr.read().strip())
    for table in ("archived_jobs", "task_metrics", "job_errors", "dead_letter", "jobs"):
        psql(url, f'VACUUM ANALYZE "{schema}"."{table}"')


# ---- Redis store --------------------------------------------------------------------------------


def resp_command(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        b = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


def redis_compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


KNOWN_REDIS_FAMILIES = ("archived:", "metric:", "metrics:", "job_errors:", "dlq:", "jobs:", "job:", "queue:",
                        "workers", "worker:", "schema", "settings", "meta", "migrat", "contract", "stats:",
                        "queues", "logs:", "log:", "sched", "lock", "circuit", "ratelimit", "periodic",
                        "retention", "heartbeat", "audit", "topic", "claim", "exec", "quota", "cb:", "rl:")


def redis_templates(client, prefix, ok, bad):
    keys = client.call("KEYS", prefix + "*")  # a private server holding a handful of keys
    about = {}
    for key in keys:
        kind = client.call("TYPE", key)
        about[key[len(prefix):]] = kind
    needed = {"archived_ok": f"archived:{ok}", "archived_bad": f"archived:{bad}"}
    out = {name: json.loads(client.call("GET", prefix + key)) for name, key in needed.items()}
    metric_ids = client.call("ZRANGE", prefix + "metrics:all", 0, -1)
    metrics = [json.loads(client.call("GET", prefix + f"metric:{i}")) for i in metric_ids]
    out["task_metrics"] = next(m for m in metrics if m["job_id"] == ok)
    out["job_errors"] = json.loads(client.call("LRANGE", prefix + f"job_errors:{bad}", 0, 0)[0])
    dead_id = client.call("ZRANGE", prefix + "dlq:all", 0, 0)[0]
    out["dead_letter"] = json.loads(client.call("GET", prefix + f"dlq:{dead_id}"))
    # Every key holding a template job: the fill below writes the same families.
    holding = sorted(k for k, kind in about.items() if kind in ("set", "zset")
                     and (client.call("SISMEMBER" if kind == "set" else "ZSCORE", prefix + k, ok) not in (0, None)))
    out["ok_indexes"] = holding
    out["doc_keys"] = sorted(k for k in about if ok in k or bad in k)
    return out


def redis_fill(port, prefix, t, h):
    """Streams the history's keys into the server through `redis-cli --pipe`."""
    ns_seg = None
    for k in t["ok_indexes"]:
        if k.startswith("archived:by_ns:"):
            ns_seg = k[len("archived:by_ns:"):]
    expected = {"archived:all", f"archived:by_ns:{ns_seg}", "archived:status:2", "archived:by_queue:default",
                "archived:by_created", "archived:by_created:status:2", "archived:by_created:queue:default",
                "archived:by_created:task:send_email", "archived:by_created:queue_status:2:default"}
    unknown = set(t["ok_indexes"]) - expected
    if unknown:
        raise RuntimeError(f"the engine indexes an archived job under keys this bench does not write: {unknown}")
    proc = subprocess.Popen(["redis-cli", "-p", str(port), "--pipe"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    chunk = []

    def send(*args):
        chunk.append(resp_command(args))
        if len(chunk) >= 20000:
            proc.stdin.write(b"".join(chunk))
            chunk.clear()

    for queue in QUEUES:
        send("SADD", prefix + "queues:names", queue)
    for n in range(h.jobs):
        status = h.status(n)
        template = t["archived_ok" if status == "complete" else "archived_bad"]
        doc = dict(template)
        created, completed = h.created(n), h.completed(n)
        jid = h.job_id(n)
        doc.update(id=jid, queue=h.queue(n), task_name=h.task(n), status=status.capitalize(), created_at=created,
                   scheduled_at=created, started_at=completed - 2, completed_at=completed, metadata=h.metadata(n),
                   error=None if status == "complete" else "RuntimeError: card declined",
                   retry_count=h.error_count(n))
        send("SET", prefix + f"archived:{jid}", redis_compact(doc))
        send("SADD", prefix + f"archived:status:{STATUS[status]}", jid)
        send("SADD", prefix + f"archived:by_queue:{doc['queue']}", jid)
        send("ZADD", prefix + "archived:all", completed, jid)
        send("ZADD", prefix + f"archived:by_ns:{ns_seg}", completed, jid)
        send("ZADD", prefix + "archived:by_created", created, jid)
        send("ZADD", prefix + f"archived:by_created:status:{STATUS[status]}", created, jid)
        send("ZADD", prefix + f"archived:by_created:queue:{doc['queue']}", created, jid)
        send("ZADD", prefix + f"archived:by_created:task:{doc['task_name']}", created, jid)
        send("ZADD", prefix + f"archived:by_created:queue_status:{STATUS[status]}:{doc['queue']}", created, jid)
        m = dict(t["task_metrics"])
        mid = uuid7(completed, n | 1 << 40)
        m.update(id=mid, job_id=jid, task_name=doc["task_name"], succeeded=status == "complete", recorded_at=completed)
        send("SET", prefix + f"metric:{mid}", redis_compact(m))
        send("ZADD", prefix + "metrics:all", completed, mid)
        send("ZADD", prefix + f"metrics:by_task:{doc['task_name']}", completed, mid)
        for attempt in range(h.error_count(n)):
            e = dict(t["job_errors"])
            e.update(id=uuid7(completed - 2 + attempt, n | 2 << 40 | attempt << 32), job_id=jid, attempt=attempt,
                     failed_at=completed - 2 + attempt)
            send("RPUSH", prefix + f"job_errors:{jid}", redis_compact(e))
        if status == "dead":
            d = dict(t["dead_letter"])
            did = uuid7(completed, n | 3 << 40)
            d.update(id=did, original_job_id=jid, queue=doc["queue"], task_name=doc["task_name"], failed_at=completed,
                     metadata=doc["metadata"], retry_count=doc["retry_count"])
            send("SET", prefix + f"dlq:{did}", redis_compact(d))
            send("ZADD", prefix + "dlq:all", completed, did)
            send("ZADD", prefix + f"dlq:by_ns:{ns_seg}", completed, did)
    proc.stdin.write(b"".join(chunk))
    proc.stdin.close()
    out = proc.stdout.read().decode()
    if proc.wait() != 0 or "errors: 0" not in out:
        raise RuntimeError(f"redis-cli --pipe: {out.strip()}")


# ---- the calls ----------------------------------------------------------------------------------


def calls(q, q_ns, h):
    """(label, call) of every listing, count and statistics read of the queue; `q_ns` is the same
    store seen from a namespace that holds none of the history."""
    deep_n = h.jobs // 10  # the oldest tenth: 90 % of the history lies above it
    deep_offset = h.jobs - deep_n
    deep_created = f"{h.created(deep_n)}:{h.job_id(deep_n)}"
    deep_finished = f"{h.completed(deep_n)}:{h.job_id(deep_n)}"
    dead_ids = [n for n in range(deep_n) if h.status(n) == "dead"]
    dead_cursor = None
    if dead_ids:
        dn = dead_ids[-1]
        dead_cursor = f"{h.completed(dn)}:{uuid7(h.completed(dn), dn | 3 << 40)}"
    dead_task = h.task(dead_ids[0]) if dead_ids else TASKS[0]
    failed_n = next(n for n in range(h.jobs // 2, h.jobs) if h.status(n) == "failed")
    window = (h.created(h.jobs // 2), h.created(h.jobs // 2) + 10 * h.step)  # ~200 jobs
    dead_total = len([1 for n in range(0, h.jobs, h.dead_every or h.jobs + 1) if h.status(n) == "dead"]) if h.dead else 0
    out = [
        ("stats()", lambda: q.stats()),
        ("stats_by_queue('emails')", lambda: q.stats_by_queue("emails")),
        ("stats_all_queues()", lambda: q.stats_all_queues()),
        ("count_pending_by_queue('emails')", lambda: q.count_pending_by_queue("emails")),
        ("stats(), empty namespace", lambda: q_ns.stats()),
        ("stats_by_queue('emails'), empty namespace", lambda: q_ns.stats_by_queue("emails")),
        ("stats_all_queues(), empty namespace", lambda: q_ns.stats_all_queues()),
        ("list_archived(50)", lambda: q.list_archived(50)),
        ("list_archived(50, deep offset)", lambda: q.list_archived(50, deep_offset)),
        ("list_archived_after(50)", lambda: q.list_archived_after(50)[0]),
        ("list_archived_after(50, deep cursor)", lambda: q.list_archived_after(50, deep_finished)[0]),
        ("list_jobs()", lambda: q.list_jobs()),
        ("list_jobs(status=pending)", lambda: q.list_jobs(status="pending")),
        ("list_jobs(status=complete)", lambda: q.list_jobs(status="complete")),
        ("list_jobs(status=complete, deep offset)", lambda: q.list_jobs(status="complete", offset=deep_offset * 9 // 10)),
        ("list_jobs(status=failed)", lambda: q.list_jobs(status="failed")),
        ("list_jobs(queue=emails)", lambda: q.list_jobs(queue="emails")),
        (f"list_jobs(task={RARE_TASK})", lambda: q.list_jobs(task_name=RARE_TASK)),
        ("list_jobs_after()", lambda: q.list_jobs_after()[0]),
        ("list_jobs_after(deep cursor)", lambda: q.list_jobs_after(after=deep_created)[0]),
        ("list_jobs_after(status=complete)", lambda: q.list_jobs_after(status="complete")[0]),
        ("list_jobs_after(status=complete, deep)", lambda: q.list_jobs_after(status="complete", after=deep_created)[0]),
        ("list_jobs_after(queue=emails, deep)", lambda: q.list_jobs_after(queue="emails", after=deep_created)[0]),
        (f"list_jobs_after(task={RARE_TASK})", lambda: q.list_jobs_after(task_name=RARE_TASK)[0]),
        ("list_jobs_filtered(created window)",
         lambda: q.list_jobs_filtered(created_after=window[0], created_before=window[1], limit=500)),
        ("list_jobs_filtered_after(created window)",
         lambda: q.list_jobs_filtered_after(created_after=window[0], created_before=window[1], limit=500)[0]),
        ("list_jobs_filtered(metadata_like=t7\")",
         lambda: q.list_jobs_filtered(metadata_like='"t7"')),
        ("list_jobs_filtered(error_like=declined)", lambda: q.list_jobs_filtered(error_like="declined")),
        ("dead_letters(50)", lambda: q.dead_letters(50)),
        ("dead_letters(50, deep offset)", lambda: q.dead_letters(50, max(0, dead_total * 9 // 10))),
        ("dead_letters_after(50)", lambda: q.dead_letters_after(50)[0]),
        ("dead_letters_after(50, deep cursor)", lambda: q.dead_letters_after(50, dead_cursor)[0]),
        ("dead_letters_by_task(task)", lambda: q.dead_letters_by_task(dead_task, 50)),
        ("get_job(archived)", lambda: [q.get_job(h.job_id(failed_n))]),
        ("get_job_errors(job)", lambda: q.get_job_errors(h.job_id(failed_n))),
        ("get_metrics(last hour)", lambda: q.get_metrics(since_seconds=3600)),
        ("get_metrics(task, last hour)", lambda: q.get_metrics(task_name="notify", since_seconds=3600)),
        ("query_task_logs()", lambda: q.query_task_logs()),
        ("list_workers()", lambda: q.list_workers()),
        ("list_paused_queues()", lambda: q.list_paused_queues()),
        ("list_workflow_runs()", lambda: q.list_workflow_runs()),
    ]
    return out


def returned(value):
    if isinstance(value, (list, dict, tuple)):
        return len(value)
    return 1


def time_calls(q, q_ns, h, repeat, only=None):
    rows = []
    for label, call in calls(q, q_ns, h):
        if only and not any(word in label for word in only):
            continue
        start = time.perf_counter()
        value = call()  # warm-up
        warm_ms = (time.perf_counter() - start) * 1000
        ms = []
        for _ in range(repeat if warm_ms < 1000 else 0):  # a call of seconds is timed once, by its warm-up
            start = time.perf_counter()
            value = call()
            ms.append((time.perf_counter() - start) * 1000)
        ms = ms or [warm_ms]
        rows.append((label, statistics.median(ms), max(ms), returned(value)))
        print(f"  {label:48} {rows[-1][1]:9.2f} {rows[-1][2]:9.2f} {rows[-1][3]:>7}", flush=True)
    return rows


# ---- per backend --------------------------------------------------------------------------------


class BenchPostgres(PrivatePostgres):
    """The private cluster with the buffers of a modest production server rather than a test's."""

    def command(self):
        return [c if c != "shared_buffers=16MB" else "shared_buffers=512MB" for c in super().command()] + [
            "-c", "work_mem=16MB", "-c", "synchronous_commit=off", "-c", "max_wal_size=4GB"]


class BenchRedis(PrivateRedis):
    """The private server without its append-only file: a bench store has nothing to recover."""

    def command(self):
        words = super().command()
        words[words.index("--appendonly") + 1] = "no"
        return words


def archived_count(backend, where):
    """Archived jobs already in the store at `where`, 0 for a store not made yet."""
    try:
        if backend == "sqlite":
            with sqlite3.connect(where) as conn:
                return conn.execute("SELECT count(*) FROM archived_jobs").fetchone()[0]
        if backend == "postgres":
            return int(psql(where, 'SELECT count(*) FROM "bench"."archived_jobs"').strip() or 0)
        port = int(where.rsplit(":", 1)[1].split("/")[0])
        return Resp(f"redis://127.0.0.1:{port}").call("ZCARD", "bench:archived:all")
    except (sqlite3.Error, RuntimeError, OSError):
        return 0


def open_store(backend, where, namespace=None):
    if backend == "sqlite":
        return _tarvok.ZeRezur(where, namespace=namespace)
    if backend == "postgres":
        return _tarvok.ZeRezur(backend="postgres", db_url=where, schema="bench", namespace=namespace)
    os.environ["TARVOK_REDIS_KEY_PREFIX"] = "bench:"
    return _tarvok.ZeRezur(backend="redis", db_url=where, namespace=namespace)


def make_store(backend, where, args, h):
    q = open_store(backend, where)
    ok, bad = make_templates(q)
    start = time.perf_counter()
    if backend == "sqlite":
        templates = sqlite_templates(where, ok, bad)
        del q
        sqlite_fill(where, templates, h)
    elif backend == "postgres":
        templates = pg_templates(where, "bench", ok, bad)
        del q
        pg_fill(where, "bench", templates, h)
    else:
        port = int(where.rsplit(":", 1)[1].split("/")[0])
        templates = redis_templates(Resp(f"redis://127.0.0.1:{port}"), "bench:", ok, bad)
        del q
        redis_fill(port, "bench:", templates, h)
    add_pending(open_store(backend, where), args.pending)
    print(f"{backend}: {args.jobs} archived jobs, {args.dead} dead letters, {args.pending} pending made in "
          f"{time.perf_counter() - start:.0f} s", flush=True)


def run_backend(backend, args, tmp):
    server = None
    try:
        if backend == "sqlite":
            where = args.sqlite_path or os.path.join(tmp, "history.db")
        elif backend == "postgres":
            where = args.pg_url or (server := BenchPostgres().start()).url
        else:
            where = args.redis_url or (server := BenchRedis().start()).url
        made = archived_count(backend, where)
        if made:
            # A store made by an earlier run on the given file or server: the same history read
            # again, so that two builds are timed on identical data.
            if made - 2 != args.jobs:  # the history and the two template jobs
                raise SystemExit(f"the kept {backend} store holds {made} archived jobs, not --jobs {args.jobs}")
            now_ms = stored_start(backend, where) + SPAN_MS
            h = History(args.jobs, args.dead, now_ms)
            print(f"{backend}: the kept store of {made} archived jobs", flush=True)
        else:
            h = History(args.jobs, args.dead, int(time.time() * 1000))
            make_store(backend, where, args, h)
        q, q_ns = open_store(backend, where), open_store(backend, where, namespace="tenant")
        print(f"  {'call':48} {'median ms':>9} {'max ms':>9} {'rows':>7}")
        return time_calls(q, q_ns, h, args.repeat, args.only)
    finally:
        if server is not None:
            server.close()


def stored_start(backend, where):
    """The creation time of the oldest archived job, which fixes every other time of the history."""
    if backend == "sqlite":
        with sqlite3.connect(where) as conn:
            return conn.execute("SELECT min(created_at) FROM archived_jobs").fetchone()[0]
    if backend == "postgres":
        return int(psql(where, 'SELECT min(created_at) FROM "bench"."archived_jobs"').strip())
    port = int(where.rsplit(":", 1)[1].split("/")[0])
    client = Resp(f"redis://127.0.0.1:{port}")
    oldest = client.call("ZRANGE", "bench:archived:all", 0, 0)[0]
    return json.loads(client.call("GET", f"bench:archived:{oldest}"))["created_at"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=1_000_000)
    parser.add_argument("--dead", type=int, default=5000)
    parser.add_argument("--pending", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="sqlite")
    parser.add_argument("--pin", help="CPUs to run on, e.g. 0,1 or 0-3")
    parser.add_argument("--only", nargs="*", help="time only the calls whose label holds one of these words")
    parser.add_argument("--sqlite-path", help="the SQLite store's file (default: a temporary one)")
    parser.add_argument("--pg-url", help="a PostgreSQL server of the bench's own (default: a private one)")
    parser.add_argument("--redis-url", help="a Redis server of the bench's own (default: a private one)")
    args = parser.parse_args()
    if args.pin:
        cpus = set()
        for part in args.pin.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        os.sched_setaffinity(0, cpus)
    backends = ["sqlite", "postgres", "redis"] if args.backend == "all" else [args.backend]
    tmp = tempfile.mkdtemp(prefix="tarvok-bench-history-")
    try:
        for backend in backends:
            run_backend(backend, args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
