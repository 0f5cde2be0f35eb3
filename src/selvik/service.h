#pragma once
// The service: loads its inputs and loads them again whenever one changes, and keeps one
// enforcer per display on the current rules.
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>
#include <string>

#include "selvik/enforcer.h"
#include "selvik/inputs.h"
#include "selvik/outside.h"

namespace selvik {

class Service : public QObject {
  Q_OBJECT
 public:
  Service(std::string systemDir, Outside& outside, QObject* parent = nullptr);
  ~Service() override;

  // Serves the display from now on (replacing one of the same name).
  // `cookie` is kept to connect again when the connection breaks (and read again then: a
  // new login on the display has a new one); `wayland` says the display is a compositor's
  // socket, connected to again as one; `session` is the login session it belongs to, whose
  // user is named, and which is ended, when its windows cannot be seen (none for a display
  // named on the command line).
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

 private:
  struct Served;
  void Changed();
  void Watch(const Load& load);
  // Connects to a display not reached yet, or lost; true when it is served again.
  bool Reach(const std::string& name, Served& served);
  void Attach(const std::string& name, Served& served, std::unique_ptr<DisplayWindows> display);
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
  int unwatchedConfirmMs_;
  int loginSettleMs_;
  std::shared_ptr<std::unordered_set<std::uint32_t>> busy_ = std::make_shared<std::unordered_set<std::uint32_t>>();
  struct Served {
    XCookie cookie;
    bool wayland = false;
    bool lostSaid = false;
    SessionDisplay session;                   // id empty: named on the command line
    std::unique_ptr<DisplayWindows> display;  // nothing while it cannot be reached
    std::unique_ptr<Enforcer> enforcer;
    std::string unwatched;         // the cause seen last; empty when none
    QElapsedTimer unwatchedSince;  // since when it has held
    std::string unwatchedActed;    // the cause said and acted on, once
  };
  std::map<std::string, Served> displays_;
};

}  // namespace selvik
