"""The type stub of the native core against the live module, and mypy over the examples."""

import ast
import inspect
import os
import re
import subprocess
import sys
import types
import typing
from collections.abc import Sequence
from pathlib import Path

import pytest

import _tarvok

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tarvok-python"))
import stub_types  # noqa: E402
import stubgen  # noqa: E402
from readme_examples import readme_blocks, write_modules  # noqa: E402

STUB = stubgen.STUB_PATH


def live_callables():
    """(qualified name, object) of every module function, method and constructor."""
    for name in stubgen.public_names(_tarvok):
        value = getattr(_tarvok, name)
        if isinstance(value, type):
            if "__new__" in vars(value):
                yield f"{name}.__new__", value
            for attr, member in vars(value).items():
                if not attr.startswith("__") and callable(member):
                    yield f"{name}.{attr}", member
        elif callable(value):
            yield name, value


def stub_tree():
    """Qualified name -> the stub's def node, and class name -> the names the class declares."""
    defs, members = {}, {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            defs[node.name] = node
        elif isinstance(node, ast.ClassDef):
            members[node.name] = []
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members[node.name].append(item.name)
                    if not any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                        defs[f"{node.name}.{item.name}"] = item
                elif isinstance(item, ast.AnnAssign):
                    members[node.name].append(item.target.id)
    return defs, members


def parameters_of_def(node):
    """(name, kind, default) per parameter of a stub def, the receiver dropped."""
    args = node.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, kind, default) for (a, kind), default in zip(positional, defaults)]
    return [p for p in out if p[0] not in ("self", "cls")]


def parameters_of(obj):
    """The live callable's parameters, the receiver dropped."""
    return [p for p in inspect.signature(obj).parameters.values() if p.name != "self"]


def parameters_of_live(obj):
    return [(p.name, p.kind, p.default) for p in parameters_of(obj)]


def test_committed_stub_matches_the_registered_tables():
    assert STUB.read_text() == stubgen.render(_tarvok), f"stale stub: run `{stubgen.REFRESH}`"


def test_every_callable_opens_its_docstring_with_its_text_signature():
    # The interpreter takes the signature off the docstring's head; a docstring without one has none.
    assert [qualname for qualname, obj in live_callables() if obj.__text_signature__ is None] == []


def test_stub_signatures_are_those_of_the_live_module():
    defs, members = stub_tree()
    for qualname, obj in live_callables():
        assert qualname in defs, qualname
        assert parameters_of_def(defs[qualname]) == parameters_of_live(obj), qualname
    for name in stubgen.public_names(_tarvok):
        value = getattr(_tarvok, name)
        if isinstance(value, type):
            own = [a for a in vars(value) if not a.startswith("__")] + (["__new__"] if "__new__" in vars(value) else [])
            assert sorted(members[name]) == sorted(own), name


@pytest.mark.parametrize(
    ("cls", "writable"),
    [(_tarvok.PyTaskConfig, True), (_tarvok.PyJob, False), (_tarvok.StepSleepOutcome, False)],
)
def test_stub_marks_only_settable_attributes_as_writable(cls, writable):
    assert {stubgen.setter_of(d) for d in vars(cls).values() if inspect.isgetsetdescriptor(d)} == {writable}


def test_annotations_name_only_registered_callables_and_attributes():
    live = dict(live_callables())
    for qualname in stub_types.CALLABLES:
        assert qualname in live, qualname
        stubgen.annotated(qualname, parameters_of(live[qualname]))
    for qualname in stub_types.ATTRIBUTES:
        cls, attr = qualname.split(".")
        assert inspect.isgetsetdescriptor(vars(getattr(_tarvok, cls)).get(attr)), qualname


def test_annotation_naming_other_parameters_is_refused(monkeypatch):
    monkeypatch.setitem(stub_types.CALLABLES, "ZeRezur.get_job", "(id: str) -> None")
    with pytest.raises(stubgen.StubError, match="get_job"):
        stubgen.annotated("ZeRezur.get_job", parameters_of(_tarvok.ZeRezur.get_job))


def test_stub_and_marker_are_installed_beside_the_extension():
    import tarvok

    site = Path(_tarvok.__file__).parent
    for installed in (site / "_tarvok.pyi", site / "_tarvok-stubs" / "__init__.pyi"):
        assert installed.read_text() == STUB.read_text(), installed
    assert (Path(tarvok.__file__).parent / "py.typed").is_file()


