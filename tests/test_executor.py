"""The Python Executor against a fake scheduler on a Unix socket, TCP loopback and TLS: the
handshake and its refusals, the attributes, jobs run in real prefork children (leases, durable steps
over the link, progress and task logs, cancels), and how a session ends (a shutdown frame, stop from
another thread, shutdown)."""

import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

from tarvok import _tarvok

from link_helpers import FakeScheduler, listen, step_snapshot

UUID7 = re.compile(r"^python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TRANSPORTS = ["unix", "tcp", "tls"]


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A throw-away authority and the server certificate it signed for localhost and 127.0.0.1."""
    where = tmp_path_factory.mktemp("tls")
    files = {name: str(where / f"{name}.pem") for name in ("ca", "ca_key", "cert", "key")}
    (where / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    for command in (
        f"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvok-test-ca -keyout {files['ca_key']}"
        f" -out {files['ca']}",
        f"openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout {files['key']} -out {where / 'server.csr'}",
        f"openssl x509 -req -in {where / 'server.csr'} -CA {files['ca']} -CAkey {files['ca_key']} -CAcreateserial"
        f" -days 2 -extfile {where / 'server.ext'} -out {files['cert']}",
    ):
        subprocess.run(command.split(), check=True, capture_output=True)
    return files


@pytest.fixture
def scheduler(tmp_path, tls_files):
    made = []

    def make(transport="unix", **kwargs):
        listener, address, wrap, options = listen(transport, tmp_path / f"s{len(made)}.sock", tls_files)
        s = FakeScheduler(listener, address, wrap, executor_options=options, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def attach(s, app_path="", tasks=("work",), **kwargs):
    return _tarvok.Executor(s.address, app_path, list(tasks), 1, **s.executor_options, **kwargs)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("unix:/nowhere", "", ["work"], 0), ValueError, "slots must be at least 1"),
        (("unix:/nowhere", "", [], 0), ValueError, "slots must be at least 1"),
        (
            ("unix:/nowhere", "", [], 1),
            ValueError,
            "no tasks are registered on this app, so the executor would never be sent any work",
        ),
        (("unix:/nowhere", "", "work", 1), TypeError, "a str cannot be converted to a list"),
        (("", "", ["work"], 1), RuntimeError, None),
    ],
)
def test_bad_arguments_are_refused_before_dialling(args, error, text):
    with pytest.raises(error) as raised:
        _tarvok.Executor(*args)
    if text is not None:
        assert str(raised.value) == text


def test_tls_files_on_a_plain_address_fail_before_connecting(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        _tarvok.Executor(":7070", "", ["work"], 1, tls_ca=tmp_path / "ca.pem")
    assert str(raised.value).startswith("could not reach the scheduler at tcp://127.0.0.1:7070: ")


def test_a_scheduler_hanging_up_on_the_hello_is_a_refused_token(scheduler):
    s = scheduler(refuse=True)
    with pytest.raises(RuntimeError) as raised:
        attach(s, token="wrong")
    assert str(raised.value) == "the scheduler refused the attach (check the attach token)"
    assert s.hello["token"] == "wrong"


def outside_address():
    """An IPv4 address of this machine outside loopback, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))  # no packet is sent; this only picks the route's source
        except OSError:
            return None
        address = probe.getsockname()[0]
    return None if address.startswith("127.") or address == "0.0.0.0" else address


def test_plaintext_tcp_beyond_this_host_warns_at_attach(caplog):
    outside = outside_address()
    if outside is None:
        pytest.skip("this machine has no address outside loopback")
    _tarvok.init_logging()
    ports = {}
    with caplog.at_level(logging.WARNING):
        # Loopback first: records reach Python in the order they were logged, so once the second
        # attach's warning is in, a warning of the first would be too.
        for name, host in (("ex-loopback", "127.0.0.1"), ("ex-outside", outside)):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((host, 0))
            listener.listen(1)
            ports[name] = listener.getsockname()[1]
            s = FakeScheduler(listener, f"tcp://{host}:{ports[name]}", refuse=True)
            try:
                with pytest.raises(RuntimeError, match="refused the attach"):
                    _tarvok.Executor(s.address, "", ["work"], 1, executor_id=name)
            finally:
                s.close()
        give_up = time.monotonic() + 5
        while time.monotonic() < give_up and not messages_with(caplog, "ex-outside is attaching"):
            time.sleep(0.01)
    peer = f"{outside}:{ports['ex-outside']}"
    assert messages_with(caplog, "over plaintext TCP") == [
        f"[tarvok] executor ex-outside is attaching over plaintext TCP to {peer}, which is not this host: its jobs "
        f"(pickled code) and results travel unauthenticated and in clear; plaintext tcp:// is for loopback only, "
        f"dial tls://{peer} instead"
    ]


