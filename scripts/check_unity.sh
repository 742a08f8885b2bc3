#!/usr/bin/env bash
# Checks that every library still compiles in unity batches (the quickstart's and `pip install .`'s
# build): each library's sources are put in ONE batch and compiled syntax-only with -Werror, so a
# file-local name that two sources define, or an exported class holding a file-local type, fails
# here whichever sources later share a batch. Syntax only: nothing is optimised or linked,
# which keeps it to a few CPU minutes. The tree is build-unity-check/, configured once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tree=build-unity-check
python=.venv/bin/python

mkdir -p "$tree"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOK_BUILD_TESTS=OFF -DTARVOK_WERROR=ON \
  -DTARVOK_UNITY_BUILD=ON -DTARVOK_UNITY_BATCH_SIZE=0 -DPython_EXECUTABLE="$root/$python" >"$tree/configure.log" 2>&1 ||
  {
    cat "$tree/configure.log" >&2
    exit 1
  }

# The batches' compile commands, as configured, with -fsyntax-only in place of the object output.
"$python" - "$tree/compile_commands.json" "$(nproc)" <<'EOF'
import concurrent.futures
import json
import shlex
import subprocess
import sys

entries = [e for e in json.load(open(sys.argv[1])) if "/Unity/" in e["file"]]
if not entries:
    sys.exit("[tarvok] unity check: no batches configured")


def syntax_only(entry):
    args = shlex.split(entry["command"])
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT"):
            skip = True
        elif arg not in ("-c", "-MD"):
            out.append(arg)
    done = subprocess.run(out + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


failed = 0
with concurrent.futures.ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for name, code, errors in pool.map(syntax_only, entries):
        if code != 0:
            failed += 1
            sys.stderr.write(errors)
            print(f"[tarvok] unity check failed: {name}", file=sys.stderr)
if failed:
    print("[tarvok] rename the clashing file-local names (see docs/architecture.md)", file=sys.stderr)
    sys.exit(1)
print("[tarvok] unity check: every library compiles as one batch")
EOF