def run_mypy(*args):
    # The core's types come from the installed stub package; the package itself from the source
    # tree, which an editable install hides from mypy.
    env = {**os.environ, "MYPYPATH": str(ROOT / "python")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *args],
        capture_output=True,
        text=True,
        cwd=ROOT,
        env=env,
        timeout=240,
    )
    return done.returncode, done.stdout + done.stderr


def test_mypy_strict_passes_over_every_package_module():
    # The quickstart and the prefork child among them, with the worker and context modules they call.
    modules = sorted(str(path) for path in (ROOT / "python" / "tarvok").rglob("*.py"))
    # Imported modules are read for their types but judged only where listed here.
    code, out = run_mypy("--follow-imports=silent", *modules)
    assert code == 0, out


def test_mypy_strict_passes_over_the_readme_examples(tmp_path):
    blocks = readme_blocks()
    assert blocks
    # The module blocks keep their names, so the examples that import them are checked against them.
    files = [str(path) for path in write_modules(tmp_path, blocks)]
    for i, block in enumerate(b for b in blocks if b.file is None):
        path = tmp_path / f"readme_{i}.py"
        path.write_text(block.code)
        files.append(str(path))
    # The examples' own task functions stay unannotated for brevity; every strict check of how
    # they use the core stays on.
    code, out = run_mypy("--follow-imports=silent", "--allow-untyped-defs", "--allow-untyped-calls", *files)
    assert code == 0, out


