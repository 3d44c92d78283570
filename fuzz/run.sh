#!/usr/bin/env bash
# Builds the popup-description fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs it for the given number of seconds (default 60).
# Usage: fuzz/run.sh [seconds] [extra libFuzzer options...]
# The build and the growing corpus go to $FUZZ_OUT (default build/fuzz).
set -euo pipefail
seconds=${1:-60}
shift || true
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
out=${FUZZ_OUT:-$root/build/fuzz}
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DFMT_HEADER_ONLY -I"$root/src" -I"$root/platform/include" \
  "$root/src/shell/popup/entry.cpp" "$root/platform/src/core/ipc.cpp" "$here/popup_decode_fuzz.cpp" -o "$out/popup_decode_fuzz"

cd "$out"   # crash and timeout files land here
exec ./popup_decode_fuzz -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$here/popup.dict" "$@" "$out/corpus" "$here/seeds"
