/*
 * Turns help-file text into a HelpDocument, and one of its topics into HTML for the viewer.
 * ReadHelpFile reads the bytes and ParseHelpFile files each line under the heading above it.
 * TopicHtml later groups a topic's stored lines into paragraphs and lists, with Inline escaping
 * each piece and turning its links into anchors. ResolveHelpFile and RequestedTopic turn a request
 * into the file to read and the topic to show.
 */
#include "platform/os/help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <sstream>

#include "platform/os/files.h"
#include "platform/os/text.h"

namespace os {

namespace {

// Blanks around a help file's text, whose lines may end in CR LF.
constexpr std::string_view kBlanks = " \t\r";

// Only '<', '>' and '&' are replaced, which is enough for text between tags; quotes are left as
// they are.
std::string Escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes a line and turns its [[N]] into links named by their topic's title.
std::string Inline(const HelpDocument& doc, std::string_view line) {
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    // Text after an "[[" with no "]]" behind it, or a line with no "[[" at all, is escaped and
    // kept as it stands.
    const size_t open = line.find("[[", at);
    const size_t close = open == std::string_view::npos ? open : line.find("]]", open);
    if (close == std::string_view::npos) {
      out += Escape(line.substr(at));
      break;
    }
    out += Escape(line.substr(at, open - at));
    // atoi reads the leading digits and gives 0 where there are none, so "[[x]]" links to topic 0,
    // shown as "topic 0". For "see [[4]]" with topic 4 titled "Keys", the output is "see <a
    // href=\"topic:4\">Keys</a>".
    const int id = std::atoi(std::string(line.substr(open + 2, close - open - 2)).c_str());
    const auto topic = doc.topics.find(id);
    out += "<a href=\"topic:" + std::to_string(id) + "\">" +
           Escape(topic == doc.topics.end() ? "topic " + std::to_string(id) : topic->second.title) + "</a>";
    at = close + 2;
  }
  return out;
}

}  // namespace

std::optional<HelpDocument> ParseHelpFile(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  // The marker line is trimmed of kBlanks, so a CR LF file still matches; an empty text has no
  // first line and is refused.
  if (!std::getline(lines, line) || Trim(line, kBlanks) != "VEXLOR HELP") return std::nullopt;
  HelpDocument doc;
  HelpTopic* current = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("== ", 0) == 0) {
      const size_t bar = line.find('|');
      const std::string_view heading(line);
      const std::string id(Trim(heading.substr(3, bar == std::string::npos ? std::string::npos : bar - 3), kBlanks));
      const std::string title = bar == std::string::npos ? id : std::string(Trim(heading.substr(bar + 1), kBlanks));
      if (id == "contents") {
        current = &doc.contents;
      } else if (const int n = std::atoi(id.c_str()); n > 0) {
        // A number seen twice reuses the same entry: its title is overwritten and the later text
        // is added to the earlier.
        current = &doc.topics[n];
      } else {
        current = nullptr;  // not a topic we know: its text is skipped
        continue;
      }
      current->title = title;
      continue;
    }
    // Lines before the first heading, or under one that names no topic, are dropped; each kept
    // line still carries its CR, which TopicHtml trims.
    if (current) current->text += line + "\n";
  }
  return doc;
}

std::string TopicHtml(const HelpDocument& doc, int topic) {
  const HelpTopic* t = &doc.contents;
  if (topic != 0) {
    const auto it = doc.topics.find(topic);
    if (it == doc.topics.end()) return "<p>There is no help on this subject.</p>";
    t = &it->second;
  }
  std::string html = "<h2>" + Escape(t->title) + "</h2>\n";
  std::istringstream lines(t->text);
  std::string line, paragraph;
  bool inList = false;
  const auto flush = [&] {
    if (!paragraph.empty()) html += "<p>" + paragraph + "</p>\n";
    paragraph.clear();
  };
  std::string item;
  const auto endItem = [&] {
    if (!item.empty()) html += "<li>" + item + "</li>\n";
    item.clear();
  };
  while (std::getline(lines, line)) {
    const std::string trimmed(Trim(line, kBlanks));
    // The line is trimmed first, so an indented "* " starts a new item rather than continuing the
    // one above.
    if (trimmed.rfind("* ", 0) == 0) {
      flush();
      endItem();
      if (!inList) html += "<ul>\n";
      inList = true;
      item = Inline(doc, trimmed.substr(2));
      continue;
    }
    // An indented line goes on with the list item above it.
    if (inList && !trimmed.empty() && (line[0] == ' ' || line[0] == '\t')) {
      item += " " + Inline(doc, trimmed);
      continue;
    }
    // Any other line ends an open list: a blank line, or one at the left margin, which starts a
    // paragraph.
    if (inList) {
      endItem();
      html += "</ul>\n";
      inList = false;
    }
    if (trimmed.empty()) {
      flush();
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + Inline(doc, trimmed);
    }
  }
  flush();
  if (inList) {
    endItem();
    html += "</ul>\n";
  }
  // std::map keeps the topics in ascending number, so the contents list follows their numbers, not
  // their order in the file.
  if (topic == 0 && !doc.topics.empty()) {
    html += "<ul>\n";
    for (const auto& [id, entry] : doc.topics) {
      html += "<li><a href=\"topic:" + std::to_string(id) + "\">" + Escape(entry.title) + "</a></li>\n";
    }
    html += "</ul>\n";
  }
  return html;
}

std::string ResolveHelpFile(const std::string& file) {
  if (file.empty() || file.front() == '/') return file;
  // Without an application object the program's folder cannot be asked for, so the current folder
  // is used instead.
  const QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  // cleanPath folds "." and ".." parts; decodeName and encodeName convert between the local
  // file-name encoding and QString.
  return QFile::encodeName(QDir::cleanPath(base + QLatin1Char('/') + QFile::decodeName(file.c_str()))).toStdString();
}

std::optional<HelpDocument> ReadHelpFile(const std::string& file, std::string* error) {
  const std::optional<std::string> bytes = ReadWholeFile(file);
  if (!bytes) {
    if (error) *error = "The help file " + file + " cannot be found.";
    return std::nullopt;
  }
  std::optional<HelpDocument> doc = ParseHelpFile(*bytes);
  if (!doc && error) *error = file + " is not a Vexlor help file.";
  return doc;
}

int RequestedTopic(const HelpRequest& request) {
  // Every command other than HELP_CONTEXT, HELP_CONTENTS included, asks for the contents.
  return request.command == HELP_CONTEXT ? static_cast<int>(request.data) : 0;
}

}  // namespace os
