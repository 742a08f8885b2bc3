"""The calling path every native callable shares, driven through the test-only probe module."""

import gc
import inspect
import sys
import threading

import pytest

import _tarvok_probe as probe


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


# ---- binding ----

BINDING_CASES = [
    # (call, exception text)
    (lambda: probe.bind(1, 2, "c", 4, 5), "bind() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: probe.all_required(1, 2, 3), "all_required() takes 2 positional arguments but 3 were given"),
    (lambda: probe.echo_str("a", "b"), "echo_str() takes 1 positional arguments but 2 were given"),
    (lambda: probe.bind(), "bind() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: probe.bind(b=2), "bind() missing 1 required positional argument: 'a'"),
    (lambda: probe.echo_str(), "echo_str() missing 1 required positional argument: 'value'"),
    (lambda: probe.bind(1, 2, e=3), "bind() got an unexpected keyword argument 'e'"),
    (lambda: probe.bind(1, 2, a=3), "bind() got multiple values for argument 'a'"),
    (lambda: probe.Counter("n", 1, 2), "Counter.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: probe.Counter(), "Counter.__new__() missing 1 required positional argument: 'name'"),
    (lambda: probe.Counter("n", name="m"), "Counter.__new__() got multiple values for argument 'name'"),
    (lambda: probe.Counter("n").add(), "Counter.add() missing 1 required positional argument: 'amount'"),
    (lambda: probe.Counter("n").add(1, 2), "Counter.add() takes 1 positional arguments but 2 were given"),
    (lambda: probe.Counter("n").add(amount=1, by=2), "Counter.add() got an unexpected keyword argument 'by'"),
]


@pytest.mark.parametrize("call,text", BINDING_CASES)
def test_binding_errors(call, text):
    error = raised(call)
    assert type(error) is TypeError
    assert str(error) == text


def test_missing_names_join_like_the_interpreter():
    assert str(raised(lambda: probe.make_sleep_outcome())).endswith(": 'elapsed', 'step_key', and 'wake_at'")


def test_keywords_defaults_and_none():
    assert probe.bind(1, 2) == (1, 2, None, 7)
    assert probe.bind(b=2, a=1, d=9, c="x") == (1, 2, "x", 9)
    # None for a parameter defaulting to None is the same as leaving it out ...
    assert probe.bind(1, 2, None) == probe.bind(1, 2)
    # ... but a parameter with another default refuses it as its type does.
    error = raised(lambda: probe.bind(1, 2, d=None))
    assert type(error) is TypeError
    assert error.__notes__ == ["while processing 'd'"]


# ---- conversion ----

BIG = 2**64
CONVERSION_OK = [
    (probe.echo_str, "héllo", "héllo"),
    (probe.echo_i64, -(2**63), -(2**63)),
    (probe.echo_i64, True, 1),
    (probe.echo_u64, 2**64 - 1, 2**64 - 1),
    (probe.echo_i32, 2**31 - 1, 2**31 - 1),
    (probe.echo_i32, -(2**31), -(2**31)),
    (probe.echo_u8, 255, 255),
    (probe.echo_f64, 3, 3.0),
    (probe.echo_f64, 2.5, 2.5),
    (probe.echo_bool, False, False),
    (probe.echo_bytes, b"\x00\xff", b"\x00\xff"),
    (probe.echo_str_list, ("a", "b"), ["a", "b"]),
    (probe.echo_str_list, [], []),
    (probe.echo_i32_dict, {"z": 1, "a": 2}, {"z": 1, "a": 2}),
    (probe.echo_opt_i32, None, None),
    (probe.echo_opt_i32, 4, 4),
]


@pytest.mark.parametrize("function,value,expected", CONVERSION_OK)
def test_conversions_accept(function, value, expected):
    result = function(value)
    assert result == expected and type(result) is type(expected)


def test_integer_conversion_takes_the_index_protocol():
    class Index:
        def __index__(self):
            return 12

    assert probe.echo_i32(Index()) == 12


def test_dict_keeps_iteration_order():
    assert list(probe.echo_i32_dict({"z": 1, "a": 2, "m": 3})) == ["z", "a", "m"]


class FakeArrayBool:
    """Stands in for the numeric-array package's boolean scalar, recognised by module and name."""


def array_bool_type(with_truth):
    namespace = {"__module__": "numpy"}
    if with_truth:
        namespace["__bool__"] = lambda self: True
    return type("bool_", (), namespace)


CONVERSION_ERRORS = [
    # (function, value, exception type, text or None for the interpreter's own)
    (probe.echo_str, 5, TypeError, "'int' object is not an instance of 'str'"),
    (probe.echo_str, None, TypeError, "'None' is not an instance of 'str'"),
    (probe.echo_str, b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    (probe.echo_str, "\udcff", UnicodeEncodeError, None),
    (probe.echo_i64, 2**63, OverflowError, None),
    (probe.echo_i64, 1.5, TypeError, None),
    (probe.echo_i64, "1", TypeError, None),
    (probe.echo_u64, -1, OverflowError, None),
    (probe.echo_u64, BIG, OverflowError, None),
    (probe.echo_i32, 2**31, OverflowError, "number too large to fit in target type"),
    (probe.echo_i32, -(2**31) - 1, OverflowError, "number too small to fit in target type"),
    (probe.echo_u32, 2**32, OverflowError, "number too large to fit in target type"),
    (probe.echo_u32, -1, OverflowError, "number too small to fit in target type"),
    (probe.echo_i16, 2**15, OverflowError, "number too large to fit in target type"),
    (probe.echo_u16, -1, OverflowError, "number too small to fit in target type"),
    (probe.echo_i8, -129, OverflowError, "number too small to fit in target type"),
    (probe.echo_u8, 256, OverflowError, "number too large to fit in target type"),
    (probe.echo_f64, "1.0", TypeError, None),
    (probe.echo_bool, 1, TypeError, "'int' object is not an instance of 'bool'"),
    (probe.echo_bool, None, TypeError, "'None' is not an instance of 'bool'"),
    (probe.echo_bytes, bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    (probe.echo_str_list, "ab", TypeError, "a str cannot be converted to a list"),
    (probe.echo_str_list, 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    (probe.echo_str_list, ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    (probe.echo_i32_dict, [("a", 1)], TypeError, "'list' object is not an instance of 'dict'"),
    (probe.echo_i32_dict, {1: 1}, TypeError, "'int' object is not an instance of 'str'"),
    (probe.echo_i32_dict, {"a": 2**31}, OverflowError, "number too large to fit in target type"),
    (probe.echo_opt_i32, "x", TypeError, None),
]


@pytest.mark.parametrize("function,value,kind,text", CONVERSION_ERRORS)
def test_conversion_failures_keep_their_type_and_name_the_argument(function, value, kind, text):
    error = raised(lambda: function(value))
    assert type(error) is kind
    if text is not None:
        assert str(error) == text
    assert error.__notes__ == ["while processing 'value'"]


def test_array_package_bools():
    assert probe.echo_bool(array_bool_type(with_truth=True)()) is True
    error = raised(lambda: probe.echo_bool(array_bool_type(with_truth=False)()))
    assert type(error) is TypeError
    assert str(error) == "object of type 'bool_' does not define a '__bool__' conversion"


def test_note_names_the_failing_parameter():
    assert raised(lambda: probe.bind(1, "2")).__notes__ == ["while processing 'b'"]
    assert raised(lambda: probe.Counter(name=3)).__notes__ == ["while processing 'name'"]


# ---- failures ----


def test_panic_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            probe.panic("invariant broken")
        except Exception:  # must not catch it
            pytest.fail("a panic was caught as Exception")
    error = info.value
    assert type(error) is probe.NativePanic
    assert str(error) == "invariant broken"
    assert error.args == ("invariant broken",)


def test_panic_with_the_lock_released_takes_it_back():
    assert type(raised(lambda: probe.panic_without_gil("boom"))) is probe.NativePanic
    assert probe.bind(1, 2) == (1, 2, None, 7)  # the interpreter still works


@pytest.mark.parametrize("kind", ["job-42", "config", "unique", "claim_lost"])
def test_engine_errors_are_runtime_errors_with_the_display_text(kind):
    error = raised(lambda: probe.engine_fail(kind))
    assert type(error) is RuntimeError
    assert error.args == (probe.display(kind),)
    assert error.__cause__ is None


def test_engine_error_text_is_not_wrapped():
    assert str(raised(lambda: probe.engine_fail("job-42"))) == "job not found: job-42"


STEP_ERRORS = [
    ("claim_lost", "StepSupersededError", False),
    ("divergence", "StepDivergedError", False),
    ("limit", "StepLimitExceededError", False),
    ("config", "StepError", False),
    ("unique", "StepError", False),
    ("connection", "StepUnavailableError", True),
    ("unavailable", "StepUnavailableError", True),
    ("job-1", "StepUnavailableError", True),
]


@pytest.mark.parametrize("kind,class_name,should_retry", STEP_ERRORS)
def test_step_errors_map_to_the_package_classes(kind, class_name, should_retry):
    from tarvok.steps import errors

    error = raised(lambda: probe.step_fail(kind))
    assert type(error) is getattr(errors, class_name)
    assert str(error) == probe.display(kind)
    assert error.should_retry is should_retry


def test_step_errors_fall_back_to_runtime_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvok.steps.errors", None)  # makes the import fail
    error = raised(lambda: probe.step_fail("claim_lost"))
    assert type(error) is RuntimeError
    assert str(error) == "execution claim lost for job job-1"


# ---- borrowing self ----


def test_reentrant_calls_meet_the_borrow_flag():
    counter = probe.Counter("c")
    # An exclusive borrow refuses every other borrow, shared or exclusive.
    error = raised(lambda: counter.mutate_with(lambda c: c.get()))
    assert (type(error), str(error)) == (RuntimeError, "Already mutably borrowed")
    error = raised(lambda: counter.mutate_with(lambda c: c.add(1)))
    assert (type(error), str(error)) == (RuntimeError, "Already borrowed")
    # A shared borrow admits shared ones and refuses an exclusive one (a setter included).
    assert counter.peek_with(lambda c: c.peek_with(lambda d: d.get())) == 0
    error = raised(lambda: counter.peek_with(lambda c: setattr(c, "count", 5)))
    assert (type(error), str(error)) == (RuntimeError, "Already borrowed")
    # Every borrow was released, on error too.
    assert counter.add(2) == 2


# ---- the interpreter lock ----


def test_released_lock_lets_other_threads_run():
    # The gate is opened by a Python thread; had the waiter kept the lock, it would time out.
    opener = threading.Thread(target=probe.open_gate)
    result = []
    waiter = threading.Thread(target=lambda: result.append(probe.wait_gate_without_gil()))
    waiter.start()
    opener.start()
    waiter.join()
    opener.join()
    assert result == [True]


def test_reference_dropped_on_an_engine_thread_is_released_later():
    held = object()
    before = sys.getrefcount(held)
    probe.drop_on_engine_thread(held)
    probe.noop()  # the next entry applies the deferred decrement
    assert sys.getrefcount(held) == before


# ---- classes ----


def test_class_with_constructor():
    counter = probe.Counter("jobs", start=3)
    assert repr(counter) == "Counter(jobs, 3)"
    assert counter.add(4) == 7
    counter.count = 1
    assert (counter.count, counter.get(), counter.name) == (1, 1, "jobs")
    assert str(inspect.signature(probe.Counter)) == "(name, start=0)"
    assert str(inspect.signature(probe.Counter.add)) == "(self, /, amount)"
    assert probe.Counter.__doc__ == "A named counter."
    # A class that declares no module name has no __module__ at all.
    assert "__module__" not in vars(probe.Counter)


def test_instances_refuse_new_attributes_and_read_only_writes():
    counter = probe.Counter("jobs")
    for attempt, kind in [
        (lambda: setattr(counter, "other", 1), AttributeError),
        (lambda: setattr(counter, "name", "x"), AttributeError),
        (lambda: delattr(counter, "count"), AttributeError),
        (lambda: setattr(counter, "count", "x"), TypeError),
    ]:
        assert type(raised(attempt)) is kind
    assert str(raised(lambda: delattr(counter, "count"))) == "property has no deleter"
    assert not hasattr(counter, "__dict__")


def test_classes_cannot_be_subclassed():
    for cls in (probe.Counter, probe.Holder, probe.StepSleepOutcome):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_method_table_follows_block_order():
    methods = [name for name in vars(probe.Counter) if not name.startswith("__")]
    assert methods[:4] == ["add", "get", "peek_with", "mutate_with"]


def test_native_instance_getters():
    outcome = probe.make_sleep_outcome(False, "nap#0", 1_700_000_000_000)
    assert (outcome.elapsed, outcome.step_key, outcome.wake_at) == (False, "nap#0", 1_700_000_000_000)
    assert type(outcome).__module__ == "tarvok._tarvok"


def test_cycle_through_a_native_object_is_collected():
    finalised = []

    class Node:
        def __del__(self):
            finalised.append(True)

    node = Node()
    node.holder = probe.Holder(node)
    assert node.holder.held is node
    del node
    gc.collect()
    assert finalised == [True]
