#!/usr/bin/env bash
# Sets up only what the main job needs and runs it: the build's system packages and .venv with
# the build requirements (scripts/setup.sh --runtime), then the extension alone, built in
# build-release/ (Release, no test targets, warnings not fatal) and installed in editable mode,
# then `python -m tarvok` with this script's arguments (-v shows the on-purpose failures'
# tracebacks). The build prints one line per step with the elapsed time, or one progress line on a
# terminal; its whole output goes to build-release/build.log. A second run rebuilds only what
# changed. scripts/test.sh builds the development tree in build/ and never shares this one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
tree=build-release

scripts/setup.sh --runtime

# shellcheck source=scripts/progress.sh
source scripts/progress.sh
build_with_progress "$tree" "the extension" -C build.targets=_tarvok -C cmake.define.TARVOK_BUILD_TESTS=OFF \
  -C cmake.define.TARVOK_WERROR=OFF || exit 1
exec .venv/bin/python -m tarvok "$@"
