#!/usr/bin/env bash
# Installs what building, running and testing Kestov needs on Debian 12.
# Idempotent: packages already present are skipped, and the package lists
# are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ pkg-config
  libsqlite3-dev sqlite3
  libboost1.81-dev
  nlohmann-json3-dev libicu-dev libpcre2-dev
  libssl-dev openssl zlib1g-dev libcurl4-openssl-dev libfmt-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-ara tesseract-ocr-eng
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb dbus-daemon fonts-noto-color-emoji
  libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev
  chromium wrk nginx-light iproute2 curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another package source that bundles npm: only ask
# Debian for it when no node and npm are on the PATH.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser libraries and the browser-test driver, pinned by web/package-lock.json.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/web/package.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
