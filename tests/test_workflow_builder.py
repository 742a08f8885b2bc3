"""PyWorkflowBuilder and the workflow result classes: the builder's bytes and refusals, its borrow
rule, and what the result classes allow."""

import inspect
import json

import pytest

import _tarvok

A_THEN_B = "\n".join(
    [
        "{",
        '  "nodes": [',
        "    {",
        '      "name": "a"',
        "    },",
        "    {",
        '      "name": "b"',
        "    }",
        "  ],",
        '  "edges": [',
        "    {",
        '      "from": "a",',
        '      "to": "b",',
        '      "weight": 1.0',
        "    }",
        "  ]",
        "}",
    ]
).encode()


def builder(*steps):
    b = _tarvok.PyWorkflowBuilder()
    for name, kwargs in steps:
        b.add_step(name, "t", **kwargs)
    return b


def test_an_empty_builder_and_the_two_step_graph():
    empty = builder()
    assert (empty.step_count(), empty.step_names()) == (0, [])
    assert empty.serialize() == (b'{\n  "nodes": [],\n  "edges": []\n}', "{}")

    b = builder(("a", {}), ("b", {"after": ["a"]}))
    dag, metadata = b.serialize()
    assert dag == A_THEN_B and len(dag.splitlines()) == 17
    assert (b.step_count(), b.step_names()) == (2, ["a", "b"])
    assert json.loads(metadata) == {"a": {"task_name": "t"}, "b": {"task_name": "t"}}
    names = b.step_names()
    names.append("x")
    assert b.step_names() == ["a", "b"]


def test_every_option_lands_in_the_steps_metadata_and_twice_named_predecessors_give_two_edges():
    options = {
        "queue": "q",
        "max_retries": 2,
        "timeout_ms": 2**40,
        "priority": -3,
        "args_template": "[1]",
        "kwargs_template": "{}",
        "fan_out": "items",
        "fan_in": "collect",
        "condition": "ok",
    }
    b = builder(("a", {}), ("b", dict(after=("a", "a"), **options)))
    dag, metadata = b.serialize()
    assert json.loads(metadata)["b"] == {"task_name": "t", **options}
    assert [(e["from"], e["to"]) for e in json.loads(dag)["edges"]] == [("a", "b"), ("a", "b")]


@pytest.mark.parametrize(
    "call, kind, text",
    [
        (lambda b: b.add_step("b", "t", after=["x"]), ValueError, "add_edge failed: Node not found: x"),
        (lambda b: b.add_step("b", "t", after=["a", "b"]), ValueError, "add_edge failed: Cycle detected: Edge b -> b would create a cycle: b"),
        (lambda b: b.add_step("a", "t"), ValueError, "add_node failed: Duplicate node: a"),
        (lambda b: b.add_step("b", "t", after="a"), TypeError, None),
        (lambda b: b.add_step("b", "t", priority=2**31), OverflowError, None),
        (lambda b: b.add_step("b", 5), TypeError, None),
    ],
)
def test_a_refused_add_step_changes_nothing(call, kind, text):
    b = builder(("a", {}))
    before = b.serialize()
    with pytest.raises(kind) as info:
        call(b)
    if text is not None:
        assert str(info.value) == text
    assert (b.step_count(), b.serialize()) == (1, before)
    b.add_step("b", "t", after=["a"])  # the name is still free
    assert b.serialize()[0] == A_THEN_B


def test_after_given_as_a_str_names_the_argument():
    with pytest.raises(TypeError) as info:
        builder(("a", {})).add_step("b", "t", after="a")
    assert "after" in " ".join([str(info.value), *getattr(info.value, "__notes__", [])])


def test_the_builder_refuses_calls_while_add_step_reads_after():
    b = builder(("a", {}))
    seen = []

    class Reentrant(list):
        def __getitem__(self, index):
            for call in (b.step_count, b.step_names, b.serialize, lambda: b.add_step("c", "t")):
                with pytest.raises(RuntimeError):
                    call()
                seen.append(index)
            return super().__getitem__(index)

    b.add_step("b", "t", after=Reentrant(["a"]))
    assert seen == [0, 0, 0, 0]
    assert b.step_names() == ["a", "b"]


def test_two_builders_fed_alike_give_equal_bytes_and_equal_metadata():
    steps = [("x", {}), ("y", {"after": ["x"], "queue": "q"}), ("z", {"after": ["x", "y"], "priority": 1})]
    first, second = builder(*steps).serialize(), builder(*steps).serialize()
    assert first[0] == second[0]
    assert json.loads(first[1]) == json.loads(second[1])


def test_builder_signatures():
    b = _tarvok.PyWorkflowBuilder
    assert str(inspect.signature(b)) == "()"
    assert str(inspect.signature(b.add_step)) == (
        "(self, /, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)"
    )
    assert b.__doc__.startswith("Builder for a workflow DAG.")
    for name in ("step_count", "step_names", "serialize"):
        assert str(inspect.signature(getattr(b, name))) == "(self, /)"


# ---- the result classes ----

RESULT_CLASSES = ["PyWorkflowHandle", "PyWorkflowRunStatus", "PyWorkflowRun", "PyWorkflowRunNode"]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_are_made_only_by_native_code(name):
    cls = getattr(_tarvok, name)
    assert cls.__doc__.strip()
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_result_objects_are_read_only_snapshots(tmp_path):
    q = _tarvok.ZeRezur(db_path=str(tmp_path / "q.db"))
    b = builder(("z", {}), ("a", {"after": ["z"]}), ("m", {}))
    dag, metadata = b.serialize()
    h = q.submit_workflow("a'b", 1, dag, metadata, {"z": b"", "a": b"", "m": b""})
    assert repr(h).endswith("name='a'b')")
    status = q.get_workflow_run_status(h.run_id)
    statuses = status.node_statuses()
    assert list(statuses) == [n.node_name for n in q.get_workflow_run_detail(h.run_id)[1]]
    assert set(statuses) == {"z", "a", "m"}
    assert list(statuses["z"]) == ["status", "job_id", "error"]
    statuses.clear()
    assert len(status.node_statuses()) == 3
    run, nodes = q.get_workflow_run_detail(h.run_id)
    assert repr(run) == f"PyWorkflowRun(id='{h.run_id}', state='running')"
    assert repr(nodes[0]) == f"PyWorkflowRunNode(node_name='{nodes[0].node_name}', status='pending')"
    for obj, attribute in [(h, "run_id"), (status, "state"), (run, "error"), (nodes[0], "status")]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, "x")

    empty = q.submit_workflow("empty", 1, *builder().serialize(), {})
    none = q.get_workflow_run_status(empty.run_id)
    assert (none.node_statuses(), repr(none).endswith("nodes=0)")) == ({}, True)
