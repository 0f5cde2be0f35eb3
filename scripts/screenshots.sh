#!/usr/bin/env bash
# Refreshes the README's pictures in docs/: runs the walk-through under Xvfb and keeps
# its pictures of the main window, the Data File Contents window and the About box.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVEXLOR_TESTS=ON -DVEXLOR_BENCH=ON -DVEXLOR_SANITIZE=ON -DVEXLOR_WERROR=ON >/dev/null
cmake --build build-test -j 2 --target e2e_tests vexlor x_test_client
ctest --test-dir build-test -R e2e_tests --output-on-failure >/dev/null
mkdir -p docs
cp build-test/test-artifacts/walk-main.png docs/main-window.png
cp build-test/test-artifacts/walk-current-data.png docs/data-file-contents.png
cp build-test/test-artifacts/walk-about.png docs/about-box.png
cp build-test/test-artifacts/walk-help.png docs/help.png
echo "docs/: main-window.png data-file-contents.png about-box.png help.png"
