"""Job lifecycle events as the application sees them on its queue object."""

from enum import Enum

__all__ = ["EventType"]


class EventType(str, Enum):
    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"
