#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) into build-fuzz/ and runs each for a while: scripts/fuzz.sh [seconds per target].
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/install-deps.sh test
command -v clang++ >/dev/null || apt-get install -y -qq clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVEXLOR_TESTS=ON -DVEXLOR_FUZZ=ON -DVEXLOR_SANITIZE=ON >/dev/null
targets=(list_items_fuzz profile_fuzz)
cmake --build build-fuzz -j 2 --target "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t for ${seconds}s"
  "build-fuzz/tests/$t" -max_total_time="$seconds" -max_len=4096 "build-fuzz/corpus/$t"
done
