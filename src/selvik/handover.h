#pragma once
// The service's side of the fetch. The fetcher (`selvik fetch`: no privilege, the network)
// leaves a candidate list in the handover folder; the service (root, no network) watches
// the folder, checks a candidate as any fetched list is checked and installs it over the
// data file by the safe save. Only a candidate written after the data file was last saved
// is taken: one older than a save made on this machine since waits for the next fetch.
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <tuple>

namespace selvik {

class Handover : public QObject {
  Q_OBJECT
 public:
  explicit Handover(QString folder, QObject* parent = nullptr);

  // What a candidate is installed over; nothing is installed while `dataFile` is empty or
  // no source is set (a candidate left from a source since removed is not taken).
  void Configure(bool sourceSet, const QString& dataFile);
  // Looks at the candidate now (the folder's watch calls it).
  void Look();
  const QString& Folder() const { return folder_; }

 Q_SIGNALS:
  void Installed();                     // the data file now holds the candidate
  void Refused(const QString& reason);  // logged by the caller; the data file was not touched

 private:
  void Watch();

  QString folder_;
  QString candidate_;
  QString dataFile_;
  bool sourceSet_ = false;
  QFileSystemWatcher watcher_;
  QTimer settle_;   // a burst of changes (the fetcher's file beside, then its rename) is one look
  QTimer missing_;  // looks for a folder that is not there yet (the fetcher has not run)
  // The candidate looked at last (device, inode, modification time, size): looked at once,
  // installed or refused, so a refusal is said once and not at every change of the folder.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>> seen_;
};

}  // namespace selvik
