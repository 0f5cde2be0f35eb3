// The service's view of a Wayland compositor, over the window source Vexlor's list uses on
// Wayland too. The compositor is server and window manager at once: the safety rules spare
// it under both names. On GNOME Shell, whose toplevels no protocol gives, the windows come
// from its extension over the session bus instead, with the same notices and close.
#include <type_traits>

#include "platform/desktops/gnome/gnome_source.h"
#include "platform/desktops/wayland/wayland_source.h"
#include "platform/os/as_user.h"
#include "selvik/display.h"
#include "selvik/log.h"

namespace selvik {

namespace {
template <class Source>
class WaylandDisplay final : public DisplayWindows {
 public:
  explicit WaylandDisplay(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  os::WindowSnapshot Snapshot() override {
    os::WindowSnapshot snapshot = source_->Snapshot();
    // Whether the list is the true one is asked of the shell at each look: the user may turn
    // the extension off or put a copy of their own in its place at any time.
    if constexpr (std::is_same_v<Source, os::GnomeShellWindowSource>) {
      std::string detail;
      snapshot.unwatched = source_->Unwatched(!snapshot.reachable, &detail);
      std::string& said = snapshot.reachable ? snapshot.notice : snapshot.error;
      if (!detail.empty()) said += (said.empty() ? "" : "; ") + detail;
    }
    return snapshot;
  }
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices) override {
    source_->Watch(std::move(onNotices));
  }
  bool Broken() const override { return source_->Broken(); }
  void OnBroken(std::function<void()> lost) override {
    // The reader or speaker root runs as the user is the user's to end, and they may end it
    // again and again: each time is said, naming them.
    source_->OnBroken([this, lost = std::move(lost)] {
      const std::string user = os::UserName(source_->CompositorUid());
      LogWarning("display " + Field(source_->DisplayName()) + " of user " +
                 Field(user.empty() ? std::to_string(source_->CompositorUid()) : user) +
                 " lost: " + Quoted(source_->LostReason(), kMaxQuotedSentenceBytes));
      if (lost) lost();
    });
  }
  os::WindowOwner OwnerPid(os::WindowHandle window) override {
    return {source_->OwnerPid(window).value_or(0), source_->OwnerDoubt(window)};
  }
  void OnResync(std::function<void(const std::string&)> resync) override { source_->OnResync(std::move(resync)); }
  bool RequestClose(os::WindowHandle window) override { return source_->RequestClose(window); }
  // Wayland has no way to cut a client off from outside.
  bool KillClient(os::WindowHandle /*window*/) override { return false; }
  bool KillsClients() const override { return false; }
  std::uint32_t ServerPid() const override { return source_->CompositorPid(); }
  std::uint32_t WindowManagerPid() override { return source_->CompositorPid(); }
  const std::string& DisplayName() const override { return source_->DisplayName(); }

 private:
  std::unique_ptr<Source> source_;
};
}  // namespace

std::unique_ptr<DisplayWindows> OpenWaylandDisplay(const std::string& socket, std::string* error,
                                                   std::string* unwatched) {
  if (unwatched) unwatched->clear();
  std::string doubt;
  if (os::CompositorIsGnomeShell(socket, &doubt)) {
    std::unique_ptr<os::GnomeShellWindowSource> shell = os::GnomeShellWindowSource::Open(socket, error, unwatched);
    if (!shell) return nullptr;
    return std::make_unique<WaylandDisplay<os::GnomeShellWindowSource>>(std::move(shell));
  }
  // A compositor that only takes the shell's name is read as any compositor is, and its
  // session bus is not asked: what answers there for the extension is not believed.
  if (!doubt.empty()) LogWarning("Wayland display " + Field(socket) + ": " + doubt + "; read as any compositor");
  std::unique_ptr<os::WaylandWindowSource> source = os::WaylandWindowSource::Open(socket, error);
  if (!source) return nullptr;
  return std::make_unique<WaylandDisplay<os::WaylandWindowSource>>(std::move(source));
}

}  // namespace selvik
