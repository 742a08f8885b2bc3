"""Direct reads and writes of the workflow records behind a test's queues, for what the workflow
methods cannot set or do not show: rows of the SQL backends' workflow tables, or the run and node
hashes of the Redis workflow store together with the indexes it keeps beside them.

    rows = wf_rows(backend)          # after open_store(backend) made the test's store
    rows.set_run(run_id, state="paused")
    rows.set_run(None, created_at=1000)   # every run
"""

import pytest

# The run fields a test may overwrite.
RUN_FIELDS = ("state", "error", "parent_run_id", "created_at")


@pytest.fixture
def wf_rows(stores):
    def rows(backend):
        store = stores(backend)
        return SqlWorkflowRows(store) if store.is_sql else RedisWorkflowRows(store.resp, store.prefix)

    return rows


def _checked(fields):
    unknown = set(fields) - set(RUN_FIELDS)
    if unknown:
        raise ValueError(f"not a run field a test sets: {sorted(unknown)}")
    return fields


class SqlWorkflowRows:
    def __init__(self, store):
        self.store = store

    def set_run(self, run_id, **fields):
        """Overwrites fields of one run (every run when `run_id` is None); None clears a field."""
        names = list(_checked(fields))
        sql = "UPDATE workflow_runs SET " + ", ".join(f"{n} = ?" for n in names)
        params = [fields[n] for n in names]
        if run_id is not None:
            sql += " WHERE id = ?"
            params.append(run_id)
        self.store.execute(sql, params)

    def node_names(self, run_id):
        """The run's node names in the order the store reads them."""
        return [r[0] for r in self.store.rows("SELECT node_name FROM workflow_nodes WHERE run_id = ?", (run_id,))]


class RedisWorkflowRows:
    def __init__(self, resp, prefix):
        self.resp = resp
        self.wf = prefix + "wf:"

    def set_run(self, run_id, **fields):
        """As on SQL; the run's by-state, by-creation and children indexes follow the new fields."""
        _checked(fields)
        ids = [run_id] if run_id is not None else self.resp.call("ZRANGE", self.wf + "runs:all", "0", "-1")
        for one in ids:
            self._set_one(one, fields)

    def _set_one(self, run_id, fields):
        key = self.wf + "run:" + run_id
        flat = self.resp.call("HGETALL", key)
        old = dict(zip(flat[::2], flat[1::2]))
        if not old:
            raise KeyError(f"no run hash {key}")
        new = dict(old)
        for name, value in fields.items():
            if value is None:
                new.pop(name, None)
            else:
                new[name] = str(value)
        self.resp.call("MULTI")
        for name in fields:
            if name in new:
                self.resp.call("HSET", key, name, new[name])
            else:
                self.resp.call("HDEL", key, name)
        self.resp.call("ZREM", self.wf + "runs:by_state:" + old["state"], run_id)
        self.resp.call("ZADD", self.wf + "runs:by_state:" + new["state"], new["created_at"], run_id)
        self.resp.call("ZADD", self.wf + "runs:all", new["created_at"], run_id)
        self.resp.call("ZADD", self.wf + "runs:by_def:" + new["definition_id"], new["created_at"], run_id)
        if old.get("parent_run_id") != new.get("parent_run_id"):
            if "parent_run_id" in old:
                self.resp.call("SREM", self.wf + "children:" + old["parent_run_id"], run_id)
            if "parent_run_id" in new:
                self.resp.call("SADD", self.wf + "children:" + new["parent_run_id"], run_id)
        self.resp.call("EXEC")

    def node_names(self, run_id):
        return self.resp.call("SMEMBERS", self.wf + "run_nodes:" + run_id)
