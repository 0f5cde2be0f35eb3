#include "platform/os/x11_windows.h"

#include <memory>

#include "platform/os/x11_connection.h"
#include "platform/os/x11_snapshot.h"
#include "platform/os/x11_source.h"

namespace os {

namespace {

// The window list's source, kept between refreshes: what it learnt of the desktop makes
// the next refresh ask only about what changed.
std::unique_ptr<X11WindowSource>& Kept() {
  static std::unique_ptr<X11WindowSource> kept;
  return kept;
}

}  // namespace

bool XDisplayReachable(std::string* error) { return x11::Connection::Probe("", "", error) != nullptr; }

WindowSnapshot TakeX11Snapshot() {
  std::unique_ptr<X11WindowSource>& kept = Kept();
  if (kept && kept->Broken()) kept.reset();
  if (!kept) {
    WindowSnapshot failed;
    kept = X11WindowSource::Open("", "", &failed.error);
    if (!kept) return failed;
  }
  WindowSnapshot snap = kept->Snapshot();
  if (!snap.reachable) kept.reset();
  return snap;
}

void CloseX11Connection() { Kept().reset(); }

void ForgetX11StructureForTesting() {
  if (Kept()) Kept()->ForgetForTesting();
}

void SetSnapshotHookForTesting(std::function<void()> hook) { x11::SetSnapshotHook(std::move(hook)); }

}  // namespace os
