#pragma once
// The service: loads its inputs and loads them again whenever one changes, and serves each
// display on a thread of its own (served_display.h) on the current rules.
//
// This thread keeps the inputs, the sessions, the rescan's clock and what is done with a
// session whose windows cannot be seen; it speaks to no display. It tells each display's
// thread the rules (immutable, shared) and when to look, by queued calls, and is told back
// what each look found keeps windows unseen.
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "selvik/enforcer.h"
#include "selvik/inputs.h"
#include "selvik/outside.h"
#include "selvik/served_display.h"

class QThread;

namespace selvik {

class Service : public QObject {
  Q_OBJECT
 public:
  Service(std::string systemDir, Outside& outside, QObject* parent = nullptr);
  ~Service() override;

  // Serves the display `name` from now on (replacing one of the same name), on a thread of
  // its own, where it is opened, and opened again whenever it is lost: an X display with
  // `cookie` (read again then: a new login on the display has a new one), or with `wayland`
  // a compositor's socket. `session` is the login session it belongs to, whose user is
  // named, and which is ended, when its windows cannot be seen (none for a display named on
  // the command line).
  void ServeDisplay(const std::string& name, const XCookie& cookie = {}, bool wayland = false,
                    const SessionDisplay* session = nullptr);
  // The same, opened by `opener`.
  void ServeDisplay(const std::string& name, ServedDisplay::Opener opener, const SessionDisplay* session = nullptr);
  // Serves a display opened on this thread already, on this thread: a display that a test
  // scripts, and looks at as the service does, without a thread between them.
  void AddDisplay(std::unique_ptr<DisplayWindows> display, const XCookie& cookie = {}, bool wayland = false,
                  const SessionDisplay* session = nullptr);
  void RemoveDisplay(const std::string& name);
  // Serves exactly the X displays and Wayland sockets of these sessions: new ones are
  // opened (one that cannot be yet is tried again at each rescan), gone ones let go.
  void ServeSessions(const std::vector<SessionDisplay>& sessions);

  // The first load, then the watch; tells the service manager it is ready, and from then
  // on tells its watchdog, where it has one, that the service still decides.
  void Start();
  // Loads the inputs now and swaps in what parsed.
  void Reload();

  std::shared_ptr<const Rules> CurrentRules() const { return rules_; }
  const Settings& CurrentSettings() const { return settings_; }
  int Loads() const { return loads_; }
  // Waits this long for a burst of changes to settle before loading.
  void SetSettleMs(int ms) { settle_.setInterval(ms); }
  std::uint32_t UidMin() const { return uidMin_; }
  void SetUidMin(std::uint32_t uidMin) { uidMin_ = uidMin; }
  // A session counts as unwatched once the same cause has held this long, and the session
  // is at least `settleMs` old: a shell that is starting enables its extension within it.
  void SetUnwatchedTimes(int confirmMs, int settleMs) {
    unwatchedConfirmMs_ = confirmMs;
    loginSettleMs_ = settleMs;
  }
  // Looks at every display now, as the rescan timer does.
  void RescanAll();

  // Has every display's thread run a call of its own soon (ServedDisplay::Ping), and when
  // each last did: a display whose thread has not turned since is held past its deadlines.
  void PingDisplays();
  // Says once each display whose thread has stopped turning, and once when it turns again.
  void SayStuckDisplays();
  std::map<std::string, std::chrono::steady_clock::time_point> LastTurns() const;

 private:
  struct Served;
  void Changed();
  void Watch(const Load& load);
  // Serves `name` by `opener`: on a thread of its own, or with `opened` on this one.
  void Begin(const std::string& name, ServedDisplay::Opener opener, const SessionDisplay* session, bool wayland,
             std::unique_ptr<DisplayWindows> opened);
  // Lets the display go: its thread ends once what it is waiting for is over.
  void Retire(Served& served);
  // Runs `call` on the display's thread.
  void Post(const Served& served, std::function<void(ServedDisplay&)> call);
  void Looked(std::uint64_t id, const std::string& cause);
  // Takes in why the display's windows cannot be seen now ("" when they can): once the
  // same cause has held, says it once and applies [Selvik] unwatched to its session.
  void Look(const std::string& name, Served& served, const std::string& cause);
  void ActOnUnwatched(const std::string& name, Served& served);

  std::string systemDir_;
  Outside& outside_;
  std::shared_ptr<const Rules> rules_;
  Settings settings_;
  std::uint32_t uidMin_;
  int loads_ = 0;
  bool noLocatorSaid_ = false;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  QElapsedTimer burst_;
  QTimer rescan_;
  QTimer confirm_;  // the next look at an unwatched cause that is yet to be confirmed
  QTimer alive_;    // the service manager's watchdog, told from the loop that decides
  bool aliveFailedSaid_ = false;
  std::set<std::string> stuckSaid_;  // displays whose thread was said to have stopped turning
  int unwatchedConfirmMs_;
  int loginSettleMs_;
  std::shared_ptr<BusyProcesses> busy_ = std::make_shared<BusyProcesses>();
  std::uint64_t nextId_ = 1;
  struct Served {
    std::uint64_t id = 0;
    bool wayland = false;
    XCookie cookie;                    // the one its connections are made with
    SessionDisplay session;            // id empty: named on the command line
    QThread* thread = nullptr;         // none: served on this thread
    ServedDisplay* display = nullptr;  // lives on `thread`, and is deleted there
    std::string unwatched;             // the cause seen last; empty when none
    QElapsedTimer unwatchedSince;      // since when it has held
    std::string unwatchedActed;        // the cause said and acted on, once
  };
  std::map<std::string, Served> displays_;
  std::set<QThread*> retiring_;  // threads of displays let go, not yet ended
};

}  // namespace selvik
