#!/usr/bin/env bash
# Sets everything up and runs every test: format check, the unity-batch check of the release build
# (scripts/check_unity.sh), CTest, then pytest against the same build. The build (scripts/build.sh)
# prints its steps as it goes and keeps its whole output in build/build.log. Exits non-zero when
# anything fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh
scripts/services.sh
scripts/format.sh
scripts/build.sh
scripts/check_unity.sh
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
.venv/bin/python -m pytest -q "$@"
