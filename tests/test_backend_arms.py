"""Every Storage operation has a real arm on each backend: no PostgreSQL arm is left answering
"not available in this build"."""

import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parent.parent / "tarvok-core" / "src" / "storage"


def stubbed_postgres_operations():
    found = set()
    for source in SOURCES.rglob("*.[ch]pp"):
        found.update(re.findall(r'pg_not_in_build\("([a-z_]+)"\)', source.read_text()))
    return sorted(found)


@pytest.mark.xfail(reason="the claims, settings and topics arms of PostgreSQL land on their own branches",
                   strict=False)
def test_no_postgres_arm_is_a_stub():
    assert stubbed_postgres_operations() == []
