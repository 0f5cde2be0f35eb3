#include "selvik/enforcer.h"

#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "list_core/window_line.h"
#include "platform/os/as_user.h"
#include "platform/os/processes.h"
#include "platform/os/text.h"
#include "selvik/log.h"

namespace selvik {

namespace {

std::string UserName(std::optional<std::uint32_t> uid) {
  if (!uid) return "?";
  const std::string name = os::UserName(*uid);
  return name.empty() ? std::to_string(*uid) : name;
}

std::string Hex(os::WindowHandle window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

// Why a fact of a process could not be had, in the log's words. A process the service may
// not open, signal or read still runs: only ESRCH says it has ended.
std::string ProcessFailure(int error) {
  switch (error) {
    case ESRCH:
      return "it has ended";
    case EPERM:
      return "the service is not permitted to signal it (EPERM); it still runs";
    case EACCES:
      return "the service may not read it in /proc (EACCES); it still runs";
    default:
      return std::strerror(error);
  }
}

int GraceMs(const Settings& settings) { return static_cast<int>(std::lround(settings.graceSeconds * 1000)); }

// After SIGKILL a process ends at once unless the kernel holds it (uninterruptible I/O);
// past this the sequence gives up waiting, and the next rescan finds it again.
constexpr int kKillWaitMs = 10000;

}  // namespace

// The window a decision is about, as every log line of it names it.
struct Subject {
  std::string display;
  os::WindowHandle window = 0;
  std::string caption;
  std::string className;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> uid;
  std::string doubt;  // why the process the server named was not believed

  // One line, and where the journal is there the same facts as its fields, raw.
  void Say(DecisionKind kind, Priority priority, const char* action, const std::string& outcome) const {
    const std::string user = UserName(uid);
    LogDecision(priority,
                "display=" + Field(display) + " window=" + Hex(window) + " caption=" + Quoted(caption) + " class=" +
                    Quoted(className) + " pid=" + std::to_string(pid) + " user=" + Field(user) + " action=" + action +
                    " outcome=" + outcome + (doubt.empty() ? std::string() : " (no process believed: " + doubt + ")"),
                {kind,
                 {{"SELVIK_DISPLAY", display},
                  {"SELVIK_WINDOW", Hex(window)},
                  {"SELVIK_CAPTION", caption},
                  {"SELVIK_CLASS", className},
                  {"SELVIK_PID", std::to_string(pid)},
                  {"SELVIK_USER", user},
                  {"SELVIK_ACTION", action},
                  {"SELVIK_OUTCOME", outcome}}});
  }
};

// One close under way: the close request, then (for a process proven to own the window)
// SIGTERM and SIGKILL a grace apart, until the process or the window is gone.
class Sequence : public QObject {
 public:
  enum Stage { Requested, Terminated, Killed };

  Sequence(Enforcer& owner, Subject subject, std::unique_ptr<os::ProcessHandle> process, os::ProcessIdentity identity)
      : owner_(owner), subject_(std::move(subject)), process_(std::move(process)), identity_(identity) {
    timer_.setSingleShot(true);
    // A coarse timer may fire 5% early, and the grace is a promise to the program.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    if (process_) {
      // The descriptor reads as ready when the process ends, window or no window.
      ended_ = new QSocketNotifier(static_cast<qintptr>(process_->fd()), QSocketNotifier::Read, this);
      connect(ended_, &QSocketNotifier::activated, this, [this] { Ended(); });
    }
  }

  void Begin() {
    const bool sent = owner_.display_.RequestClose(subject_.window);
    subject_.Say(DecisionKind::Closing, Priority::Info, "close",
                 sent ? "close request sent" : "the window takes no close request");
    timer_.start(GraceMs(owner_.settings_));
  }

  void WindowGone() {
    windowGone_ = true;
    // Without a process to watch, the window's going is the end.
    if (!process_) {
      subject_.Say(DecisionKind::Closed, Priority::Info, "close", "window closed after the close request");
      owner_.Finish(this);
    }
  }

  bool HasProcess() const { return process_ != nullptr; }
  const Subject& What() const { return subject_; }

 private:
  void Ended() {
    ended_->setEnabled(false);
    timer_.stop();
    static const char* const after[] = {"the close request", "SIGTERM", "SIGKILL"};
    subject_.Say(DecisionKind::Closed, Priority::Info, "close", std::string("program ended after ") + after[stage_]);
    if (owner_.settings_.message) {
      std::string error;
      if (!owner_.outside_.Notify(*subject_.uid, subject_.className, "it is on the list of programs not allowed here",
                                  &error))
        subject_.Say(DecisionKind::CouldNotAct, Priority::Warning, "message",
                     "not shown: " + Quoted(error, kMaxQuotedSentenceBytes));
    }
    owner_.Finish(this);
  }