def test_mypy_catches_a_wrong_argument_type(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text('import _tarvok\n\nq = _tarvok.ZeRezur("q.db")\nq.get_job(5)\n')
    code, out = run_mypy(str(bad))
    assert code == 1 and '"get_job" of "ZeRezur" has incompatible type "int"' in out, out


def conforms(value, hint):
    """Whether `value` is of the stub's type `hint` (the container shapes the stub uses)."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is typing.Any:
        return True
    if hint is None or hint is type(None):
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is None:
        return isinstance(value, hint) and not (hint is int and isinstance(value, bool))
    if origin is tuple and args[-1:] == (Ellipsis,):
        return isinstance(value, tuple) and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    if origin is dict:
        return isinstance(value, dict) and all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    return isinstance(value, origin) and all(conforms(v, args[0]) for v in value)


def stub_return(qualname):
    node = stub_tree()[0][qualname]
    namespace = {**vars(_tarvok), "Any": typing.Any, "Sequence": Sequence}
    return eval(ast.unparse(node.returns), namespace)  # noqa: S307 - the committed stub's own text


# Calls on a queue holding one pending job `j` of task "t"; each result must be of the stub's type.
RETURN_CASES = [
    ("enqueue", lambda q, j: ("t", b"x")),
    ("enqueue_batch", lambda q, j: (["t"], [[1, 2]])),
    ("get_job", lambda q, j: (j,)),
    ("get_job", lambda q, j: ("no-such-job",)),
    ("cancel_job", lambda q, j: (j,)),
    ("get_dependencies", lambda q, j: (j,)),
    ("requeue_job", lambda q, j: (j,)),
    ("stats", lambda q, j: ()),
    ("stats_all_queues", lambda q, j: ()),
    ("count_pending_by_queue", lambda q, j: ("default",)),
    ("list_paused_queues", lambda q, j: ()),
    ("purge_queue", lambda q, j: ("default",)),
    ("revoke_task", lambda q, j: ("t",)),
    ("purge_completed", lambda q, j: (1,)),
    ("get_setting", lambda q, j: ("k",)),
    ("set_setting_if", lambda q, j: ("k", None, "v")),
    ("list_settings", lambda q, j: ()),
    ("delete_setting", lambda q, j: ("k",)),
    ("migrate", lambda q, j: ()),
    ("is_migrated", lambda q, j: ()),
    ("min_contract", lambda q, j: ()),
    ("effective_retention", lambda q, j: ()),
    ("dry_run_retention", lambda q, j: ()),
    ("list_periodic", lambda q, j: ()),
    ("delete_periodic", lambda q, j: ("p",)),
    ("list_jobs", lambda q, j: ()),
    ("list_jobs_after", lambda q, j: ()),
    ("list_archived_after", lambda q, j: ()),
    ("dead_letters", lambda q, j: ()),
    ("dead_letters_after", lambda q, j: ()),
    ("purge_dead", lambda q, j: (1,)),
    ("get_replay_history", lambda q, j: (j,)),
    ("get_task_logs", lambda q, j: (j,)),
    ("get_metrics", lambda q, j: ()),
    ("get_job_errors", lambda q, j: (j,)),
    ("worker_heartbeat", lambda q, j: ("w",)),
    ("list_workers", lambda q, j: ()),
    ("request_worker_drain", lambda q, j: ("w",)),
    ("list_circuit_breakers", lambda q, j: ()),
    ("acquire_lock", lambda q, j: ("l", "o")),
    ("get_lock_info", lambda q, j: ("l",)),
    ("get_lock_info", lambda q, j: ("none",)),
    ("event_sink_stats", lambda q, j: ()),
    ("list_declared_topics", lambda q, j: ()),
    ("list_subscriptions", lambda q, j: ()),
    ("topic_backlog_stats", lambda q, j: ()),
    ("topic_log_stats", lambda q, j: ()),
    ("reap_ephemeral_subscriptions", lambda q, j: ()),
    ("supports_steps", lambda q, j: ()),
    ("inherited_worker_steps", lambda q, j: ()),
]


@pytest.mark.parametrize(("method", "arguments"), RETURN_CASES)
def test_methods_return_what_the_stub_declares(q, method, arguments):
    job = q.enqueue("t", b"x").id
    value = getattr(q, method)(*arguments(q, job))
    assert conforms(value, stub_return(f"ZeRezur.{method}")), (method, value)


def test_topic_calls_return_what_the_stub_declares(q):
    # Rows of tuples and jobs, not dicts: an empty list would conform to either, so each call here
    # has something to return.
    q.register_subscription("orders", "mail", "t")
    q.declare_topic("audit", "log")
    q.register_subscription("audit", "reader", "t", mode="log")
    q.publish("audit", b"x")
    results = {
        "publish": q.publish("orders", b"x"),
        "list_declared_topics": q.list_declared_topics(),
        "list_subscriptions": q.list_subscriptions(),
        "read_topic_messages": q.read_topic_messages("audit", "reader", 10),
        "lease_topic_messages": q.lease_topic_messages("audit", "reader", 10, 60_000),
        "topic_backlog_stats": q.topic_backlog_stats(),
        "topic_log_stats": q.topic_log_stats(),
    }
    for method, value in results.items():
        assert value and conforms(value, stub_return(f"ZeRezur.{method}")), (method, value)


def assert_attributes_conform(obj):
    for qualname, annotation in stub_types.ATTRIBUTES.items():
        cls, attr = qualname.split(".")
        if cls == type(obj).__name__:
            hint = eval(annotation, {**vars(_tarvok), "Any": typing.Any})  # noqa: S307
            assert conforms(getattr(obj, attr), hint), (qualname, getattr(obj, attr))


def test_attributes_hold_what_the_stub_declares(q):
    assert_attributes_conform(q.get_job(q.enqueue("t", b"x", metadata='{"a":1}').id))
    assert_attributes_conform(_tarvok.PyTaskConfig("t", retry_delays=[1.0]))


def test_workflow_calls_return_what_the_stub_declares(q):
    builder = _tarvok.PyWorkflowBuilder()
    builder.add_step("a", "t")
    builder.add_step("b", "t", after=["a"])
    results = {"PyWorkflowBuilder.serialize": builder.serialize(), "PyWorkflowBuilder.step_names": builder.step_names()}
    dag, metadata = results["PyWorkflowBuilder.serialize"]
    handle = q.submit_workflow("wf", 1, dag, metadata, {"a": b"", "b": b""})
    status = q.get_workflow_run_status(handle.run_id)
    results |= {
        "ZeRezur.submit_workflow": handle,
        "ZeRezur.get_workflow_run_status": status,
        "ZeRezur.get_workflow_run_detail": q.get_workflow_run_detail(handle.run_id),
        "PyWorkflowRunStatus.node_statuses": status.node_statuses(),
    }
    for qualname, value in results.items():
        assert conforms(value, stub_return(qualname)), (qualname, value)
    run, nodes = results["ZeRezur.get_workflow_run_detail"]
    for obj in (handle, status, run, *nodes):
        assert_attributes_conform(obj)
