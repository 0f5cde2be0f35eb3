#include "selvik/served_display.h"

#include <QTimer>
#include <algorithm>

#include "platform/os/as_user.h"
#include "selvik/log.h"

namespace selvik {

std::chrono::milliseconds Reconnect::Doubled(int times) const {
  std::chrono::milliseconds wait = kFirstWait;
  for (int i = 0; i < times && wait < longest_; ++i) wait *= 2;
  return std::min(wait, longest_);
}

std::chrono::milliseconds Reconnect::Lost(Clock::time_point now) {
  while (!losses_.empty() && now - losses_.front() > std::chrono::seconds(1)) losses_.pop_front();
  losses_.push_back(now);
  if (static_cast<int>(losses_.size()) <= kFastLosses) {
    fastLosses_ = 0;
    return std::chrono::milliseconds(0);
  }
  return Doubled(fastLosses_++);
}

std::chrono::milliseconds Reconnect::Failed() { return Doubled(++failures_); }

ServedDisplay::ServedDisplay(std::string name, Opener opener, Outside& outside, std::shared_ptr<BusyProcesses> busy,
                             Looked looked)
    : name_(std::move(name)),
      opener_(std::move(opener)),
      outside_(outside),
      busy_(std::move(busy)),
      looked_(std::move(looked)) {}

ServedDisplay::~ServedDisplay() {
  retired_.clear();
  enforcer_.reset();
  display_.reset();
  // The readers and speakers this thread started and could not reap at once end later;
  // this thread's loop ends now.
  os::HandOverReaps();
}

void ServedDisplay::Serve(std::unique_ptr<DisplayWindows> display) {
  Turn();
  // Made here, on the display's thread, whose loop runs it.
  reach_ = new QTimer(this);
  reach_->setSingleShot(true);
  connect(reach_, &QTimer::timeout, this, [this] { Reach(); });
  if (display)
    Attach(std::move(display));
  else
    Reach();
}

void ServedDisplay::SetPolicy(std::shared_ptr<const Rules> rules, const Settings& settings, std::uint32_t uidMin) {
  Turn();
  rules_ = std::move(rules);
  settings_ = settings;
  uidMin_ = uidMin;
  reconnect_.SetLongest(std::chrono::seconds(std::max(settings_.rescanSeconds, 1)));
  if (enforcer_) enforcer_->SetPolicy(rules_, settings_, uidMin_);
}

void ServedDisplay::Rescan() {
  Turn();
  if (display_ && display_->Broken()) {
    // Found only now: a source that tells of its loss has told already.
    Lost(generation_);
    return;
  }
  if (!display_) {
    if (!reach_->isActive()) Reach();
    return;
  }
  enforcer_->Rescan();
  looked_(enforcer_->Unwatched());
}

void ServedDisplay::Ping() {
  QMetaObject::invokeMethod(
      this, [this] { Turn(); }, Qt::QueuedConnection);
}

void ServedDisplay::Attach(std::unique_ptr<DisplayWindows> display) {
  display_ = std::move(display);
  const std::uint64_t generation = ++generation_;
  lostSaid_ = false;
  enforcer_ = std::make_unique<Enforcer>(*display_, outside_);
  enforcer_->ShareBusy(busy_);
  if (rules_) enforcer_->SetPolicy(rules_, settings_, uidMin_);
  enforcer_->Start();
  // Told from inside whichever call of the display found it: acted on from the loop.
  display_->OnBroken([this, generation] { QTimer::singleShot(0, this, [this, generation] { Lost(generation); }); });
  LogInfo("serving display " + Field(name_));
  served_ = true;
  enforcer_->Rescan();
  looked_(enforcer_->Unwatched());
  // Lost already while it was first read, before it could tell.
  if (display_->Broken()) QTimer::singleShot(0, this, [this, generation] { Lost(generation); });
}

void ServedDisplay::Reach() {
  Turn();
  reach_->stop();
  std::string error;
  std::string unwatched;
  std::unique_ptr<DisplayWindows> display = opener_(&error, &unwatched);
  if (display) {
    // An X server or compositor that restarted (a new login on the same display) is met again.
    if (served_) LogInfo("display " + Field(name_) + " was lost and is reached again");
    reconnect_.Reached();
    Attach(std::move(display));
    return;
  }
  if (!lostSaid_) {
    LogError((served_ ? "lost display " : "cannot serve display ") + Field(name_) + ": " +
             Quoted(error, kMaxQuotedSentenceBytes) + "; trying again until it answers");
    lostSaid_ = true;
  }
  // A display that does not answer at all (its session ending, its compositor restarting)
  // tells nothing of whether its windows could be seen.
  if (!unwatched.empty()) looked_(unwatched);
  reach_->start(reconnect_.Failed());
}

void ServedDisplay::Lost(std::uint64_t generation) {
  if (generation != generation_ || !display_) return;
  Turn();
  Retire();
  const std::chrono::milliseconds wait = reconnect_.Lost(Clock::now());
  if (wait.count() == 0)
    Reach();
  else
    reach_->start(wait);
}

void ServedDisplay::Retire() {
  if (enforcer_ && enforcer_->SequencesUnderWay() > 0) {
    // A user who ends the reader, or stops their server, while their program is being
    // closed must not so start its close over: the signals still come, a grace apart.
    enforcer_->OnIdle([this] { QTimer::singleShot(0, this, [this] { Sweep(); }); });
    retired_.push_back({std::move(display_), std::move(enforcer_)});
  }
  enforcer_.reset();
  display_.reset();
}

void ServedDisplay::Sweep() {
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                [](const Retired& r) { return r.enforcer->SequencesUnderWay() == 0; }),
                 retired_.end());
}

}  // namespace selvik
