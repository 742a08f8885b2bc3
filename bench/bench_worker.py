"""Throughput and latency of the queue on SQLite, PostgreSQL or Redis; prints a table and never fails
on a figure.

    .venv/bin/python bench/bench_worker.py [--jobs N] [--enqueue-jobs N] [--pin CPUS]
        [--procs N] [--per-proc N] [--drainers N]
        [--backend sqlite|postgres|redis|all] [--pg-url URL] [--redis-url URL]

Rows: single enqueue from one Python thread (rate and each call's latency: p50, p99, max) over
--enqueue-jobs calls; single enqueues from --procs processes of --per-proc calls each while
--drainers worker processes run the jobs (per-call latency over all of them, and whether every job
ran); enqueue_batch from one Python thread; end-to-end no-op tasks on threads
(defaults, 4 threads, scheduler_batch_size=256) and as coroutines (defaults, batch 256);
enqueue-to-start latency (p50, p99) with and without push dispatch; SQL statements and
transactions per settled job of a drain. --pin 0,1 runs producer and worker on those CPUs only.

On PostgreSQL (URL from --pg-url or TARVOK_TEST_PG_URL) every row gets a fresh schema, dropped at
the end; the push-dispatch latency row is SQLite's own and is left out, the end-to-end rows add
what each settled job cost the server (CPU of all its processes, from /proc, so a server on this
machine; write-ahead log bytes), and the statement counts add the round trips to the server and a
drain with workers=4. Both server figures are the whole server's: run it on a server of its own
(an initdb cluster) for figures that are this queue's alone.
On Redis (URL from --redis-url or TARVOK_TEST_REDIS_URL) every row gets a fresh key prefix whose keys
are deleted at the end, and the counts are the exchanges with the server (one write and its
replies) and the commands per settled job of a default drain, with the commands most sent.
"""

import argparse
import array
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fault_servers  # noqa: E402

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


def latency_figures(ms):
    """p50, p99 and max of per-call latencies in milliseconds."""
    ordered = sorted(ms)
    return (statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], ordered[-1])


def latency_text(ms):
    p50, p99, top = latency_figures(ms)
    return f"p50 {p50:.3f} ms, p99 {p99:.2f} ms, max {top:.1f} ms"


class LogWatch:
    """On SQLite, how a row's store copied its write-ahead log back: the largest size the log
    reached (sampled every 10 ms on a thread of its own) and, from the checkpoint trace of this
    process and of the row's child processes, how many checkpoint passes ran and how long the
    longest took and held a process's write gate. Nothing on the other backends."""

    def __init__(self, name):
        sqlite = STORES.backend == "sqlite"
        self.path = os.path.join(STORES.tmp, f"{name}.db-wal") if sqlite else None
        self.largest, self.stop = 0, threading.Event()
        self.own_from = trace_size(os.getpid()) if sqlite else 0
        if self.path:
            self.thread = threading.Thread(target=self.sample, daemon=True)
            self.thread.start()

    def sample(self):
        while not self.stop.wait(0.01):
            try:
                self.largest = max(self.largest, os.path.getsize(self.path))
            except OSError:
                pass

    def finish(self, child_pids=()):
        """', log up to N MiB, ...' for the table (empty off SQLite)."""
        if not self.path:
            return ""
        self.stop.set()
        self.thread.join()
        passes = trace_lines(os.getpid(), self.own_from)
        for pid in child_pids:
            passes += trace_lines(pid, 0)
        text = f", log up to {self.largest / (1 << 20):.0f} MiB"
        if passes:
            hold = max(c["hold_ms"] for c in passes)
            took = max(c["open_ms"] + c["wait_ms"] + c["hold_ms"] for c in passes)
            text += f"; {len(passes)} checkpoint passes, longest {took:.0f} ms, longest gate hold {hold:.1f} ms"
        return text


def trace_path(pid):
    return f"{os.environ['TARVOK_SQLITE_CHECKPOINT_TRACE']}.{pid}"


def trace_size(pid):
    try:
        return os.path.getsize(trace_path(pid))
    except OSError:
        return 0


def trace_lines(pid, start):
    """The checkpoint trace's passes of process `pid` from byte `start` on, as dicts of figures."""
    try:
        with open(trace_path(pid), "rb") as f:
            f.seek(start)
            text = f.read().decode()
    except OSError:
        return []
    return [{k: float(v) for k, v in (w.split("=") for w in line.split()[1:])} for line in text.splitlines()]


def bench_enqueue(tmp, jobs):
    """Jobs per second and each call's latency in ms, one call at a time from one thread."""
    q = fresh_queue(tmp, "enqueue")
    calls = array.array("d")
    clock = time.perf_counter_ns
    watch = LogWatch("enqueue")
    start = time.perf_counter()
    for _ in range(jobs):
        began = clock()
        q.enqueue("noop", PAYLOAD)
        calls.append((clock() - began) / 1e6)
    rate = jobs / (time.perf_counter() - start)
    return f"{rate:,.0f} jobs/s, {latency_text(calls)}{watch.finish()}"


