"""Throughput and latency of the queue on SQLite, PostgreSQL or Redis; prints a table and never fails
on a figure.

    .venv/bin/python bench/bench_worker.py [--jobs N] [--pin CPUS]
        [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]

Rows: single enqueue and enqueue_batch from one Python thread; end-to-end no-op tasks on threads
(defaults, 4 threads, scheduler_batch_size=256) and as coroutines (defaults, batch 256);
enqueue-to-start latency (p50, p99) with and without push dispatch; SQL statements and
transactions per settled job of a drain. --pin 0,1 runs producer and worker on those CPUs only.

On PostgreSQL (URL from --pg-url or TARVOK_TEST_PG_URL) every row gets a fresh schema, dropped at
the end; the push-dispatch latency row is SQLite's own and is left out, and the statement counts
add the round trips to the server and a drain with workers=4.
On Redis (URL from --redis-url or TARVOK_TEST_REDIS_URL) every row gets a fresh key prefix whose keys
are deleted at the end, and the counts are the exchanges with the server (one write and its
replies) and the commands per settled job of a default drain, with the commands most sent.
"""

import argparse
import asyncio
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from tarvok import _tarvok
from tarvok.context import encode_payload, install_queue_ref
from tarvok.worker import run_worker

PAYLOAD = encode_payload()
DEFAULT_PG_URL = "postgresql://postgres@127.0.0.1:5432/postgres"
DEFAULT_REDIS_URL = "redis://127.0.0.1:6379/0"


class Stores:
    """Where each row's queue lives: a new SQLite file, a new PostgreSQL schema or a new Redis key
    prefix of one run."""

    def __init__(self, backend, tmp, pg_url, redis_url):
        self.backend, self.tmp, self.pg_url, self.redis_url = backend, tmp, pg_url, redis_url
        self.run = secrets.token_hex(4)
        self.made = []

    def name_of(self, name):
        return f"tarvok_bench_{self.run}_" + "".join(c if c.isalnum() else "_" for c in name)

    def open(self, name, **settings):
        if self.backend == "sqlite":
            return _tarvok.ZeRezur(os.path.join(self.tmp, f"{name}.db"), **settings)
        made = self.name_of(name)
        self.made.append(made)
        if self.backend == "redis":
            os.environ["TARVOK_REDIS_KEY_PREFIX"] = made + ":"
            return _tarvok.ZeRezur(backend="redis", db_url=self.redis_url, **settings)
        return _tarvok.ZeRezur(backend="postgres", db_url=self.pg_url, schema=made, **settings)

    def drop(self):
        for made in self.made:
            if self.backend == "redis":
                delete_redis_keys(self.redis_url, made + ":")
            else:
                subprocess.run(["psql", self.pg_url, "-qXc", f'DROP SCHEMA IF EXISTS "{made}" CASCADE'],
                               capture_output=True, check=False)


def delete_redis_keys(url, prefix):
    """Deletes every key under `prefix` (letters, digits and '_' only, so no glob character)."""
    listed = subprocess.run(["redis-cli", "-u", url, "--scan", "--pattern", prefix + "*"],
                            capture_output=True, text=True, check=False)
    keys = listed.stdout.split()
    for at in range(0, len(keys), 500):
        subprocess.run(["redis-cli", "-u", url, "UNLINK", *keys[at:at + 500]], capture_output=True, check=False)


STORES = None


def fresh_queue(tmp, name, **settings):
    return STORES.open(name, **settings)


def bench_enqueue(tmp, jobs):
    q = fresh_queue(tmp, "enqueue")
    start = time.perf_counter()
    for _ in range(jobs):
        q.enqueue("noop", PAYLOAD)
    return jobs / (time.perf_counter() - start)


