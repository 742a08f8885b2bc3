"""Frames of the executor link as Python reads and writes them: one compact JSON header line
(its "type" first), then exactly the payload bytes the header declares."""

import json
from typing import IO, Any

__all__ = ["MAX_HEADER_BYTES", "encode_frame", "payload_len", "read_frame"]

MAX_HEADER_BYTES = 65536

# The member that declares a frame's payload, by frame type (a null or missing one is no payload).
_PAYLOAD_MEMBER: dict[object, str] = {
    "job": "payload_len",
    "job_steps": "payload_len",
    "step_commit": "payload_len",
    "task_log": "extra_len",
    "success": "result_len",
}


def payload_len(message: dict[str, Any]) -> int:
    value = message.get(_PAYLOAD_MEMBER.get(message.get("type"), ""))
    return value if isinstance(value, int) and value > 0 else 0


def encode_frame(message: dict[str, Any], payload: bytes = b"") -> bytes:
    header = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return header + b"\n" + bytes(payload)


def read_frame(stream: IO[bytes]) -> tuple[str, dict[str, Any], bytes] | None:
    """(header text, message, payload), or None when the stream ends before a frame."""
    line = stream.readline(MAX_HEADER_BYTES)
    if not line:
        return None
    if not line.endswith(b"\n"):
        raise ValueError("frame header too long or cut off")
    header = line[:-1].decode("utf-8")
    message: dict[str, Any] = json.loads(header)
    n = payload_len(message)
    payload = stream.read(n) if n else b""
    if len(payload) != n:
        raise ValueError("stream ended inside a frame payload")
    return header, message, payload
