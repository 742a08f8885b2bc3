"""The exceptions durable-step calls raise.

The native step layer builds them with the engine's error text as the one positional argument and
the keyword ``should_retry``; only :class:`StepUnavailableError` marks a failure that a later
attempt may get past.
"""

__all__ = [
    "StepError",
    "StepDivergedError",
    "StepLimitExceededError",
    "StepSupersededError",
    "StepUnavailableError",
    "StepSleepSignal",
]


class StepError(Exception):
    """A durable step failed in a way that retrying the same step cannot cure."""

    def __init__(self, message: str, should_retry: bool = False) -> None:
        super().__init__(message)
        self.message = message
        self.should_retry = should_retry


class StepDivergedError(StepError):
    """The code asked for a different step than the one recorded at that position."""


class StepLimitExceededError(StepError):
    """A commit or sleep went over the session's step-size, step-count or total-size limit."""


class StepSupersededError(StepError):
    """This attempt no longer owns the job: the claim moved on, or the job is gone."""


class StepUnavailableError(StepError):
    """Storage or transport trouble; the attempt may be retried."""

    def __init__(self, message: str, should_retry: bool = True) -> None:
        super().__init__(message, should_retry)


class StepSleepSignal(BaseException):
    """Raised by a task to end its attempt in a durable sleep.

    By the time it is raised the sleep step is committed and the job is already pending until
    ``wake_at`` (Unix milliseconds); the worker reports the attempt as slept, neither a success nor
    a failure. It derives from :class:`BaseException` so that a task's ``except Exception`` does not
    swallow the unwind.
    """

    def __init__(self, wake_at: int) -> None:
        super().__init__(wake_at)
        self.wake_at = wake_at
