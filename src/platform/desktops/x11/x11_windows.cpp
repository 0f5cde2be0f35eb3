#include "platform/desktops/x11/x11_windows.h"

#include <memory>

#include "platform/desktops/x11/x11_connection.h"
#include "platform/desktops/x11/x11_snapshot.h"
#include "platform/desktops/x11/x11_source.h"

namespace os {

namespace {

// The window list's source, kept between refreshes: what it learnt of the desktop makes
// the next refresh ask only about what changed.
std::unique_ptr<X11WindowSource>& Kept() {
  static std::unique_ptr<X11WindowSource> kept;
  return kept;
}

}  // namespace

bool XDisplayReachable(std::string* error) {
  // The connection that reached the display is the one the first snapshot uses: a
  // program that asks before its window list fills would otherwise connect twice, once
  // only to hang up.
  std::unique_ptr<X11WindowSource>& kept = Kept();
  if (kept && !kept->Broken()) return true;
  kept = X11WindowSource::Open("", {}, error);
  return kept != nullptr;
}

WindowSnapshot TakeX11Snapshot() {
  std::unique_ptr<X11WindowSource>& kept = Kept();
  if (kept && kept->Broken()) kept.reset();
  if (!kept) {
    WindowSnapshot failed;
    kept = X11WindowSource::Open("", {}, &failed.error);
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
