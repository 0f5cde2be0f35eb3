#pragma once
// Acting on the prohibited windows of one display: each window that appears or changes
// is looked up at once, every window again at each rescan, and a match is acted on by
// the settings' action, within the safety rules.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "selvik/display.h"
#include "selvik/outside.h"
#include "selvik/rules.h"
#include "selvik/safety.h"
#include "selvik/settings.h"

namespace selvik {

class Sequence;

// The processes being closed, on every display: a program with windows on two displays is
// closed once at a time. Displays are served from threads of their own, so it is locked.
class BusyProcesses {
 public:
  // Takes the process on; false when a close of it is under way already.
  bool Claim(std::uint32_t pid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pids_.insert(pid).second;
  }
  void Release(std::uint32_t pid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pids_.erase(pid);
  }
  bool Busy(std::uint32_t pid) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pids_.count(pid) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::uint32_t> pids_;
};

class Enforcer : public QObject {
  Q_OBJECT
 public:
  Enforcer(DisplayWindows& display, Outside& outside, QObject* parent = nullptr);
  ~Enforcer() override;

  // Takes on new rules and settings; every window is decided anew at the next rescan.
  void SetPolicy(std::shared_ptr<const Rules> rules, const Settings& settings, std::uint32_t uidMin);
  // The processes under way on any display: a program with windows on two displays is
  // still closed once at a time. Each enforcer has a set of its own until given one.
  void ShareBusy(std::shared_ptr<BusyProcesses> busy) { busy_ = std::move(busy); }
  // Watches the display's notices.
  void Start();
  // Looks at every window; false when the display cannot be reached.
  bool Rescan();

  // What the current policy would do to the window, acting on nothing: empty for a
  // window that is not prohibited, else the action ("close", "log off", "kill client",
  // "log only: ...", "spare: ...").
  std::string Plan(const os::TopLevelWindow& window);

  std::size_t SequencesUnderWay() const { return byProcess_.size() + byWindow_.size(); }
  // Called when the last close under way ends, from inside it: it should only schedule.
  void OnIdle(std::function<void()> idle) { onIdle_ = std::move(idle); }
  // Why the last rescan's windows were not all there was to see (os::WindowSnapshot's
  // unwatched); empty when they were.
  const std::string& Unwatched() const { return unwatched_; }
  DisplayWindows& Display() { return display_; }

 private:
  friend class Sequence;
  void OnNotices(const std::vector<DisplayWindows::Notice>& notices);
  // Returns the plan's words; acts on it unless `dryRun`.
  std::string Consider(const os::TopLevelWindow& window, bool dryRun);
  void Finish(Sequence* sequence);
  void WindowGone(os::WindowHandle window);

  DisplayWindows& display_;
  Outside& outside_;
  std::shared_ptr<const Rules> rules_;
  Settings settings_;
  std::uint32_t uidMin_ = 1000;
  // Windows decided without a sequence (spared, logged only), with the key decided on:
  // decided again only once the key changes, so a flood of notices is not a flood of
  // log lines.
  std::unordered_map<os::WindowHandle, std::string> settled_;
  std::unordered_map<std::uint32_t, Sequence*> byProcess_;
  std::unordered_map<os::WindowHandle, Sequence*> byWindow_;
  std::shared_ptr<BusyProcesses> busy_ = std::make_shared<BusyProcesses>();
  std::function<void()> onIdle_;
  bool unreachableSaid_ = false;
  bool resyncSaid_ = false;  // dropped notices were told once
  std::string noticeSaid_;   // what the display's snapshot told the user last, said once
  std::string unwatched_;
};

}  // namespace selvik