  void Step() {
    if (!process_ && !owner_.display_.KillsClients()) {
      subject_.Say(DecisionKind::CouldNotAct, Priority::Info, "close",
                   "no PID is known and a compositor cannot cut a client off: nothing after the close request");
      owner_.Finish(this);
      return;
    }
    if (!process_) {
      const bool killed = owner_.display_.KillClient(subject_.window);
      subject_.Say(killed ? DecisionKind::Closed : DecisionKind::CouldNotAct, Priority::Info, "kill client",
                   killed ? "client's connection killed" : "kill refused by the server");
      owner_.Finish(this);
      return;
    }
    if (os::ProcessHasEnded(*process_)) return Ended();
    if (stage_ == Killed) {
      subject_.Say(DecisionKind::CouldNotAct, Priority::Error, "close", "program still there after SIGKILL");
      owner_.Finish(this);
      return;
    }
    std::string changed;
    if (!StillTheOne(&changed)) {
      if (os::ProcessHasEnded(*process_)) return Ended();
      subject_.Say(DecisionKind::Spared, Priority::Warning, "close", "left alone: " + changed);
      owner_.Finish(this);
      return;
    }
    const int signal = stage_ == Requested ? SIGTERM : SIGKILL;
    int error = 0;
    if (!os::SignalProcess(*process_, signal, &error)) {
      if (os::ProcessHasEnded(*process_)) return Ended();
      subject_.Say(
          DecisionKind::CouldNotAct, Priority::Error, "close",
          std::string("could not send ") + (signal == SIGTERM ? "SIGTERM" : "SIGKILL") + ": " + ProcessFailure(error));
      owner_.Finish(this);
      return;
    }
    stage_ = signal == SIGTERM ? Terminated : Killed;
    subject_.Say(DecisionKind::Closing, Priority::Info, "close", signal == SIGTERM ? "SIGTERM sent" : "SIGKILL sent");
    timer_.start(stage_ == Killed ? kKillWaitMs : GraceMs(owner_.settings_));
  }

  // The process is the one decided on: same start, a user who may still be acted on, and
  // while the window lives, still its owner.
  bool StillTheOne(std::string* changed) {
    int error = 0;
    const std::optional<os::ProcessIdentity> now = os::ReadProcessIdentity(*process_, &error);
    if (!now) {
      *changed = "the process can no longer be told: " + ProcessFailure(error);
      return false;
    }
    if (now->startTicks != identity_.startTicks) {
      *changed = "the process is no longer the one opened (another start time)";
      return false;
    }
    ProcessFacts facts;
    facts.pid = subject_.pid;
    facts.uid = now->uid;
    facts.effectiveUid = now->effectiveUid;
    facts.uidMin = owner_.uidMin_;
    facts.self = static_cast<std::uint32_t>(::getpid());
    facts.server = owner_.display_.ServerPid();
    facts.windowManager = owner_.display_.WindowManagerPid();
    const Verdict verdict = Decide(facts);
    if (verdict.kind != Verdict::MayAct) {
      *changed = verdict.reason;
      return false;
    }
    if (!windowGone_) {
      const os::WindowOwner owner = owner_.display_.OwnerPid(subject_.window);
      if (!owner.unbelieved.empty()) {
        *changed = owner.unbelieved;
        return false;
      }
      // No answer for a window that went meanwhile; the descriptor still holds the process.
      if (owner.pid != 0 && owner.pid != subject_.pid) {
        *changed = "the window's owner is now PID " + std::to_string(owner.pid);
        return false;
      }
    }
    return true;
  }

