"""Writes the type stub of `_tarvok` from the live module's registered tables.

Names, order, parameters and defaults come from what the extension registered: the module's
functions and constants, each class's methods and attributes, and the text signatures that open
every docstring. Only the annotations come from stub_types.py; a callable or attribute it does not
know is typed `Any`, so a method registered tomorrow appears in the stub without an edit here.

    .venv/bin/python tarvok-python/stubgen.py            # rewrite tarvok-python/_tarvok.pyi
    .venv/bin/python tarvok-python/stubgen.py --check    # exit 1 when the committed stub is stale
"""

from __future__ import annotations

import ast
import ctypes
import inspect
import sys
import types
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
STUB_PATH = HERE / "_tarvok.pyi"
REFRESH = ".venv/bin/python tarvok-python/stubgen.py"

sys.path.insert(0, str(HERE))
import stub_types  # noqa: E402

HEADER = f'''"""Type stub of the native core, generated from its registered method tables.

Do not edit: run `{REFRESH}` after changing a method table or stub_types.py.
"""

from collections.abc import Sequence
from typing import Any, Self, final
'''


class StubError(Exception):
    """The extension and stub_types.py disagree, or a callable's docstring declares no signature."""


def public_names(module: types.ModuleType) -> list[str]:
    """The module's own names in the order the exec step added them."""
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def literal(value: object) -> str:
    if value is Ellipsis:
        return "..."
    if isinstance(value, str):
        text = repr(value)
        return '"' + text[1:-1].replace('"', '\\"') + '"' if "'" not in value else text
    return repr(value)


def text_signature(obj: Any) -> inspect.Signature | None:
    """The signature the callable's docstring declares, or None when it declares none."""
    if getattr(obj, "__text_signature__", None) is None:
        return None
    return inspect.signature(obj)


def annotated(qualname: str, params: list[inspect.Parameter]) -> tuple[dict[str, str], str]:
    """The parameter annotations and the return annotation for one callable."""
    declared = stub_types.CALLABLES.get(qualname)
    if declared is None:
        return {p.name: "Any" for p in params}, "Any"
    tree = ast.parse(f"def f{declared}: ...").body[0]
    assert isinstance(tree, ast.FunctionDef)
    names = [a.arg for a in tree.args.args]
    live = [p.name for p in params]
    if names != live:
        raise StubError(f"stub_types.CALLABLES[{qualname!r}] names {names}, the extension registers {live}")
    ann = {a.arg: ast.unparse(a.annotation) if a.annotation else "Any" for a in tree.args.args}
    return ann, ast.unparse(tree.returns) if tree.returns else "Any"


def render_def(name: str, qualname: str, sig: inspect.Signature, first: str | None, returns: str | None = None) -> str:
    params = [p for p in sig.parameters.values() if first is None or p.name != "self"]
    ann, declared = annotated(qualname, params)
    returns = returns or declared
    parts = [] if first is None else [first]
    if first == "self" and any(p.kind is p.POSITIONAL_ONLY for p in sig.parameters.values()):
        parts.append("/")
    for p in params:
        text = f"{p.name}: {ann[p.name]}"
        if p.default is not p.empty:
            text += f" = {literal(p.default)}"
        parts.append(text)
    return f"def {name}({', '.join(parts)}) -> {returns}: ..."


def setter_of(descriptor: Any) -> bool:
    """Whether a getset descriptor's registered entry has a setter (its PyGetSetDef `set` slot)."""
    # A getset descriptor is the common descriptor header (object header, type, name, qualified
    # name) followed by a pointer to its PyGetSetDef {name, get, set, doc, closure}.
    word = ctypes.sizeof(ctypes.c_void_p)
    header = object.__basicsize__ + 3 * word
    getset = ctypes.c_void_p.from_address(id(descriptor) + header).value
    assert getset is not None
    return ctypes.c_void_p.from_address(getset + 2 * word).value is not None


def render_class(cls: type) -> list[str]:
    name = cls.__name__
    lines = ["@final", f"class {name}:"]
    body: list[str] = []
    constructor = text_signature(cls) if "__new__" in vars(cls) else None
    if constructor is not None:
        body.append(render_def("__new__", f"{name}.__new__", constructor, "cls", "Self"))
    for attr, value in vars(cls).items():
        if attr.startswith("__"):
            continue
        if isinstance(value, types.GetSetDescriptorType):
            annotation = stub_types.ATTRIBUTES.get(f"{name}.{attr}", "Any")
            if setter_of(value):
                body.append(f"{attr}: {annotation}")
            else:
                body += ["@property", f"def {attr}(self) -> {annotation}: ..."]
        elif callable(value):
            sig = text_signature(value)
            if sig is None:
                raise StubError(f"{name}.{attr} has no text signature at the head of its docstring")
            body.append(render_def(attr, f"{name}.{attr}", sig, "self"))
    lines += ["    " + line for line in body or ["pass"]]
    return lines


def render(module: types.ModuleType) -> str:
    out = [HEADER]
    for name in public_names(module):
        value = getattr(module, name)
        if isinstance(value, type):
            out += ["", *render_class(value)]
        elif callable(value):
            sig = text_signature(value)
            if sig is None:
                raise StubError(f"{name} has no text signature at the head of its docstring")
            out.append(render_def(name, name, sig, None))
        else:
            out.append(f"{name}: {type(value).__name__}")
    return "\n".join(out) + "\n"


def main(argv: list[str]) -> int:
    import _tarvok

    text = render(_tarvok)
    if "--check" in argv:
        if STUB_PATH.read_text() != text:
            print(f"{STUB_PATH} is stale: run `{REFRESH}`", file=sys.stderr)
            return 1
        return 0
    STUB_PATH.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
