"""The bridge from engine log records to Python's logging, driven through the probe module."""

import logging
import subprocess
import sys
import textwrap
import time

import pytest

import _tarvok_probe as probe

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


@pytest.fixture
def captured(request):
    """Records reaching the Python logger of this test's own engine target."""
    name = f"tarvok_core.probe.{request.node.name}"
    records = []

    class Capture(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger(name)
    handler = Capture(logging.NOTSET)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    assert probe.init_logging() is None
    yield name.replace(".", "::"), records
    logger.removeHandler(handler)


def seen(records):
    return [(r.name, r.levelno, r.getMessage()) for r in records]


def test_each_record_is_forwarded_once_under_the_dotted_target(captured):
    target, records = captured
    assert probe.init_logging() is None  # a second call keeps the first bridge
    for level in (ERROR, WARN, INFO, DEBUG, TRACE):
        probe.emit_log(level, target, f"level {level}")
    probe.emit_log(INFO, target, "100% done %s")  # the text is taken as is, never %-formatted
    probe.flush_logs()
    name = target.replace("::", ".")
    assert seen(records) == [
        (name, logging.ERROR, "level 1"),
        (name, logging.WARNING, "level 2"),
        (name, logging.INFO, "level 3"),
        (name, logging.DEBUG, "level 4"),  # trace records never reach Python
        (name, logging.INFO, "100% done %s"),
    ]


def test_a_level_changed_after_a_targets_first_record_takes_effect(captured):
    target, records = captured
    logger = logging.getLogger(target.replace("::", "."))
    parent = logging.getLogger("tarvok_core.probe")
    logger.setLevel(logging.WARNING)
    probe.emit_log(INFO, target, "filtered")
    probe.emit_log(WARN, target, "kept")
    probe.flush_logs()
    logger.setLevel(logging.DEBUG)
    probe.emit_log(INFO, target, "the logger's own level lowered")
    probe.flush_logs()
    # A level inherited from an ancestor, as pytest's caplog.at_level sets it on the root.
    logger.setLevel(logging.NOTSET)
    saved = parent.level
    try:
        parent.setLevel(logging.ERROR)
        probe.emit_log(WARN, target, "filtered by the parent")
        probe.flush_logs()
        parent.setLevel(logging.INFO)
        probe.emit_log(INFO, target, "the parent's level lowered")
        probe.flush_logs()
        logging.disable(logging.CRITICAL)
        probe.emit_log(ERROR, target, "filtered while logging is disabled")
        probe.flush_logs()
    finally:
        logging.disable(logging.NOTSET)
        parent.setLevel(saved)
    assert [r.getMessage() for r in records] == ["kept", "the logger's own level lowered", "the parent's level lowered"]


def test_records_python_refused_are_not_built_until_its_levels_change(captured):
    target, records = captured
    logger = logging.getLogger(target.replace("::", "."))
    logger.setLevel(logging.WARNING)
    assert probe.log_enabled(INFO, target)  # Python was not asked yet
    probe.emit_log(INFO, target, "refused")
    probe.flush_logs()
    assert not probe.log_enabled(INFO, target) and probe.log_enabled(WARN, target)
    logger.setLevel(logging.INFO)  # seen at once: the next record is built and forwarded
    assert probe.log_enabled(INFO, target)
    probe.emit_log(INFO, target, "kept")
    probe.flush_logs()
    # A flag set directly clears no logging cache; the refusal lapses on its own.
    logger.disabled = True
    try:
        probe.emit_log(INFO, target, "refused while the logger is disabled")
        probe.flush_logs()
        assert not probe.log_enabled(INFO, target)
    finally:
        logger.disabled = False
    deadline = time.monotonic() + 30
    while not probe.log_enabled(INFO, target) and time.monotonic() < deadline:
        time.sleep(0.05)
    probe.emit_log(INFO, target, "kept again")
    probe.flush_logs()
    assert [r.getMessage() for r in records] == ["kept", "kept again"]


def test_engine_thread_logging_never_waits_for_the_lock():
    records = []

    class Capture(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("tarvok_core.probe.engine")
    logger.setLevel(logging.DEBUG)
    handler = Capture()
    logger.addHandler(handler)
    try:
        probe.init_logging()
        # The engine thread logs and is joined while this thread keeps the interpreter lock.
        probe.log_from_engine_thread(50)
        probe.flush_logs()
    finally:
        logger.removeHandler(handler)
    assert records == [f"engine record {i}" for i in range(50)]


def test_bridge_survives_fork_and_exit():
    script = textwrap.dedent(
        """
        import logging, os, sys
        import _tarvok_probe as probe

        messages = []
        class Capture(logging.Handler):
            def emit(self, record):
                messages.append(record.getMessage())
        logger = logging.getLogger("tarvok_core.probe.fork")
        logger.addHandler(Capture())
        logger.setLevel(logging.INFO)

        probe.init_logging()
        probe.emit_log(3, "tarvok_core::probe::fork", "before fork")
        probe.flush_logs()
        pid = os.fork()
        if pid == 0:
            probe.log_from_engine_thread(2)  # target tarvok_core::probe::engine: not captured
            probe.emit_log(3, "tarvok_core::probe::fork", "in child")
            probe.flush_logs()
            print("child", messages, flush=True)
            sys.exit(0)  # atexit stops the child's own forwarding thread
        _, status = os.waitpid(pid, 0)
        probe.emit_log(3, "tarvok_core::probe::fork", "in parent")
        probe.flush_logs()
        print("parent", messages, os.waitstatus_to_exitcode(status), flush=True)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [
        "child ['before fork', 'in child']",
        "parent ['before fork', 'in parent'] 0",
    ]
