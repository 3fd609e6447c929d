#!/usr/bin/env bash
# Runs the libFuzzer targets one after another, sharing FUZZ_SECONDS seconds
# (default 180) evenly, each from its seed corpus in fuzz/corpus. A crash, a sanitizer report, a leak,
# a failed check or a hang fails the step; the input that caused it is kept
# in build-fuzz/artifacts. Inputs found along the way are thrown away.
set -euo pipefail
targets=(address_fuzzer response_file_fuzzer command_line_fuzzer body_filter_fuzzer charset_fuzzer
  byte_table_fuzzer ascii_scan_fuzzer packet_fuzzer)
seconds=$(( ${FUZZ_SECONDS:-180} / ${#targets[@]} ))
[ "$seconds" -ge 1 ] || seconds=1

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON -DCORVANE_WERROR=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

artifacts=build-fuzz/artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  if build-fuzz/fuzz/"$target" -dict=fuzz/corvane.dict -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$target: $runs runs, $rate per second, no findings"
  else
    failed=1
    echo "$target: FAILED; its log:"
    grep -v -E '^#[0-9]+' "$log" | tail -n 60
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "failing inputs:"
  ls -l "$artifacts"
  exit 1
fi
