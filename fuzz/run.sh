#!/bin/sh
# Builds the scan-code fuzz target in build-fuzz/ with clang-14. With SECONDS
# of 0 it replays the seeds in fuzz/corpus/ and the inputs found before
# (build-fuzz/corpus/) once each; otherwise it fuzzes for SECONDS, writing new
# inputs to build-fuzz/corpus/ so the committed seeds stay as they are. A crash
# leaves its input in build-fuzz/ and makes the script fail.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

generator=""
if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
# shellcheck disable=SC2086
cmake -S "$root/fuzz" -B "$build" $generator -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target scan_fuzz

mkdir -p "$build/corpus"
cd "$build"
if [ "$seconds" = "0" ]; then
  exec ./scan_fuzz -runs=0 -max_len=4096 -timeout=10 -rss_limit_mb=2048 "$build/corpus" "$root/fuzz/corpus"
fi
exec ./scan_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/fuzz/scan.dict" -print_final_stats=1 "$build/corpus" "$root/fuzz/corpus"
