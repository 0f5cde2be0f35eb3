/*
 * Splits bytes from a socket into JSON objects, one per line, and writes objects the same way.
 * ReadJsonLines Feeds a JsonLines what has arrived, and the caller then drains Next. Feed and Next
 * each test the first unfinished line against kMaxJsonLineBytes, so a line past the bound is
 * refused as soon as it is seen.
 */
#include "platform/os/json_lines.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <chrono>

namespace os {

void JsonLines::Refuse(const QByteArray& line) {
  bad_ = true;
  // At most the first 200 bytes are kept, with control and non-ASCII bytes turned to spaces, so
  // the reason reads as one plain line.
  for (const char c : line.left(200)) refused_ += (c >= 0x20 && c < 0x7f) ? c : ' ';
}

// A line already past the bound will not become a message, newline or not.
void JsonLines::RefuseIfPastTheBound() {
  const qsizetype end = buffer_.indexOf('\n');
  // A line of exactly kMaxJsonLineBytes bytes passes; one byte more is refused.
  if ((end < 0 ? buffer_.size() : end) > kMaxJsonLineBytes) Refuse(buffer_);
}

void JsonLines::Feed(const char* data, std::size_t size) {
  if (bad_) return;
  buffer_.append(data, static_cast<qsizetype>(size));
  RefuseIfPastTheBound();
}

std::optional<QJsonObject> JsonLines::Next() {
  while (!bad_) {
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) return std::nullopt;
    if (end > kMaxJsonLineBytes) {
      Refuse(buffer_);
      return std::nullopt;
    }
    QJsonParseError parsed{};
    const QByteArray text = buffer_.left(end);
    const QJsonDocument line = QJsonDocument::fromJson(text, &parsed);
    // The line and its newline leave the buffer before the result is judged, so a passed-over
    // stray is not met again.
    buffer_.remove(0, end + 1);
    if (parsed.error == QJsonParseError::NoError && line.isObject()) {
      lastSize_ = end + 1;
      // What follows may be past the bound already.
      RefuseIfPastTheBound();
      return line.object();
    }
    if (strays_ == Strays::Refuse) {
      Refuse(text);
      return std::nullopt;
    }
    // The line that is now first may be an unfinished one already past the bound.
    RefuseIfPastTheBound();
  }
  return std::nullopt;
}

SocketIo WriteJsonLine(int fd, const QJsonObject& message, SocketDeadline deadline) {
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  line.append('\n');
  return SendAll(fd, line.constData(), static_cast<std::size_t>(line.size()), deadline);
}

bool ReadJsonLines(int fd, JsonLines* lines, int timeoutMs) {
  char chunk[65536];
  std::size_t got = 0;
  // A negative timeout is taken as 0, so the receive does not wait.
  const SocketDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  switch (ReceiveSome(fd, chunk, sizeof chunk, &got, deadline)) {
    case SocketIo::kDone:
      lines->Feed(chunk, got);
      return true;
    case SocketIo::kTimedOut:
      return true;
    case SocketIo::kClosed:
      break;
  }
  return false;
}

}  // namespace os
