#include "platform/forms/exception.h"

std::string FileOpenErrorText(const std::string& path) { return "Cannot open file " + path; }

std::string FileCreateErrorText(const std::string& path) { return "Cannot create file " + path; }

std::string ListIndexErrorText(long long index) { return "List index out of bounds (" + std::to_string(index) + ")"; }

std::string ExceptionNoticeText(const std::string& message) {
  // The comparison is on the character code as an unsigned byte, so a message ending
  // in a multi-byte UTF-8 character gets its full stop too.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}
