// MERGE: replace with the adapter over os::X11WindowSource. Until then a display is read
// through the window list's snapshot of $DISPLAY: enough for `list` and `check`; it
// tells no owner, watches nothing and refuses every request, so nothing is acted on.
#include <cstdlib>

#include "platform/os/x11_windows.h"
#include "selvik/display.h"

namespace selvik {

namespace {
class SnapshotDisplay final : public DisplayWindows {
 public:
  explicit SnapshotDisplay(std::string name) : name_(std::move(name)) {}
  os::WindowSnapshot Snapshot() override {
    ::setenv("DISPLAY", name_.c_str(), 1);
    return os::TakeX11Snapshot();
  }
  void Watch(std::function<void(const std::vector<Notice>&)>) override {}
  bool Broken() const override { return false; }
  std::optional<std::uint32_t> OwnerPid(os::WindowHandle) override { return std::nullopt; }
  bool RequestClose(os::WindowHandle) override { return false; }
  bool KillClient(os::WindowHandle) override { return false; }
  std::uint32_t ServerPid() const override { return 0; }
  std::uint32_t WindowManagerPid() override { return 0; }
  const std::string& DisplayName() const override { return name_; }

 private:
  std::string name_;
};
}  // namespace

std::unique_ptr<DisplayWindows> OpenDisplay(const std::string& display, const std::string& xauthority,
                                            std::string* error) {
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  std::string why;
  if (!os::XDisplayReachable(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return std::make_unique<SnapshotDisplay>(display);
}

}  // namespace selvik
