#pragma once
// File services the program relies on: whole-file reads, the file-exists test, and
// replacing a file's content so that no reader ever sees it half-written.
#include <optional>
#include <string>
#include <string_view>

namespace os {

// The bytes of a regular file, or nothing when it cannot be opened or read, or is no
// regular file (a folder, a pipe or a device would hang or never end).
std::optional<std::string> ReadWholeFile(const std::string& path);

// A path cut at its last '/': the folder part before it (empty for a name in the root
// folder) and the last name after it. A path without a '/' has no folder part and is
// a name alone.
struct PathParts {
  bool hasFolder = false;
  std::string_view folder;
  std::string_view name;
};
PathParts SplitPath(std::string_view path);

// True only when a file (not a folder) exists at the path.
bool FileExists(const std::string& path);

// Replaces the file's content with `bytes` in one step and makes it durable: a new file is
// written beside it and renamed over it, with the old file's owner, group, permissions,
// ACL and other extended attributes; a symbolic link at the path is written through to
// the file it names. Where the old owner or an attribute cannot be kept, or the file has
// other (hard-linked) names, the file is written in place once the new content has been
// written whole beside it; where no file can be made beside it, in place at once. Fails,
// leaving the old file as it was, when the file exists and may not be written or the new
// content cannot be written whole.
// On failure `error` says why.
bool ReplaceFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Replaces the file at the name with `bytes` and the given permissions, in one step,
// never writing through a link: a symbolic or hard link planted at the name is replaced,
// and no other file is touched. The old file's extended attributes and ACL are carried
// over (the permissions stay the given ones). Where no file can be made beside it, or an
// attribute cannot be carried over, a regular file at the name with no other name is
// written in place.
bool ReplaceFileAtName(const std::string& path, std::string_view bytes, unsigned mode, std::string* error = nullptr);

// Creates the file (0666 less the umask) and writes `bytes`; a file that was made but
// could not be written whole is removed again. An existing file is appended to. On
// failure `error` says why.
bool CreateFileWith(const std::string& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace os
