"""The prefork child: ``python -m tarvok.prefork module:attribute``.

The parent worker drives it over standard input and output with executor-link frames. The frame
stream is moved off fds 0 and 1 first (fd 1 becomes a copy of stderr, fd 0 reads /dev/null), so a
task's print can never corrupt a frame. Jobs run one at a time in arrival order on one task thread
through the worker's own attempt pipeline; the main thread keeps reading, so a "cancel" reaches
the running task (as ``TaskCancelledError`` raised in its thread) and step acknowledgements reach
the step relay. "shutdown" lets held jobs finish, then exits 0; the end of input (the parent died)
exits at once.
"""

import asyncio
import ctypes
import importlib
import inspect
import os
import queue as queue_module
import sys
import threading
from collections.abc import Awaitable, Callable
from typing import IO, Any, NoReturn

import _tarvok

import tarvok
from tarvok._frames import encode_frame, read_frame
from tarvok.exceptions import TaskCancelledError
from tarvok.steps.errors import StepError

__all__ = ["main", "report_progress", "task_log"]

# The child serving this process, once its handshake is done (tasks reach it through the two
# functions below).
_child: "_Child | None" = None

# A frame's header as a dict, and a builder of one frame (header, payload) for the running job's frame.
_Message = dict[str, Any]
_FrameBuilder = Callable[[_Message], tuple[_Message, bytes]]


def report_progress(progress: int) -> None:
    """Report the running job's progress to the parent, which forwards it when its scheduler takes
    progress. Nothing outside a prefork child or between jobs."""
    child = _child
    if child is None:
        return
    value = int(progress)
    child.send_for_running_job(lambda job: ({"type": "progress", "job_id": job["id"], "progress": value}, b""))


def task_log(level: str, message: str, extra: str | bytes | None = None) -> None:
    """Send one log line of the running job (``extra``: str or bytes, optional) to the parent, which
    forwards it when its scheduler takes task logs. Nothing outside a prefork child or between jobs."""
    child = _child
    if child is None:
        return
    data = None if extra is None else extra.encode("utf-8") if isinstance(extra, str) else bytes(extra)

    def frame(job: _Message) -> tuple[_Message, bytes]:
        line = {"type": "task_log", "job_id": job["id"], "task_name": job["task_name"], "level": str(level),
                "message": str(message), "extra_len": None if data is None else len(data)}
        return line, data or b""

    child.send_for_running_job(frame)


def _load_app(app_path: str) -> tuple[dict[str, Any], Any]:
    """(tasks, queue) from "module:attribute": a dict of tasks, or an object with ``tasks`` and an
    optional ``queue``."""
    if not app_path:
        return {}, None
    module_name, _, attribute = app_path.partition(":")
    target: Any = importlib.import_module(module_name)
    if attribute:
        for part in attribute.split("."):
            target = getattr(target, part)
    if isinstance(target, dict):
        return target, None
    return dict(target.tasks), getattr(target, "queue", None)


class _Link:
    def __init__(self, reader: IO[bytes], writer: IO[bytes]) -> None:
        self.reader = reader
        self._writer = writer
        self._lock = threading.Lock()

    def send(self, message: _Message, payload: bytes = b"") -> None:
        with self._lock:
            self._writer.write(encode_frame(message, payload))
            self._writer.flush()


class _StepRelay:
    """Sends a step_commit and waits for the parent's step_ack (AttachedSteps' relay)."""

    def __init__(self, link: _Link, lease: Any) -> None:
        self._link = link
        self._lease = lease
        self._waiters: dict[tuple[Any, Any], queue_module.Queue[_Message | None]] = {}
        self._lock = threading.Lock()

    def commit(self, job_id: str, seq: int, step_key: str, kind: str, deadline: int | None, result: bytes) -> _Message:
        box: queue_module.Queue[_Message | None] = queue_module.Queue(maxsize=1)
        with self._lock:
            self._waiters[(job_id, seq)] = box
        message = {"type": "step_commit", "job_id": job_id, "seq": seq, "step_key": step_key, "kind": kind}
        if deadline is not None:
            message["wake_at"] = deadline
        message["payload_len"] = len(result)
        if self._lease is not None:
            message["lease"] = self._lease
        self._link.send(message, result)
        ack = box.get()
        if ack is None:
            raise RuntimeError("the parent closed the link before acknowledging the step")
        return ack

    def deliver(self, ack: _Message) -> bool:
        with self._lock:
            box = self._waiters.pop((ack.get("job_id"), ack.get("seq")), None)
        if box is None:
            return False
        box.put(ack)
        return True

    def close(self) -> None:
        with self._lock:
            waiters, self._waiters = self._waiters, {}
        for box in waiters.values():
            box.put(None)


