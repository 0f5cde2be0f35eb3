#include "platform/forms/warm_up.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QStringList>
#include <system_error>

StartUpWarmUp::StartUpWarmUp() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Without a thread Qt reads it all itself, at the first measurement.
    stage_ = Stage::Abandoned;
  }
}

StartUpWarmUp::~StartUpWarmUp() { Wait(); }

void StartUpWarmUp::Run() {
  // fontconfig keeps one configuration per process, made by whichever thread asks first;
  // Qt's own FcInit finds it made.
  FcInit();
  std::unique_lock lock(mutex_);
  if (stage_ == Stage::Configuring) stage_ = Stage::Configured;
  changed_.notify_all();
  changed_.wait(lock, [this] { return stage_ == Stage::ApplicationMade || stage_ == Stage::Abandoned; });
  if (stage_ != Stage::ApplicationMade) return;
  lock.unlock();
  // Qt fills its font list once per process, under its own lock, for any thread that
  // asks; the main thread's first measurement waits on that lock until it is filled.
  QFontDatabase::families();
  // The first text measured in a face makes Qt list the faces it falls back on for it,
  // once per process. Font engines are each thread's own, so the main thread still
  // loads its own at its first measurement, but finds the list made.
  QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("x"));
}

void StartUpWarmUp::ApplicationMade() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stage_ != Stage::Configuring; });
  if (stage_ != Stage::Configured) return;
  stage_ = Stage::ApplicationMade;
  changed_.notify_all();
}

void StartUpWarmUp::Wait() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    if (stage_ != Stage::ApplicationMade) stage_ = Stage::Abandoned;
    changed_.notify_all();
  }
  thread_.join();
}
