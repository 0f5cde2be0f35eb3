/*
 * Decides which processes the service may act on. UidMinOf reads UID_MIN from a login.defs text,
 * and SystemUidMin feeds it this machine's file. Decide tests the gathered facts in a fixed order,
 * and the first test that matches gives the verdict.
 */
#include "selvik/safety.h"

#include <algorithm>
#include <charconv>

#include "platform/os/files.h"

namespace selvik {

std::uint32_t UidMinOf(std::string_view text) {
  std::uint32_t uidMin = 1000;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    // The name must be followed by a space or tab, so neither "UID_MINIMUM" nor a bare "UID_MIN"
    // is read.
    if (line.substr(0, 7) != "UID_MIN" || line.size() < 8 || (line[7] != ' ' && line[7] != '\t')) continue;
    const std::size_t valueAt = line.find_first_not_of(" \t", 7);
    if (valueAt == std::string_view::npos) continue;
    line = line.substr(valueAt);
    std::uint32_t value = 0;
    // from_chars stops at the first non-digit, so "1000 # note" gives 1000; a negative or
    // overflowing value leaves the earlier setting in place.
    const auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    // login.defs takes the last setting of a name.
    if (error == std::errc() && ptr != line.data()) uidMin = value;
  }
  return uidMin;
}

std::uint32_t SystemUidMin() {
  const std::optional<std::string> text = os::ReadWholeFile("/etc/login.defs");
  // A missing or unreadable file gives the same default as an unset UID_MIN.
  return text ? UidMinOf(*text) : 1000;
}

Verdict Decide(const ProcessFacts& f) {
  if (f.pid == 0) return {Verdict::NoTrustedPid, {}};
  // An ID that reads as negative names a process group, or every process.
  if (static_cast<std::int32_t>(f.pid) < 0) return {Verdict::Spare, "not a single process"};
  if (f.pid == 1) return {Verdict::Spare, "PID 1"};
  if (f.pid == f.self) return {Verdict::Spare, "this service"};
  if (f.server != 0 && f.pid == f.server) return {Verdict::Spare, "the X server"};
  if (f.windowManager != 0 && f.pid == f.windowManager) return {Verdict::Spare, "the window manager"};
  // A process is spared when either ID is missing; the recorded reason is used where there is one.
  if (!f.uid || !f.effectiveUid)
    return {Verdict::Spare, f.unreadable.empty() ? std::string("its user cannot be read") : f.unreadable};
  // A process that took on root's rights (a set-user-ID program) is root's as well.
  const std::uint32_t lowest = std::min(*f.uid, *f.effectiveUid);
  if (lowest == 0) return {Verdict::Spare, "a process of root"};
  // With uidMin 1000, a real uid of 1000 and an effective uid of 999 give 999, so the process is
  // spared.
  if (lowest < f.uidMin) return {Verdict::Spare, "a process of a system account"};
  return {Verdict::MayAct, {}};
}

}  // namespace selvik
