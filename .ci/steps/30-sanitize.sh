#!/usr/bin/env bash
# The whole test suite, unit and end-to-end, against a clang build with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, assertions
# on. Any report ends the process that made it with a failure, and so fails
# the test that ran it. The sanitizer build also takes the body filter's
# portable code path, which the SSE2 path hides in the normal build.
set -euo pipefail
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON \
  -DCORVANE_PORTABLE_BODY=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
