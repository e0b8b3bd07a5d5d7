#!/usr/bin/env bash
# Every C/C++ file of the tree in the root .clang-format's style.
set -euo pipefail
cd "$1"
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
