#!/usr/bin/env bash
# The tree builds warning-free with clang++ too (warnings are errors), and
# its tests pass.
set -euo pipefail
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_WERROR=ON >/dev/null
cmake --build build-clang -j"$(nproc)"
ctest --test-dir build-clang --output-on-failure -j"$(nproc)"