def child_command(*words):
    """This script run as a child on the current row's store."""
    return [sys.executable, __file__, *words, "--backend", STORES.backend, "--pg-url", STORES.pg_url,
            "--redis-url", STORES.redis_url]


def bench_enqueue_processes(tmp, procs, per_proc, drainers):
    """Single enqueues from `procs` processes, started together, while `drainers` worker processes
    run the jobs; each call's latency over all of them, the failed calls, and whether every job ran."""
    name = "procs"
    q = fresh_queue(tmp, name)
    where = os.path.join(tmp, f"{name}.db") if STORES.backend == "sqlite" else STORES.made[-1]
    stop = os.path.join(tmp, f"{name}.stop")
    workers = [subprocess.Popen(child_command("--drain", where, "--until", stop)) for _ in range(drainers)]
    outs = [os.path.join(tmp, f"{name}.{i}.calls") for i in range(procs)]
    enqueuers = [subprocess.Popen(child_command("--enqueuer", where, "--jobs", str(per_proc), "--calls", out),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE) for out in outs]
    for child in enqueuers:
        child.stdout.readline()  # its store is open
    watch = LogWatch(name)
    for child in enqueuers:
        child.stdin.write(b"go\n")
        child.stdin.flush()
    failed = sum(int(child.stdout.readline() or 0) for child in enqueuers)
    for child in enqueuers:
        child.wait()
    calls = array.array("d")
    for out in outs:
        with open(out, "rb") as f:
            calls.frombytes(f.read())
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        stats = q.stats()
        if stats["pending"] == 0 and stats["running"] == 0:
            break
        time.sleep(0.1)
    open(stop, "w").close()
    for child in workers:
        child.wait()
    stats = q.stats()
    ran = "every job ran" if stats["completed"] == procs * per_proc else f"{stats['completed']} jobs completed"
    pids = [child.pid for child in workers + enqueuers]
    return f"{latency_text(calls)}, {failed} failed, {ran}{watch.finish(pids)}"


def run_enqueuer(q, jobs, out):
    """A child of bench_enqueue_processes: says it is ready, waits for the go, enqueues `jobs` jobs
    one at a time and writes each call's latency in ms to `out`, then prints how many failed."""
    print("ready", flush=True)
    sys.stdin.readline()
    calls, failed, clock = array.array("d"), 0, time.perf_counter_ns
    for _ in range(jobs):
        began = clock()
        try:
            q.enqueue("noop", PAYLOAD)
        except Exception:  # counted, and its wait still belongs in the figures
            failed += 1
        calls.append((clock() - began) / 1e6)
    with open(out, "wb") as f:
        calls.tofile(f)
    print(failed, flush=True)


def run_drainer(q, stop):
    """A child of bench_enqueue_processes: runs the jobs until `stop` exists."""

    def watch():
        while not os.path.exists(stop):
            time.sleep(0.05)
        q.request_shutdown()

    threading.Thread(target=watch, daemon=True).start()
    run_worker(q, {"noop": lambda: None}, handle_signals=False)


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
    """'N jobs/s' of a drain and, on PostgreSQL, what each settled job cost the server."""
    q = fresh_queue(tmp, name, **settings)
    queued = fill(q, jobs)
    cost = ServerCost(STORES.pg_url) if STORES.backend == "postgres" else None
    rate = drain(q, queued, coroutine)
    return f"{rate:,.0f} jobs/s" + (cost.finish(queued) if cost else "")


def psql_value(url, sql):
    return subprocess.run(["psql", url, "-qAtXc", sql], capture_output=True, text=True, check=True).stdout.strip()


