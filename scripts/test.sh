#!/usr/bin/env bash
# Installs what is missing, holds the includes to the layers (scripts/check-layers.sh)
# and the code to its format (scripts/check-format.sh), builds Vexlor and its tests (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test. Tests that need an X server start their own Xvfb and window manager,
# so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/check-layers.sh
bash scripts/check-format.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVEXLOR_TESTS=ON -DVEXLOR_BENCH=ON -DVEXLOR_SANITIZE=ON -DVEXLOR_WERROR=ON
cmake --build build-test -j 2
ctest --test-dir build-test --output-on-failure -j 2
