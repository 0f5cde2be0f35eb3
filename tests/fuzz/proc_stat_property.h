#pragma once
// The properties of the reading of /proc/PID/stat and /proc/PID/status for any name a
// process may give itself (up to the kernel's 15 bytes of any value but NUL, ")", spaces
// and line ends among them): the start time is the 22nd field counted after the last ")",
// the users are those of the Uid line; and no text at all makes either read past its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/os/proc_text.h"

namespace fuzz {

// The name as /proc/PID/status writes it: a line end and a backslash escaped.
inline std::string EscapedName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string CheckProcStat(std::string_view input) {
  Input in(input);
  std::string name(in.Sized(15));
  for (char& c : name) {
    if (c == '\0') c = ')';  // the kernel ends a name at NUL
  }
  std::uint64_t fields[52];
  for (std::uint64_t& f : fields) f = in.Byte() % 4 == 0 ? in.Word() : static_cast<std::uint64_t>(in.Word()) << 20;
  const std::uint32_t real = in.Word();
  const std::uint32_t effective = in.Word();
  const int pid = 1 + static_cast<int>(in.Word() % 4194304);

  std::string stat = std::to_string(pid) + " (" + name + ") " + "RSDZTtXI"[in.Byte() % 8];
  for (int i = 4; i <= 52; ++i) stat += " " + std::to_string(fields[i - 1]);
  stat += "\n";
  if (os::StartTicksOf(stat) != fields[21]) return "the start time is not the 22nd field after the name: " + stat;

  const std::string status = "Name:\t" + EscapedName(name) + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                             std::to_string(pid) + "\nPid:\t" + std::to_string(pid) + "\nUid:\t" +
                             std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(real) +
                             "\t" + std::to_string(effective) + "\nGid:\t0\t0\t0\t0\nGroups:\t\n";
  const auto uids = os::UidsOf(status);
  if (!uids || uids->first != real || uids->second != effective) return "the users are not the Uid line's";

  // Whatever the text, the readers stay within it.
  const std::string any(in.Rest());
  (void)os::StartTicksOf(any);
  (void)os::UidsOf(any);
  return {};
}

}  // namespace fuzz
