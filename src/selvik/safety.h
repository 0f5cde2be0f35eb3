#pragma once
// Whom the service may act on. Pure decisions: the caller gathers the facts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvik {

// UID_MIN of an /etc/login.defs text: the first user ID of ordinary accounts; 1000 when
// unset or unreadable.
std::uint32_t UidMinOf(std::string_view loginDefs);
// UID_MIN of /etc/login.defs on this machine.
std::uint32_t SystemUidMin();

struct ProcessFacts {
  std::uint32_t pid = 0;             // the owner as X-Resource tells it; 0 when it tells nothing
  std::optional<std::uint32_t> uid;  // real user, when it could be read
  std::optional<std::uint32_t> effectiveUid;
  // Why the user could not be read, where the process was refused to us: the reason it is
  // spared instead of the bare "its user cannot be read".
  std::string unreadable;
  std::uint32_t uidMin = 1000;
  std::uint32_t self = 0;           // this service
  std::uint32_t server = 0;         // the X server; 0 unknown
  std::uint32_t windowManager = 0;  // 0 none
};

struct Verdict {
  enum Kind {
    Spare,         // no close request, no signal: only a log line
    NoTrustedPid,  // close request, then the client's connection is killed; never a signal
    MayAct,        // close request, then signals through the process's descriptor
  } kind;
  std::string reason;  // why it is spared
};

Verdict Decide(const ProcessFacts& facts);

}  // namespace selvik
