#pragma once
// Readiness for the service manager (systemd's Type=notify), told in a few lines of our own
// rather than through a library the service would otherwise not need.
#include <QString>
#include <cstdint>
#include <string_view>

namespace selvik {

// Sends `state` (e.g. "READY=1") as one datagram to the socket named in $NOTIFY_SOCKET: a
// path, or an abstract name written with a leading '@'. True when sent, or when
// NOTIFY_SOCKET is unset (not started by a service manager); false with *error otherwise.
bool NotifyServiceManager(std::string_view state, QString* error);

// NotifyServiceManager("READY=1").
bool NotifyReady(QString* error);

// The watchdog's timeout the service manager set for this process (WatchdogSec=, told as
// WATCHDOG_USEC, and meant for this process when WATCHDOG_PID names it or is unset), in
// microseconds; 0 when there is none, or when it is meant for another process (a child
// that inherited the environment).
std::int64_t WatchdogUsec();

// NotifyServiceManager("WATCHDOG=1").
bool NotifyWatchdog(QString* error);

}  // namespace selvik
