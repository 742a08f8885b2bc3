"""Running a worker: the heartbeat, the signals and the run bracket around ``run_worker``.

``ZeRezur.run_worker`` blocks the calling thread until the worker stops, but does not beat its own
heartbeat. :func:`run_worker` here does everything around it: it brackets the run with
``begin_run``/``end_run``, calls ``worker_heartbeat`` every 5 seconds from a thread (so other
workers see this one alive, and a drain requested in the registry reaches it), and maps SIGINT and
SIGTERM to ``request_shutdown`` so that Ctrl-C drains instead of abandoning running jobs (a second
Ctrl-C stops at once, putting the running jobs back to pending). It also
routes the engine's log records into :mod:`logging` (adding no handler: where they go stays the
application's choice, and Python's last-resort handler shows warnings and errors until it chooses).
"""

import inspect
import logging
import signal
import threading
import uuid
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, TypeVar

from tarvok.logging_config import configure_logging

if TYPE_CHECKING:
    from _tarvok import PyTaskConfig, ZeRezur

__all__ = ["HEARTBEAT_INTERVAL_S", "run_worker", "mark_async"]

HEARTBEAT_INTERVAL_S = 5.0

_log = logging.getLogger("tarvok")

_Task = TypeVar("_Task", bound=Callable[..., Any])


def mark_async(fn: _Task) -> _Task:
    """Marks a coroutine function so the worker runs it on the event loop rather than a thread."""
    setattr(fn, "_tarvok_is_async", True)  # no callable type declares the marker
    return fn


def _registry(tasks: Mapping[str, Any]) -> dict[str, Callable[..., Any]]:
    registry: dict[str, Callable[..., Any]] = {}
    for name, fn in tasks.items():
        if inspect.iscoroutinefunction(fn) and getattr(fn, "_tarvok_is_async", None) is not True:
            try:
                mark_async(fn)
            except (AttributeError, TypeError):
                # A callable that refuses attributes gets a marked wrapper.
                async def wrapper(*args: Any, _fn: Callable[..., Any] = fn, **kwargs: Any) -> Any:
                    return await _fn(*args, **kwargs)

                fn = mark_async(wrapper)
        registry[name] = fn
    return registry


def _beat(queue: "ZeRezur", worker_id: str, stop: threading.Event, interval: float) -> None:
    while not stop.wait(interval):
        try:
            queue.worker_heartbeat(worker_id)
        except Exception as exc:  # noqa: BLE001 - a missed beat must not end the worker
            _log.warning("[tarvok] heartbeat failed: %s", exc)


def _stop_handler(queue: "ZeRezur") -> Callable[[int, Any], None]:
    """SIGINT or SIGTERM drains (the worker logs how many jobs it waits for and which signal asked);
    a SIGINT after that stops at once: ``run_worker`` raises KeyboardInterrupt and the running jobs
    go back to pending."""
    requested = False

    def on_signal(signum: int, _frame: Any) -> None:
        nonlocal requested
        if requested and signum == signal.SIGINT:
            raise KeyboardInterrupt
        requested = True
        queue.request_shutdown(signal.Signals(signum).name)

    return on_signal


def run_worker(
    queue: "ZeRezur",
    tasks: Mapping[str, Any],
    task_configs: Iterable["PyTaskConfig"] = (),
    *,
    worker_id: str | None = None,
    heartbeat_interval: float = HEARTBEAT_INTERVAL_S,
    handle_signals: bool = True,
    **options: Any,
) -> str:
    """Runs a worker for ``queue`` until it is shut down or drained; returns its worker id.

    ``tasks`` maps task names to callables (coroutine functions run as coroutines); ``options``
    go to ``ZeRezur.run_worker`` unchanged (``queues``, ``drain_timeout_secs``,
    ``async_concurrency``, ...). Raises what ``ZeRezur.run_worker`` raises, among it the error of
    a store that can never work again (a SQLite file that is not a database, or a damaged one); a
    storage that stops answering for a while never ends the worker.
    """
    configure_logging()
    worker_id = worker_id or str(uuid.uuid4())
    registry = _registry(tasks)
    previous: dict[signal.Signals, Any] = {}
    if handle_signals and threading.current_thread() is threading.main_thread():
        on_signal = _stop_handler(queue)
        for sig in (signal.SIGINT, signal.SIGTERM):
            previous[sig] = signal.signal(sig, on_signal)
    stop = threading.Event()
    beater = threading.Thread(
        target=_beat, args=(queue, worker_id, stop, heartbeat_interval), name="tarvok-heartbeat", daemon=True
    )
    queue.begin_run()
    try:
        beater.start()
        queue.run_worker(registry, list(task_configs), worker_id=worker_id, **options)
    finally:
        stop.set()
        # A beat under way waits on storage for at most its command bound; a stop that keeps its
        # budget does not wait for that (the beat ends on its own, and a row it touches after the
        # worker left the registry ages out as a dead worker's does).
        beater.join(timeout=0.2)
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        queue.end_run()
    return worker_id
