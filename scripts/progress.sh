# Sourced by scripts/build.sh and scripts/quickstart.sh: a build that shows where it is.
#
# build_with_progress TREE WHAT [PIP_ARGS...] builds and installs the package in editable mode into
# .venv with its CMake tree in TREE (further -C options in PIP_ARGS), printing one line per build
# step with the time since the build began (one progress line on a terminal) and keeping the build's
# whole output in TREE/build.log. A failed build prints the end of that log and returns 1.

# Reads a build's output: keeps all of it in the log and shows the stages and the Ninja steps, each
# with the time since the build began.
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

build_with_progress() {
  local tree="$1" what="$2"
  shift 2
  mkdir -p "$tree"
  local log="$tree/build.log" status=0
  : >"$log"
  echo "[tarvok] building $what in $tree/ (a first build takes several minutes; later ones only redo what changed)"
  SECONDS=0
  .venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation -e . \
    -C build-dir="$tree" "$@" 2>&1 | show_progress "$log" || status=$?
  if ((status)); then
    echo "[tarvok] build failed; the end of $log:" >&2
    grep -v '^[[:space:]]*\[[0-9]*/[0-9]*\] ' "$log" | tail -n 40 >&2
    return 1
  fi
  printf '[tarvok] built in %d:%02d\n' $((SECONDS / 60)) $((SECONDS % 60))
}
