#pragma once
// The help files: reading them and rendering their topics as HTML. The viewer that
// shows them, standing in for the system's help engine, is the form layer's
// (platform/forms/help_viewer.h).
//
// A help file is UTF-8 text. Its first line is "VEXLOR HELP". A line "== contents |
// Title" or "== N | Title" (N a positive number, the help context) begins a topic; the
// topic's text follows: paragraphs separated by blank lines, lines beginning with "* "
// as a list, and [[N]] as a link to topic N. The contents topic is followed by a list of
// every numbered topic.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace os {

inline constexpr int HELP_CONTEXT = 1;
inline constexpr int HELP_CONTENTS = 3;

struct HelpTopic {
  std::string title;
  std::string text;
};

struct HelpDocument {
  HelpTopic contents;
  std::map<int, HelpTopic> topics;
};

// Nothing when the text is not a help file.
std::optional<HelpDocument> ParseHelpFile(std::string_view text);
// A topic as HTML for the viewer: 0 is the contents.
std::string TopicHtml(const HelpDocument& document, int topic);

// A help file named by a relative path is looked for from the program's own folder.
std::string ResolveHelpFile(const std::string& file);

struct HelpRequest {
  std::string file;  // as resolved
  int command = 0;   // HELP_CONTEXT or HELP_CONTENTS
  long data = 0;     // the topic for HELP_CONTEXT
};
// The help file read and parsed; nothing, with the reason, when the file
// cannot be read or is not a help file.
std::optional<HelpDocument> ReadHelpFile(const std::string& file, std::string* error);
// The topic a request asks for: its data for HELP_CONTEXT, else 0, the contents.
int RequestedTopic(const HelpRequest& request);

}  // namespace os
