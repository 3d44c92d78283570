#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), then runs each for the given number of seconds (default 60).
# Usage: fuzz/run.sh [seconds] [target] [extra libFuzzer options...]
# Targets: popup (the popup-menu description), url_pattern (the access table's URL
# patterns), bridge_message (the page bridge's call text); without one (or with "all"),
# every target runs in turn. The builds and the growing corpora go to $FUZZ_OUT
# (default build/fuzz). A finding ends the script with libFuzzer's non-zero status.
set -euo pipefail
seconds=${1:-60}
target=${2:-all}
shift $(( $# < 2 ? $# : 2 ))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
out=${FUZZ_OUT:-$root/build/fuzz}

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DFMT_HEADER_ONLY -I"$root/src" -I"$root/platform/include" -I"$root/platform/src")
glib=$(pkg-config --cflags --libs glib-2.0)
text="$root/platform/src/os/common/text.cpp"  # the OS layer's text helpers (UTF-8, ASCII case)

sources_of() {
  case "$1" in
    popup) echo "$root/src/shell/popup/entry.cpp $root/platform/src/core/ipc.cpp $text" ;;
    url_pattern) echo "$root/src/manifest/patterns.cpp $root/platform/src/core/url.cpp $text $glib" ;;
    bridge_message) echo "$root/platform/src/core/bridge_message.cpp $root/platform/src/core/ipc.cpp $text" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

run_one() {
  local name=$1; shift
  local dir="$out/$name"
  mkdir -p "$dir/corpus"
  # shellcheck disable=SC2046
  clang++ "${flags[@]}" $(sources_of "$name") "$here/${name}_fuzz.cpp" -o "$dir/${name}_fuzz"
  local dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  echo "fuzzing $name for ${seconds}s"
  # Crash and timeout files land in the target's folder; GLib's one-time allocations are
  # not counted as leaks.
  (cd "$dir" && LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "./${name}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" "$@" "$dir/corpus" "$here/seeds-$name")
}

if [ "$target" = all ]; then
  for name in popup url_pattern bridge_message; do run_one "$name" "$@"; done
else
  run_one "$target" "$@"
fi
