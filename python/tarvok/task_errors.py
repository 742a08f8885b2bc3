"""The error text stored for a failed attempt."""

import traceback
from types import TracebackType

__all__ = ["encode_from_parts"]


def encode_from_parts(
    exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
) -> str:
    """The exception's standard traceback text, ending with "Type: message"."""
    return "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")
