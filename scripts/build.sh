#!/usr/bin/env bash
# Builds the development tree in build/ (engine, C++ tests, the test probe and the extension, with
# -Werror) and installs the package in editable mode into .venv. Incremental: ccache and Ninja redo
# only what changed. Prints one line per build step (one progress line on a terminal) and keeps the
# build's whole output in build/build.log. The quickstart's tree (build-release/, also that of
# `pip install .`) is apart.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# shellcheck source=scripts/progress.sh
source scripts/progress.sh
build_with_progress build "the development tree" -C cmake.define.TARVOK_BUILD_TESTS=ON \
  -C cmake.define.TARVOK_WERROR=ON || exit 1
