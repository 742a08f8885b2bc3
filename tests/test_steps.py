"""Durable steps as Python sees them without a worker: step keys and the step exception classes."""
import pytest

import _tarvok
from tarvok.steps.errors import StepError, StepSleepSignal


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("fetch",), {}, "fetch#0"),
        (("fetch",), {"occurrence": 3}, "fetch#3"),
        (("charge", "order:17#x"), {}, "charge:order:17#x"),
        (("charge",), {"key": None, "occurrence": 2}, "charge#2"),
    ],
)
def test_derive_step_key(args, kwargs, expected):
    assert _tarvok.derive_step_key(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, text",
    [
        (("",), "config error: a step name must not be empty"),
        (("", "k"), "config error: a step name must not be empty"),
        (
            ("charge", ""),
            "config error: step 'charge' was given an empty key; omit the key to number it by occurrence",
        ),
        (("a#b",), "config error: step name 'a#b' contains '#', which separates a name from its key"),
        (("a:b",), "config error: step name 'a:b' contains ':', which separates a name from its key"),
    ],
)
def test_derive_step_key_refusals_are_step_errors(args, text):
    with pytest.raises(StepError) as info:
        _tarvok.derive_step_key(*args)
    assert type(info.value) is StepError
    assert str(info.value) == text
    assert info.value.should_retry is False


@pytest.mark.parametrize(
    "kwargs, kind",
    [
        ({"name": "fetch", "occurrence": -1}, OverflowError),
        ({"name": "fetch", "key": "k", "occurrence": 2**32}, OverflowError),
        ({"name": "fetch", "key": b"k"}, TypeError),
        ({"name": None}, TypeError),
    ],
)
def test_derive_step_key_converts_every_argument_first(kwargs, kind):
    with pytest.raises(kind):
        _tarvok.derive_step_key(**kwargs)


def test_derive_step_key_signature():
    assert _tarvok.derive_step_key.__text_signature__ == "(name, key=None, occurrence=0)"
    assert _tarvok.derive_step_key.__module__ == "_tarvok"


def test_sleep_signal_carries_its_wake_time_past_except_exception():
    try:
        try:
            raise StepSleepSignal(1_700_000_000_000)
        except Exception:  # noqa: BLE001 - the point: task code of this shape must not swallow it
            pytest.fail("caught as an Exception")
    except StepSleepSignal as signal:
        assert signal.wake_at == 1_700_000_000_000
