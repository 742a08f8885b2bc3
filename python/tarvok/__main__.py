"""`python -m tarvok`: the quickstart on the embedded database (see tarvok.quickstart)."""

import sys

import _tarvok

import tarvok
from tarvok import quickstart


def main() -> int:
    print(f"[tarvok] tarvok {tarvok.__version__}: native core {_tarvok.__name__} loaded from {_tarvok.__file__}")
    return quickstart.main()


if __name__ == "__main__":
    sys.exit(main())
