#pragma once
// The property of the X cookie file reader for any bytes a session's user may put in
// their cookie file: it picks the cookie libXau would pick for the display on this host
// (libxcb's choice, through XauGetBestAuthByAddr), or none where libXau finds none.
#include <X11/Xauth.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/desktops/x11/x11_cookie.h"

namespace fuzz {

// libXau's pick, from the bytes handed it as the file XAUTHORITY names.
inline std::optional<os::x11::Cookie> LibXauPick(std::string_view file, const std::string& number,
                                                 const std::string& host, std::string* failure) {
  static const int memfd = ::memfd_create("xauthority", MFD_CLOEXEC);
  if (memfd < 0 || ::ftruncate(memfd, 0) != 0 ||
      ::pwrite(memfd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    *failure = "cannot write the file for libXau";
    return std::nullopt;
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(memfd);
  // libXau reads the file XAUTHORITY names. The variable is put back afterwards, so that
  // the rest of a test run, and the children it starts, never see the fuzz's file.
  const char* const before = ::getenv("XAUTHORITY");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XAUTHORITY", path.c_str(), 1);
  char name[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {name};
  int lengths[] = {static_cast<int>(sizeof name - 1)};
  Xauth* best = ::XauGetBestAuthByAddr(256 /* FamilyLocal */, static_cast<unsigned short>(host.size()),
                                       const_cast<char*>(host.data()), static_cast<unsigned short>(number.size()),
                                       const_cast<char*>(number.data()), 1, types, lengths);
  if (saved) {
    ::setenv("XAUTHORITY", saved->c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  if (!best) return std::nullopt;
  os::x11::Cookie cookie{std::string(best->name, best->name_length), std::string(best->data, best->data_length)};
  ::XauDisposeAuth(best);
  return cookie;
}

inline std::string CheckCookieFile(std::string_view input) {
  Input in(input);
  const std::uint8_t control = in.Byte();
  // A display's number as libxcb writes it, and a host name, of this machine's kind.
  const std::string number = std::to_string(control % 16);
  const std::string host(in.Sized(32));
  if (host.empty()) return {};
  const std::string_view file = in.Rest();
  std::string failure;
  const std::optional<os::x11::Cookie> ours = os::x11::FindCookie(file, number, host);
  const std::optional<os::x11::Cookie> theirs = LibXauPick(file, number, host, &failure);
  if (!failure.empty()) return failure;
  if (ours.has_value() != theirs.has_value())
    return ours ? "a cookie libXau would not pick" : "no cookie where libXau picks one";
  if (ours && (ours->name != theirs->name || ours->data != theirs->data)) return "another cookie than libXau's";
  return {};
}

}  // namespace fuzz