@pytest.mark.parametrize(
    "transport, peer", [("unix", "unix:"), ("tcp", "tcp:127.0.0.1:"), ("tls", "tls:127.0.0.1:")]
)
def test_attributes_and_the_default_identity(scheduler, transport, peer):
    s = scheduler(transport)
    ex = attach(s)
    try:
        s.ready()
        assert ex.scheduler_id == "sched-py"
        assert UUID7.match(ex.executor_id), ex.executor_id
        assert s.hello["executor_id"] == ex.executor_id
        assert s.hello["tasks"] == ["work"]
        assert ex.peer.startswith(peer), ex.peer
        assert ex.is_running()
        assert ex.wait(0) is False
    finally:
        ex.shutdown()
    named = attach(scheduler(transport), executor_id="ex-named")
    assert named.executor_id == "ex-named"
    named.shutdown()


def test_a_tls_scheduler_outside_the_given_authority_is_not_reached(scheduler, tmp_path, tls_files):
    s = scheduler("tls")
    # A CA file that is not the one that signed the server's certificate.
    with pytest.raises(RuntimeError) as raised:
        _tarvok.Executor(s.address, "", ["work"], 1, tls_ca=tls_files["cert"])
    assert str(raised.value).startswith(f"could not reach the scheduler at {s.address}: ")


def test_a_shutdown_frame_stops_the_session(scheduler):
    s = scheduler()
    ex = attach(s)
    s.ready()
    s.send({"type": "shutdown"})
    assert ex.wait(10000) is True
    assert not ex.is_running()
    assert ex.wait(0) is True
    assert ex.shutdown() is None
    assert ex.shutdown() is None
    assert not ex.is_running()
    assert ex.wait(0) is True


@pytest.mark.parametrize("timeout_ms", [60000, 2**64 - 1])
def test_stop_from_another_thread_ends_a_wait_promptly(scheduler, timeout_ms):
    s = scheduler()
    ex = attach(s)
    s.ready()
    threading.Timer(0.1, ex.stop).start()
    started = time.monotonic()
    assert ex.wait(timeout_ms) is True
    assert time.monotonic() - started < 5
    assert not ex.is_running()
    ex.shutdown()


def test_shutdown_logs_detached(scheduler, caplog):
    _tarvok.init_logging()
    # From before the attach: the "no step store" line is logged while the constructor runs.
    with caplog.at_level(logging.INFO):
        s = scheduler()
        ex = attach(s)
        s.ready()
        ex.shutdown()
        # Records reach Python in the order they were logged, so the attach line is in by then.
        give_up = time.monotonic() + 5
        mine = f"executor {ex.executor_id}"
        while time.monotonic() < give_up and not messages_with(caplog, f"{mine} detached"):
            time.sleep(0.01)
    # Executors of earlier tests may still log their own ends, so only this one's lines count.
    assert messages_with(caplog, f"{mine} detached") == [f"[tarvok] executor {ex.executor_id} detached"]
    assert messages_with(caplog, f"durable steps on {mine} ") == [
        f"[tarvok] scheduler sched-py advertises no step store; durable steps on executor {ex.executor_id} "
        "will be refused rather than run un-memoized"
    ]


