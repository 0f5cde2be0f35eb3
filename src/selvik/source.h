#pragma once
// The list's source ([Update] source): an http:// or https:// URL, or a path, from which one
// list serves a room full of workstations. It is fetched every [Update] delayt seconds with
// conditional requests (ETag, Last-Modified) by `selvik fetch`, which holds no privilege;
// when the content differs from the data file and reads as a data file, it is handed over
// as a candidate in the handover folder, where the service (root, without the network)
// checks it again and installs it over the data file by the same safe save Vexlor uses.
// A failed or broken fetch keeps the list as it is.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

namespace selvik {

// A fetched list larger than this is refused, and its reading stopped once past it: the
// service runs as root and must not be made to hold whatever a server sends.
inline constexpr std::int64_t kMaxSourceBytes = std::int64_t{64} * 1024 * 1024;

// Why `bytes` cannot be a data file (empty, too large, not text), or nothing when it can.
// Invalid UTF-8 is no reason: the data file's lines are byte strings.
std::optional<QString> RefusalOfList(std::string_view bytes);

// The folder the fetcher hands its candidate over in: $SELVIK_HANDOVER_DIR, else the
// fetcher unit's state folder.
inline constexpr const char* kDefaultHandoverDir = "/var/lib/selvik-fetch";
QString HandoverFolder();
// The candidate's name in that folder.
inline constexpr const char* kCandidateName = "candidate.dat";

class SourceUpdater : public QObject {
  Q_OBJECT
 public:
  explicit SourceUpdater(QObject* parent = nullptr);
  ~SourceUpdater() override;

  // An empty source turns updating off. The first fetch follows at once; the same settings
  // again change nothing, so a reload caused by the data file's replacement does not fetch
  // again. A list that differs from `dataFile` is written whole to `candidate`.
  void Configure(const QString& source, std::int64_t intervalSeconds, const QString& dataFile,
                 const QString& candidate);
  // Fetches now unless a fetch is under way.
  void FetchNow();
  bool Fetching() const { return !reply_.isNull(); }

 Q_SIGNALS:
  void HandedOver();                   // a list that differs from the data file is the candidate now
  void Unchanged();                    // the source holds what the data file holds (or said 304)
  void Failed(const QString& reason);  // logged by the caller (no password in it); no candidate was written

 private:
  void FetchUrl(const QUrl& url);
  void FetchPath(const QString& path);
  bool RefusedRedirect(const QUrl& to);
  void OnRedirected(const QUrl& to);
  void OnMetaData();
  void OnReadyRead();
  void OnFinished();
  void Refuse(const QString& reason);
  // Failed, with the source's password (where its address has one) put out of sight.
  void Fail(QString reason);
  void Take(const QByteArray& content, const QByteArray& etag, const QByteArray& lastModified);
  bool DataFileIsOurs() const;

  QNetworkAccessManager* network_ = nullptr;
  QTimer timer_;
  QTimer kick_;  // the first fetch after Configure; a FetchNow before it makes it moot
  QString source_;
  QStringList secrets_;  // the password of source_'s address, as a message may spell it
  QString dataFile_;
  QString candidate_;
  std::int64_t intervalSeconds_ = 0;
  QPointer<QNetworkReply> reply_;
  QByteArray body_;
  QString scheme_;  // of the address asked for; every redirect must keep it
  // What the data file held when the source last said so; the validators are only worth
  // sending while the file still holds it (an edit made on this machine asks again).
  QByteArray confirmedHash_;
  QByteArray etag_;
  QByteArray lastModified_;
};

}  // namespace selvik
