#pragma once
// The line rules of the data file (and of any list loaded from or saved to a file): how
// its bytes become entries, and entries bytes again.
#include <string>
#include <string_view>
#include <vector>

namespace prohibition {

// Splits file contents into lines: CR LF, a lone CR and a lone LF each end a line; a
// last line without an end counts; the final line end yields no item; a NUL ends the text.
std::vector<std::string> SplitIntoLines(std::string_view bytes);
// The same lines, each handed to `take` as a view into `bytes`, in order: a reader that
// keeps them its own way need not hold a copy of every line at once.
template <class Take>
void ForEachLine(std::string_view bytes, Take&& take) {
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  size_t start = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      take(bytes.substr(start, i - start));
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < bytes.size()) take(bytes.substr(start));
}
// Each item followed by CR LF.
std::string JoinLines(const std::vector<std::string>& items);

}  // namespace prohibition
