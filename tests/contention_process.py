"""One side of a Redis contention run: unrelated writers against the processes under test.

    python contention_process.py writer STORE READY GO STOP
    python contention_process.py debounce STORE READY GO OUT CALLS CAP
    python contention_process.py cascade STORE READY GO OUT CALLS

Every process opens its queue, creates READY.<pid>, waits for GO, then works.

writer: until STOP exists, enqueues a job on its own queue and cancels it again, so the global
  status sets, the pending indexes and the job documents of other queues keep changing.
debounce: CALLS debounced enqueues on queue "capped" with a fresh key each (so each one counts and
  inserts) and debounce_max_pending CAP.
cascade: CALLS times enqueues a chain A <- B <- C on queue "tree", cancels A and checks that B and
  C were cancelled with it.

debounce and cascade append one line per call to OUT: "ok <seconds>", "full <seconds>" (the cap
refused the call) or "error <seconds> <message>".
"""

import os
import sys
import time

from store_helpers import open_location

WAIT_S = 60.0


def wait_for(path):
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"{path} never appeared")
        time.sleep(0.002)


def start(ready, go):
    open(f"{ready}.{os.getpid()}", "w").close()
    wait_for(go)


def writer(queue, stop):
    name = f"other-{os.getpid()}"
    while not os.path.exists(stop):
        job = queue.enqueue("noise", b"", queue=name)
        queue.cancel_job(job.id)


def timed(out, call):
    began = time.perf_counter()
    try:
        verdict = call()
    except RuntimeError as failure:
        message = str(failure)
        verdict = "full" if " is full: " in message else "error"
        detail = "" if verdict == "full" else " " + message.replace("\n", " ")
    else:
        detail = ""
    os.write(out, f"{verdict} {time.perf_counter() - began:.6f}{detail}\n".encode())


def debounce(queue, out, calls, cap):
    for i in range(calls):
        key = f"k-{os.getpid()}-{i}"

        def call():
            queue.enqueue("capped", b"", queue="capped", debounce_key=key, debounce_window_ms=600000,
                          debounce_max_wait_ms=600000, debounce_max_pending=cap)
            return "ok"

        timed(out, call)


def cascade(queue, out, calls):
    for _ in range(calls):

        def call():
            a = queue.enqueue("tree", b"", queue="tree", delay_seconds=600)
            b = queue.enqueue("tree", b"", queue="tree", depends_on=[a.id])
            c = queue.enqueue("tree", b"", queue="tree", depends_on=[b.id])
            if not queue.cancel_job(a.id):
                raise RuntimeError(f"cancel_job({a.id}) answered False")
            for job in (b, c):
                status = queue.get_job(job.id).status
                if status != "cancelled":
                    raise RuntimeError(f"dependent {job.id} is {status}")
            return "ok"

        timed(out, call)


def main(argv):
    role, location, ready, go = argv[:4]
    queue = open_location(location)
    start(ready, go)
    if role == "writer":
        writer(queue, argv[4])
        return
    out = os.open(argv[4], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    if role == "debounce":
        debounce(queue, out, int(argv[5]), int(argv[6]))
    elif role == "cascade":
        cascade(queue, out, int(argv[5]))
    else:
        raise SystemExit(f"unknown role {role!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