class _Child:
    def __init__(self, link: _Link, tasks: dict[str, Any], queue: Any, steps_offered: bool) -> None:
        self.link = link
        self.registry = tasks
        self.queue = queue
        self.steps_offered = steps_offered
        self.jobs: queue_module.Queue[tuple[str, _Message, bytes, bytes] | None] = queue_module.Queue()
        self.relays: dict[Any, _StepRelay] = {}
        self.running: tuple[Any, int] | None = None  # (job id, thread id) of the job the task thread runs
        self.running_job: tuple[_Message, Any] | None = None  # (job frame, lease) of that job
        self.lock = threading.Lock()
        self.inherited = queue.inherited_worker_steps() if queue is not None else None
        filters: dict[str, Any] = {}
        from tarvok import context

        ref = context._queue_ref
        if ref is not None and isinstance(getattr(ref, "_task_retry_filters", None), dict):
            filters = dict(ref._task_retry_filters)
        self.retry_filters = filters

    def _steps_for(self, header: str, snapshot: bytes, relay: _StepRelay) -> Any:
        """The inherited claim's steps; else the job's over the link, which refuse to open when the
        parent relays no steps (rather than run without memoization)."""
        if self.inherited is not None:
            return self.inherited
        if not self.steps_offered and os.environ.get("TARVOK_CLAIM_OWNER"):
            return _NoQueueSteps()
        return _tarvok.AttachedSteps(relay, header, snapshot, self.steps_offered)

    def run_jobs(self) -> None:
        while True:
            item = self.jobs.get()
            if item is None:
                return
            self._run_one(*item)

    def _run_one(self, header: str, message: _Message, payload: bytes, snapshot: bytes) -> None:
        job_id = message["id"]
        lease = message.get("lease")
        relay = _StepRelay(self.link, lease)
        with self.lock:
            self.relays[job_id] = relay
            self.running = (job_id, threading.get_ident())
            self.running_job = (message, lease)
        outcome: Any = None
        try:
            steps = self._steps_for(header, snapshot, relay)
            attempt = _tarvok._prefork_attempt(self.registry, self.retry_filters, steps, header, payload)
            try:
                value = attempt.call()
                if inspect.isawaitable(value):
                    value = asyncio.run(_awaited(value))
            except BaseException as exc:  # noqa: BLE001 - every outcome is reported
                attempt.fail(exc)
            else:
                attempt.succeed(value)
            outcome = _tarvok._prefork_outcome(attempt)
        except BaseException as exc:  # noqa: BLE001 - a job the pipeline could not even start
            outcome = ("failure", f"prefork child could not run job {job_id}: {exc}", True, False, 0)
        finally:
            with self.lock:
                self.running = None
                self.running_job = None
                self.relays.pop(job_id, None)
        if outcome is not None:
            self._answer(message, lease, outcome)

    def _answer(self, message: _Message, lease: Any, outcome: Any) -> None:
        base: _Message = {"job_id": message["id"]}
        kind = outcome[0]
        if kind == "success":
            result = outcome[1]
            frame: _Message = {"type": "success", **base, "result_len": None if result is None else len(result),
                     "task_name": message["task_name"], "wall_time_ns": outcome[2]}
            payload = result or b""
        elif kind == "failure":
            frame = {"type": "failure", **base, "error": outcome[1], "retry_count": message["retry_count"],
                     "max_retries": message["max_retries"], "task_name": message["task_name"],
                     "wall_time_ns": outcome[4], "should_retry": outcome[2], "timed_out": outcome[3]}
            payload = b""
        elif kind == "cancelled":
            frame = {"type": "cancelled", **base, "task_name": message["task_name"], "wall_time_ns": outcome[1]}
            payload = b""
        else:
            frame = {"type": "slept", **base, "task_name": message["task_name"], "wake_at": outcome[1],
                     "wall_time_ns": outcome[2]}
            payload = b""
        if lease is not None:
            frame["lease"] = lease
        self.link.send(frame, payload)

    def send_for_running_job(self, build: _FrameBuilder) -> None:
        """Sends build(job frame) -> (frame, payload) for the running job, with its lease."""
        with self.lock:
            running = self.running_job
        if running is None:
            return
        message, lease = running
        frame, payload = build(message)
        if lease is not None:
            frame["lease"] = lease
        self.link.send(frame, payload)

    def cancel(self, job_id: Any) -> None:
        with self.lock:
            running = self.running
        if running is None or running[0] != job_id:
            return
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(running[1]), ctypes.py_object(TaskCancelledError))

    def deliver_ack(self, message: _Message) -> None:
        with self.lock:
            relay = self.relays.get(message.get("job_id"))
        if relay is not None:
            relay.deliver(message)