  Enforcer& owner_;
  Subject subject_;
  std::unique_ptr<os::ProcessHandle> process_;
  os::ProcessIdentity identity_;
  QTimer timer_;
  QSocketNotifier* ended_ = nullptr;
  Stage stage_ = Requested;
  bool windowGone_ = false;
};

Enforcer::Enforcer(DisplayWindows& display, Outside& outside, QObject* parent)
    : QObject(parent), display_(display), outside_(outside) {}

Enforcer::~Enforcer() {
  // The sequences are children; the maps only point at them.
  for (const auto& [pid, sequence] : byProcess_) busy_->Release(pid);
  byProcess_.clear();
  byWindow_.clear();
}

void Enforcer::SetPolicy(std::shared_ptr<const Rules> rules, const Settings& settings, std::uint32_t uidMin) {
  rules_ = std::move(rules);
  settings_ = settings;
  uidMin_ = uidMin;
  settled_.clear();
}

void Enforcer::Start() {
  display_.OnResync([this](const std::string& why) {
    // Said once for the display: a user who floods it would flood the log as well.
    if (!resyncSaid_)
      LogWarning("display " + display_.DisplayName() + ": " + why + "; every window is looked at again");
    resyncSaid_ = true;
    Rescan();
  });
  display_.Watch([this](const std::vector<DisplayWindows::Notice>& notices) { OnNotices(notices); });
}

bool Enforcer::Rescan() {
  const os::WindowSnapshot snapshot = display_.Snapshot();
  unwatched_ = snapshot.unwatched;
  if (!snapshot.reachable) {
    if (!unreachableSaid_)
      LogError("display " + Field(display_.DisplayName()) +
               " cannot be reached: " + Quoted(snapshot.error, kMaxQuotedSentenceBytes));
    unreachableSaid_ = true;
    return false;
  }
  unreachableSaid_ = false;
  if (snapshot.notice != noticeSaid_) {
    if (!snapshot.notice.empty())
      LogWarning("display " + Field(display_.DisplayName()) + ": " + Quoted(snapshot.notice, kMaxQuotedSentenceBytes));
    noticeSaid_ = snapshot.notice;
  }
  std::unordered_map<os::WindowHandle, const os::TopLevelWindow*> present;
  present.reserve(snapshot.windows.size());
  for (const os::TopLevelWindow& w : snapshot.windows) {
    if (!w.vanished) present.emplace(w.id, &w);
  }
  // Notices of windows gone may have been lost to a flood; the snapshot tells.
  std::vector<os::WindowHandle> gone;
  for (const auto& [window, key] : settled_) {
    if (!present.count(window)) gone.push_back(window);
  }
  for (const auto& [window, sequence] : byWindow_) {
    if (!present.count(window)) gone.push_back(window);
  }
  for (const auto& [pid, sequence] : byProcess_) {
    if (!present.count(sequence->What().window)) gone.push_back(sequence->What().window);
  }
  for (const os::WindowHandle window : gone) WindowGone(window);
  for (const os::TopLevelWindow& w : snapshot.windows) Consider(w, false);
  return true;
}

std::string Enforcer::Plan(const os::TopLevelWindow& window) { return Consider(window, true); }

void Enforcer::OnNotices(const std::vector<DisplayWindows::Notice>& notices) {
  for (const DisplayWindows::Notice& notice : notices) {
    if (notice.kind == DisplayWindows::Notice::Gone)
      WindowGone(notice.window.id);
    else
      Consider(notice.window, false);
  }
}

void Enforcer::WindowGone(os::WindowHandle window) {
  settled_.erase(window);
  if (const auto it = byWindow_.find(window); it != byWindow_.end()) it->second->WindowGone();
  for (const auto& [pid, sequence] : byProcess_) {
    if (sequence->What().window == window) sequence->WindowGone();
  }
}

void Enforcer::Finish(Sequence* sequence) {
  if (sequence->HasProcess()) {
    byProcess_.erase(sequence->What().pid);
    busy_->Release(sequence->What().pid);
  } else {
    byWindow_.erase(sequence->What().window);
  }
  sequence->deleteLater();
  if (onIdle_ && SequencesUnderWay() == 0) onIdle_();
}

std::string Enforcer::Consider(const os::TopLevelWindow& window, bool dryRun) {
  if (window.vanished || window.id == 0 || !rules_) return {};
  const std::string key = windows_list::WindowKeyOf(window).value_or(std::string());
  if (!rules_->Matches(key)) {
    settled_.erase(window.id);
    return {};
  }
  if (!dryRun) {
    if (const auto it = settled_.find(window.id); it != settled_.end() && it->second == key) return {};
    if (byWindow_.count(window.id)) return {};
  }

  Subject subject;
  subject.display = display_.DisplayName();
  subject.window = window.id;
  subject.caption = std::string(os::Utf8Prefix(window.caption, 109));
  subject.className = std::string(os::Utf8Prefix(window.className, 94));
  // Never the window's own claim (_NET_WM_PID): only what the server knows of its client,
  // and that only where it is believed.
  const os::WindowOwner owner = display_.OwnerPid(window.id);
  subject.pid = owner.pid;
  std::string unbelieved = owner.unbelieved;
  subject.doubt = unbelieved;
  if (!dryRun && subject.pid != 0 && busy_->Busy(subject.pid)) return {};

  ProcessFacts facts;
  facts.pid = subject.pid;
  facts.uidMin = uidMin_;
  facts.self = static_cast<std::uint32_t>(::getpid());
  facts.server = display_.ServerPid();
  facts.windowManager = display_.WindowManagerPid();
  std::unique_ptr<os::ProcessHandle> process;
  os::ProcessIdentity identity;
  int failure = 0;
  if (subject.pid != 0 && static_cast<std::int32_t>(subject.pid) > 0) {
    if (auto opened = os::OpenProcess(os::PROCESS_TERMINATE, false, subject.pid, &failure)) {
      process = std::make_unique<os::ProcessHandle>(std::move(*opened));
      if (const auto read = os::ReadProcessIdentity(*process, &failure)) {
        identity = *read;
        facts.uid = read->uid;
        facts.effectiveUid = read->effectiveUid;
        subject.uid = read->uid;
      } else if (failure != ESRCH) {
        facts.unreadable = "its user cannot be read: " + ProcessFailure(failure);
      }
    } else if (failure != ESRCH) {
      // It lives, but is not ours to signal: said, and left alone like any process whose
      // user cannot be told.
      facts.unreadable = "its process cannot be opened: " + ProcessFailure(failure);
    }
    if (failure == ESRCH) {
      if (!dryRun) subject.Say(DecisionKind::CouldNotAct, Priority::Info, "none", "the process has ended");
      return dryRun ? "none: the process has ended" : std::string();
    }
  }
  Verdict verdict = Decide(facts);
  // Opened by ID: the window must still be that process's, or the ID was someone else's.
  if (verdict.kind == Verdict::MayAct) {
    const os::WindowOwner again = display_.OwnerPid(window.id);
    if (!again.unbelieved.empty()) {
      // The ID went to a process the server is not believed on: the window's own process
      // is unknown now, and the one opened is nobody to act on.
      verdict = {Verdict::NoTrustedPid, {}};
      unbelieved = again.unbelieved;
      subject.doubt = unbelieved;
      process.reset();
      subject.pid = 0;
      subject.uid.reset();
    } else if (again.pid != subject.pid) {
      verdict = {Verdict::Spare, "its owner changed while it was opened"};
    }
  }
  // A process the server named but is not believed on is treated as no process at all;
  // the log says whose it was.
  const std::string why = unbelieved.empty() ? std::string() : " (" + unbelieved + ")";

  const auto settle = [&](DecisionKind kind, Priority priority, const char* action, const std::string& outcome) {
    if (dryRun) return;
    subject.Say(kind, priority, action, outcome);
    settled_[window.id] = key;
  };
  if (verdict.kind == Verdict::Spare) {
    settle(DecisionKind::Spared, Priority::Warning, "none", "left alone: " + verdict.reason);
    return "spare: " + verdict.reason;
  }
  const bool trusted = verdict.kind == Verdict::MayAct;
  const char* closeWords = trusted                   ? "close"
                           : display_.KillsClients() ? "close, then kill client"
                                                     : "close (no PID is known: nothing after it)";
  if (settings_.action == Action::LogOnly) {
    settle(DecisionKind::LoggedOnly, Priority::Info, "log only",
           std::string("would ") + closeWords + why + " (action " + std::to_string(settings_.rawAction) +
               " acts on nothing)");
    return std::string("log only: would ") + closeWords + why;
  }
  // Taken on here, not where it was looked for above: another display's thread may have
  // taken it on since.
  if (!dryRun && trusted && !busy_->Claim(subject.pid)) return {};
  if (settings_.action == Action::LogOff) {
    if (!trusted) {
      // Never a session found by a process the server is not believed on: that would end
      // whoever's process the server chose to name.
      if (dryRun)
        return std::string(display_.KillsClients() ? "close, then kill client" : "close") +
               " (no PID to find its session by)" + why;
      // Every line of the subject says why no process was believed.
      subject.Say(DecisionKind::CouldNotAct, Priority::Warning, "log off",
                  "no PID to find its session by: closing the program instead");
    } else if (!outside_.LogindAvailable()) {
      if (dryRun) return "close (logind is not there to log off)";
      subject.Say(DecisionKind::CouldNotAct, Priority::Warning, "log off",
                  "logind is not there: closing the program instead");
    } else {
      if (dryRun) return "log off";
      std::string error;
      // The session the process is in, and only where it is a session of the process's own
      // user: a process of another user's in it (started there with su) ends no one else's.
      const std::optional<std::string> session = outside_.SessionOfPid(subject.pid, *subject.uid, &error);
      // An ID that ended while logind was asked may be another's by the answer.
      if (session && os::ProcessHasEnded(*process)) error = "the process ended while its session was asked for";
      if (session && error.empty() && outside_.TerminateSession(*session, &error)) {
        settle(DecisionKind::LoggedOff, Priority::Info, "log off", "session " + *session + " ended");
        busy_->Release(subject.pid);
        return {};
      }
      subject.Say(
          DecisionKind::CouldNotAct, Priority::Warning, "log off",
          "cannot end its session (" + Quoted(error, kMaxQuotedSentenceBytes) + "): closing the program instead");
    }
  } else if (dryRun) {
    return closeWords + why;
  }

  auto* sequence = new Sequence(*this, subject, std::move(process), identity);
  sequence->setParent(this);
  if (trusted) {
    byProcess_[subject.pid] = sequence;
  } else {
    byWindow_[window.id] = sequence;
  }
  sequence->Begin();
  return {};
}

}  // namespace selvik
