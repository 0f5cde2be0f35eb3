#pragma once
// Program text (UTF-8 bytes) as the widgets take it.
#include <QString>
#include <string_view>

// All of the bytes, a NUL among them: a text cut short at a NUL would show the user
// less than was meant without a sign of it, and what follows the NUL (the rest of a
// caption or a file name in a question) can change what the answer means. Invalid
// bytes show as U+FFFD.
inline QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
