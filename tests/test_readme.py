"""The README's python examples run as they stand, each as a script in a fresh folder, with the
servers it names in its info string reached through the environment variables it reads.

The Kafka example builds its queue only (which checks the sink's configuration) and runs no
worker: no Kafka broker is at hand here. mypy checks every block in test_stub.py.
"""

import os
import pickle
import subprocess
import sys

import pytest

from conftest import NATS_URL, REDIS_URL, require_server
from link_helpers import FakeScheduler, job_message, listen
from readme_examples import readme_blocks, write_modules
from store_helpers import PG_URL
from test_event_sinks import webhook  # noqa: F401 - the recording HTTP server, a fixture
from tarvok.context import encode_payload
from wire_clients import reachable

BLOCKS = readme_blocks()
RUNNABLE = [b for b in BLOCKS if b.file is None]
RUN_S = 120


@pytest.fixture
def redis_keyspace():
    from redis_helpers import delete_keyspace, fresh_prefix, open_resp

    client = open_resp()
    prefix = fresh_prefix()
    yield prefix
    delete_keyspace(client, prefix)
    client.close()


def server_env(needs, request, tmp_path):
    """The environment variables of the servers a block needs, each of the test's own."""
    env = {}
    if "postgres" in needs:
        env |= {"PG_URL": PG_URL, "PG_SCHEMA": request.getfixturevalue("pg_schema")}
    if "redis" in needs:
        require_server("Redis", reachable(REDIS_URL, 6379))
        env |= {"REDIS_URL": REDIS_URL, "TARVOK_REDIS_KEY_PREFIX": request.getfixturevalue("redis_keyspace")}
    if "nats" in needs:
        require_server("NATS", reachable(NATS_URL, 4222))
        env["NATS_URL"] = NATS_URL
    if "webhook" in needs:
        env["HOOK_URL"] = f"http://127.0.0.1:{request.getfixturevalue('webhook').server_port}/events"
    return env


def serve_one_job(scheduler):
    """Plays the scheduler of the executor example: one job, its answer, then the session's end."""
    scheduler.ready()
    payload = encode_payload((640,))
    scheduler.send(job_message("readme-job", "resize", payload), payload)
    _, result = scheduler.frame("success", "readme-job", timeout=RUN_S)
    scheduler.send({"type": "shutdown"})
    return pickle.loads(result)


@pytest.mark.parametrize("block", RUNNABLE, ids=[b.name for b in RUNNABLE])
def test_readme_example_runs(block, request, tmp_path):
    write_modules(tmp_path, BLOCKS)
    script = tmp_path / "example.py"
    script.write_text(block.code)
    env = {**os.environ, **server_env(block.needs, request, tmp_path)}
    command = [sys.executable, str(script)]
    if "scheduler" in block.needs:
        listener, address, wrap, _ = listen("unix", tmp_path / "scheduler.sock")
        scheduler = FakeScheduler(listener, address, wrap)
        try:
            with subprocess.Popen(command, cwd=tmp_path, env={**env, "SCHEDULER_ADDRESS": address},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
                try:
                    assert serve_one_job(scheduler) == 320
                    out, err = process.communicate(timeout=RUN_S)
                finally:
                    process.kill()
        finally:
            scheduler.close()
        code = process.returncode
    else:
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=RUN_S)
        code, out, err = done.returncode, done.stdout, done.stderr
    assert code == 0, f"README line {block.line}:\n{out}\n{err}"
    if "webhook" in block.needs:
        received = request.getfixturevalue("webhook").received
        assert [headers["x-tarvok-event-signature"][:3] for headers, _ in received] == ["v1="] * 2


@pytest.mark.parametrize(
    ("info", "needs", "file"),
    [
        ("python", set(), None),
        ("python redis nats", {"redis", "nats"}, None),
        ("python file=app.py", set(), "app.py"),
    ],
)
def test_info_strings_name_servers_and_modules(info, needs, file):
    (block,) = readme_blocks(f"## Event sinks\n\n```{info}\nx = 1\n```\n")
    assert (block.needs, block.file, block.code, block.section) == (needs, file, "x = 1\n", "event-sinks")


@pytest.mark.parametrize("info", ["python postgress", "python file=a.py file=b.py"])
def test_an_unknown_info_string_word_is_refused(info):
    # A misspelt server would run the block without it and fail far from the cause.
    with pytest.raises(ValueError, match="unknown info-string words"):
        readme_blocks(f"```{info}\nx = 1\n```\n")
