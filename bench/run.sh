#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) into build-bench/ and runs them; each
# prints Google Benchmark's table and then the ratios against its peers.
#   VEXLOR_BENCH_BUILD=<folder>  builds and runs in another folder than build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VEXLOR_BENCH_BUILD:-build-bench}
bash scripts/install-deps.sh test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLOR_BENCH=ON >/dev/null
cmake --build "$build" -j 2

# The load is compared with sort -f in the same locale, en_US.UTF-8; a machine that has
# not generated it gets a copy of its own in the build folder (through LOCPATH), so the
# machine's own locales stay as they were for everything else running on it.
if ! locale -a 2>/dev/null | grep -qix 'en_US\.utf-\?8'; then
  if [[ ! -f /usr/share/i18n/locales/en_US ]]; then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends locales
  fi
  locales=$(realpath -m "$build")/locale
  if [[ ! -f $locales/en_US.UTF-8/LC_COLLATE ]]; then
    mkdir -p "$locales"
    # localedef warns about a few things it fixes itself; its status says whether it
    # wrote the locale.
    localedef -i en_US -f UTF-8 "$locales/en_US.UTF-8" || [[ -f $locales/en_US.UTF-8/LC_COLLATE ]]
  fi
  export LOCPATH=$locales:/usr/lib/locale
fi

for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_color=false "$@"
done
