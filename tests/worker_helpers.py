"""Real workers for tests: one in a thread of the test process, stopped through the run control."""

import threading
import time

from tarvok.worker import run_worker

WAIT_S = 20.0


def wait_for(predicate, timeout=WAIT_S, what="condition"):
    """Polls a condition on stored state (which has no signal to await), bounded by `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class ThreadWorker:
    """`with ThreadWorker(q, tasks) as w:` runs a worker until the block ends."""

    def __init__(self, queue, tasks, task_configs=(), **options):
        self.queue = queue
        self.error = None
        options.setdefault("handle_signals", False)
        self.worker_id = options.pop("worker_id", None) or f"test-worker-{id(self):x}"

        def body():
            try:
                run_worker(queue, tasks, task_configs, worker_id=self.worker_id, **options)
            except BaseException as exc:  # noqa: BLE001 - surfaced by stop()
                self.error = exc

        self.thread = threading.Thread(target=body, name="test-worker", daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def stop(self, timeout=WAIT_S):
        self.queue.request_shutdown()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "worker did not stop"
        if self.error is not None:
            raise self.error

    def __exit__(self, *exc):
        self.stop()
