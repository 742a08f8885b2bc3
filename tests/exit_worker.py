"""A process that ends while its worker still runs, for the exit table.

    python exit_worker.py STORE HOW POOL QUEUE

STORE is a location of store_helpers.open_location, or the URL of a Redis or PostgreSQL server of
the test's own (schema "outage").
With HOW "signals" the worker runs in the main thread under the package's signal handlers (the
first SIGINT drains, the second stops at once). Otherwise it runs in a daemon thread, and once
its one task holds a job (it sleeps for good) the main thread ends the process by HOW: "return"
(main returns), "sys.exit" (main calls sys.exit(0)) or "shutdown" (main calls request_shutdown()
and returns). POOL is "threads", "async" (the task is a coroutine) or "prefork" (the children
import TASKS from this module). The held job's start is signalled through the file named by the
environment variable EXIT_WORKER_READY.
"""

import asyncio
import os
import sys
import threading
import time


def _ready():
    open(os.environ["EXIT_WORKER_READY"], "w").close()


def hold():
    _ready()
    time.sleep(3600)


async def hold_async():
    _ready()
    await asyncio.sleep(3600)


TASKS = {"hold": hold}


def main():
    from store_helpers import open_location
    from tarvok import _tarvok
    from tarvok.worker import run_worker

    store, how, pool, queue_name = sys.argv[1:5]
    if store.startswith("redis://"):
        queue = _tarvok.ZeRezur(backend="redis", db_url=store, workers=1)
    elif store.startswith("postgresql://"):
        queue = _tarvok.ZeRezur(backend="postgres", db_url=store, schema="outage", workers=1)
    else:
        queue = open_location(store, workers=1)
    options = {"queues": [queue_name]}
    if pool == "prefork":
        options.update(pool="prefork", app_path="exit_worker:TASKS")
    tasks = {"hold": hold_async} if pool == "async" else TASKS
    if how == "signals":
        try:
            run_worker(queue, tasks, worker_id="interrupted", **options)
        except KeyboardInterrupt:
            pass
        return
    worker = threading.Thread(target=run_worker, args=(queue, tasks), daemon=True,
                              kwargs={"worker_id": f"exiting-{queue_name}", "handle_signals": False, **options})
    worker.start()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.environ["EXIT_WORKER_READY"]):
        if time.monotonic() > deadline or not worker.is_alive():
            print("the held job never started", file=sys.stderr)
            os._exit(3)
        time.sleep(0.02)
    if how == "shutdown":
        queue.request_shutdown()
    elif how == "sys.exit":
        sys.exit(0)


if __name__ == "__main__":
    main()
