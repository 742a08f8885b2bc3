"""The executor of coroutine tasks: one event loop on its own thread.

The native pool hands each coroutine job to :meth:`AsyncTaskExecutor.submit_job` as an attempt and a
permit. The attempt sets the task context, decodes the payload, calls the task and, once its
coroutine has ended, encodes or classifies the outcome and reports it, exactly as for a plain task;
this loop only awaits. The permit is released when the coroutine ends on any path, so the pool's
limit on jobs in flight always recovers.

Reporting never blocks the loop: when the worker's result channel is full the attempt keeps its
result and this coroutine offers it again after a short pause, holding the permit until it is in.
"""

import asyncio
import inspect
import threading
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _tarvok import PyJobPermit

__all__ = ["AsyncTaskExecutor"]

# Pauses between offers of a result the full channel refused: short at first, since the worker
# loop drains a whole batch at a time, longer while it stays full so waiting jobs do not spin.
_REPORT_RETRY_FIRST = 0.001
_REPORT_RETRY_MAX = 0.05


class AsyncTaskExecutor:
    def __init__(self, limit: int) -> None:
        self._limit = limit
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

    def submit_job(self, attempt: Any, permit: "PyJobPermit") -> None:
        asyncio.run_coroutine_threadsafe(self._run_job(attempt, permit), self._loop)

    async def _run_job(self, attempt: Any, permit: "PyJobPermit") -> None:
        try:
            try:
                value = attempt.call()
                if inspect.isawaitable(value):
                    value = await value
            except asyncio.CancelledError:
                # The loop is stopping: the job stays claimed and the reaper hands it on.
                attempt.abandon()
            except BaseException as exc:  # noqa: BLE001 - every outcome is reported
                reported = attempt.fail(exc)
                if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                    raise
                await _report_when_room(attempt, reported)
            else:
                await _report_when_room(attempt, attempt.succeed(value))
        finally:
            permit.release()


async def _report_when_room(attempt: Any, reported: bool) -> None:
    """Offer a settled attempt's result again until the result channel takes it."""
    pause = _REPORT_RETRY_FIRST
    while not reported:
        await asyncio.sleep(pause)
        pause = min(pause * 2, _REPORT_RETRY_MAX)
        reported = attempt.try_report()
