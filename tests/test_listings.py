"""Job listings by offset and by keyset cursor."""

import pytest

from admin_helpers import finish
from backend_differences import expect

pytestmark = pytest.mark.backends()


def three_jobs(store, q):
    """Three jobs created at 1000, 2000, 3000 ms, returned oldest first."""
    jobs = [q.enqueue("t", b"") for _ in range(3)]
    for at, job in zip((1000, 2000, 3000), jobs):
        store.set_job_fields(job.id, created_at=at)
    return [j.id for j in jobs]


@pytest.mark.parametrize("method", ["list_jobs_after", "list_jobs_filtered_after"])
def test_keyset_pages_to_the_end(store, q, method):
    old, mid, new = three_jobs(store, q)
    page, cursor = getattr(q, method)(limit=2)
    assert [j.id for j in page] == [new, mid]
    assert cursor == f"2000:{mid}"
    page, cursor = getattr(q, method)(limit=2, after=cursor)
    assert ([j.id for j in page], cursor) == ([old], None)
    page, cursor = getattr(q, method)(limit=3)
    assert len(page) == 3 and cursor == f"1000:{old}"
    assert getattr(q, method)(limit=3, after=cursor) == ([], None)


def test_empty_and_zero_limit(store):
    q = store.open()
    assert q.list_jobs() == [] and q.list_jobs_after() == ([], None)
    q.enqueue("t", b"")
    assert q.list_jobs(limit=0) == [] and q.list_archived(limit=0) == []
    for method in ("list_jobs_after", "list_jobs_filtered_after", "list_archived_after"):
        assert getattr(q, method)(limit=0) == ([], None)


def test_equal_creation_times_page_by_id_without_loss(store, q):
    jobs = [q.enqueue("t", b"") for _ in range(2)]
    for job in jobs:
        store.set_job_fields(job.id, created_at=5)
    high, low = sorted((j.id for j in jobs), reverse=True)
    first, cursor = q.list_jobs_after(limit=1)
    second, _ = q.list_jobs_after(limit=1, after=cursor)
    assert [first[0].id, second[0].id] == [high, low]


def test_offset_and_status_filters_read_the_right_tables(store, q):
    old, mid, new = three_jobs(store, q)
    finish(store, mid, 4, 2500)
    assert [j.id for j in q.list_jobs(limit=2, offset=1)] == [mid, old]
    assert [j.id for j in q.list_jobs(status="pending")] == [new, old]
    assert [j.id for j in q.list_jobs(status="dead")] == [mid]
    assert q.list_jobs(status="complete") == q.list_jobs(status="completed") == []
    assert q.list_jobs(offset=10) == []


def test_keyset_pages_match_the_offset_listing(store):
    q = store.open()
    for _ in range(5):
        q.enqueue("t", b"")
    seen, cursor = [], None
    while True:
        page, cursor = q.list_jobs_after(limit=2, after=cursor)
        seen += [j.id for j in page]
        if cursor is None:
            break
    assert seen == [j.id for j in sorted(q.list_jobs(), key=lambda j: (j.created_at, j.id), reverse=True)]
    assert len(set(seen)) == 5


@pytest.mark.parametrize("text", ["Pending", "canceled", ""])
def test_unknown_status_text(q, text):
    message = f"Invalid status: {text}. Use: pending, running, complete, failed, dead, cancelled"
    for method in ("list_jobs", "list_jobs_after", "list_jobs_filtered", "list_jobs_filtered_after"):
        with pytest.raises(ValueError) as raised:
            getattr(q, method)(status=text)
        assert str(raised.value) == message


@pytest.mark.parametrize("cursor", ["", "abc", "12", "12:", ":x", "-5:x", "1e3:x", "99999999999999999999:x"])
def test_bad_cursor_text(q, cursor):
    for method in ("list_jobs_after", "list_jobs_filtered_after", "list_archived_after", "dead_letters_after"):
        with pytest.raises(ValueError) as raised:
            getattr(q, method)(after=cursor)
        assert str(raised.value) == f"invalid cursor: {cursor}"


