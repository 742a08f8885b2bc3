import inspect
import subprocess
import sys
import textwrap

import pytest

import _tarvok
import tarvok
from conftest import PG_URL, REDIS_URL

# The module's names in the order the exec step adds them; classes join as their bodies land.
EXPECTED_NAMES = [
    "init_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "ZeRezur",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    # the prefork child's two entry points into the attempt pipeline
    "_prefork_attempt",
    "_prefork_outcome",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]


def test_extension_is_the_built_one():
    assert _tarvok.__name__ == "_tarvok"
    assert _tarvok.__file__.endswith(".so")
    assert tarvok._tarvok is _tarvok


def test_the_package_offers_the_entry_points_and_says_where_the_rest_is():
    import tarvok.context
    import tarvok.worker

    assert tarvok.ZeRezur is _tarvok.ZeRezur
    assert tarvok.run_worker is tarvok.worker.run_worker
    assert tarvok.encode_payload is tarvok.context.encode_payload
    assert {"ZeRezur", "run_worker", "encode_payload"} <= set(tarvok.__all__)
    for where in ("tarvok._tarvok", "tarvok.worker.run_worker", "tarvok.context.encode_payload", "PyTaskConfig"):
        assert where in tarvok.__doc__, where


@pytest.fixture
def quickstart_store(backend, request, monkeypatch, tmp_path):
    """The quickstart's arguments for a fresh store of `backend` and a queue on that store: the
    embedded file in the test's folder, a PostgreSQL schema or a Redis key prefix of the test's own."""
    if backend == "sqlite":
        return [], lambda: _tarvok.ZeRezur(str(tmp_path / ".tarvok" / "tarvok.db"))
    if backend == "postgres":
        schema = request.getfixturevalue("pg_schema")
        return (
            ["--backend", "postgres", "--url", PG_URL, "--schema", schema],
            lambda: _tarvok.ZeRezur(backend="postgres", db_url=PG_URL, schema=schema),
        )
    from redis_helpers import delete_keyspace, fresh_prefix, open_resp

    client, prefix = open_resp(), fresh_prefix()
    monkeypatch.setenv("TARVOK_REDIS_KEY_PREFIX", prefix)
    request.addfinalizer(lambda: (delete_keyspace(client, prefix), client.close()))
    return ["--backend", "redis", "--url", REDIS_URL], lambda: _tarvok.ZeRezur(backend="redis", db_url=REDIS_URL)


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_main_job_runs_the_quickstart_in_a_fresh_folder(backend, quickstart_store, tmp_path):
    args, open_queue = quickstart_store
    done = subprocess.run(
        [sys.executable, "-m", "tarvok", *args],
        check=True,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=240,
    )
    out = done.stdout
    assert out.startswith("[tarvok] tarvok ")
    assert "[tarvok] progress: 1000/1000 settled" in out
    assert "[tarvok] summary: completed 1000, failed 20, retried 20, dead 0, elapsed " in out
    # Each on-purpose failure is one line, and nothing lands on stderr.
    failures = [line for line in out.splitlines() if "fails its first attempt on purpose" in line]
    assert len(failures) == 20 and all(line.endswith("(to be retried)") for line in failures), failures
    assert "Traceback" not in out + done.stderr
    assert "[tarvok] a short run: " in out
    assert out.splitlines()[-4:][0] == "[tarvok] next:" and out.splitlines()[-1].startswith("  scripts/test.sh ")
    # The jobs went to the store it was given; another backend leaves no embedded database behind.
    assert (tmp_path / ".tarvok" / "tarvok.db").is_file() == (backend == "sqlite")
    assert open_queue().stats()["completed"] == 1000
    assert _tarvok.__file__ in out


def test_quickstart_shows_the_failures_tracebacks_when_verbose(tmp_path):
    out = subprocess.run(
        [sys.executable, "-m", "tarvok", "-v"], check=True, capture_output=True, text=True, cwd=tmp_path, timeout=240
    ).stdout
    assert out.count("Traceback (most recent call last):") == 20
    assert out.count("RuntimeError: job 50 fails its first attempt on purpose") == 1


@pytest.mark.parametrize(
    "args, error",
    [
        (["--backend", "postgres"], "--url is required for the postgres backend"),
        (["--backend", "redis"], "--url is required for the redis backend"),
        (["--backend", "mysql"], "invalid choice: 'mysql'"),
        (["--backend", "redis", "--url", "redis://127.0.0.1:1", "--schema", "s"], "--schema applies to the postgres"),
        (["--backend", "redis", "--url", "redis://:s3cret@127.0.0.1:1"], "cannot open the redis store at redis://:***@"),
    ],
)
def test_quickstart_refuses_a_store_it_cannot_use(args, error, tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "tarvok", *args], capture_output=True, text=True, cwd=tmp_path, timeout=60
    )
    assert done.returncode == 2
    assert error in done.stderr
    assert "s3cret" not in done.stdout + done.stderr
    assert not (tmp_path / ".tarvok").exists()


