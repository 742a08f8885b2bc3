"""Running coroutine tasks beside the worker's threads."""
