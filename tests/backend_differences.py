"""Where the backends answer differently on purpose: one row per behaviour, one value per backend.

A case that runs on every backend asserts `expect(behaviour, backend)` where the answers differ and
the common answer everywhere else, so a difference that no row states fails the suite.
"""

DIFFERENCES = {
    # Is a dead letter that failed exactly at the purge's cut-off removed?
    "dead_letter_purge_takes_the_cutoff": {"sqlite": False, "postgres": False, "redis": True},
    # Is a task log line logged exactly at the purge's cut-off removed (and counted by the dry run)?
    "task_log_purge_takes_the_cutoff": {"sqlite": False, "postgres": False, "redis": True},
    # Re-declaring a topic without retention_ms keeps the stored retention, or clears it.
    "topic_redeclare_keeps_retention": {"sqlite": True, "postgres": False, "redis": False},
    # After a lock's expiry its owner's extend and release still succeed and lock info still shows it.
    "expired_lock_still_answers_its_owner": {"sqlite": True, "postgres": True, "redis": False},
    # "%" and "_" inside metadata_like are wildcards, or plain characters of a substring.
    "metadata_like_wildcards": {"sqlite": True, "postgres": True, "redis": False},
    # metadata_like ignores the letter case of ASCII letters (SQLite's LIKE does; PostgreSQL's does not).
    "metadata_like_ignores_case": {"sqlite": True, "postgres": False, "redis": False},
    # A queue whose dispatch order is "lifo" is served newest first, or oldest first as any other.
    "lifo_queue_newest_first": {"sqlite": True, "postgres": True, "redis": False},
    # A priority below 0 counts as 0 (Redis scores priorities 0 to 999), or orders below it.
    "priority_below_zero_counts_as_zero": {"sqlite": False, "postgres": False, "redis": True},
    # migrate() reports a store without schema (no migrations, "schemaless" true).
    "schemaless": {"sqlite": False, "postgres": False, "redis": True},
}


def expect(behaviour, backend):
    """The answer of `backend` for `behaviour`; a behaviour without a row is a KeyError."""
    return DIFFERENCES[behaviour][backend]

