"""The task context, the application's queue reference, payload encoding and middleware.

The worker sets the context around every attempt (``_set_context`` / ``_clear_context``) and asks
``_queue_ref`` for serializers, retry filters, middleware and event listeners. ``_queue_ref`` is
``None`` until an application installs a :class:`QueueRef`; the worker then encodes with cloudpickle
and runs no middleware.
"""

import contextvars
import types
from collections.abc import Callable, Iterable
from typing import Any

import cloudpickle  # type: ignore[import-untyped]  # ships no type information

__all__ = [
    "JobContext",
    "Middleware",
    "QueueRef",
    "current_job",
    "encode_payload",
    "install_queue_ref",
]

_queue_ref: "QueueRef | None" = None

_current: contextvars.ContextVar["JobContext | None"] = contextvars.ContextVar("tarvok_job", default=None)


class JobContext(types.SimpleNamespace):
    """What a running task can learn about its job."""


def _set_context(
    job_id: str,
    task_name: str,
    retry_count: int,
    queue: str | None,
    namespace: str | None,
    steps: Any,
    metadata: Any,
) -> None:
    _current.set(
        JobContext(
            id=job_id,
            task_name=task_name,
            retry_count=retry_count,
            queue_name=queue,
            namespace=namespace,
            steps=steps,
            metadata=metadata,
        )
    )


def _clear_context() -> None:
    _current.set(None)


def current_job() -> Any:
    """The context of the job running in this thread or coroutine, or ``None``."""
    return _current.get()


def encode_payload(args: Iterable[Any] = (), kwargs: dict[str, Any] | None = None) -> bytes:
    """A job payload as the worker decodes it by default: the pickled pair (args, kwargs)."""
    data: bytes = cloudpickle.dumps((tuple(args), dict(kwargs or {})))
    return data


class Middleware:
    """Base class of middleware; override the hooks you need."""

    def on_timeout(self, ctx: Any) -> None:
        pass

    def on_retry(self, ctx: Any, error: Any, retry_count: int) -> None:
        pass

    def on_dead_letter(self, ctx: Any, error: Any) -> None:
        pass

    def on_cancel(self, ctx: Any) -> None:
        pass


class QueueRef:
    """The application's side of a queue, which the worker consults.

    ``middleware`` run in list order for every task, followed by the ones given per task.
    ``retry_filters`` maps a task name to ``{"retry_on": [...], "dont_retry_on": [...]}``.
    """

    def __init__(
        self,
        middleware: Iterable[Any] = (),
        task_middleware: dict[str, Iterable[Any]] | None = None,
        retry_filters: dict[str, dict[str, Any]] | None = None,
        serializer: Any = None,
    ) -> None:
        self._middleware = list(middleware)
        self._task_middleware = dict(task_middleware or {})
        self._task_retry_filters = dict(retry_filters or {})
        self._serializer = serializer or cloudpickle
        self._listeners: list[Callable[[Any, dict[str, Any]], None]] = []

    def on_event(self, listener: Callable[[Any, dict[str, Any]], None]) -> None:
        """Calls ``listener(event_type, payload)`` for every job event the worker emits."""
        self._listeners.append(listener)

    def _emit_event(self, event_type: Any, payload: dict[str, Any]) -> None:
        for listener in list(self._listeners):
            listener(event_type, payload)

    def _get_middleware_chain(self, task_name: str) -> list[Any]:
        return self._middleware + list(self._task_middleware.get(task_name, ()))

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        return self._serializer.loads(payload)

    def _serialize_result(self, task_name: str, value: Any) -> Any:
        return self._serializer.dumps(value)


def install_queue_ref(ref: "QueueRef | None") -> None:
    """Makes ``ref`` (a :class:`QueueRef` or ``None``) the queue reference workers consult."""
    global _queue_ref
    _queue_ref = ref
