"""`python -m tarvok`: say what this installation is."""

import _tarvok

import tarvok


def main() -> None:
    print(f"[tarvok] tarvok {tarvok.__version__}: native core {_tarvok.__name__} loaded from {_tarvok.__file__}")


if __name__ == "__main__":
    main()
