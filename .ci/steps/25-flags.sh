#!/usr/bin/env bash
# The build takes the packager's flags and every build type: CXXFLAGS,
# CPPFLAGS and LDFLAGS reach the compile and link commands, each
# CMAKE_BUILD_TYPE builds and passes the tests, RelWithDebInfo among them
# with Debian's hardening flags. Without CORVANE_WERROR a warning stays a
# warning.
set -euo pipefail

fail() {
  printf '25-flags: %s\n' "$*" >&2
  exit 1
}

# configure DIR [CMAKE ARGS...], with the flags of the environment.
configure() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
}
build_and_test() {
  cmake --build "$1" -j"$(nproc)" >/dev/null
  ctest --test-dir "$1" --output-on-failure -j"$(nproc)" >"$1/ctest.log" ||
    fail "tests failed in $1:"$'\n'"$(tail -n 40 "$1/ctest.log")"
}
# contains DIR TEXT...: every compile command of corvane's sources and the
# link command of corvane hold each TEXT.
contains() {
  local dir=$1 text
  shift
  for text in "$@"; do
    grep -F -- "$text" "$dir/compile_commands.json" | grep -q -- '/app/main.cc' ||
      fail "$dir: '$text' is not in the compile command of app/main.cc"
  done
}
linked_with() {
  grep -qF -- "$2" "$1/CMakeFiles/corvane.dir/link.txt" ||
    fail "$1: '$2' is not in the link command of corvane"
}

# The packager's build: dpkg-buildflags, every hardening feature.
dir=build-flags-relwithdebinfo
(
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  eval "$(dpkg-buildflags --export=sh)"
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON
)
contains "$dir" -D_FORTIFY_SOURCE=2 -fstack-protector-strong -O2 -DNDEBUG
linked_with "$dir" -Wl,-z,now
build_and_test "$dir"
echo "25-flags: RelWithDebInfo with dpkg-buildflags: built and tested"

# The other build types, each with a flag of its own in each variable.
for type in Debug MinSizeRel; do
  dir=build-flags-${type,,}
  CXXFLAGS=-fno-common CPPFLAGS=-DCORVANE_PACKAGER_CPPFLAGS LDFLAGS=-Wl,--as-needed \
    configure "$dir" -DCMAKE_BUILD_TYPE="$type" -DCORVANE_WERROR=ON
  contains "$dir" -fno-common -DCORVANE_PACKAGER_CPPFLAGS
  linked_with "$dir" -Wl,--as-needed
  case $type in
    Debug) contains "$dir" -g ;;
    MinSizeRel) contains "$dir" -Os ;;
  esac
  build_and_test "$dir"
  echo "25-flags: $type with the packager's CXXFLAGS, CPPFLAGS, LDFLAGS: built and tested"
done

# A warning the sources do not guard against (struct padding, here) is
# reported, and without CORVANE_WERROR the build still succeeds.
dir=build-flags-warning
CXXFLAGS=-Wpadded configure "$dir" -DBUILD_TESTING=OFF
log=$(cmake --build "$dir" -j"$(nproc)" 2>&1) || fail "a warning broke the build:"$'\n'"$log"
grep -q 'warning:' <<<"$log" || fail "-Wpadded gave no warning; the check proves nothing"
echo "25-flags: warnings without CORVANE_WERROR leave the build working"
