#!/usr/bin/env bash
# Prepares this checkout for building and testing: system packages (apt, only what is missing),
# the virtual environment in .venv, and the build and test requirements from PyPI. Idempotent:
# a second run installs nothing and takes a moment.
#   scripts/setup.sh            everything scripts/test.sh needs (requirements-dev.txt, clang-format,
#                               GoogleTest)
#   scripts/setup.sh --runtime  only what building and running the extension needs
#                               (requirements.txt), as scripts/quickstart.sh uses it
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

case "${1:-}" in
  --runtime) runtime_only=1 ;;
  "") runtime_only=0 ;;
  *) echo "usage: scripts/setup.sh [--runtime]" >&2; exit 2 ;;
esac

apt_packages=(
  g++ cmake ninja-build ccache pkg-config python3-dev python3-venv
  libsqlite3-dev libpq-dev libhiredis-dev libcurl4-openssl-dev libssl-dev libasio-dev
  librdkafka-dev libnats-dev libhowardhinnant-date-dev tzdata libfmt-dev ca-certificates
)
((runtime_only)) || apt_packages+=(clang-format libgtest-dev)
requirements=requirements-dev.txt
((runtime_only)) && requirements=requirements.txt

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

# Reinstall the PyPI requirements only when their lists changed; the full set covers --runtime.
stamp=".venv/.tarvok-requirements"
lists="$(cat requirements.txt requirements-dev.txt | sha256sum | cut -d' ' -f1)"
have="$(cat "$stamp" 2>/dev/null || true)"
if [[ "$have" != "$requirements $lists" && "$have" != "requirements-dev.txt $lists" ]]; then
  echo "[tarvok] installing Python requirements ($requirements)"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r "$requirements"
  echo "$requirements $lists" >"$stamp"
fi
