#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again: apt-get runs
# only when a package is missing, npm only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev sqlite3 libssl-dev libcrypt-dev libcurl4-openssl-dev zlib1g-dev
  libspdlog-dev libfmt-dev libcli11-dev liboath-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)
# The PostgreSQL dialect: the client library, and the server the tests start.
DEBIAN_PACKAGES+=(libpq-dev postgresql)

# The browser tests drive Debian's Chromium; Noto covers Devanagari for Hindi.
DEBIAN_PACKAGES+=(chromium fonts-noto-core)
# The lab browser test turns its printed bill (PDF) into PNG pages to look at.
DEBIAN_PACKAGES+=(poppler-utils)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# A machine that already has node and npm (not from Debian) needs neither package.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# API documentation assets (served locally, never from a CDN), the console's
# build tools (TypeScript, Vite, Preact) and playwright-core for the browser tests.
stamp=node_modules/.vc-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --omit=peer --ignore-scripts
  cp package-lock.json "$stamp"
fi
