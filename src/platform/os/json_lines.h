#pragma once
// One JSON object per line, as this program's children run as another user speak to it
// (the Wayland reader, the GNOME Shell speaker). Such a child runs as the user, who may
// replace it: no line is held past a bound, so it cannot make root hold its memory.
#include <QByteArray>
#include <QJsonObject>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/os/unix_socket.h"

namespace os {

// Longer than any honest message (a snapshot of thousands of windows with long titles),
// short enough that a child cannot make root hold much of its memory.
inline constexpr qsizetype kMaxJsonLineBytes = 4 << 20;

// Splits a channel's bytes into messages. Once it has met a line past the bound, or a line
// that is no message where strays are refused, it stays bad, and the channel is to be
// dropped.
class JsonLines {
 public:
  enum class Strays {
    Refuse,    // the channel carries nothing but messages
    PassOver,  // the child's standard error shares it: a library's warning is no fault
  };
  explicit JsonLines(Strays strays) : strays_(strays) {}

  void Feed(const char* data, std::size_t size);
  // The next whole message; nothing when none is whole yet, or the reader is bad.
  std::optional<QJsonObject> Next();
  bool bad() const { return bad_; }
  // The bytes of the line the last message came in: what keeping it costs, at least.
  qsizetype LastSize() const { return lastSize_; }
  // The start of what made it bad, as text: a child that could not even start says why
  // on the channel, in words.
  const std::string& refused() const { return refused_; }

 private:
  void Refuse(const QByteArray& line);
  void RefuseIfPastTheBound();

  Strays strays_;
  QByteArray buffer_;
  std::string refused_;
  bool bad_ = false;
  qsizetype lastSize_ = 0;
};

// Writes `message` as one line, waiting while the channel is full until the deadline: a
// peer that stops reading must not hold the writer. kTimedOut leaves part of the line
// written, so the channel is lost either way but kDone.
SocketIo WriteJsonLine(int fd, const QJsonObject& message, SocketDeadline deadline);

// Feeds `lines` what has arrived on `fd`, waiting at most timeoutMs for it; false at the
// peer's end.
bool ReadJsonLines(int fd, JsonLines* lines, int timeoutMs);

}  // namespace os