def test_import_starts_no_thread_and_opens_no_file():
    script = textwrap.dedent(
        """
        import os

        def snapshot():
            fds = {}
            for fd in os.listdir("/proc/self/fd"):
                try:
                    fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
                except FileNotFoundError:
                    pass  # the descriptor of the listing itself
            return sorted(os.listdir("/proc/self/task")), fds

        before = snapshot()
        import _tarvok
        after = snapshot()
        print(before == after, before, after)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.startswith("True"), out


def test_names_in_exec_order():
    assert [name for name in vars(_tarvok) if not name.startswith("__")] == EXPECTED_NAMES
    assert _tarvok.__doc__ == ""


def undocumented(module):
    """The public classes, functions, methods and attributes of `module` whose docstring says
    nothing beyond the text signature (which the interpreter takes off a builtin's __doc__)."""
    missing = []
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        if not (value.__doc__ or "").strip() and (isinstance(value, type) or callable(value)):
            missing.append(name)
        if isinstance(value, type):
            missing += [
                f"{name}.{attr}"
                for attr, member in vars(value).items()
                if not attr.startswith("_") and not (member.__doc__ or "").strip()
            ]
    return missing


def test_every_public_member_says_what_it_does():
    assert undocumented(_tarvok) == []


def test_constants():
    assert (_tarvok.WORKER_PROTOCOL_VERSION, _tarvok.CAP_STEPS, _tarvok.CAP_LEASE) == (1, "steps", "lease")


def test_reserved_setting_prefixes_is_a_fresh_list():
    expected = [
        "auth:",
        "contract:",
        "middleware:disabled:",
        "quota:",
        "retention:",
        "tarvok.webhooks",
        "webhook:",
        "webhooks:",
    ]
    first = _tarvok.reserved_setting_prefixes()
    assert first == expected
    first.clear()
    assert _tarvok.reserved_setting_prefixes() == expected


def test_import_warns_of_nothing_and_every_class_names_its_module():
    # Warnings as errors: a class without a module name makes CPython 3.12+ warn when it is built.
    script = textwrap.dedent(
        """
        import tarvok, _tarvok
        for name, value in vars(_tarvok).items():
            if isinstance(value, type):
                print(name, value.__module__)
        """
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    modules = dict(line.split() for line in out.stdout.splitlines())
    steps = {"StepSession", "StepDecision", "StepSleepOutcome", "WorkerSteps", "AttachedSteps", "Executor"}
    assert {name for name, module in modules.items() if module == "tarvok._tarvok"} >= steps
    assert set(modules.values()) <= {"_tarvok", "tarvok._tarvok"}
    assert (modules["ZeRezur"], modules["PyJob"], modules["PyTaskConfig"]) == ("_tarvok",) * 3


@pytest.mark.parametrize("name", ["init_logging", "reserved_setting_prefixes"])
def test_functions_carry_signature_and_module(name):
    function = getattr(_tarvok, name)
    assert function.__module__ == "_tarvok"
    assert str(inspect.signature(function)) == "()"
    assert function.__doc__.strip()
    with pytest.raises(TypeError):
        function(1)


def test_init_logging_starts_one_named_thread_that_exit_joins():
    script = textwrap.dedent(
        """
        import os
        import _tarvok

        def threads():
            names = []
            for task in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            return sorted(names)

        before = threads()
        print(_tarvok.init_logging(), _tarvok.init_logging())
        added = threads()
        for name in before:
            added.remove(name)
        print(added)
        """
    )
    # The interpreter must also exit cleanly with the bridge's thread running.
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["None None", "['tarvok-logging']"]


@pytest.mark.parametrize(
    "name, members",
    [
        ("StepSession", {"begin_run", "commit_run", "sleep_for", "sleep_until", "run_key", "idempotency_key", "finish"}),
        ("StepDecision", {"memoized", "step_key", "idempotency_key"}),
        ("StepSleepOutcome", {"elapsed", "step_key", "wake_at"}),
        ("WorkerSteps", {"open_step_session", "owner"}),
    ],
)
def test_step_classes_are_made_only_by_native_code(name, members):
    cls = getattr(_tarvok, name)
    assert cls.__module__ == "tarvok._tarvok"
    assert cls.__doc__.strip()
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert members <= set(vars(cls))


def test_step_method_signatures():
    assert _tarvok.StepSession.begin_run.__text_signature__ == "($self, name, key=None)"
    assert _tarvok.StepSession.sleep_for.__text_signature__ == "($self, duration_ms, name=None, key=None)"
    assert _tarvok.WorkerSteps.open_step_session.__text_signature__ == "($self, job_id, attempt)"


def test_package_logging_configuration_reaches_the_module():
    from tarvok.logging_config import configure_logging

    assert configure_logging() is None


def test_reimport_reuses_the_type_objects(monkeypatch):
    import importlib

    monkeypatch.delitem(sys.modules, "_tarvok")
    again = importlib.import_module("_tarvok")
    assert again is not _tarvok
    assert [name for name in vars(again) if not name.startswith("__")] == EXPECTED_NAMES
    assert again.StepSleepOutcome is _tarvok.StepSleepOutcome
