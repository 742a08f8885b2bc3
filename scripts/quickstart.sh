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

# Reads the build's output: keeps all of it in the log and shows the stages and the Ninja steps,
# each with the time since the build began.
show_progress() {
  local log="$1" line step what clock
  local on_terminal=0
  [[ -t 1 ]] && on_terminal=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    line="${line#"${line%%[![:space:]]*}"}"  # pip indents what the build prints
    printf -v clock '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60))
    if [[ "$line" =~ ^\[([0-9]+/[0-9]+)\]\ (.*)$ ]]; then
      step="${BASH_REMATCH[1]}" what="${BASH_REMATCH[2]}"
      # "Building CXX object tarvok-core/CMakeFiles/tarvok_core.dir/src/x/y.cpp.o" -> "tarvok-core/src/x/y.cpp"
      [[ "$what" =~ ^Building\ CXX\ object\ ([^/]+)/CMakeFiles/[^/]+\.dir/(.*)\.o$ ]] &&
        what="compiling ${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
      if ((on_terminal)); then
        printf '\r\033[K[tarvok] build %s [%s] %s' "$clock" "$step" "${what:0:90}"
      else
        printf '[tarvok] build %s [%s] %s\n' "$clock" "$step" "$what"
      fi
    elif [[ "$line" == "*** "* ]]; then
      ((on_terminal)) && printf '\r\033[K'
      printf '[tarvok] build %s %s\n' "$clock" "${line#\*\*\* }"
    fi
  done
  ((on_terminal)) && printf '\r\033[K'
  return 0
}

mkdir -p "$tree"
log="$tree/build.log"
: >"$log"
echo "[tarvok] building the extension in $tree/ (a first build takes several minutes; later ones only redo what changed)"
SECONDS=0
status=0
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation -e . \
  -C build-dir="$tree" -C build.targets=_tarvok -C cmake.define.TARVOK_BUILD_TESTS=OFF \
  -C cmake.define.TARVOK_WERROR=OFF 2>&1 | show_progress "$log" || status=$?
if ((status)); then
  echo "[tarvok] build failed; the end of $log:" >&2
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 40 >&2
  exit 1
fi
printf '[tarvok] built in %d:%02d\n' $((SECONDS / 60)) $((SECONDS % 60))
exec .venv/bin/python -m tarvok "$@"
