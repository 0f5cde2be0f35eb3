#!/usr/bin/env bash
# Every unit the project installs: systemd-analyze verify accepts it, and
# systemd-analyze security --offline=yes rates its exposure at 2.5 or below (the scale
# --threshold= takes is ten times the one it prints). systemd need not be PID 1 for either.
# Skipped (77) without systemd-analyze. --man=no: the man page is not installed (a build).
#   unit_files_test.sh [--man=no] UNIT...
set -euo pipefail
fail() { echo "units: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "units: skipped, no systemd-analyze"; exit 77; }
verify=(systemd-analyze verify)
if [[ "${1:-}" == --man=no ]]; then
  verify+=(--man=no)
  shift
fi
[[ $# -gt 0 ]] || fail "no unit given"
for unit in "$@"; do
  [[ -f "$unit" ]] || fail "no unit $unit"
  verified="$("${verify[@]}" "$unit" 2>&1)" || fail "systemd-analyze verify refuses $unit: $verified"
  # A unit it depends on that this machine lacks is no fault of ours; anything about our
  # own unit is.
  mine="$(grep -F "$(basename "$unit")" <<<"$verified" || true)"
  [[ -z "$mine" ]] || fail "systemd-analyze verify has words on $unit: $mine"
  if ! rated="$(systemd-analyze security --offline=yes --threshold=25 --no-pager "$unit" 2>&1)"; then
    fail "$unit is exposed beyond 2.5: $rated"
  fi
  echo "units: $(basename "$unit"): $(grep -o 'Overall exposure level.*' <<<"$rated")"
done
