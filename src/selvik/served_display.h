#pragma once
// One display as the service serves it, on a thread of its own: reached there, watched and
// enforced there, and reached again there whenever it is lost.
//
// Why a thread for each display, and not one thread waiting on every display at once:
// every call a window source makes of its display is a blocking call with a deadline —
// libxcb's replies and writes (its writes and its connection's setup have no form that
// does not block), libwayland's round trips, the replies of the reader and of the GNOME
// speaker that root runs as the user, Qt DBus — and the server at the far end is the
// user's, who may stop it. On a thread of its own, whatever waiting is left holds up that
// display and no other. Doing without would mean rewriting every source around its
// library's asynchronous calls, where it has them, which is a far larger change than a
// thread with an event loop of its own under each.
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "selvik/display.h"
#include "selvik/enforcer.h"
#include "selvik/outside.h"
#include "selvik/rules.h"
#include "selvik/settings.h"

class QTimer;

namespace selvik {

// When to reach a lost display again: at once after a loss now and then (the user ended
// the reader root runs as them, the compositor restarted), waiting only once losses come
// fast or attempts fail, so that a display that keeps breaking costs its thread little.
class Reconnect {
 public:
  using Clock = std::chrono::steady_clock;
  // Losses within a second that are each met again at once.
  static constexpr int kFastLosses = 3;
  // The first wait past them; each further fast loss, and each failed attempt, doubles it.
  static constexpr std::chrono::milliseconds kFirstWait{100};

  // The display was lost at `now`: the wait before reaching it again.
  std::chrono::milliseconds Lost(Clock::time_point now);
  // An attempt to reach it failed: the wait before the next.
  std::chrono::milliseconds Failed();
  void Reached() { failures_ = 0; }
  // The longest wait: the rescan's interval.
  void SetLongest(std::chrono::milliseconds longest) { longest_ = longest; }

 private:
  std::chrono::milliseconds Doubled(int times) const;

  std::deque<Clock::time_point> losses_;  // within the last second
  int fastLosses_ = 0;                    // past kFastLosses, since losses last came slowly
  int failures_ = 0;                      // attempts in a row
  std::chrono::milliseconds longest_{15000};
};

class ServedDisplay : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;
  // Opens the display, on its own thread: nothing, with why, when it cannot be reached
  // now; `unwatched` as OpenWaylandDisplay's.
  using Opener = std::function<std::unique_ptr<DisplayWindows>(std::string* error, std::string* unwatched)>;
  // Told, on the display's thread, after each look at it: why its windows cannot all be
  // seen ("" when they can).
  using Looked = std::function<void(const std::string& cause)>;

  ServedDisplay(std::string name, Opener opener, Outside& outside, std::shared_ptr<BusyProcesses> busy, Looked looked);
  ~ServedDisplay() override;

  // On the display's own thread, where the service calls them.
  // Begins: with a display opened on this thread already, or (none) by reaching it.
  void Serve(std::unique_ptr<DisplayWindows> display);
  void SetPolicy(std::shared_ptr<const Rules> rules, const Settings& settings, std::uint32_t uidMin);
  // Looks at every window; a display not reached is tried now, unless a try is due.
  void Rescan();

  // From any thread: when the display's thread last ran a call of this display's. Ping has
  // it run one; a thread held past every deadline shows as a turn long past.
  Clock::time_point LastTurn() const { return Clock::time_point(Clock::duration(lastTurn_.load())); }
  void Ping();

 private:
  void Attach(std::unique_ptr<DisplayWindows> display);
  void Reach();
  void Lost(std::uint64_t generation);
  // Lets go of the display; its closes under way go on to their end (signals go through
  // the processes' descriptors, not through the display).
  void Retire();
  void Sweep();
  void Turn() { lastTurn_.store(Clock::now().time_since_epoch().count()); }

  std::string name_;
  Opener opener_;
  Outside& outside_;
  std::shared_ptr<BusyProcesses> busy_;
  Looked looked_;
  std::shared_ptr<const Rules> rules_;
  Settings settings_;
  std::uint32_t uidMin_ = 1000;
  // Declared before the enforcer, which holds on to it, so that it goes after.
  std::unique_ptr<DisplayWindows> display_;
  std::unique_ptr<Enforcer> enforcer_;
  std::uint64_t generation_ = 0;  // of display_: a lost one's word comes late
  struct Retired {
    std::unique_ptr<DisplayWindows> display;
    std::unique_ptr<Enforcer> enforcer;
  };
  std::vector<Retired> retired_;
  QTimer* reach_ = nullptr;
  Reconnect reconnect_;
  bool served_ = false;    // reached once at least
  bool lostSaid_ = false;  // that it cannot be reached, since it last was
  std::atomic<Clock::rep> lastTurn_{Clock::now().time_since_epoch().count()};
};

}  // namespace selvik