@pytest.mark.parametrize("cursor", ["+12:x", "-0:x", "12:a:b"])
def test_accepted_cursor_forms(q, cursor):
    assert q.list_jobs_after(after=cursor) == ([], None)


def test_checks_run_in_their_order(q):
    with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
        q.list_jobs(limit=-1, status="bogus")
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.list_jobs_after(limit=-1, status="bogus")
    with pytest.raises(ValueError, match="^Invalid status: bogus"):
        q.list_jobs_after(status="bogus", after="bad")
    for method in ("list_jobs", "list_jobs_filtered", "list_archived"):
        with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
            getattr(q, method)(offset=-1)
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.list_archived_after(limit=-1)
    with pytest.raises(TypeError):
        q.list_jobs(limit=None)


def test_extended_filters(store, q):
    a = q.enqueue("t", b"", metadata='{"tag":"red"}')
    b = q.enqueue("t", b"", metadata='{"tag":"blue"}')
    c = q.enqueue("u", b"")
    for at, job in zip((10, 20, 30), (a, b, c)):
        store.set_job_fields(job.id, created_at=at)
    ids = lambda jobs: [j.id for j in jobs]  # noqa: E731
    assert ids(q.list_jobs_filtered(metadata_like="red")) == [a.id]
    assert ids(q.list_jobs_filtered(metadata_like="")) == [b.id, a.id]
    assert ids(q.list_jobs_filtered(created_after=20, created_before=30)) == [c.id, b.id]
    assert ids(q.list_jobs_filtered(task_name="u")) == [c.id]
    assert q.list_jobs_filtered(error_like="x") == []


@pytest.mark.parametrize("pattern, plain_match", [("r_d", False), ("%red", False), ('"red"', True), ("RED", False)])
def test_metadata_like_wildcards(backend, q, pattern, plain_match):
    job = q.enqueue("t", b"", metadata='{"tag":"red"}')
    like_match = plain_match or pattern in ("r_d", "%red") or (
        pattern == "RED" and expect("metadata_like_ignores_case", backend))
    matched = like_match if expect("metadata_like_wildcards", backend) else plain_match
    assert [j.id for j in q.list_jobs_filtered(metadata_like=pattern)] == ([job.id] if matched else [])


def archive_three(store, mine, other, middle_completed_at):
    jobs = [mine.enqueue("t", b"") for _ in range(3)]
    theirs = other.enqueue("t", b"")
    finish(store, jobs[0].id, 2, 300)
    finish(store, jobs[1].id, 5, middle_completed_at)
    store.set_job_fields(jobs[1].id, created_at=200)
    finish(store, jobs[2].id, 2, 100)
    finish(store, theirs.id, 2, 400)
    return jobs, theirs


def archived_pages(queue, cursors):
    seen, cursor = [], None
    while True:
        page, cursor = queue.list_archived_after(limit=1, after=cursor)
        seen += [j.id for j in page]
        if cursor is None:
            return seen
        cursors[page[0].id] = cursor


def test_archive_listings_page_by_completion_and_use_the_queue_namespace(store):
    mine = store.open(namespace="a")
    other = store.open(namespace="b")
    jobs, theirs = archive_three(store, mine, other, 250)
    assert [j.id for j in mine.list_archived()] == [j.id for j in jobs]
    cursors = {}
    assert archived_pages(mine, cursors) == [j.id for j in jobs]
    assert cursors[jobs[1].id] == f"250:{jobs[1].id}"
    # The job listings take their namespace from the call, not from the queue.
    assert theirs.id in [j.id for j in mine.list_jobs()]
    assert [j.id for j in mine.list_jobs(namespace="b")] == [theirs.id]


# Only the SQL tables hold an archived job without a completion time (Redis stamps one).
@pytest.mark.backends("sqlite", "postgres")
def test_an_archived_job_without_completion_time_pages_by_its_creation_time(store):
    mine = store.open(namespace="a")
    jobs, _ = archive_three(store, mine, store.open(namespace="b"), None)
    cursors = {}
    assert archived_pages(mine, cursors) == [j.id for j in jobs]
    assert cursors[jobs[1].id] == f"200:{jobs[1].id}"
