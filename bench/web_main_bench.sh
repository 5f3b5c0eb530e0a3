#!/usr/bin/env bash
# The open main page while twenty phones count: store reloads a second and the
# scan box's answer time. Usage: web_main_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
KESTOV_HOST="$build/kestov-host" node "$here/web_main_bench.mjs"
