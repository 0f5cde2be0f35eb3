#include "platform/desktops/x11/x11_properties.h"

#include <cstring>
#include <optional>
#include <unordered_set>

#include "platform/os/text.h"

namespace os::x11 {

namespace {

// The value of a property of 8-bit units; a text in any other format is no text.
std::string_view TextOf(const PropertyValue& value) {
  if (value.type == XCB_NONE || value.format != 8) return {};
  return value.bytes;
}

// The 32-bit units of a value of `type`, in the byte order of this machine (libxcb hands
// them over so); a value that is not whole units leaves its tail out.
std::vector<std::uint32_t> UnitsOf(const PropertyValue& value, xcb_atom_t type) {
  if (value.type != type || value.format != 32) return {};
  std::vector<std::uint32_t> units(value.bytes.size() / 4);
  // The bytes need not be aligned for a 32-bit read.
  if (!units.empty()) std::memcpy(units.data(), value.bytes.data(), units.size() * 4);
  return units;
}

// The first of them, or nothing.
std::optional<std::uint32_t> FirstUnit(const PropertyValue& value, xcb_atom_t type) {
  if (value.type != type || value.format != 32 || value.bytes.size() < 4) return std::nullopt;
  std::uint32_t unit = 0;
  std::memcpy(&unit, value.bytes.data(), sizeof unit);
  return unit;
}

}  // namespace

PropertyValue ValueOf(const xcb_get_property_reply_t* reply) {
  if (!reply) return {};
  return {reply->type, reply->format,
          std::string_view(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply))),
          reply->bytes_after};
}

std::string DecodeName(const PropertyValue& netWmName, const PropertyValue& wmName, const NameAtoms& atoms) {
  // Fetched in part: a character the fetch cut would make UTF-8 text look like Latin-1, or
  // leave half a character at the end of a caption.
  if (netWmName.type != XCB_NONE) {
    const std::string_view bytes = TextOf(netWmName);
    return std::string(netWmName.bytesAfter > 0 ? DropCutCharacter(bytes) : bytes);
  }
  if (wmName.type == XCB_NONE) return {};
  std::string_view bytes = TextOf(wmName);
  if (wmName.type == atoms.utf8String) return std::string(wmName.bytesAfter > 0 ? DropCutCharacter(bytes) : bytes);
  // Of any other type the text may be Latin-1, whose last byte is a whole character.
  if (wmName.bytesAfter > 0) bytes = DropCutUtf8Tail(bytes);
  if (wmName.type == atoms.compoundText) return CompoundTextToUtf8(bytes);
  return StringPropertyToUtf8(bytes);
}

bool ClassNeedsMore(const PropertyValue& wmClass) { return wmClass.bytesAfter > 0; }

std::string DecodeClass(const PropertyValue& wmClass) {
  // "instance\0class\0": the class is the second string. (Parsed here: the icccm
  // library's parser reads out of bounds on an empty WM_CLASS.)
  const std::string_view bytes = TextOf(wmClass);
  const size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return {};
  std::string_view cls = bytes.substr(nul + 1);
  const size_t end = cls.find('\0');
  if (end != std::string_view::npos) {
    cls = cls.substr(0, end);
  } else if (wmClass.bytesAfter > 0) {
    // Cut by the fetch: what was fetched of it still names the class for the window line,
    // which keeps only its start, but a character the cut split would turn it to Latin-1.
    cls = DropCutUtf8Tail(cls);
  }
  return StringPropertyToUtf8(cls);
}

bool NamesHost(const PropertyValue& machine, std::string_view host) {
  if (machine.bytesAfter > 0) return false;
  std::string_view named = TextOf(machine);
  // Some clients count the terminator in.
  if (!named.empty() && named.back() == '\0') named.remove_suffix(1);
  return !named.empty() && named == host;
}

std::uint32_t DecodeClaimedPid(const PropertyValue& pid, const PropertyValue& machine, std::string_view host) {
  const std::optional<std::uint32_t> claimed = FirstUnit(pid, XCB_ATOM_CARDINAL);
  return claimed && NamesHost(machine, host) ? *claimed : 0;
}

bool HasWmState(const PropertyValue& state) { return state.type != XCB_NONE; }

std::vector<xcb_window_t> DecodeWindowList(const PropertyValue& list) {
  const std::vector<std::uint32_t> ids = UnitsOf(list, XCB_ATOM_WINDOW);
  // Any client may set the list: a window named many times is asked about once.
  std::vector<xcb_window_t> out;
  std::unordered_set<xcb_window_t> seen;
  seen.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

xcb_window_t DecodeWindow(const PropertyValue& value) { return FirstUnit(value, XCB_ATOM_WINDOW).value_or(XCB_NONE); }

std::vector<xcb_atom_t> DecodeAtoms(const PropertyValue& value) { return UnitsOf(value, XCB_ATOM_ATOM); }

}  // namespace os::x11
