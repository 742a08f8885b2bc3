#!/usr/bin/env bash
# Prepares this checkout for building and testing: system packages (apt, only what is missing),
# the virtual environment in .venv, and the build and test requirements from PyPI. Idempotent:
# a second run installs nothing and takes a moment.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(
  g++ cmake ninja-build ccache pkg-config clang-format
  libsqlite3-dev libpq-dev libhiredis-dev libcurl4-openssl-dev libssl-dev libasio-dev
  librdkafka-dev libnats-dev libhowardhinnant-date-dev tzdata libfmt-dev libgtest-dev ca-certificates
)

missing=()
for pkg in "${apt_packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "[tarvok] installing system packages: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "[tarvok] need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python="${TARVOK_PYTHON_FOR_VENV:-python3}"
if [[ ! -x .venv/bin/python ]]; then
  echo "[tarvok] creating .venv with $($python --version)"
  "$python" -m venv .venv
fi

# Reinstall the PyPI requirements only when their list changed.
stamp=".venv/.tarvok-requirements"
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "[tarvok] installing Python requirements"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" >"$stamp"
fi
