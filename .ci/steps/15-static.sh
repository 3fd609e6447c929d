#!/usr/bin/env bash
# The self-contained binary (-DCORVANE_STATIC=ON, for a release download)
# builds warning-free with g++ and passes the whole test suite; it needs no
# shared library at all.
set -euo pipefail
cmake -S . -B build-static -DCORVANE_STATIC=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build build-static -j"$(nproc)"
ctest --test-dir build-static --output-on-failure -j"$(nproc)"
elf=$(readelf -dlW build-static/corvane)
if grep -Eq 'NEEDED|INTERP' <<<"$elf"; then
  echo "15-static: build-static/corvane is not linked statically:" >&2
  grep -E 'NEEDED|INTERP' <<<"$elf" >&2
  exit 1
fi
echo "15-static: build-static/corvane is static and passes the tests"
