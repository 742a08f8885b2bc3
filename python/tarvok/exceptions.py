"""Exceptions a task raises to tell the worker how its attempt ended."""

__all__ = ["AttemptInterrupted", "TaskCancelledError"]


class TaskCancelledError(Exception):
    """Raised by a task that stops because its job's cancellation was requested.

    The worker records the attempt as cancelled: no retry, no dead letter.
    """


class AttemptInterrupted(BaseException):
    """Raised inside a running task by the worker that ends its attempt.

    The worker raises it in the task's thread once the job's time-out has passed (the attempt then
    fails as timed out, whatever the task does with it) or once it stops without waiting for the
    task (the job goes back to pending). It derives from BaseException so that a task's
    ``except Exception`` does not swallow it; a task blocked inside native code sees it once that
    call returns.
    """
