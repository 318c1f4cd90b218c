#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, and the npm packages of
# the browser tests. Only what is missing is installed, so a second run is quick and offline.
# `setup.sh bench` also installs what the load benchmark compares against (wrk, nginx-light).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  cmake ninja-build g++ make pkg-config git
  libsqlite3-dev nlohmann-json3-dev libplist-dev libcli11-dev
  libmicrohttpd-dev libcurl4-openssl-dev libicu-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 ffmpeg python3 clang-format
  libwebkit2gtk-4.1-dev            # the desktop window
  xvfb libx11-dev libxtst-dev      # the desktop window's tests: a virtual display they drive
  chromium fonts-noto-cjk
)
if [ "${1:-}" = "bench" ]; then
  packages+=(wrk nginx-light curl)
fi
# Node.js runs the browser tests; a machine that already has node and npm keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These packages are missing: ${missing[*]}" >&2
      echo "Install them as root (apt-get install ${missing[*]}), or install sudo, then run this again." >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages, exactly as locked; npm records what it installed in
# node_modules/.package-lock.json, which is older than the lock file once that changes.
web="$root/tests/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  echo "Installing the browser tests' npm packages"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
