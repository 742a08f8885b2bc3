"""tarvok: a job queue and workflow engine with a C++ core."""

import _tarvok

__all__ = ["_tarvok", "__version__"]
__version__ = "2.1.0"
