#!/usr/bin/env bash
# Builds the development tree in build/ (engine, C++ tests, the test probe and the extension, with
# -Werror) and installs the package in editable mode into .venv. Incremental: ccache and Ninja redo
# only what changed. The quickstart's tree (build-release/, also that of `pip install .`) is apart.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation -e . \
  -C build-dir=build -C cmake.define.TARVOK_BUILD_TESTS=ON -C cmake.define.TARVOK_WERROR=ON \
  || { echo "[tarvok] build failed" >&2; exit 1; }
