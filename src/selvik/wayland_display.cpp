// The service's view of a Wayland compositor, over the window source Vexlor's list uses on
// Wayland too. The compositor is server and window manager at once: the safety rules spare
// it under both names.
#include "platform/os/wayland_source.h"
#include "selvik/display.h"

namespace selvik {

namespace {
class WaylandDisplay final : public DisplayWindows {
 public:
  explicit WaylandDisplay(std::unique_ptr<os::WaylandWindowSource> source) : source_(std::move(source)) {}

  os::WindowSnapshot Snapshot() override { return source_->Snapshot(); }
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices) override {
    source_->Watch([onNotices = std::move(onNotices)](const std::vector<os::WaylandWindowSource::Notice>& notices) {
      std::vector<Notice> out;
      out.reserve(notices.size());
      for (const auto& n : notices) {
        const auto kind = n.kind == os::WaylandWindowSource::Notice::Appeared  ? Notice::Appeared
                          : n.kind == os::WaylandWindowSource::Notice::Changed ? Notice::Changed
                                                                               : Notice::Gone;
        out.push_back(Notice{kind, n.window});
      }
      onNotices(out);
    });
  }
  bool Broken() const override { return source_->Broken(); }
  void OnBroken(std::function<void()> lost) override { source_->OnBroken(std::move(lost)); }
  std::optional<std::uint32_t> OwnerPid(os::WindowHandle window) override { return source_->OwnerPid(window); }
  bool RequestClose(os::WindowHandle window) override { return source_->RequestClose(window); }
  // Wayland has no way to cut a client off from outside.
  bool KillClient(os::WindowHandle /*window*/) override { return false; }
  bool KillsClients() const override { return false; }
  std::uint32_t ServerPid() const override { return source_->CompositorPid(); }
  std::uint32_t WindowManagerPid() override { return source_->CompositorPid(); }
  const std::string& DisplayName() const override { return source_->DisplayName(); }

 private:
  std::unique_ptr<os::WaylandWindowSource> source_;
};
}  // namespace

std::unique_ptr<DisplayWindows> OpenWaylandDisplay(const std::string& socket, std::string* error) {
  std::unique_ptr<os::WaylandWindowSource> source = os::WaylandWindowSource::Open(socket, error);
  if (!source) return nullptr;
  return std::make_unique<WaylandDisplay>(std::move(source));
}

}  // namespace selvik