def bench_enqueue_batch(tmp, jobs, batch=1000):
    q = fresh_queue(tmp, "enqueue_batch")
    names, payloads = ["noop"] * batch, [PAYLOAD] * batch
    start = time.perf_counter()
    for _ in range(jobs // batch):
        q.enqueue_batch(names, payloads)
    return (jobs // batch) * batch / (time.perf_counter() - start)


def drive(q, tasks, jobs, done, **options):
    """Runs a worker until `done` has counted `jobs` tasks; jobs per second from worker start."""

    def watch():
        deadline = time.monotonic() + 300
        while done.count < jobs and time.monotonic() < deadline:
            done.event.wait(0.05)
        q.request_shutdown()

    start = time.perf_counter()
    threading.Thread(target=watch, daemon=True).start()
    run_worker(q, tasks, handle_signals=False, **options)
    elapsed = done.finished_at - start if done.finished_at else time.perf_counter() - start
    return done.count / elapsed


class Counter:
    def __init__(self, target):
        self.count, self.target, self.finished_at = 0, target, None
        self.lock, self.event = threading.Lock(), threading.Event()

    def hit(self):
        with self.lock:
            self.count += 1
            if self.count >= self.target:
                self.finished_at = time.perf_counter()
                self.event.set()


def fill(q, jobs):
    names, payloads = ["noop"] * 1000, [PAYLOAD] * 1000
    for _ in range(jobs // 1000):
        q.enqueue_batch(names, payloads)
    return jobs // 1000 * 1000


def bench_end_to_end(tmp, name, jobs, coroutine, **settings):
    q = fresh_queue(tmp, name, **settings)
    return drain(q, fill(q, jobs), coroutine)


def drain(q, jobs, coroutine):
    done = Counter(jobs)
    if coroutine:

        async def noop():
            done.hit()

        noop._tarvok_is_async = True
    else:

        def noop():
            done.hit()

    return drive(q, {"noop": noop}, done.target, done)


def count_exchanges(tmp, name, jobs):
    """Redis exchanges and commands per settled job of a default drain, counted in a child process."""
    q = fresh_queue(tmp, name)
    queued = fill(q, jobs)
    counts = os.path.join(tmp, f"{name}.counts")
    child = [sys.executable, __file__, "--drain", "redis", "--jobs", str(queued), "--redis-url", STORES.redis_url]
    subprocess.run(child, check=True, env={**os.environ, "TARVOK_REDIS_COUNTS": counts})
    exchanges, commands = 0, {}
    with open(counts) as f:
        for line in f:
            words = line.split()
            if words[0] == "exchanges":
                exchanges = int(words[1])
            else:
                commands[words[1]] = int(words[2])
    return exchanges / queued, {k: v / queued for k, v in commands.items()}


def count_statements(tmp, name, jobs, batch, workers=None):
    """Statements, transactions and (PostgreSQL) round trips per settled job of a drain, counted in a
    child process."""
    settings = {} if batch is None else {"scheduler_batch_size": batch}
    queued = fill(STORES.open(name, **settings), jobs)
    where = os.path.join(tmp, f"{name}.db") if STORES.backend == "sqlite" else STORES.made[-1]
    counts = os.path.join(tmp, f"{name}.counts")
    child = [sys.executable, __file__, "--drain", where, "--jobs", str(queued), "--backend", STORES.backend,
             "--pg-url", STORES.pg_url]
    if batch is not None:
        child += ["--batch", str(batch)]
    if workers is not None:
        child += ["--workers", str(workers)]
    variable = "TARVOK_SQL_COUNTS" if STORES.backend == "sqlite" else "TARVOK_PG_SQL_COUNTS"
    subprocess.run(child, check=True, env={**os.environ, variable: counts})
    with open(counts) as f:
        figures = {key: int(value) / queued for key, value in (line.split() for line in f)}
    return figures


def bench_latency(tmp, name, samples, **settings):
    q = fresh_queue(tmp, name, **settings)
    delays, started = [], threading.Event()

    def probe(enqueued_ns):
        delays.append((time.time_ns() - enqueued_ns) / 1e6)
        started.set()

    def feed():
        time.sleep(0.3)  # let the worker reach its idle rhythm before measuring
        for _ in range(samples):
            started.clear()
            q.enqueue("probe", encode_payload((time.time_ns(),)))
            started.wait(5)
            time.sleep(0.01)
        q.request_shutdown()

    threading.Thread(target=feed, daemon=True).start()
    run_worker(q, {"probe": probe}, handle_signals=False)
    delays.sort()
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    return statistics.median(delays), p99


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--pin", help="CPUs to run on, e.g. 0,1 or 0-3")
    parser.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="sqlite")
    parser.add_argument("--pg-url", default=os.environ.get("TARVOK_TEST_PG_URL", DEFAULT_PG_URL))
    parser.add_argument("--redis-url", default=os.environ.get("TARVOK_TEST_REDIS_URL", DEFAULT_REDIS_URL))
    parser.add_argument("--drain", help=argparse.SUPPRESS)  # child of the statement count
    parser.add_argument("--batch", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    install_queue_ref(None)
    if args.pin:
        os.sched_setaffinity(0, parse_cpus(args.pin))
    if args.drain == "redis":  # the prefix comes from the parent's environment
        drain(_tarvok.ZeRezur(backend="redis", db_url=args.redis_url), args.jobs, False)
        return
    if args.drain:
        settings = {} if args.batch is None else {"scheduler_batch_size": args.batch}
        if args.workers is not None:
            settings["workers"] = args.workers
        if args.backend == "sqlite":
            q = _tarvok.ZeRezur(args.drain, **settings)
        else:
            q = _tarvok.ZeRezur(backend="postgres", db_url=args.pg_url, schema=args.drain, **settings)
        drain(q, args.jobs, False)
        return
    for backend in ("sqlite", "postgres", "redis") if args.backend == "all" else (args.backend,):
        args.backend = backend
        print_table(args, bench_backend(args))


def bench_backend(args):
    """The rows of one backend's table, each on a store of its own that is removed afterwards."""
    global STORES
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        STORES = Stores(args.backend, tmp, args.pg_url, args.redis_url)
        try:
            run_rows(args, tmp, rows)
        finally:
            STORES.drop()
    return rows


def print_table(args, rows):
    width = max(len(r[0]) for r in rows)
    cpus = len(os.sched_getaffinity(0))
    engine = {"sqlite": "SQLite", "postgres": "PostgreSQL", "redis": "Redis"}[args.backend]
    print(f"{'benchmark (' + engine + ', ' + str(cpus) + ' cpus)':<{width}}  result")
    print("-" * (width + 30))
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    print(flush=True)


def run_rows(args, tmp, rows):
    """Appends (label, figure) for each benchmark of the backend to `rows`."""
    sqlite = args.backend == "sqlite"
    rows.append(("enqueue (1 thread)", f"{bench_enqueue(tmp, min(args.jobs, 10000)):,.0f} jobs/s"))
    rows.append(("enqueue_batch (1000/batch)", f"{bench_enqueue_batch(tmp, args.jobs * 5):,.0f} jobs/s"))
    for coroutine in (False, True):
        kind = "coroutines" if coroutine else "threads"
        rows.append((f"no-op end to end, {kind}, defaults",
                     f"{bench_end_to_end(tmp, f'e2e-{kind}', args.jobs, coroutine):,.0f} jobs/s"))
        if not coroutine:
            rows.append(("no-op end to end, threads, workers=4",
                         f"{bench_end_to_end(tmp, 'e2e-4', args.jobs, False, workers=4):,.0f} jobs/s"))
        rows.append((f"no-op end to end, {kind}, scheduler_batch_size=256",
                     f"{bench_end_to_end(tmp, f'e2e-{kind}-b', args.jobs, coroutine, scheduler_batch_size=256):,.0f}"
                     " jobs/s"))
    if not sqlite:
        p50, p99 = bench_latency(tmp, "lat", args.samples)
        rows.append(("enqueue-to-start, defaults", f"p50 {p50:.2f} ms, p99 {p99:.2f} ms"))
        if args.backend == "redis":
            exchanges, commands = count_exchanges(tmp, "count", args.jobs)
            rows.append(("Redis per settled job, defaults",
                         f"{exchanges:.2f} exchanges, {sum(commands.values()):.2f} commands"))
            top = sorted(commands.items(), key=lambda kv: -kv[1])[:8]
            rows.append(("  commands most sent", ", ".join(f"{k} {v:.2f}" for k, v in top)))
            return
    else:
        for push in (False, True):
            p50, p99 = bench_latency(tmp, f"lat-{push}", args.samples, push_dispatch=push)
            rows.append((f"enqueue-to-start, push_dispatch={push}", f"p50 {p50:.2f} ms, p99 {p99:.2f} ms"))
    for batch, workers in ((None, None), (None, 4), (256, None)):
        if sqlite and workers is not None:
            continue
        figures = count_statements(tmp, f"count-{batch}-{workers}", args.jobs, batch, workers)
        label = ("defaults" if batch is None else f"scheduler_batch_size={batch}") + (
            "" if workers is None else f", workers={workers}")
        text = f"{figures['statements']:.2f} statements, {figures['transactions']:.3f} transactions"
        if "round_trips" in figures:
            text += f", {figures['round_trips']:.2f} round trips"
        rows.append((f"SQL per settled job, {label}", text))


if __name__ == "__main__":
    main()
