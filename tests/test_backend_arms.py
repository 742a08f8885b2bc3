"""Every Storage operation has a real arm on each backend: no PostgreSQL arm is left answering
"not available in this build"."""

import pathlib
import re

SOURCES = pathlib.Path(__file__).resolve().parent.parent / "tarvok-core" / "src" / "storage"


def stubbed_postgres_operations():
    found = set()
    for source in SOURCES.rglob("*.[ch]pp"):
        found.update(re.findall(r'pg_not_in_build\("([a-z_]+)"\)', source.read_text()))
    return sorted(found)


def test_no_postgres_arm_is_a_stub():
    assert stubbed_postgres_operations() == []
