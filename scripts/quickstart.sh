#!/usr/bin/env bash
# Sets everything up and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh
scripts/build.sh
.venv/bin/python -m tarvok
