"""The executor of coroutine tasks: one event loop on its own thread.

The native pool hands each coroutine job to :meth:`AsyncTaskExecutor.submit_job` together with a
permit; the job's outcome goes back through the result sender, and the permit is released when the
coroutine ends on any path, so the pool's limit on jobs in flight always recovers.
"""

import asyncio
import threading
import time

import cloudpickle

from tarvok import context
from tarvok.exceptions import TaskCancelledError
from tarvok.task_errors import encode_from_parts

__all__ = ["AsyncTaskExecutor"]

_REPORT_RETRY_S = 0.001


def _should_retry(exc, filters, task_name) -> bool:
    explicit = getattr(exc, "tarvok_should_retry", None)
    if isinstance(explicit, bool):
        return explicit
    entry = filters.get(task_name) if isinstance(filters, dict) else None
    if not isinstance(entry, dict):
        return True
    kind = type(exc)
    dont = entry.get("dont_retry_on")
    if isinstance(dont, list) and any(_subclass(kind, c) for c in dont):
        return False
    only = entry.get("retry_on")
    if isinstance(only, list) and only:
        return any(_subclass(kind, c) for c in only)
    return True


def _subclass(kind, candidate) -> bool:
    try:
        return issubclass(kind, candidate)
    except TypeError:
        return False


class AsyncTaskExecutor:
    def __init__(self, sender, registry, queue_ref, limit, steps) -> None:
        self._sender = sender
        self._registry = registry
        self._queue_ref = queue_ref
        self._limit = limit
        self._steps = steps
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name="tarvok-async", daemon=True)
        self._started = False

    def _run_loop(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()
        pending = asyncio.all_tasks(self._loop)
        for task in pending:
            task.cancel()
        if pending:
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self._loop.close()

    def start(self) -> None:
        if not self._started:
            self._started = True
            self._thread.start()

    def stop(self) -> None:
        if not self._started or self._loop.is_closed():
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata) -> None:
        coro = self._run_job(job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata)
        asyncio.run_coroutine_threadsafe(coro, self._loop)

    async def _report(self, method, *args) -> None:
        while not method(*args):
            await asyncio.sleep(_REPORT_RETRY_S)

    async def _run_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata):
        start = time.monotonic_ns()
        try:
            ref = self._queue_ref
            try:
                fn = self._registry[task_name]
                context._set_context(job_id, task_name, retry_count, queue, None, self._steps, metadata)
                if ref is None:
                    args, kwargs = cloudpickle.loads(payload)
                else:
                    args, kwargs = ref._deserialize_payload(task_name, payload)
                value = await fn(*args, **(kwargs or {}))
                result = None
                if value is not None:
                    result = cloudpickle.dumps(value) if ref is None else ref._serialize_result(task_name, value)
            except BaseException as exc:  # noqa: BLE001 - every outcome is reported
                elapsed = time.monotonic_ns() - start
                await self._report_exception(exc, job_id, task_name, retry_count, max_retries, elapsed)
                if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                    raise
                return
            finally:
                context._clear_context()
            elapsed = time.monotonic_ns() - start
            await self._report(self._sender.try_report_success, job_id, task_name, result, elapsed)
        finally:
            permit.release()

    async def _report_exception(self, exc, job_id, task_name, retry_count, max_retries, elapsed):
        try:
            from tarvok.steps.errors import StepSleepSignal
        except ImportError:
            StepSleepSignal = None
        sleeping = StepSleepSignal is not None and isinstance(exc, StepSleepSignal)
        wake_at = getattr(exc, "wake_at", None) if sleeping else None
        if isinstance(wake_at, int) and not isinstance(wake_at, bool):
            await self._report(self._sender.try_report_slept, job_id, task_name, wake_at, elapsed)
            return
        if isinstance(exc, TaskCancelledError):
            await self._report(self._sender.try_report_cancelled, job_id, task_name, elapsed)
            return
        if isinstance(exc, asyncio.CancelledError):
            # The loop is stopping: the job stays claimed and the reaper hands it on.
            return
        try:
            error = encode_from_parts(type(exc), exc, exc.__traceback__)
        except Exception:  # noqa: BLE001
            error = f"{type(exc).__qualname__}: {exc}"
        filters = getattr(self._queue_ref, "_task_retry_filters", None) if self._queue_ref is not None else None
        retry = _should_retry(exc, filters or {}, task_name)
        await self._report(
            self._sender.try_report_failure, job_id, task_name, error, retry_count, max_retries, elapsed, retry
        )
