"""The executor of coroutine tasks: one event loop on its own thread.

The native pool hands each coroutine job to :meth:`AsyncTaskExecutor.submit_job` as an attempt and a
permit. The attempt sets the task context, decodes the payload, calls the task and, once its
coroutine has ended, encodes or classifies the outcome and reports it, exactly as for a plain task;
this loop only awaits. The permit is released once the job's result is in, or when its coroutine
ends on a path that reports nothing, so the pool's limit on jobs in flight always recovers. A
coroutine still running at its job's time-out is cancelled, and once it has ended the attempt is
reported as timed out.

Reporting never blocks the loop: when the worker's result channel is full the attempt keeps its
result, and the loop watches the channel's room descriptor and offers the refused results again, in
the order they were refused, as soon as the worker loop has made room. A refused job's permit is
released only once its result is in.

When the worker gives an attempt up (its job's claim went to another worker), :meth:`give_up`
cancels its coroutine, so it does not run on beside the new owner's attempt, and the attempt reports
nothing; one given up before its coroutine started never starts.
"""

import asyncio
import collections
import inspect
import threading
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _tarvok import PyJobPermit

__all__ = ["AsyncTaskExecutor"]


class _TimedOut(Exception):
    """The coroutine ran past its job's time-out and has ended after its cancellation."""


async def _within_time_out(attempt: Any, awaitable: Any) -> Any:
    """What the coroutine returns, or _TimedOut once its time-out passed and it has really ended.

    The coroutine is cancelled at the time-out and awaited until it ends, so the job gets no second
    attempt while this one still runs (one that ignores the cancellation keeps its job running).
    """
    left = attempt.time_left()
    if left is None:
        return await awaitable
    task = asyncio.ensure_future(awaitable)
    try:
        done, _ = await asyncio.wait((task,), timeout=left)
    except asyncio.CancelledError:
        task.cancel()
        raise
    if done:
        return task.result()
    task.cancel()
    await asyncio.wait((task,))
    if not task.cancelled():
        task.exception()  # taken: how it ended past its time-out does not count
    raise _TimedOut


class AsyncTaskExecutor:
    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name="tarvok-async", daemon=True)
        self._started = False
        # Jobs handed over by the pool's threads and not started yet, and whether a start of them is
        # already scheduled: a burst of submissions wakes the loop once, not once per job.
        self._submitted: collections.deque[tuple[Any, "PyJobPermit"]] = collections.deque()
        self._start_scheduled = False
        # Per room descriptor, the refused attempts with their permits, oldest first; a descriptor is
        # watched exactly while its deque is here.
        self._refused: dict[int, collections.deque[tuple[Any, "PyJobPermit"]]] = {}
        # The task and attempt of every job whose coroutine has started and not ended, by job id.
        self._running: dict[str, tuple[asyncio.Task[None], Any]] = {}

    def _run_loop(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()
        pending = asyncio.all_tasks(self._loop)
        for task in pending:
            task.cancel()
        if pending:
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self._let_go_refused()
        self._loop.close()
        # Handed over after the loop's last turn: never started, so nothing to report.
        while self._submitted:
            attempt, permit = self._submitted.popleft()
            attempt.abandon()
            permit.release()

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
        job = (attempt, permit)
        self._submitted.append(job)
        # Cleared by the start before it takes the queue, so a job queued after the take finds it
        # clear and schedules the next start; a duplicate start finds nothing and does nothing.
        if not self._start_scheduled:
            self._start_scheduled = True
            try:
                self._loop.call_soon_threadsafe(self._start_submitted)
            except BaseException:
                # A closed loop: the job is refused here, and the next one tries again.
                self._submitted.remove(job)
                self._start_scheduled = False
                raise

    def give_up(self, job_id: str) -> None:
        """The worker gave up an attempt of ``job_id``: the coroutine of that attempt is cancelled if it
        runs here (an attempt of the job the worker did not give up runs on). Any thread; never waits."""
        try:
            self._loop.call_soon_threadsafe(self._cancel_given_up, job_id)
        except RuntimeError:
            pass  # a closed loop runs nothing any more

    def _cancel_given_up(self, job_id: str) -> None:
        running = self._running.get(job_id)
        if running is not None and running[1].given_up():
            running[0].cancel()

    def _start_submitted(self) -> None:
        self._start_scheduled = False
        submitted, create_task, run_job = self._submitted, self._loop.create_task, self._run_job
        while submitted:
            attempt, permit = submitted.popleft()
            create_task(run_job(attempt, permit))

    async def _run_job(self, attempt: Any, permit: "PyJobPermit") -> None:
        reported = True
        job_id = attempt.job_id()
        task = asyncio.current_task()
        assert task is not None  # every job runs as a task of the loop
        try:
            if attempt.given_up():
                # Its claim went to another worker before it started: it never starts.
                attempt.abandon()
                return
            # Registered before its first await, so a give-up from now on finds the task; one that
            # comes as the coroutine ends on its own finds the attempt reporting nothing instead.
            self._running[job_id] = (task, attempt)
            try:
                value = attempt.call()
                if inspect.isawaitable(value):
                    value = await _within_time_out(attempt, value)
            except _TimedOut:
                reported = attempt.time_out()
            except asyncio.CancelledError:
                # The loop is stopping (the job stays claimed and the reaper hands it on), or the
                # worker gave the attempt up (the job proceeds under another worker's claim).
                attempt.abandon()
            except BaseException as exc:  # noqa: BLE001 - every outcome is reported
                reported = attempt.fail(exc)
                if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                    raise
            else:
                reported = attempt.succeed(value)
        finally:
            if self._running.get(job_id, (None,))[0] is task:
                del self._running[job_id]
            if reported:
                permit.release()
            else:
                self._wait_for_room(attempt, permit)

    def _wait_for_room(self, attempt: Any, permit: "PyJobPermit") -> None:
        """Keep a refused attempt and its permit until the channel takes its result."""
        try:
            fd = attempt.room_fd()
        except BaseException:
            # Nothing to watch: the result is let go (the job stays claimed for the reaper) rather
            # than the permit with it.
            permit.release()
            raise
        waiting = self._refused.get(fd)
        if waiting is None:
            waiting = self._refused[fd] = collections.deque()
            self._loop.add_reader(fd, self._offer_refused, fd, waiting)
        waiting.append((attempt, permit))

    def _offer_refused(self, fd: int, waiting: "collections.deque[tuple[Any, PyJobPermit]]") -> None:
        """Room was made (or the worker stopped settling): offer the refused results, oldest first."""
        waiting[0][0].take_room_signal()
        while waiting:
            attempt, permit = waiting[0]
            if not attempt.try_report():
                return  # still full: the refusal rearmed the descriptor
            waiting.popleft()
            permit.release()
        self._loop.remove_reader(fd)
        del self._refused[fd]

    def _let_go_refused(self) -> None:
        """The loop is ending: offer what still waits once more and free every permit."""
        for fd, waiting in self._refused.items():
            self._loop.remove_reader(fd)
            for attempt, permit in waiting:
                attempt.try_report()
                permit.release()
        self._refused.clear()
