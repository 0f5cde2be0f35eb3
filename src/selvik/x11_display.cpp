// The service's view of an X display, over the window source Vexlor's list uses too, so
// that what the service acts on is what the list shows.
#include "platform/desktops/x11/x11_source.h"
#include "selvik/display.h"
#include "selvik/log.h"

namespace selvik {

namespace {
class X11Display final : public DisplayWindows {
 public:
  explicit X11Display(std::unique_ptr<os::X11WindowSource> source) : source_(std::move(source)) {}

  os::WindowSnapshot Snapshot() override { return source_->Snapshot(); }
  void Watch(std::function<void(const std::vector<Notice>&)> onNotices) override {
    source_->Watch(std::move(onNotices));
  }
  bool Broken() const override { return source_->Broken(); }
  void OnBroken(std::function<void()> lost) override {
    // Said when it happens, with its reason (the attempts to connect again say only why
    // they fail). The display's own thread connects again, and waits on nobody else's.
    source_->OnBroken([this, lost = std::move(lost)] {
      LogError("display " + source_->DisplayName() + " lost: " + source_->LostReason());
      if (lost) lost();
    });
  }
  os::WindowOwner OwnerPid(os::WindowHandle window) override { return source_->OwnerPid(window); }
  bool RequestClose(os::WindowHandle window) override { return source_->RequestClose(window); }
  bool KillClient(os::WindowHandle window) override { return source_->KillClient(window); }
  std::uint32_t ServerPid() const override { return source_->ServerPid(); }
  std::uint32_t WindowManagerPid() override { return source_->WindowManagerPid(); }
  const std::string& DisplayName() const override { return source_->DisplayName(); }

 private:
  std::unique_ptr<os::X11WindowSource> source_;
};
}  // namespace

std::unique_ptr<DisplayWindows> OpenDisplay(const std::string& display, const XCookie& cookie, std::string* error) {
  std::unique_ptr<os::X11WindowSource> source =
      os::X11WindowSource::Open(display, {cookie.path, cookie.owner, cookie.servers}, error);
  if (!source) return nullptr;
  if (!source->CookieNotice().empty())
    LogWarning("display " + source->DisplayName() + ": " + source->CookieNotice() + "; connected without a cookie");
  return std::make_unique<X11Display>(std::move(source));
}

}  // namespace selvik
