#pragma once
// Text conversions for what the window server hands over. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// The longest prefix of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// UTF-8 text without a sequence that a cut at its end left incomplete (for text that was
// fetched only in part); any other text as it is.
std::string_view DropCutUtf8Tail(std::string_view text);
// The same for text that is UTF-8 by its type (UTF8_STRING): a lead byte at the end is the
// start of a cut character, even after ASCII alone, where DropCutUtf8Tail reads it as
// Latin-1.
std::string_view DropCutCharacter(std::string_view utf8);

// The text without the `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = " \t");

// The length of the valid UTF-8 sequence that starts at text[at], or 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF,
// or a sequence the text ends inside).
size_t Utf8SequenceLength(std::string_view text, size_t at);
bool IsValidUtf8(std::string_view text);
std::string Latin1ToUtf8(std::string_view text);
// An ICCCM STRING, which clients often fill with UTF-8 in practice: kept when it is
// valid UTF-8, else read as the Latin-1 it should be.
std::string StringPropertyToUtf8(std::string_view text);
// COMPOUND_TEXT as clients write it: Latin-1 by default, with UTF-8 segments between
// ESC % G and ESC % @; other designations are dropped.
std::string CompoundTextToUtf8(std::string_view text);

// The system's words for an errno value, as strerror gives them, from any thread (strerror
// may hand every thread the same buffer).
std::string ErrorText(int error);

// A number read as the C library's atol does with a 32-bit long: leading white space, an
// optional sign, decimal digits up to the first other character (none gives 0); a value
// beyond the 32-bit range gives the nearest end of it.
std::int32_t Atol(std::string_view text);

}  // namespace os