APP = textwrap.dedent(
    """
    import os, pathlib, time
    import cloudpickle
    from tarvok.context import current_job
    from tarvok.prefork import report_progress, task_log
    from tarvok.steps.errors import StepSleepSignal

    here = pathlib.Path(os.environ["EXECUTOR_TEST_DIR"])

    def work():
        return os.getpid()

    def pay():
        ctx = current_job()
        session = ctx.steps.open_step_session(ctx.id, ctx.retry_count)
        charge = session.begin_run("charge")
        if charge.memoized is None:
            receipt = "charged again"
            session.commit_run(charge, cloudpickle.dumps(receipt))
        else:
            receipt = cloudpickle.loads(charge.memoized)
        ship = session.begin_run("ship")
        session.commit_run(ship, cloudpickle.dumps("shipped"))
        return [receipt, "shipped"]

    def nap():
        ctx = current_job()
        outcome = ctx.steps.open_step_session(ctx.id, ctx.retry_count).sleep_for(60_000, name="nap")
        if not outcome.elapsed:
            raise StepSleepSignal(outcome.wake_at)
        return "rested"

    def chatty():
        report_progress(50)
        task_log("info", "halfway", extra="details")
        return "done"

    def hang():
        (here / "hang.started").write_text(str(os.getpid()))
        # Short sleeps: a cancel is raised in the task's thread between two of them.
        for _ in range(1200):
            time.sleep(0.05)

    tasks = {"work": work, "pay": pay, "nap": nap, "chatty": chatty, "hang": hang}
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch):
    """The children's application module, importable by them as executor_app."""
    (tmp_path / "executor_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("EXECUTOR_TEST_DIR", str(tmp_path))
    monkeypatch.delenv("TARVOK_PYTHON", raising=False)

    def run(s):
        return attach(s, "executor_app:tasks", ["work", "pay", "nap", "chatty", "hang"])

    return run


def result_of(frame):
    message, payload = frame
    assert message["result_len"] == len(payload)
    return cloudpickle.loads(payload)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_job_runs_in_a_child_and_its_success_carries_the_schedulers_lease(scheduler, app, transport):
    s = scheduler(transport)
    ex = app(s)
    try:
        s.dispatch("j1", "work", lease="lease-7")
        success = s.frame("success", "j1")
        assert success[0]["lease"] == "lease-7"
        assert result_of(success) not in (None, os.getpid())
        assert s.hello["capabilities"].count("lease") == 1
    finally:
        ex.shutdown()


def test_a_step_snapshot_replays_in_the_child_and_its_new_step_is_acknowledged(scheduler, app):
    s = scheduler(capabilities=("lease", "steps"))
    ex = app(s)
    try:
        s.dispatch("j1", "pay", lease="lease-1", steps=step_snapshot(("charge#0", cloudpickle.dumps("receipt-1"))))
        assert result_of(s.frame("success", "j1")) == ["receipt-1", "shipped"]
        [(commit, payload)] = s.step_commits
        assert (commit["job_id"], commit["seq"], commit["step_key"], commit["kind"]) == ("j1", 1, "ship#0", "run")
        assert cloudpickle.loads(payload) == "shipped"
        assert commit.get("lease") == "lease-1"
    finally:
        ex.shutdown()


def test_a_durable_sleep_parks_the_job_at_the_deadline_the_scheduler_settled(scheduler, app):
    settled = int(time.time() * 1000) + 3_600_000

    def settle(message, _payload):
        return {"type": "step_ack", "job_id": message["job_id"], "seq": message["seq"], "ok": True,
                "wake_at": settled}

    s = scheduler(capabilities=("lease", "steps"), step_ack=settle)
    ex = app(s)
    try:
        before = int(time.time() * 1000)
        s.dispatch("j1", "nap", lease="lease-1")
        slept, _ = s.frame("slept", "j1")
        assert (slept["wake_at"], slept["lease"]) == (settled, "lease-1")
        [(commit, payload)] = s.step_commits
        assert (commit["step_key"], commit["kind"], payload) == ("nap#0", "sleep", b"")
        assert before + 60_000 <= commit["wake_at"] <= int(time.time() * 1000) + 60_000
    finally:
        ex.shutdown()


def test_a_refused_step_commit_fails_the_attempt_with_the_schedulers_reason(scheduler, app):
    def refuse(message, _payload):
        return {"type": "step_ack", "job_id": message["job_id"], "seq": message["seq"], "ok": False,
                "error": "the step store is read-only", "failure": "permanent"}

    s = scheduler(capabilities=("lease", "steps"), step_ack=refuse)
    ex = app(s)
    try:
        s.dispatch("j1", "pay", lease="lease-1")
        failure, _ = s.frame("failure", "j1")
        assert "the step store is read-only" in failure["error"]
        assert [m["step_key"] for m, _ in s.step_commits] == ["charge#0"]
    finally:
        ex.shutdown()


def test_without_a_step_store_opening_steps_raises_step_unavailable(scheduler, app):
    s = scheduler(capabilities=("lease",))
    ex = app(s)
    try:
        s.dispatch("j1", "pay")
        failure, _ = s.frame("failure", "j1")
        assert "job j1 uses durable steps, but the scheduler this executor is attached to offers no step store" in (
            failure["error"]
        )
        assert failure["should_retry"] is True
        assert s.step_commits == []
    finally:
        ex.shutdown()


def test_progress_and_task_logs_go_out_before_the_terminal_message(scheduler, app):
    s = scheduler(capabilities=("lease", "side_channel"))
    ex = app(s)
    try:
        s.dispatch("j1", "chatty", lease="lease-1")
        assert result_of(s.frame("success", "j1")) == "done"
        kinds = s.kinds_for("j1")
        assert sorted(kinds[:-1]) == ["progress", "task_log"] and kinds[-1] == "success", kinds
        progress, _ = s.frame("progress", "j1")
        line, extra = s.frame("task_log", "j1")
        assert progress["progress"] == 50
        assert (line["task_name"], line["level"], line["message"], extra) == ("chatty", "info", "halfway", b"details")
    finally:
        ex.shutdown()


def test_without_a_side_channel_progress_and_task_logs_stay_home(scheduler, app):
    s = scheduler(capabilities=("lease",))
    ex = app(s)
    try:
        s.dispatch("j1", "chatty")
        s.frame("success", "j1")
        assert s.kinds_for("j1") == ["success"]
    finally:
        ex.shutdown()


def test_a_cancel_frame_cancels_the_running_job(scheduler, app, tmp_path):
    s = scheduler()
    ex = app(s)
    try:
        s.dispatch("j1", "hang", lease="lease-1")
        started = time.monotonic()
        while not (tmp_path / "hang.started").exists():
            assert time.monotonic() - started < 20, "the task never started"
            time.sleep(0.02)
        s.send({"type": "cancel", "job_id": "j1"})
        cancelled, _ = s.frame("cancelled", "j1")
        assert (cancelled["task_name"], cancelled["lease"]) == ("hang", "lease-1")
    finally:
        ex.shutdown()


def messages_with(caplog, text):
    return [m for m in (r.getMessage() for r in caplog.records) if text in m and "pytest-of" not in m]
