"""PyTaskConfig: converts and stores; the worker checks the values when it starts."""

import inspect

import pytest

from _tarvok import PyTaskConfig

OPTIONAL_FIELDS = [
    "rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
    "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
]


def test_defaults():
    c = PyTaskConfig("t")
    # No max_retries of its own: each job keeps the budget it was enqueued with.
    assert (c.name, c.max_retries, c.retry_backoff, c.timeout, c.priority) == ("t", None, 1.0, 300, 0)
    assert c.queue == "default"
    assert type(c.retry_backoff) is float
    assert {name: getattr(c, name) for name in OPTIONAL_FIELDS} == dict.fromkeys(OPTIONAL_FIELDS)
    params = inspect.signature(PyTaskConfig).parameters
    assert list(params)[:7] == ["name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue"]
    assert list(params)[7:] == OPTIONAL_FIELDS[1:]
    assert "Task configuration exposed to Python.\n\nThe settings of one task" in PyTaskConfig.__doc__
    # The signature help() shows gives the defaults a construction gets.
    assert {name: p.default for name, p in params.items() if name != "name"} == {
        name: getattr(c, name) for name in list(params)[1:]}
    assert "100/m" in PyTaskConfig.retry_budget.__doc__


def test_every_argument_by_position_or_keyword():
    values = ["t", 1, 2.5, 2**40, -4, "fast", "q", 5, 6, 7, [0.5, 2], 8, 9, 10, 0.75, 0, "100/m", "Drop"]
    by_position = PyTaskConfig(*values)
    by_keyword = PyTaskConfig(**dict(zip(inspect.signature(PyTaskConfig).parameters, values)))
    for c in (by_position, by_keyword):
        assert c.retry_delays == [0.5, 2.0] and all(type(d) is float for d in c.retry_delays)
        assert (c.timeout, c.rate_limit, c.max_in_flight_per_task, c.on_excess) == (2**40, "fast", 0, "Drop")
    by_position.retry_delays.append(9.0)
    assert by_position.retry_delays == [0.5, 2.0]


def test_setters_convert_and_replace():
    c = PyTaskConfig("t", rate_limit="1/s", retry_delays=(1, 2))
    c.rate_limit = None
    c.retry_backoff = 3
    c.max_concurrent = 4
    c.retry_delays = None
    assert (c.rate_limit, c.retry_backoff, c.max_concurrent, c.retry_delays) == (None, 3.0, 4, None)
    with pytest.raises(AttributeError):
        del c.name


@pytest.mark.parametrize("name", ["name", "queue", "timeout", "priority", "retry_backoff"])
def test_required_fields_refuse_none(name):
    c = PyTaskConfig("t")
    with pytest.raises(TypeError):
        setattr(c, name, None)


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        (dict(max_retries=2**31), OverflowError, "number too large to fit in target type"),
        (dict(priority=-(2**31) - 1), OverflowError, "number too small to fit in target type"),
        (dict(circuit_breaker_threshold=2**31), OverflowError, None),
        (dict(retry_delays="1,2"), TypeError, None),
        (dict(retry_delays=[1, "x"]), TypeError, None),
        (dict(retry_delays=5), TypeError, None),
        (dict(queue=None), TypeError, None),
        (dict(on_excess=1), TypeError, None),
        (dict(retry_backoff="1"), TypeError, None),
    ],
)
def test_conversion_errors(kwargs, kind, message):
    with pytest.raises(kind) as info:
        PyTaskConfig("t", **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_name_is_required():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'name'"):
        PyTaskConfig()
