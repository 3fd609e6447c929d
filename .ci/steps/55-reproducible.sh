#!/usr/bin/env bash
# Reproducible build: two builds of this tree with the same
# SOURCE_DATE_EPOCH, in two build directories of different names and at
# different times, give byte-identical binaries and Debian packages.
# RelWithDebInfo, so that the debug information, where build paths would
# show, is in the compared binary. The umask stays 022 in both: the modes
# of the package's directories are fixed, but cpack writes the modes of the
# archive's own members as the umask leaves them.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  printf '55-reproducible: %s\n' "$*" >&2
  exit 1
}

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1798000000)
export SOURCE_DATE_EPOCH

# build DIR UMASK: configures, builds and packages in DIR.
build() {
  rm -rf "$1"
  (
    umask "$2"
    cmake -S . -B "$1" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCORVANE_SHARED_RUNTIME=$3" >/dev/null
    cmake --build "$1" -j"$(nproc)" >/dev/null
    cd "$1" && cpack -G DEB >/dev/null 2>&1
  ) || fail "the build in $1 failed"
}
# Both the Debian package's build (the runtime shared) and the default one
# (the C++ runtime linked in).
for shared in ON OFF; do
  first=build-repro-a
  second=build-reproducible-second
  build "$first" 022 "$shared"
  sleep 1
  build "$second" 022 "$shared"

  for file in corvane "corvane_1.7_$(dpkg --print-architecture).deb"; do
    [ -f "$first/$file" ] || fail "no $file in $first (CORVANE_SHARED_RUNTIME=$shared)"
    if ! cmp "$first/$file" "$second/$file"; then
      command -v diffoscope >/dev/null && diffoscope "$first/$file" "$second/$file" | head -n 60
      fail "$file differs between $first and $second (CORVANE_SHARED_RUNTIME=$shared)"
    fi
  done
done
grep -q -- '-ffile-prefix-map' "$first/CMakeFiles/corvane.dir/flags.make" ||
  fail "the build paths are not mapped out; the match would be luck"
echo "55-reproducible: corvane and the .deb are byte-identical (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
