#!/usr/bin/env bash
# Every C++ source is formatted with the project's .clang-format.
set -euo pipefail
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
