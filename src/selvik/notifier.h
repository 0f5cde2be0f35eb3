#pragma once
// A desktop notification on the user's own session bus, sent as that user.
//
// The service runs as root; a session bus belongs to its user, who runs the daemon behind
// it and may hand anything back to a caller. So the notice is sent by a child that drops to
// the user's uid, gid and groups before it is even executed, and only then connects.
#include <sys/types.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace selvik {

// The hidden sub-command the child is started with: `<this program> notify-as ADDRESS`,
// the summary and body read from standard input as "summary\0body". main() must hand it
// over before doing anything else:
//   if (argc > 1 && std::strcmp(argv[1], selvik::kNotifyAsCommand) == 0)
//     return selvik::RunNotifyAs(argc, argv);
inline constexpr char kNotifyAsCommand[] = "notify-as";
// Connects to ADDRESS and calls org.freedesktop.Notifications.Notify; 0 when it was shown,
// 1 with a one-line reason on standard error otherwise. Refuses to run as root: the service
// never acts on root's windows, so a root notice could only be a mistake; and refuses (2) a
// standard input that is no channel of root's, as the other hidden sub-commands do.
int RunNotifyAs(int argc, char** argv);

class Notifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The session bus of a user; by default unix:path=/run/user/UID/bus.
  using BusAddressOf = std::function<QString(std::uint32_t uid)>;

  Notifier();

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends a "<program> was closed" notice naming the program, with `why` as its body, at
  // most once per (uid, program) per minute: a notice held back by that returns true.
  // False with *error when it could not be sent, or `uid` is root's. A failed send counts
  // against the minute too, so a user whose bus is gone does not cost a process per window.
  //
  // The sender runs as the user, whose bus may never answer and who may stop or debug it:
  // nothing here waits for it. Notify returns once it is started; its outcome comes later,
  // from the event loop, and a failure goes to the sink set with OnFailure. A sender still
  // at it after its deadline is killed, and reaped when it ends, whenever that is.
  bool Notify(std::uint32_t uid, const QString& program, const QString& why, QString* error);

  using FailureSink = std::function<void(std::uint32_t uid, const QString& program, const QString& error)>;
  void OnFailure(FailureSink sink) { onFailure_ = std::move(sink); }
  // Senders not yet ended and reaped.
  std::size_t Pending() const { return senders_.size(); }

  // Seams for the tests.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetBusAddressOf(BusAddressOf busAddressOf) { busAddressOf_ = std::move(busAddressOf); }
  void SetSenderDeadline(std::chrono::milliseconds deadline) { senderDeadline_ = deadline; }

 private:
  struct Sender;
  void Finish(pid_t pid);

  Clock clock_;
  BusAddressOf busAddressOf_;
  FailureSink onFailure_;
  std::chrono::milliseconds senderDeadline_;
  std::map<std::pair<std::uint32_t, QString>, std::chrono::steady_clock::time_point> lastSent_;
  std::map<pid_t, std::unique_ptr<Sender>> senders_;
  std::unique_ptr<QObject> guard_;  // what is scheduled for later goes with this object
};

}  // namespace selvik
