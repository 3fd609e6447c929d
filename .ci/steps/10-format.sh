#!/usr/bin/env bash
# Every C++ source in git is formatted with the project's .clang-format, as
# clang-format 14 formats it: versions differ in small ways, so the check
# uses that one version, and says so when only another is installed. A
# source tree without git (a release tarball) has no file list to check.
set -euo pipefail
cd "$(dirname "$0")/../.."
wanted=14

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "10-format: not a git checkout; format check skipped"
  exit 0
fi

version_of() { "$1" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p'; }
tool=
for candidate in clang-format-$wanted clang-format; do
  if command -v "$candidate" >/dev/null && [ "$(version_of "$candidate")" = "$wanted" ]; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  if command -v clang-format >/dev/null; then
    echo "10-format: the format check uses clang-format $wanted; clang-format" \
      "$(version_of clang-format) is installed, so the check is skipped" \
      "(install clang-format-$wanted to run it)"
  else
    echo "10-format: clang-format $wanted is not installed; format check skipped"
  fi
  exit 0
fi
git ls-files -z '*.cc' '*.h' | xargs -0 "$tool" --dry-run --Werror
echo "10-format: clean under $tool ($("$tool" --version | sed -n 's/.*version \([0-9.]*\).*/\1/p'))"
