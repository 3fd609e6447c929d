#!/usr/bin/env bash
# A machine without GoogleTest: the README's first command, run as written
# in a copy of the tree, configures, builds the tool and no test code, and
# posts the sample; the README's test command then fails with a line that
# names libgtest-dev. As root GoogleTest's headers and CMake files are
# hidden in a mount namespace of this script's own, so that no find_package
# can see them; otherwise find_package is told not to look. With GoogleTest
# installed, the first command still builds no test code.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  printf '12-no-gtest: %s\n' "$*" >&2
  exit 1
}

# The shell block after the README line that starts with $1.
readme_block() {
  awk -v head="$1" 'index($0, head) == 1 {found = 1; next}
    found && /^```sh$/ {inside = 1; next}
    inside && /^```$/ {exit}
    inside {print}' README.md
}
first=$(readme_block 'Build it and post a sample')
tests=$(readme_block 'Build it and run all the tests')
[ -n "$first" ] && [ -n "$tests" ] || fail "README.md: the first command or the test command is missing"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c '[ -f "$1" ] && printf "%s\0" "$1"' _ {} |
    tar --null -T - -cf - | tar -xf - -C "$scratch"
else
  tar --exclude='./build*' --exclude=./out -cf - . | tar -xf - -C "$scratch"
fi

hidden=()
for dir in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/lib/*/cmake/GTest; do
  [ -d "$dir" ] && hidden+=("$dir")
done
hide() { for d in "$@"; do mount -t tmpfs none "$d" || exit 1; done; }
if [ "$(id -u)" -eq 0 ] &&
  unshare -m --propagation private bash -c "$(declare -f hide); hide \"\$@\"" _ "${hidden[@]}" \
    2>/dev/null; then
  how="GoogleTest hidden in a mount namespace"
  run() {
    unshare -m --propagation private bash -c \
      'for d in "${@:2}"; do mount -t tmpfs none "$d"; done; eval "$1"' _ "$1" "${hidden[@]}"
  }
else
  how="find_package told not to look for GTest"
  run() { bash -c "${1/cmake -S . -B build/cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON}"; }
fi

cd "$scratch"
log=$(run "$first" 2>&1) || fail "the first command failed ($how):"$'\n'"$log"
[ "$(grep -c 'GoogleTest was not found' <<<"$log")" -eq 1 ] ||
  fail "the configure did not say once that the tests are left out:"$'\n'"$log"
grep -q 'libgtest-dev' <<<"$log" || fail "the configure does not name libgtest-dev:"$'\n'"$log"
packets=(out/*.PKT)
[ -f "${packets[0]}" ] || fail "the first command posted no packet:"$'\n'"$log"
built=$(find build -name '*.o' -path '*tests*' -o -name 'corvane_*tests' -type f)
[ -z "$built" ] || fail "the first command built test code:"$'\n'"$built"

if log=$(run "$tests" 2>&1); then
  fail "the test command passed without GoogleTest:"$'\n'"$log"
fi
grep -q '^GoogleTest was not found.*apt-get install libgtest-dev' <<<"$log" ||
  fail "the test command's failure does not name libgtest-dev:"$'\n'"$log"

# With GoogleTest installed, the first command still builds the tool alone.
if [ ${#hidden[@]} -gt 0 ]; then
  rm -rf build out
  log=$(bash -c "$first" 2>&1) || fail "the first command failed with GoogleTest:"$'\n'"$log"
  built=$(find build -name '*.o' -path '*tests*' -o -name 'corvane_*tests' -type f)
  [ -z "$built" ] || fail "the first command built test code:"$'\n'"$built"
fi
echo "12-no-gtest: ($how) the tool builds alone and posts; the tests ask for libgtest-dev"
