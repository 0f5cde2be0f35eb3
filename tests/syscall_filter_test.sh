#!/usr/bin/env bash
# The unit's system-call filter against what the service really calls: the Selvik
# end-to-end cases run with the service sandboxed as the unit has it and traced (strace
# -ff, every process of it apart, its children run as the users too); each system call
# seen must be one the unit's SystemCallFilter= lines allow, their groups expanded as
# `systemd-analyze syscall-filter` lists them, and each socket one of a family its
# RestrictAddressFamilies= allows. What the test harness itself calls is not traced; nor,
# so that tracing does not slow the service past the cases' deadlines, are the calls it
# makes most often, each of which the unit's filter must allow (checked first). The
# cases' own verdicts are given by e2e_sandboxed, untraced: here they only drive the
# service, whose pace tracing changes, so a case that fails here fails nothing; the trace
# must show instead that the paths ran (a signal sent, a child started as a user, a
# display connected to, the inputs watched).
# Skipped (77) without root, strace, bwrap or systemd-analyze.
#   syscall_filter_test.sh TEST_BINARY SANDBOXED_SELVIK UNIT GTEST_FILTER
set -euo pipefail
tests="$1"
wrapper="$2"
unit="$3"
filter="$4"
fail() { echo "syscalls: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "syscalls: skipped, needs root"; exit 77; }
for tool in strace bwrap systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "syscalls: skipped, no $tool"; exit 77; }
done
# The program the wrapper runs unless told another (SELVIK_PROGRAM).
selvik="$(sed -n 's/^selvik="${SELVIK_PROGRAM:-\(.*\)}"$/\1/p' "$wrapper")"
[[ -x "$selvik" ]] || fail "the wrapper $wrapper names no program"

tmp="$(mktemp -d /tmp/selvik-syscalls-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/trace"

# A group's calls, its nested groups expanded.
declare -A expanded=()
expand() {
  local item
  while read -r item; do
    [[ -z "$item" || "$item" == \#* ]] && continue
    if [[ "$item" == @* ]]; then
      [[ -n "${expanded[$item]:-}" ]] && continue
      expanded[$item]=1
      expand "$item"
    else
      echo "$item"
    fi
  done < <(systemd-analyze syscall-filter --no-pager "$1" | tail -n +2 | sed 's/^ *//')
}
declare -A allowed=()
first=yes
while read -r line; do
  deny=no
  [[ "$line" == \~* ]] && deny=yes && line="${line#\~}"
  for item in $line; do
    if [[ "$item" == @* ]]; then calls="$(expand "$item")"; else calls="$item"; fi
    for call in $calls; do
      if [[ $deny == yes ]]; then unset "allowed[$call]"; else allowed[$call]=1; fi
    done
  done
  first=no
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[[ $first == no && ${#allowed[@]} -gt 0 ]] || fail "$unit has no SystemCallFilter="
families=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr '\n' ' ') "
untraced=(read write readv writev pread64 pwrite64 recvmsg sendmsg recvfrom sendto poll ppoll epoll_wait epoll_pwait
          futex mmap munmap mprotect madvise brk close fstat newfstatat lseek getpid gettid rt_sigprocmask)
for call in "${untraced[@]}"; do
  [[ -n "${allowed[$call]:-}" ]] || fail "$call, left untraced as one the unit allows, is not allowed by $unit"
done

trace="!$(IFS=,; echo "${untraced[*]}")"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 SELVIK_BINARY="$wrapper" SELVIK_PROGRAM="$selvik" \
  SELVIK_STRACE_DIR="$tmp/trace" SELVIK_STRACE_CALLS="$trace" "$tests" --gtest_filter="$filter" >"$tmp/tests.log" 2>&1 ||
  echo "syscalls: cases that failed while traced (their verdict is e2e_sandboxed's):" \
    "$(sed -n 's/^\[  FAILED  \] \([A-Za-z]*\.[A-Za-z]*\)$/\1/p' "$tmp/tests.log" | tr '\n' ' ')"
grep -q '^\[==========\] .* ran\.' "$tmp/tests.log" || fail "the end-to-end cases did not run to their end: $(tail -30 "$tmp/tests.log")"

# The process the wrapper started is setpriv until it executes the service: its calls
# count from that execve on. Every other process is the service's, or its children's.
declare -A seen=()
declare -A sockets=()
traces=0
for file in "$tmp"/trace/trace.*; do
  traces=$((traces + 1))
  start=1
  if grep -q '^execve("[^"]*setpriv"' "$file"; then
    # One ended before it executed the service (a case that stopped it at once) made none.
    start="$(grep -n "^execve(\"$selvik\".* = 0$" "$file" | tail -1 | cut -d: -f1 || true)"
    [[ -n "$start" ]] || continue
  fi
  while read -r call; do seen[$call]=1; done < <(tail -n +"$start" "$file" | sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' | sort -u)
  while read -r family; do sockets[$family]=1; done < <(tail -n +"$start" "$file" |
    sed -n 's/^socket\(pair\)\?(\(AF_[A-Z0-9]*\).*/\2/p' | sort -u)
done
[[ $traces -gt 0 && ${#seen[@]} -gt 0 ]] || fail "nothing was traced: $(tail -20 "$tmp/tests.log")"
for call in pidfd_send_signal setresuid execveat connect inotify_add_watch; do
  [[ -n "${seen[$call]:-}" ]] || fail "the trace shows no $call: the paths that make it did not run"
done

refused=()
for call in "${!seen[@]}"; do [[ -n "${allowed[$call]:-}" ]] || refused+=("$call"); done
[[ ${#refused[@]} -eq 0 ]] || fail "the unit's SystemCallFilter= refuses calls the service made: ${refused[*]}"
for family in "${!sockets[@]}"; do
  [[ "$families" == *" $family "* ]] || fail "the service made a socket of $family, which RestrictAddressFamilies= refuses"
done
echo "syscalls: $traces processes made ${#seen[@]} distinct system calls, all allowed by $(basename "$unit"):" \
  "$(printf '%s\n' "${!seen[@]}" | sort | tr '\n' ' ')"
echo "syscalls: socket families: ${!sockets[*]}"
