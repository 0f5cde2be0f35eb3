#pragma once
// What a window's properties say, decoded from the bytes of a GetProperty reply: one
// property per function, pure, so that each can be tried on any bytes a client may set.
// Every property here is the client's to write, as long and in whatever type it likes.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os::x11 {

// A property's value as GetProperty returned it.
struct PropertyValue {
  xcb_atom_t type = XCB_NONE;    // XCB_NONE: the window has no such property
  std::uint8_t format = 0;       // 8, 16 or 32 bits a unit
  std::string_view bytes;        // the value as far as it was fetched
  std::uint32_t bytesAfter = 0;  // what was left unfetched
};
// The value of a reply; a missing reply has none.
PropertyValue ValueOf(const xcb_get_property_reply_t* reply);

// The atoms a name may come in, besides STRING.
struct NameAtoms {
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t compoundText = XCB_NONE;
};

// The caption: _NET_WM_NAME (UTF-8) where the window has it, else WM_NAME in its type
// (UTF8_STRING, COMPOUND_TEXT, or STRING read as ICCCM clients write it). A value fetched
// in part does not end in a character the fetch cut.
std::string DecodeName(const PropertyValue& netWmName, const PropertyValue& wmName, const NameAtoms& atoms);

// WM_CLASS is "instance\0class\0"; the class, as UTF-8 (an ICCCM STRING, read as
// StringPropertyToUtf8 does). Empty when no class begins in what was fetched; a class the
// fetch cut ends before the character it split.
std::string DecodeClass(const PropertyValue& wmClass);
// Whether more of the value is to be fetched before its class is decoded: part of it was
// left unfetched, where a long instance name may have pushed the class.
bool ClassNeedsMore(const PropertyValue& wmClass);

// Whether WM_CLIENT_MACHINE names `host` (the name gethostname gives), as the window-manager
// conventions compare it; a terminator counted in is allowed.
bool NamesHost(const PropertyValue& machine, std::string_view host);

// _NET_WM_PID, only where WM_CLIENT_MACHINE names `host`: a client from elsewhere could
// name any process of ours. 0 when it names none.
std::uint32_t DecodeClaimedPid(const PropertyValue& pid, const PropertyValue& machine, std::string_view host);

// Whether the window carries WM_STATE: the window manager took it on as a client.
bool HasWmState(const PropertyValue& state);

// A list of windows (_NET_CLIENT_LIST), each once, in the order first named.
std::vector<xcb_window_t> DecodeWindowList(const PropertyValue& list);
// One window (_NET_SUPPORTING_WM_CHECK); XCB_NONE for anything else.
xcb_window_t DecodeWindow(const PropertyValue& value);
// A list of atoms (_NET_SUPPORTED, WM_PROTOCOLS); empty for anything else.
std::vector<xcb_atom_t> DecodeAtoms(const PropertyValue& value);

}  // namespace os::x11
