#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) into build-bench/ and runs them; each
# prints Google Benchmark's table and then the ratios against its peers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLOR_BENCH=ON >/dev/null
cmake --build build-bench -j 2
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_color=false "$@"
done
