#!/usr/bin/env bash
# The tree builds warning-free with clang++ too (-Werror is on), and its
# tests pass.
set -euo pipefail
CXX=clang++ cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-clang -j"$(nproc)"
ctest --test-dir build-clang --output-on-failure -j"$(nproc)"
