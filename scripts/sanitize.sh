#!/usr/bin/env bash
# Builds and runs the C++ tests under the sanitizers, in their own trees next to build/:
#   scripts/sanitize.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/,
#                                then pytest against that build of the extension
#   scripts/sanitize.sh tsan     ThreadSanitizer in build-tsan/
#   scripts/sanitize.sh          both
# Extra arguments after the mode go to ctest (e.g. -R Hub). Not part of scripts/test.sh: a
# sanitizer build takes many minutes. Exits non-zero when a build or a test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
mode="${1:-all}"
shift || true

scripts/setup.sh
scripts/services.sh

configure() {  # tree, sanitizer flags
  cmake -S . -B "$1" -G Ninja -DTARVOK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$2" \
    -DCMAKE_SHARED_LINKER_FLAGS="$2" -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
  ninja -C "$1"
}

run_asan() {
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(nproc)" "$@"
  # The interpreter is not built with the sanitizer: its runtime (and libstdc++, whose throw it
  # intercepts) are preloaded. CPython's own allocations at exit are not ours to chase.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$root/build-asan/tarvok-python:$root/python" \
    .venv/bin/python -m pytest -q -p no:cacheprovider
}

run_tsan() {
  configure build-tsan "-fsanitize=thread"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  # Every test but the multi-process claim test: its workers are single-threaded processes, so
  # TSan has nothing to watch there, and at TSan's speed they wait past SQLite's busy time-out.
  # Nor the tests that start a librdkafka client: it starts its threads with thrd_create, which
  # GCC 12's TSan runtime does not intercept, and those threads crash in its allocator.
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$(nproc)" \
    -E '^(SqliteMultiProcess\.|KafkaSinkDelivery\.|KafkaPartitioner\.AgreesWithTheClientsJavaCompatiblePartitioner$)' "$@"
}

case "$mode" in
  asan) run_asan "$@" ;;
  tsan) run_tsan "$@" ;;
  all) run_asan "$@" && run_tsan "$@" ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan|all] [ctest arguments]" >&2; exit 2 ;;
esac
