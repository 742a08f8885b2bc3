"""One side of a race between processes on one store, for the multi-process tests.

    python race_process.py enqueue STORE IDS COUNT
    python race_process.py cancel STORE IDS OUT COUNT
    python race_process.py lock STORE LOG MARKER ROUNDS

STORE is a location of store_helpers.open_location. Every line is appended with O_APPEND, so the
lines of several processes never interleave within a line.

enqueue: enqueues COUNT "record" jobs of 50 ms each one by one, faster than one worker of two
  threads runs them even on a loaded machine, so that cancels find jobs still waiting; appends
  "<job id> <enqueue time>" to IDS.
cancel: follows IDS and cancels half the jobs at once and the others a random 0-300 ms after their
  enqueue, so cancels meet jobs being claimed, still waiting and already done; appends
  "<True|False> <job id>" (what cancel_job answered) to OUT and exits once COUNT jobs are answered.
  OUT exists from the moment the store is open, so a test can wait for it before enqueueing.
lock: once its store is open, creates MARKER.ready.<pid> and waits for MARKER.go, so that every
  racer starts together; then ROUNDS times, tries to take the lock "stress"; a holder creates
  MARKER exclusively, extends the lease, removes MARKER and releases. Appends "held <pid>" per
  hold, and "overlap <pid>" when MARKER already existed (another process held the lock at the same
  time) or "lost <pid>" when the holder could not extend or release what it held.
"""

import os
import random
import sys
import time

from store_helpers import open_location
from tarvok.context import encode_payload

FOLLOW_TIMEOUT_S = 120.0


def append(fd, text):
    os.write(fd, (text + "\n").encode())


def open_log(path):
    return os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)


def enqueue(queue, ids_path, count):
    out = open_log(ids_path)
    for _ in range(count):
        job = queue.enqueue("record", encode_payload((0.05,)))
        append(out, f"{job.id} {time.time()}")


def follow(path, count):
    """Yields the lines of a file another process appends to, until `count` whole lines were read."""
    seen, pending = 0, b""
    deadline = time.monotonic() + FOLLOW_TIMEOUT_S
    with open(path, "ab+") as f:
        f.seek(0)
        while seen < count:
            if time.monotonic() > deadline:
                raise SystemExit(f"only {seen} of {count} lines arrived in {path}")
            chunk = f.read()
            if not chunk:
                time.sleep(0.001)
                continue
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                seen += 1
                yield line.decode()


def cancel(queue, ids_path, out_path, count):
    out = open_log(out_path)
    rng = random.Random()
    for line in follow(ids_path, count):
        job_id, enqueued_at = line.split()
        wait = float(enqueued_at) + rng.uniform(0.0, 0.3) - time.time()
        if rng.random() >= 0.5 and wait > 0:
            time.sleep(wait)
        append(out, f"{queue.cancel_job(job_id)} {job_id}")


def lock(queue, log_path, marker, rounds):
    out = open_log(log_path)
    pid = os.getpid()
    owner = f"holder-{pid}"
    # A racer that started first could take every round before the others have opened their stores.
    open(f"{marker}.ready.{pid}", "w").close()
    deadline = time.monotonic() + FOLLOW_TIMEOUT_S
    while not os.path.exists(f"{marker}.go"):
        if time.monotonic() > deadline:
            raise SystemExit("the start signal never came")
        time.sleep(0.005)
    for _ in range(rounds):
        if not queue.acquire_lock("stress", owner, ttl_ms=30_000):
            time.sleep(random.uniform(0.0, 0.002))
            continue
        try:
            held = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            append(out, f"overlap {pid}")
            held = None
        append(out, f"held {pid}")
        extended = queue.extend_lock("stress", owner, ttl_ms=30_000)
        time.sleep(0.001)
        if held is not None:
            os.close(held)
            os.unlink(marker)
        if not (queue.release_lock("stress", owner) and extended):
            append(out, f"lost {pid}")


def main():
    role, store, *args = sys.argv[1:]
    queue = open_location(store)
    if role == "enqueue":
        enqueue(queue, args[0], int(args[1]))
    elif role == "cancel":
        cancel(queue, args[0], args[1], int(args[2]))
    elif role == "lock":
        lock(queue, args[0], args[1], int(args[2]))
    else:
        raise SystemExit(f"unknown role {role!r}")


if __name__ == "__main__":
    main()
