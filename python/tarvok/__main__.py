"""`python -m tarvok`: the quickstart (see tarvok.quickstart), on the embedded database unless
``--backend`` and ``--url`` name another store."""

import argparse
import sys

import _tarvok

import tarvok
from tarvok import quickstart


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tarvok", description=f"Runs {quickstart.JOBS} example jobs through one worker."
    )
    parser.add_argument("--backend", choices=quickstart.BACKENDS, default="sqlite", help="the store (default: sqlite)")
    parser.add_argument(
        "--url",
        help=f"the SQLite file (default: {quickstart.DB_PATH}), or the PostgreSQL or Redis URL (required for those)",
    )
    parser.add_argument("--schema", help="the PostgreSQL schema (default: tarvok)")
    parser.add_argument(
        "-v", "--verbose", action="store_true", help="print the traceback of each on-purpose failure"
    )
    args = parser.parse_args(argv)
    if args.schema is not None and args.backend != "postgres":
        parser.error("--schema applies to the postgres backend only")
    if args.schema is None:
        args.schema = quickstart.PG_SCHEMA
    if args.url is None:
        if args.backend != "sqlite":
            parser.error(f"--url is required for the {args.backend} backend")
        args.url = quickstart.DB_PATH
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    print(f"[tarvok] tarvok {tarvok.__version__}: native core {_tarvok.__name__} loaded from {_tarvok.__file__}")
    return quickstart.main(backend=args.backend, url=args.url, schema=args.schema, verbose=args.verbose)


if __name__ == "__main__":
    sys.exit(main())
