"""Routing the engine's log records into Python's :mod:`logging`.

The bridge is installed on request rather than at import: an import that runs while a connection
pool holds the interpreter lock during retries must not trip the bridge's flush path.
"""

import _tarvok

__all__ = ["configure_logging"]


def configure_logging() -> None:
    """Forward the engine's records to the logger named by their target ("a::b" becomes "a.b").

    The worker's own lines (its start line naming its id, queues, tasks, pool and concurrency, and
    its drain line naming what asked it to stop) arrive under ``_tarvok.py_queue.worker``, at INFO
    (the drain line after a signal at WARNING); no handler is added, so
    ``logging.basicConfig(level=logging.INFO)`` or a handler of the application's shows them.
    Safe to call more than once; the first installation stays in force.
    """
    _tarvok.init_logging()
