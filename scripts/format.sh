#!/usr/bin/env bash
# Format check of every C++ file (pass --fix to rewrite them in place).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'tarvok-core/*.[ch]pp' 'tarvok-python/*.[ch]pp' 'tarvok-workflows/*.[ch]pp' 'vindel-core/*.[ch]pp' 'bench/*.[ch]pp')
((${#files[@]})) || exit 0
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}" || { echo "[tarvok] format check failed: run scripts/format.sh --fix" >&2; exit 1; }
fi
