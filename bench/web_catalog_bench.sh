#!/usr/bin/env bash
# The catalogue copy of a phone: 100,000 products in Chromium with 4x CPU
# throttling against the real host. Usage: web_catalog_bench.sh BUILD_DIR
# [REFERENCE_OFFLINE_JS] (an earlier web/offline.js measured in the same run).
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
KESTOV_REF_OFFLINE="${2:+$(cd "$(dirname "$2")" && pwd)/$(basename "$2")}" KESTOV_HOST="$build/kestov-host" node "$here/web_catalog_bench.mjs"
