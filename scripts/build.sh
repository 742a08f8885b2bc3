#!/usr/bin/env bash
# Builds the one CMake tree in build/ (engine, C++ tests, extension) and installs the package in
# editable mode into .venv. Incremental: ccache and Ninja redo only what changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation -e . \
  -C cmake.define.TARVOK_BUILD_TESTS=ON -C cmake.define.TARVOK_WERROR=ON \
  || { echo "[tarvok] build failed" >&2; exit 1; }
