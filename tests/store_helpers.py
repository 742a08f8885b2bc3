"""Reaching a test's store from outside the queue: opening it by location (as another process
does) and reading it directly on PostgreSQL."""

import os
import subprocess

PG_URL = os.environ.get("TARVOK_TEST_PG_URL", "postgresql://postgres@127.0.0.1:5432/postgres")
REDIS_URL = os.environ.get("TARVOK_TEST_REDIS_URL", "redis://127.0.0.1:6379/0")


def open_location(location, **kwargs):
    """A queue on a store named by `open_store.location`, as another process opens it.

    A Redis location sets this process's TARVOK_REDIS_KEY_PREFIX, which the queue reads when it opens.
    """
    import _tarvok

    if location.startswith("postgres:"):
        return _tarvok.ZeRezur(backend="postgres", db_url=PG_URL, schema=location[len("postgres:") :], **kwargs)
    if location.startswith("redis:"):
        # A Redis queue takes its key prefix from the environment when it is built.
        os.environ["TARVOK_REDIS_KEY_PREFIX"] = location[len("redis:") :]
        return _tarvok.ZeRezur(backend="redis", db_url=REDIS_URL, **kwargs)
    return _tarvok.ZeRezur(db_path=location, **kwargs)


def pg_rows(schema, sql, params=()):
    """Rows of `sql` in `schema`, read with psql; each `?` is bound as a psql variable, never spliced."""
    parts = sql.split("?")
    if len(parts) - 1 != len(params):
        raise ValueError(f"{len(parts) - 1} placeholders for {len(params)} parameters")
    text = parts[0] + "".join(f":'p{i}'" + part for i, part in enumerate(parts[1:]))
    # Unit and record separators, so values holding tabs or newlines (tracebacks) stay whole.
    args = ["psql", PG_URL, "-qAtX", "-F", "\x1f", "-R", "\x1e", "-v", "ON_ERROR_STOP=1", "-v", f"schema={schema}"]
    for i, value in enumerate(params):
        args += ["-v", f"p{i}={value}"]
    script = "SET search_path TO :\"schema\";\n" + text + ";\n"
    done = subprocess.run(args, input=script, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr.strip()}")
    records = done.stdout.rstrip("\n").split("\x1e")
    return [tuple(_pg_value(v) for v in record.split("\x1f")) for record in records if record]


def _pg_value(text):
    """psql's text of one value: integers as int, the rest as text (NULL prints as empty)."""
    try:
        return int(text)
    except ValueError:
        return text
