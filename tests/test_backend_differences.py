"""The table of per-backend differences stays a table of real, asserted differences."""

import pathlib

from backend_differences import DIFFERENCES
from store_helpers import BACKENDS


def test_every_row_answers_for_each_backend_and_differs_somewhere():
    for behaviour, answers in DIFFERENCES.items():
        assert tuple(answers) == BACKENDS, behaviour
        assert len(set(answers.values())) > 1, f"{behaviour} answers the same everywhere"


def test_every_row_is_asserted_by_some_case():
    here = pathlib.Path(__file__).resolve()
    sources = "".join(p.read_text() for p in here.parent.glob("test_*.py") if p != here)
    assert [b for b in DIFFERENCES if f'expect("{b}"' not in sources] == []