class ServerCost:
    """The PostgreSQL server's CPU time and write-ahead log between its making and finish(): the CPU
    of every process of the server (its postmaster, the backends, and the writers and vacuum
    workers that flush and clean up after them, those that ended meanwhile included), read from
    /proc, so the server must run on this machine; the log from pg_current_wal_lsn. Both are the
    whole server's: on a server that others use meanwhile their share is in the figures too."""

    def __init__(self, url):
        self.url = url
        self.postmaster = None
        pid = psql_value(url, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'")
        if pid:
            try:
                self.postmaster = proc_stat(int(pid))[1]
            except OSError:
                pass  # a server elsewhere, or its processes hidden: the log alone then
        self.cpu = self.server_cpu()
        self.lsn = psql_value(url, "SELECT pg_current_wal_lsn()")

    def server_cpu(self):
        """Seconds of CPU the server's processes have used so far, or None where /proc has no answer."""
        if self.postmaster is None:
            return None
        try:
            ticks = sum(proc_stat(self.postmaster)[2:6])  # its own and its ended children's
        except OSError:
            return None
        for pid in fault_servers.child_pids(self.postmaster):
            try:
                ticks += sum(proc_stat(pid)[2:4])
            except OSError:
                pass  # ended since the listing: its time is in the postmaster's share now
        return ticks / os.sysconf("SC_CLK_TCK")

    def finish(self, jobs):
        """'; server X ms CPU, Y B WAL per job' for the table."""
        wal = int(psql_value(self.url, f"SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '{self.lsn}')"))
        cpu = self.server_cpu()
        text = "; server per job: " + (f"{(cpu - self.cpu) * 1000 / jobs:.3f} ms CPU, " if cpu is not None else "")
        return text + f"{wal / jobs:,.0f} B WAL"


def proc_stat(pid):
    """(pid, parent pid, utime, stime, cutime, cstime) in clock ticks, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ")".
    fields = stat[stat.rindex(b")") + 2:].split()
    return (pid, int(fields[1]), *(int(v) for v in fields[11:15]))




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
    parser.add_argument("--enqueue-jobs", type=int, default=200000)
    parser.add_argument("--procs", type=int, default=16)
    parser.add_argument("--per-proc", type=int, default=2500)
    parser.add_argument("--drainers", type=int, default=8)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--pin", help="CPUs to run on, e.g. 0,1 or 0-3")
    parser.add_argument("--backend", choices=["sqlite", "postgres", "redis", "all"], default="sqlite")
    parser.add_argument("--pg-url", default=os.environ.get("TARVOK_TEST_PG_URL", DEFAULT_PG_URL))
    parser.add_argument("--redis-url", default=os.environ.get("TARVOK_TEST_REDIS_URL", DEFAULT_REDIS_URL))
    parser.add_argument("--drain", help=argparse.SUPPRESS)  # child of the statement count
    parser.add_argument("--batch", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--until", help=argparse.SUPPRESS)  # a drainer of the process row
    parser.add_argument("--enqueuer", help=argparse.SUPPRESS)  # an enqueuer of the process row
    parser.add_argument("--calls", help=argparse.SUPPRESS)
    args = parser.parse_args()
    install_queue_ref(None)
    if args.pin:
        os.sched_setaffinity(0, parse_cpus(args.pin))
    if args.enqueuer:
        run_enqueuer(open_child_store(args, args.enqueuer), args.jobs, args.calls)
        return
    if args.drain == "redis":  # the prefix comes from the parent's environment
        drain(_tarvok.ZeRezur(backend="redis", db_url=args.redis_url), args.jobs, False)
        return
    if args.drain:
        settings = {} if args.batch is None else {"scheduler_batch_size": args.batch}
        if args.workers is not None:
            settings["workers"] = args.workers
        q = open_child_store(args, args.drain, **settings)
        if args.until:
            run_drainer(q, args.until)
        else:
            drain(q, args.jobs, False)
        return
    for backend in ("sqlite", "postgres", "redis") if args.backend == "all" else (args.backend,):
        args.backend = backend
        print_table(args, bench_backend(args))


def open_child_store(args, where, **settings):
    """A child's queue on its parent's store: an SQLite file, a PostgreSQL schema, or on Redis the
    key prefix the parent's environment carries."""
    if args.backend == "sqlite":
        return _tarvok.ZeRezur(where, **settings)
    if args.backend == "redis":
        return _tarvok.ZeRezur(backend="redis", db_url=args.redis_url, **settings)
    return _tarvok.ZeRezur(backend="postgres", db_url=args.pg_url, schema=where, **settings)


def bench_backend(args):
    """The rows of one backend's table, each on a store of its own that is removed afterwards."""
    global STORES
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        STORES = Stores(args.backend, tmp, args.pg_url, args.redis_url)
        # Read once per process: this one's trace file serves all its rows, a child's is its own.
        os.environ.setdefault("TARVOK_SQLITE_CHECKPOINT_TRACE", os.path.join(tmp, "checkpoints"))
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
    rows.append((f"enqueue (1 thread, {args.enqueue_jobs:,} calls)", bench_enqueue(tmp, args.enqueue_jobs)))
    rows.append((f"enqueue ({args.procs} processes x {args.per_proc:,}, {args.drainers} workers draining)",
                 bench_enqueue_processes(tmp, args.procs, args.per_proc, args.drainers)))
    rows.append(("enqueue_batch (1000/batch)", f"{bench_enqueue_batch(tmp, args.jobs * 5):,.0f} jobs/s"))
    for coroutine in (False, True):
        kind = "coroutines" if coroutine else "threads"
        rows.append((f"no-op end to end, {kind}, defaults", bench_end_to_end(tmp, f"e2e-{kind}", args.jobs, coroutine)))
        if not coroutine:
            rows.append(("no-op end to end, threads, workers=4",
                         bench_end_to_end(tmp, "e2e-4", args.jobs, False, workers=4)))
        rows.append((f"no-op end to end, {kind}, scheduler_batch_size=256",
                     bench_end_to_end(tmp, f"e2e-{kind}-b", args.jobs, coroutine, scheduler_batch_size=256)))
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