class _NoQueueSteps:
    """The steps of a worker's child whose app gives it no queue: a worker relays no steps to its
    children, so they can only be recorded through the child's own queue on the worker's store."""

    def open_step_session(self, job_id: str, attempt: int) -> NoReturn:
        error = StepError(
            f"job {job_id} uses durable steps, but this prefork child has no queue to record them in: "
            "app_path must name an object with `tasks` and `queue` (a ZeRezur on the worker's store), "
            "not a plain dict of tasks"
        )
        setattr(error, "tarvok_should_retry", False)  # every attempt would fail alike
        raise error


async def _awaited(awaitable: Awaitable[Any]) -> Any:
    return await awaitable


def _take_frame_stream() -> _Link:
    """The frame stream on private descriptors; fd 1 to stderr and fd 0 to /dev/null."""
    reader = os.fdopen(os.dup(0), "rb", buffering=65536)
    writer = os.fdopen(os.dup(1), "wb", buffering=65536)
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    return _Link(reader, writer)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    link = _take_frame_stream()
    tasks, queue = _load_app(argv[0] if argv else "")
    link.send({
        "type": "hello",
        "executor_id": f"prefork-{os.getpid()}",
        "sdk": "python",
        "version": tarvok.__version__,
        "tasks": sorted(tasks),
        "slots": 1,
        "protocol_version": 1,
        "capabilities": ["lease", "steps"],
    })
    first = read_frame(link.reader)
    if first is None:
        os._exit(0)
    _, ack, _ = first
    if ack.get("type") != "hello_ack":
        print(f"[tarvok] prefork child expected hello_ack, got {ack.get('type')!r}", file=sys.stderr)
        return 2
    child = _Child(link, tasks, queue, "steps" in (ack.get("capabilities") or []))
    # Tasks import tarvok.prefork, a second copy of this module when it runs as __main__.
    import tarvok.prefork as public

    global _child
    _child = public._child = child
    worker = threading.Thread(target=child.run_jobs, name="tarvok-prefork-task", daemon=True)
    worker.start()
    snapshots: dict[Any, bytes] = {}
    while True:
        try:
            frame = read_frame(link.reader)
        except (OSError, ValueError):
            frame = None
        if frame is None:
            # The parent is gone: nobody would read an answer.
            os._exit(0)
        header, message, payload = frame
        kind = message.get("type")
        if kind == "job":
            child.jobs.put((header, message, payload, snapshots.pop(message.get("id"), b"")))
        elif kind == "job_steps":
            snapshots[message.get("job_id")] = payload
        elif kind == "step_ack":
            child.deliver_ack(message)
        elif kind == "cancel":
            child.cancel(message.get("job_id"))
        elif kind == "shutdown":
            child.jobs.put(None)
            worker.join()
            sys.stdout.flush()
            os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
