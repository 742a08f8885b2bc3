"""Settings and the contract floor."""

import pytest

from backend_differences import expect

pytestmark = pytest.mark.backends()


def test_get_set_delete_and_list(store, q):
    assert q.get_setting("k") is None
    assert q.list_settings() == {}
    assert q.set_setting("k", "") is None
    assert q.get_setting("k") == ""
    q.set_setting("k", "v")
    assert store.open(namespace="n").list_settings() == {"k": "v"}
    assert q.delete_setting("k") is True
    assert q.delete_setting("k") is False


@pytest.mark.parametrize(
    "stored, expected, written",
    [
        (None, None, True),
        ("old", None, False),
        (None, "old", False),
        ("other", "old", False),
        ("old", "old", True),
    ],
)
def test_set_setting_if_is_a_compare_and_set(q, stored, expected, written):
    if stored is not None:
        q.set_setting("k", stored)
    assert q.set_setting_if("k", expected, "new") is written
    assert q.get_setting("k") == ("new" if written else stored)


@pytest.mark.parametrize("stored, floor", [(None, 2), ("2", 2), (" 2 ", 2), ("+2", 2), ("1", 1)])
def test_min_contract_reads_the_floor(store, q, stored, floor):
    if stored is not None:
        store.put_setting("contract:min_sdk", stored)
    assert q.min_contract() == floor


@pytest.mark.parametrize("stored", ["2.0", "-2", "", "two"])
def test_a_floor_that_is_no_level_fails_to_read(store, q, stored):
    store.put_setting("contract:min_sdk", stored)
    with pytest.raises(RuntimeError, match="^config error: .*which is not a contract level"):
        q.min_contract()


@pytest.mark.parametrize(
    "level, error, text",
    [
        (1, ValueError, "config error: cannot require contract 1: 2 is the oldest level any build speaks"),
        (0, ValueError, "config error: cannot require contract 0: 2 is the oldest level any build speaks"),
        (3, ValueError, "config error: cannot require contract 3: this build speaks contract 2, so the write would "
                        "lock it out of its own storage"),
        (-1, OverflowError, None),
        (2**32, OverflowError, None),
    ],
)
def test_set_min_contract_refuses_every_level_but_its_own(q, level, error, text):
    with pytest.raises(error) as raised:
        q.set_min_contract(level)
    if text:
        assert str(raised.value).startswith(text)
    assert q.get_setting("contract:min_sdk") is None


def test_set_min_contract_writes_its_level(store, q):
    assert q.set_min_contract(2) is None
    assert store.setting("contract:min_sdk") == "2"
    q.delete_setting("contract:min_sdk")
    assert q.min_contract() == 2


def test_migrate_reports_whether_the_store_has_a_schema(backend, q):
    report = q.migrate()
    assert report["schemaless"] is expect("schemaless", backend)
    assert report["applied"] == [] and report["archived_jobs"] == 0  # the open already migrated
    assert q.is_migrated() is True
