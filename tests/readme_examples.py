"""The python code blocks of the README, as the example runner and the type check read them.

A block's info string is "python" and then words: a server it needs ("postgres", "redis", "nats",
"webhook", "scheduler"), or "file=NAME" for a module the other examples import, which is written
beside each of them rather than run.
"""

import re
from dataclasses import dataclass
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
SERVERS = {"postgres", "redis", "nats", "webhook", "scheduler"}


@dataclass(frozen=True)
class Block:
    section: str
    line: int
    code: str
    needs: frozenset
    file: str | None

    @property
    def name(self):
        return f"{self.section}:{self.line}"


def readme_blocks(text=None):
    """Every python block of the README, in order; an unknown word in an info string is an error."""
    text = README.read_text() if text is None else text
    blocks, section = [], ""
    lines = text.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip().lower().replace(" ", "-")
        match = re.fullmatch(r"```python(.*)\n", line)
        if match is None:
            i += 1
            continue
        words = match.group(1).split()
        files = [w.removeprefix("file=") for w in words if w.startswith("file=")]
        unknown = [w for w in words if w not in SERVERS and not w.startswith("file=")]
        if unknown or len(files) > 1:
            raise ValueError(f"README line {i + 1}: unknown info-string words {words}")
        end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
        code = "".join(lines[i + 1 : end])
        needs = frozenset(w for w in words if w in SERVERS)
        blocks.append(Block(section, i + 1, code, needs, files[0] if files else None))
        i = end + 1
    return blocks


def write_modules(folder, blocks):
    """Writes the README's module blocks (file=NAME) into `folder`; returns their paths."""
    paths = []
    for block in blocks:
        if block.file is not None:
            path = Path(folder) / block.file
            path.write_text(block.code)
            paths.append(path)
    return paths
