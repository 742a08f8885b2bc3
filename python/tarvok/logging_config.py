"""Routing the engine's log records into Python's :mod:`logging`.

The bridge is installed on request rather than at import: an import that runs while a connection
pool holds the interpreter lock during retries must not trip the bridge's flush path.
"""

import _tarvok

__all__ = ["configure_logging"]


def configure_logging() -> None:
    """Forward the engine's records to the logger named by their target ("a::b" becomes "a.b").

    Safe to call more than once; the first installation stays in force.
    """
    _tarvok.init_logging()
