/*
 * Installs what the unprivileged fetcher leaves in the handover folder. Look opens the candidate
 * without following links, and when it is a new regular file within the size bound that passes
 * RefusalOfList, is newer than the data file and differs from it, Look replaces the data file and
 * emits Installed. Other outcomes emit Refused, once per candidate state. Configure switches this
 * on or off, Watch keeps the folder watched and retries every 10 s while it cannot, and folder
 * changes settle for 100 ms before a Look.
 */
#include "selvik/handover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os/files.h"
#include "platform/os/unique_fd.h"
#include "selvik/source.h"

namespace selvik {

namespace {
constexpr int kSettleMs = 100;
constexpr int kMissingLookMs = 10000;

// The whole time in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
}  // namespace

Handover::Handover(QString folder, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      candidate_(folder_ + QLatin1Char('/') + QLatin1String(kCandidateName)) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &Handover::Look);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
  missing_.setInterval(kMissingLookMs);
  connect(&missing_, &QTimer::timeout, this, [this] {
    Watch();
    // Once the folder is watched the retry timer has stopped, and one Look catches a candidate
    // written while it was not watched.
    if (!missing_.isActive()) Look();
  });
}

void Handover::Configure(bool sourceSet, const QString& dataFile) {
  // An unchanged call returns early and keeps seen_, so the same candidate is not reported again.
  if (sourceSet == sourceSet_ && dataFile == dataFile_) return;
  sourceSet_ = sourceSet;
  dataFile_ = dataFile;
  // A new configuration forgets the last candidate seen, so that candidate is judged again against
  // the new data file.
  seen_.reset();
  if (!sourceSet_ || dataFile_.isEmpty()) {
    if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
    missing_.stop();
    settle_.stop();
    return;
  }
  Watch();
  Look();
}

void Handover::Watch() {
  if (watcher_.directories().contains(folder_) || watcher_.addPath(folder_)) {
    missing_.stop();
  } else if (!missing_.isActive()) {
    missing_.start();
  }
}

void Handover::Look() {
  if (!sourceSet_ || dataFile_.isEmpty()) return;
  const std::string path = candidate_.toStdString();
  // Never through a link, and never waiting on a FIFO: the folder is the fetcher's, and
  // what it holds is believed no further than what it is.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return;
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
  if (!fd) {
    const int error = errno;
    struct stat link {};
    ::lstat(path.c_str(), &link);
    // A candidate that cannot be opened is keyed by its lstat data with mode -1, so its refusal is
    // emitted once until the entry itself changes; ELOOP is what O_NOFOLLOW gives for a symbolic
    // link.
    const auto identity = std::make_tuple(std::uint64_t{link.st_dev}, std::uint64_t{link.st_ino},
                                          Nanoseconds(link.st_mtim), std::int64_t{link.st_size}, std::int64_t{-1});
    if (seen_ == identity) return;
    seen_ = identity;
    Q_EMIT Refused(QStringLiteral("the candidate %1 cannot be opened: %2")
                       .arg(candidate_, error == ELOOP ? QStringLiteral("it is a symbolic link")
                                                       : QString::fromLocal8Bit(std::strerror(error))));
    return;
  }
  // Device, inode, modification time, size and mode identify a candidate, so one renamed into
  // place or rewritten is looked at again.
  const auto identity = std::make_tuple(std::uint64_t{st.st_dev}, std::uint64_t{st.st_ino}, Nanoseconds(st.st_mtim),
                                        std::int64_t{st.st_size}, std::int64_t{st.st_mode});
  if (seen_ == identity) return;
  struct stat data {};
  // Saved on this machine since the candidate was written: the next fetch decides.
  if (::stat(dataFile_.toStdString().c_str(), &data) == 0 && Nanoseconds(data.st_mtim) >= Nanoseconds(st.st_mtim))
    return;
  // seen_ is set only after the age test, so a candidate that was older than the data file is
  // judged again on the next Look.
  seen_ = identity;
  if (!S_ISREG(st.st_mode)) {
    Q_EMIT Refused(QStringLiteral("the candidate %1 is no regular file").arg(candidate_));
    return;
  }
  if (st.st_size > kMaxSourceBytes) {
    Q_EMIT Refused(QStringLiteral("the candidate %1 is larger than %2 bytes").arg(candidate_).arg(kMaxSourceBytes));
    return;
  }
  QFile file;
  // The QFile borrows the descriptor without closing it; the UniqueFd still owns it and closes it.
  if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    Q_EMIT Refused(QStringLiteral("the candidate %1 cannot be read: %2").arg(candidate_, file.errorString()));
    return;
  }
  // One byte past the bound: a file that grew since fstat is refused, not cut.
  const QByteArray content = file.read(kMaxSourceBytes + 1);
  if (file.error() != QFileDevice::NoError) {
    Q_EMIT Refused(QStringLiteral("the candidate %1 cannot be read: %2").arg(candidate_, file.errorString()));
    return;
  }
  const std::string_view bytes(content.constData(), static_cast<std::size_t>(content.size()));
  // The fetcher checked it already; it holds no privilege, and is believed no further.
  if (const auto refusal = RefusalOfList(bytes)) {
    Q_EMIT Refused(QStringLiteral("%1 in the candidate %2 is refused").arg(*refusal, candidate_));
    return;
  }
  const std::string dataPath = dataFile_.toStdString();
  const auto current = os::ReadWholeFile(dataPath);
  // Content equal to the data file's ends quietly, with neither a replace nor Installed.
  if (current && *current == bytes) return;
  std::string why;
  if (!os::ReplaceFile(dataPath, bytes, &why)) {
    Q_EMIT Refused(QStringLiteral("cannot replace the data file %1 with the candidate %2: %3")
                       .arg(dataFile_, candidate_, QString::fromStdString(why)));
    return;
  }
  Q_EMIT Installed();
}

}  // namespace selvik
