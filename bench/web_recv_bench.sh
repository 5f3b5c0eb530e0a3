#!/usr/bin/env bash
# The main page's catalogue suggestions over 100,000 cards and a 10,000-card
# import through the wizard, in Chromium against the real host.
# Usage: web_recv_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
KESTOV_HOST="$build/kestov-host" node "$here/web_recv_bench.mjs"
