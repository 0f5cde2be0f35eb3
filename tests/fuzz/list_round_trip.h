#pragma once
// The property the list's load and save must keep for any bytes at all: what was loaded
// and saved loads again as the same list, and the save is exactly the items with CR LF.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "list_core/lines.h"
#include "platform/forms/list_items.h"
#include "platform/os/files.h"

namespace fuzz {

// Returns an empty string when the property holds, else what broke.
inline std::string CheckListRoundTrip(std::string_view bytes, const std::string& scratchFile) {
  if (!os::ReplaceFile(scratchFile, bytes)) return "cannot write the scratch file";
  TListItems first;
  first.SetSorted(true);
  first.LoadFromFile(scratchFile);
  first.SaveToFile(scratchFile);
  const std::optional<std::string> saved = os::ReadWholeFile(scratchFile);
  if (!saved || *saved != prohibition::JoinLines(first.All())) return "the save is not the items with CR LF";
  // The lines of the file, each byte for byte, in the list's order.
  std::vector<std::string> lines = prohibition::SplitIntoLines(bytes);
  std::vector<std::string> items = first.All();
  std::sort(lines.begin(), lines.end());
  std::sort(items.begin(), items.end());
  if (items != lines) return "the items are not the file's lines";
  TListItems second;
  second.SetSorted(true);
  second.LoadFromFile(scratchFile);
  if (second.All() != first.All()) return "loading the saved list gives another list";
  for (const auto& item : first.All()) {
    if (item.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "an item holds a line end or NUL";
  }
  return {};
}

}  // namespace fuzz
