#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it, and says
# which; `git ls-files '*.cpp' '*.h' | xargs clang-format -i` puts them right.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: every C++ file is as clang-format writes it"
