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
// Each item followed by CR LF.
std::string JoinLines(const std::vector<std::string>& items);

}  // namespace prohibition
