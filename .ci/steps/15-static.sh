#!/usr/bin/env bash
# The self-contained binary (-DCORVANE_STATIC=ON, for a release download)
# builds warning-free with g++ and passes the whole test suite; it needs no
# shared library at all. The default build needs the C library alone.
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

# The default build: a PIE that needs the C library alone, the C++ runtime
# and libgcc linked in; with CORVANE_SHARED_RUNTIME it needs them shared.
needed() {
  readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' '
}
for shared in OFF ON; do
  dir=build-runtime-${shared,,}
  cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DCORVANE_SHARED_RUNTIME="$shared" \
    -DCORVANE_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target corvane >/dev/null
  readelf -hW "$dir/corvane" | grep -Eq 'Type: *DYN' || {
    echo "15-static: $dir/corvane is not a PIE" >&2
    exit 1
  }
  libs=$(needed "$dir/corvane")
  case $shared in
    OFF) want='^ld-linux[^ ]* libc\.so\.6$|^libc\.so\.6$' ;;
    ON) want='libstdc\+\+\.so' ;;
  esac
  grep -Eq "$want" <<<"$libs" || {
    echo "15-static: CORVANE_SHARED_RUNTIME=$shared: $dir/corvane needs: $libs" >&2
    exit 1
  }
  "$dir/corvane" --version >/dev/null 2>&1
  echo "15-static: CORVANE_SHARED_RUNTIME=$shared: a PIE needing $libs"
done
