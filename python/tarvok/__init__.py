"""tarvok: a job queue and workflow engine with a C++ core.

The entry points, all importable from here::

    from tarvok import ZeRezur, encode_payload, run_worker

    queue = ZeRezur(".tarvok/tarvok.db")                  # or backend="postgres" / "redis"
    queue.enqueue("add", encode_payload((2, 3)))           # the payload is encode_payload(args, kwargs)
    run_worker(queue, {"add": lambda a, b: a + b})         # until request_shutdown(), SIGINT or SIGTERM

- ``ZeRezur`` (the queue: enqueue, inspect, administer, workflows) and the other native classes
  (``PyTaskConfig`` for per-task retries and limits, ``PyJob``, ``PyWorkflowBuilder``, ``Executor``)
  live in the extension module, ``tarvok._tarvok`` (also importable as ``_tarvok``).
- ``run_worker`` is :func:`tarvok.worker.run_worker`: heartbeat, signals and logging around
  ``ZeRezur.run_worker``.
- ``encode_payload`` is :func:`tarvok.context.encode_payload`; ``tarvok.context`` also holds the
  running job's context (``current_job``) and ``QueueRef`` (middleware, retry filters, serializer).
- ``tarvok.exceptions``, ``tarvok.steps`` (durable steps), ``tarvok.events`` and
  ``tarvok.logging_config`` (``configure_logging``) hold the rest; ``python -m tarvok`` runs the
  quickstart.
"""

import _tarvok
from _tarvok import ZeRezur

from tarvok.context import encode_payload
from tarvok.worker import run_worker

__all__ = ["ZeRezur", "_tarvok", "__version__", "encode_payload", "run_worker"]
__version__ = "2.1.0"
