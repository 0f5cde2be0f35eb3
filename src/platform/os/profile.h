#pragma once
// Private-profile (INI) files: read and write one value at a time, keeping every other
// byte of the file as it was.
//
// The text is lines ending in LF or CR LF (the last may have no end; a CR anywhere else
// is an ordinary byte). A line whose first non-blank byte is '[' and that holds a ']'
// starts a section named by what lies between them; a line whose first non-blank byte
// is ';' is a comment; any other line holding '=' is a setting, its key before the first
// '=' and its value after it. Blanks (space, tab) around names and values are not part
// of them, and a value wrapped whole in double quotes is read without them. Names match
// without regard to ASCII case; the first matching section counts, and within it the
// first matching key. Lines before the first section belong to no section, and an empty
// name matches nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

namespace profile {

// The value of `key` in `section`, or nothing when either is missing.
std::optional<std::string> FindValue(std::string_view text, std::string_view section, std::string_view key);

// Whether SetValue can store the value so that it reads back as given: no name or value
// holds a line end, names are not empty, a section name holds no ']', and a key holds
// no '=' and does not start with ';' or '[' (it would read back as a comment or a
// section). Blanks around the names are dropped before the test.
bool CanSet(std::string_view section, std::string_view key, std::string_view value);

// The text with `key` in `section` set to `value`: the old value replaced where it
// stood, else a new line at the end of the section (after its last non-blank line),
// else a new section at the end of the text; new lines take the text's first line end,
// CR LF when it has none. Every other byte stays. A value that would not read back as
// given (blanks at either end, or quotes around it) is written in quotes. When CanSet
// refuses, the text is returned as it was.
std::string SetValue(std::string_view text, std::string_view section, std::string_view key, std::string_view value);

// The decimal number at the start of the value (after any blanks), with one optional
// '-' or '+', as 32-bit two's complement: "-1" gives 0xFFFFFFFF and digits past the
// range wrap. No digits there ("", "abc", "-", "- 5") gives 0.
std::uint32_t IntegerOf(std::string_view value);

}  // namespace profile

// The calls the program was written against, over the profile file at `file`. Reads give
// the default for a missing or unreadable file, section or key and never create anything.

// The value read as IntegerOf does, else the default's 32-bit pattern (-1 gives 0xFFFFFFFF).
std::uint32_t GetPrivateProfileInt(const std::string& section, const std::string& key, std::int32_t defaultValue,
                                   const std::string& file);

// Copies at most size - 1 bytes of the value (or of the default, when the key is missing)
// and a terminator into the buffer; returns the number of bytes copied before the
// terminator. A size of 0 writes nothing.
std::uint32_t GetPrivateProfileString(const std::string& section, const std::string& key,
                                      const std::string& defaultValue, char* buffer, std::uint32_t size,
                                      const std::string& file);

// Sets the value as SetValue does and replaces the file in one step, creating it when
// missing. False, with the file as it was, when CanSet refuses, the file exists but
// cannot be read, or it cannot be replaced; `error` then says why.
bool WritePrivateProfileString(const std::string& section, const std::string& key, const std::string& value,
                               const std::string& file, std::string* error = nullptr);

}  // namespace os
