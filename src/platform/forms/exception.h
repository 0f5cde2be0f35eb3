#pragma once
// The failure type that the form services raise. Handlers let it (and any other
// std::exception) escape; the application shows its message in the exception notice.
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The list services' messages, with the file name or index filled in.
std::string FileOpenErrorText(const std::string& path);    // "Cannot open file %s"
std::string FileCreateErrorText(const std::string& path);  // "Cannot create file %s"
std::string ListIndexErrorText(long long index);           // "List index out of bounds (%d)"
inline constexpr const char* kInsertLineErrorText = "Unable to insert a line";

// The text of the exception notice: the message, with a full stop appended when its
// last character's code lies above that of ".".
std::string ExceptionNoticeText(const std::string& message);
