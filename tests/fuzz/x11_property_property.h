#pragma once
// The properties of the X property decoders for any value a client may set, in any type,
// format and length, fetched whole or in part: a caption never ends in a character the
// fetch cut, a STRING reads as UTF-8, a class holds no NUL, WM_CLIENT_MACHINE names this
// host only when it is exactly its name, _NET_WM_PID counts only then, and a window list
// names each window once.
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/desktops/x11/x11_properties.h"
#include "platform/os/text.h"

namespace fuzz {

namespace x11p {
// Atoms of the fuzz's own for the two text types; STRING, CARDINAL, WINDOW and ATOM are
// the predefined ones the decoders know.
constexpr xcb_atom_t kUtf8 = 300;
constexpr xcb_atom_t kCompound = 301;
}  // namespace x11p

// A value: its type and format from one byte, whether it was cut, and its bytes.
inline os::x11::PropertyValue TakeValue(Input& in, std::string_view* storage) {
  const std::uint8_t control = in.Byte();
  static const xcb_atom_t types[] = {XCB_NONE,          XCB_ATOM_STRING, x11p::kUtf8,   x11p::kCompound,
                                     XCB_ATOM_CARDINAL, XCB_ATOM_WINDOW, XCB_ATOM_ATOM, 77};
  static const std::uint8_t formats[] = {8, 8, 32, 16};
  os::x11::PropertyValue v;
  v.type = types[control & 7];
  v.format = formats[(control >> 3) & 3];
  v.bytesAfter = (control & 0x20) ? 1 + in.Byte() : 0;
  *storage = in.Sized(200);
  v.bytes = *storage;
  return v;
}

inline std::string_view Text(const os::x11::PropertyValue& v) {
  return v.type != XCB_NONE && v.format == 8 ? v.bytes : std::string_view();
}

inline std::string CheckName(const os::x11::PropertyValue& net, const os::x11::PropertyValue& name) {
  const os::x11::NameAtoms atoms{x11p::kUtf8, x11p::kCompound};
  const std::string caption = os::x11::DecodeName(net, name, atoms);
  const os::x11::PropertyValue& used = net.type != XCB_NONE ? net : name;
  if (used.type == XCB_NONE) return caption.empty() ? "" : "a caption without a name";
  const std::string_view bytes = Text(used);
  const bool utf8 = &used == &net || used.type == x11p::kUtf8;
  if (utf8) {
    // As the client wrote it, but for a character the fetch cut.
    if (bytes.substr(0, caption.size()) != caption) return "a UTF-8 caption is not the start of its bytes";
    if (used.bytesAfter > 0 && IsUtf8CutAnywhere(bytes) && !os::IsValidUtf8(caption))
      return "a caption fetched in part ends inside a character the fetch cut";
    if (used.bytesAfter == 0 && caption.size() != bytes.size()) return "a whole UTF-8 caption was cut";
  } else if (used.type == x11p::kCompound) {
    if (bytes.find('\x1b') == std::string_view::npos && used.bytesAfter == 0 && caption != os::Latin1ToUtf8(bytes))
      return "COMPOUND_TEXT without designations is not read as Latin-1";
  } else if (!os::IsValidUtf8(caption)) {
    return "a STRING caption is no UTF-8";
  }
  return {};
}

inline std::string CheckClass(const os::x11::PropertyValue& wmClass) {
  const std::string cls = os::x11::DecodeClass(wmClass);
  if (cls.find('\0') != std::string::npos) return "a class holds a NUL";
  if (!os::IsValidUtf8(cls)) return "a class is no UTF-8";
  const std::string_view bytes = Text(wmClass);
  const std::size_t first = bytes.find('\0');
  if (first == std::string_view::npos) return cls.empty() ? "" : "a class without an instance's end";
  const std::string_view rest = bytes.substr(first + 1);
  const std::size_t second = rest.find('\0');
  if (second != std::string_view::npos && cls != os::StringPropertyToUtf8(rest.substr(0, second)))
    return "a whole class is not read as its STRING";
  // A STRING may be Latin-1, where a last byte is a whole character; a text whose other
  // high bytes read as UTF-8 is UTF-8.
  std::size_t high = 0;
  for (const char c : rest) high += static_cast<unsigned char>(c) >= 0x80;
  const bool cutUtf8 = IsUtf8CutAnywhere(rest) && !os::IsValidUtf8(rest) && high >= 2;
  if (second == std::string_view::npos && wmClass.bytesAfter > 0 && cutUtf8 && rest.substr(0, cls.size()) != cls)
    return "a UTF-8 class the fetch cut is not the start of its bytes";
  if (os::x11::ClassNeedsMore(wmClass) != (wmClass.bytesAfter > 0)) return "more is fetched, or not, for no reason";
  return {};
}

inline std::string CheckMachineAndPid(const os::x11::PropertyValue& machine, const os::x11::PropertyValue& pid,
                                      std::string_view host) {
  std::string_view named = Text(machine);
  if (!named.empty() && named.back() == '\0') named.remove_suffix(1);
  const bool ours = machine.bytesAfter == 0 && !named.empty() && named == host;
  if (os::x11::NamesHost(machine, host) != ours) return "WM_CLIENT_MACHINE names this host otherwise than exactly";
  const std::uint32_t claimed = os::x11::DecodeClaimedPid(pid, machine, host);
  const bool cardinal = pid.type == XCB_ATOM_CARDINAL && pid.format == 32 && pid.bytes.size() >= 4;
  if (claimed != 0) {
    if (!ours || !cardinal) return "a pid claimed from elsewhere, or of another type, was taken";
    std::uint32_t first = 0;
    std::memcpy(&first, pid.bytes.data(), 4);
    if (claimed != first) return "the pid taken is not the value's first";
  }
  return {};
}

inline std::string CheckLists(const os::x11::PropertyValue& value) {
  const bool units = value.format == 32;
  const auto windows = os::x11::DecodeWindowList(value);
  if (std::set<xcb_window_t>(windows.begin(), windows.end()).size() != windows.size())
    return "a window named twice in the list";
  if (!(units && value.type == XCB_ATOM_WINDOW) && !windows.empty()) return "a window list of another type";
  const xcb_window_t one = os::x11::DecodeWindow(value);
  if (one != XCB_NONE && (windows.empty() || windows.front() != one)) return "the one window is not the list's first";
  const auto atoms = os::x11::DecodeAtoms(value);
  const std::size_t want = units && value.type == XCB_ATOM_ATOM ? value.bytes.size() / 4 : 0;
  if (atoms.size() != want) return "atoms lost or gained";
  if (os::x11::HasWmState(value) != (value.type != XCB_NONE)) return "WM_STATE told otherwise than by its type";
  return {};
}

inline std::string CheckX11Properties(std::string_view input) {
  Input in(input);
  std::string_view s[5];
  const os::x11::PropertyValue net = TakeValue(in, &s[0]);
  const os::x11::PropertyValue name = TakeValue(in, &s[1]);
  const os::x11::PropertyValue wmClass = TakeValue(in, &s[2]);
  const os::x11::PropertyValue machine = TakeValue(in, &s[3]);
  const os::x11::PropertyValue pid = TakeValue(in, &s[4]);
  const std::string_view host = in.Sized(64);
  for (const std::string& broken : {CheckName(net, name), CheckClass(wmClass), CheckMachineAndPid(machine, pid, host),
                                    CheckLists(net), CheckLists(pid)}) {
    if (!broken.empty()) return broken;
  }
  return {};
}

}  // namespace fuzz
