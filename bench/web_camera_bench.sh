#!/usr/bin/env bash
# The phone page's camera loop on a filmed DataMatrix pack, in Chromium with
# 4x CPU throttling against the real host. Usage: web_camera_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
KESTOV_HOST="$build/kestov-host" node "$here/web_camera_bench.mjs"
