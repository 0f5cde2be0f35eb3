#pragma once
// `selvik fetch`: the list's source fetched by a process of no privilege, which hands what
// it fetched over to the service in the handover folder (source.h, handover.h).
#include <QCoreApplication>

namespace selvik {

// Runs until ended; refuses root (status 2): the part that talks to the network holds no
// privilege. Reads the locator, and the source, its interval and the data file's path
// from selvik.ini beside the data file, again whenever they change.
int RunFetch(QCoreApplication& app);

}  // namespace selvik
