#!/usr/bin/env bash
# The catalogue copy of a phone: 100,000 products in Chromium with 4x CPU
# throttling against the real host. Usage: web_catalog_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
KESTOV_HOST="$build/kestov-host" node "$here/web_catalog_bench.mjs"
