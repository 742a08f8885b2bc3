"""Exceptions a task raises to tell the worker how its attempt ended."""

__all__ = ["TaskCancelledError"]


class TaskCancelledError(Exception):
    """Raised by a task that stops because its job's cancellation was requested.

    The worker records the attempt as cancelled: no retry, no dead letter.
    """
