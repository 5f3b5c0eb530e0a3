#!/usr/bin/env bash
# Installs what Kestov needs on Debian 12, for the modes asked for:
#   run      build and run the headless host (`make run`)
#   test     run, plus the tests: GoogleTest, libcurl, the fuzzer's clang,
#            the browser and its driver, Xvfb, ip netns (`make test`)
#   bench    run, plus the load tools the benchmarks compare against (`make bench`)
#   desktop  run, plus GTK and WebKitGTK for the desktop program
# Several modes may be given (`install-deps.sh test bench`); none means run.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

RUN=(
  build-essential cmake ninja-build g++ pkg-config
  libsqlite3-dev sqlite3
  libboost1.81-dev
  nlohmann-json3-dev libicu-dev libpcre2-dev
  libssl-dev openssl zlib1g-dev libcurl4-openssl-dev libfmt-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-ara tesseract-ocr-eng
  libgoogle-perftools-dev
)
# ImageMagick's import takes the screenshots of the desktop program's screen.
TEST=(libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev chromium xvfb iproute2 curl libnss3-tools imagemagick)
# The receiving bench renders invoice pictures with Pango and Cairo; the page
# benches drive the browser.
BENCH=(wrk libpango1.0-dev chromium)
# openbox: the window manager the window tests run under, as a desk has one.
DESKTOP=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb dbus-daemon fonts-noto-color-emoji openbox)

modes=("$@")
[ "${#modes[@]}" -eq 0 ] && modes=(run)
wanted=("${RUN[@]}")
need_node=0
for mode in "${modes[@]}"; do
  case "$mode" in
    run) ;;
    # Every test runs, the desktop program's too.
    test) wanted+=("${TEST[@]}" "${DESKTOP[@]}"); need_node=1 ;;
    bench)
      wanted+=("${BENCH[@]}")
      # The HTTP benchmark's reference: Debian's nginx, unless one is installed already.
      command -v nginx >/dev/null 2>&1 || wanted+=(nginx)
      ;;
    desktop) wanted+=("${DESKTOP[@]}") ;;
    *) echo "install-deps: unknown mode '$mode' (run, test, bench, desktop)" >&2; exit 2 ;;
  esac
done

here="$(cd "$(dirname "$0")/.." && pwd)"
# The browser libraries are copied into the served files at build time.
[ -f "$here/web/package.json" ] && need_node=1

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another package source that bundles npm: only ask
# Debian for it when no node and npm are on the PATH.
if [ "$need_node" -eq 1 ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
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
if [ -f "$here/web/package.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
