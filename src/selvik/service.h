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
  // socket, connected to again as one.
  void AddDisplay(std::unique_ptr<DisplayWindows> display, const XCookie& cookie = {}, bool wayland = false);
  void RemoveDisplay(const std::string& name);
  // Serves exactly the X displays and Wayland sockets of these sessions: new ones are
  // opened, gone ones let go.
  void ServeSessions(const std::vector<SessionDisplay>& sessions);

  // The first load, then the watch; tells the service manager it is ready.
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

 private:
  void Changed();
  void Watch(const Load& load);
  void RescanAll();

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
  std::shared_ptr<std::unordered_set<std::uint32_t>> busy_ = std::make_shared<std::unordered_set<std::uint32_t>>();
  struct Served {
    XCookie cookie;
    bool wayland = false;
    bool lostSaid = false;
    std::unique_ptr<DisplayWindows> display;
    std::unique_ptr<Enforcer> enforcer;
  };
  std::map<std::string, Served> displays_;
};

}  // namespace selvik
