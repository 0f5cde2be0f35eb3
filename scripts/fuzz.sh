#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) into build-fuzz/ and runs them one after another, each for a while:
#   scripts/fuzz.sh [seconds per target] [target...]
# 60 s each and every target by default. Each target's corpus grows in
# build-fuzz/corpus/TARGET from the seeds in tests/fuzz/seeds/TARGET; its run's figures
# (runs, coverage, features) end build-fuzz/logs/TARGET.log, and an input that breaks its
# property is kept as build-fuzz/artifacts/TARGET-crash-*. The machine is shared: the runs
# are niced, one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
all=(list_items_fuzz profile_fuzz json_lines_fuzz compositor_reply_fuzz x11_property_fuzz x11_cookie_fuzz
     gnome_list_fuzz session_environment_fuzz proc_stat_fuzz source_fuzz)
targets=("${@:-${all[@]}}")
bash scripts/install-deps.sh fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVEXLOR_TESTS=ON -DVEXLOR_FUZZ=ON -DVEXLOR_SANITIZE=ON >/dev/null
nice cmake --build build-fuzz -j 2 --target "${targets[@]}"
mkdir -p build-fuzz/logs build-fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  seeds=()
  [[ -d tests/fuzz/seeds/$t ]] && seeds=("tests/fuzz/seeds/$t")
  dict=()
  [[ -f tests/fuzz/dicts/$t.dict ]] && dict=("-dict=tests/fuzz/dicts/$t.dict")
  echo "== $t for ${seconds}s"
  # A sanitizer's report fails the run as a broken property does.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      nice "build-fuzz/tests/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "${dict[@]}" \
      "build-fuzz/corpus/$t" "${seeds[@]}" >"build-fuzz/logs/$t.log" 2>&1; then
    failed+=("$t")
    echo "   broken: see build-fuzz/logs/$t.log"
  fi
  # The last status line, and the final figures.
  grep -E '^#[0-9]+' "build-fuzz/logs/$t.log" | tail -1 || true
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/logs/$t.log" || true
done
if ((${#failed[@]} > 0)); then
  echo "fuzz.sh: broken: ${failed[*]}"
  exit 1
fi
