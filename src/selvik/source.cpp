#include "selvik/source.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "platform/os/files.h"
#include "selvik/source_http.h"

namespace selvik {
namespace {

constexpr std::int64_t kDefaultIntervalSeconds = 3600;
constexpr int kMaxRedirects = 5;
constexpr int kTransferTimeoutMs = 120000;

QByteArray HashOf(std::string_view bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256);
}

bool IsWebScheme(const QString& scheme) {
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

}  // namespace

QString HandoverFolder() {
  const QByteArray named = qgetenv("SELVIK_HANDOVER_DIR");
  return named.isEmpty() ? QString::fromLatin1(kDefaultHandoverDir) : QString::fromLocal8Bit(named);
}

std::optional<QString> RefusalOfList(std::string_view bytes) {
  // A data file begins with its banner: an empty reply is a cut or broken one, and taking it
  // would lift every ban in the room.
  if (bytes.empty()) return QStringLiteral("the list is empty");
  if (static_cast<std::int64_t>(bytes.size()) > kMaxSourceBytes)
    return QStringLiteral("the list is larger than %1 bytes").arg(kMaxSourceBytes);
  if (bytes.find('\0') != std::string_view::npos) return QStringLiteral("the list is not text (it holds NUL bytes)");
  return std::nullopt;
}

SourceUpdater::SourceUpdater(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::VeryCoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &SourceUpdater::FetchNow);
  kick_.setSingleShot(true);
  kick_.setInterval(0);
  connect(&kick_, &QTimer::timeout, this, &SourceUpdater::FetchNow);
}

SourceUpdater::~SourceUpdater() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
    delete reply_.data();
  }
}

void SourceUpdater::Configure(const QString& source, std::int64_t intervalSeconds, const QString& dataFile,
                              const QString& candidate) {
  const QString trimmed = source.trimmed();
  if (intervalSeconds <= 0) intervalSeconds = kDefaultIntervalSeconds;
  if (trimmed == source_ && intervalSeconds == intervalSeconds_ && dataFile == dataFile_ && candidate == candidate_)
    return;
  if (trimmed != source_ || dataFile != dataFile_ || candidate != candidate_) {
    if (reply_) {
      reply_->disconnect(this);
      reply_->abort();
      reply_->deleteLater();
      reply_.clear();
    }
    confirmedHash_.clear();
    etag_.clear();
    lastModified_.clear();
  }
  source_ = trimmed;
  // The forms a password in the address may take in a message, Qt's own among them.
  secrets_.clear();
  const QUrl parsed(source_, QUrl::TolerantMode);
  for (const auto form : {QUrl::FullyDecoded, QUrl::FullyEncoded, QUrl::PrettyDecoded}) {
    const QString password = parsed.password(form);
    if (!password.isEmpty() && !secrets_.contains(password)) secrets_ << password;
  }
  dataFile_ = dataFile;
  candidate_ = candidate;
  intervalSeconds_ = intervalSeconds;
  timer_.stop();
  kick_.stop();
  if (source_.isEmpty()) return;
  const std::int64_t intervalMs =
      std::min<std::int64_t>(intervalSeconds_, std::numeric_limits<int>::max() / 1000) * 1000;
  timer_.start(static_cast<int>(intervalMs));
  kick_.start();
}

void SourceUpdater::FetchNow() {
  kick_.stop();
  if (source_.isEmpty() || reply_) return;
  if (dataFile_.isEmpty() || candidate_.isEmpty()) {
    Fail(QStringLiteral("there is no data file to update from %1").arg(source_));
    return;
  }
  if (source_.startsWith(QLatin1Char('/'))) {
    FetchPath(source_);
    return;
  }
  const QUrl url(source_, QUrl::StrictMode);
  if (url.isValid() && url.isLocalFile()) {
    FetchPath(url.toLocalFile());
  } else if (url.isValid() && IsWebScheme(url.scheme()) && !url.host().isEmpty()) {
    FetchUrl(url);
  } else {
    Fail(QStringLiteral("the source %1 is neither an http:// or https:// address nor "
                        "an absolute path")
             .arg(source_));
  }
}

void SourceUpdater::FetchPath(const QString& path) {
  const std::string name = path.toStdString();
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && st.st_size > kMaxSourceBytes) {
    Fail(QStringLiteral("the list at %1 is larger than %2 bytes").arg(path, QString::number(kMaxSourceBytes)));
    return;
  }
  const auto bytes = os::ReadWholeFile(name);
  if (!bytes) {
    Fail(QStringLiteral("cannot read the list at %1").arg(path));
    return;
  }
  Take(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())), {}, {});
}

void SourceUpdater::FetchUrl(const QUrl& url) {
  if (!network_) network_ = new QNetworkAccessManager(this);
  if (!DataFileIsOurs()) {
    etag_.clear();
    lastModified_.clear();
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  request.setTransferTimeout(kTransferTimeoutMs);
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Selvik"));
  if (!etag_.isEmpty()) request.setRawHeader("If-None-Match", etag_);
  if (!lastModified_.isEmpty()) request.setRawHeader("If-Modified-Since", lastModified_);
  body_.clear();
  scheme_ = url.scheme();
  reply_ = network_->get(request);
  connect(reply_, &QNetworkReply::redirected, this, &SourceUpdater::OnRedirected);
  connect(reply_, &QNetworkReply::metaDataChanged, this, &SourceUpdater::OnMetaData);
  connect(reply_, &QNetworkReply::readyRead, this, &SourceUpdater::OnReadyRead);
  connect(reply_, &QNetworkReply::finished, this, &SourceUpdater::OnFinished);
}

bool SourceUpdater::RefusedRedirect(const QUrl& to) {
  // An https source sent on to http would hand the list to anyone on the way; a plain one
  // sent anywhere else is not what the administrator wrote.
  if (RedirectKeepsScheme(scheme_, to)) return false;
  Refuse(QStringLiteral("%1 redirects to another scheme (%2)").arg(source_, to.toDisplayString(QUrl::RemoveUserInfo)));
  return true;
}

void SourceUpdater::OnRedirected(const QUrl& to) {
  // The reply already names the target by now: the scheme compared is the one asked for.
  if (!RefusedRedirect(to)) Q_EMIT reply_->redirectAllowed();
}

void SourceUpdater::OnMetaData() {
  if (!reply_) return;
  // Seen on the head already, before Qt refuses a scheme it cannot fetch in words of its own.
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 300 && status < 400 && reply_->hasRawHeader("Location") &&
      RefusedRedirect(RedirectTarget(reply_->url(), reply_->rawHeader("Location"))))
    return;
  bool known = false;
  const qint64 announced = reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
  if (known && announced > kMaxSourceBytes)
    Refuse(QStringLiteral("%1 announces %2 bytes, more than %3")
               .arg(source_, QString::number(announced), QString::number(kMaxSourceBytes)));
}

void SourceUpdater::OnReadyRead() {
  if (!reply_) return;
  const QByteArray chunk = reply_->read(kMaxSourceBytes + 1 - body_.size());
  body_ += chunk;
  if (body_.size() > kMaxSourceBytes) {
    Refuse(QStringLiteral("%1 sends more than %2 bytes").arg(source_, QString::number(kMaxSourceBytes)));
  } else if (chunk.contains('\0')) {
    Refuse(QStringLiteral("the list from %1 is not text (it holds NUL bytes)").arg(source_));
  }
}

void SourceUpdater::Fail(QString reason) {
  // The journal is read by more than root: an address's password never goes into it.
  for (const QString& secret : secrets_) reason.replace(secret, QStringLiteral("***"));
  Q_EMIT Failed(reason);
}

void SourceUpdater::Refuse(const QString& reason) {
  // Ended here rather than in OnFinished: a reply aborted while it waits on a redirect's
  // verdict never finishes.
  QNetworkReply* reply = reply_.data();
  reply_.clear();
  body_.clear();
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
  Fail(reason);
}

void SourceUpdater::OnFinished() {
  QNetworkReply* reply = reply_.data();
  if (!reply) return;
  reply_.clear();
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError) {
    Fail(status >= 400 ? QStringLiteral("cannot fetch %1: the server answered %2").arg(source_, QString::number(status))
                       : QStringLiteral("cannot fetch %1: %2").arg(source_, reply->errorString()));
    return;
  }
  if (status == 304) {
    Q_EMIT Unchanged();
    return;
  }
  if (status != 200) {
    Fail(QStringLiteral("cannot fetch %1: the server answered %2").arg(source_, QString::number(status)));
    return;
  }
  if (reply->bytesAvailable() > 0) {
    reply_ = reply;
    OnReadyRead();
    if (!reply_) return;  // refused
    reply_.clear();
  }
  const QByteArray content = std::exchange(body_, QByteArray());
  Take(content, reply->rawHeader("ETag"), reply->rawHeader("Last-Modified"));
}

bool SourceUpdater::DataFileIsOurs() const {
  if (confirmedHash_.isEmpty()) return false;
  const auto bytes = os::ReadWholeFile(dataFile_.toStdString());
  return bytes && HashOf(*bytes) == confirmedHash_;
}

void SourceUpdater::Take(const QByteArray& content, const QByteArray& etag, const QByteArray& lastModified) {
  const std::string_view bytes(content.constData(), static_cast<size_t>(content.size()));
  if (const auto refusal = RefusalOfList(bytes)) {
    Fail(QStringLiteral("%1 from %2 is refused").arg(*refusal, source_));
    return;
  }
  // A data file the fetcher may not read counts as different: the service compares again.
  const auto current = os::ReadWholeFile(dataFile_.toStdString());
  const bool same = current && *current == bytes;
  // Handing an equal list over would wake the service for nothing. Readable by all, as the
  // data file is: the service reads it without any right over the fetcher's files. Whole,
  // by a rename, so the service never reads half of it; never through a link.
  std::string why;
  if (!same && !os::ReplaceFileAtName(candidate_.toStdString(), bytes, 0644, &why)) {
    Fail(QStringLiteral("cannot hand the list from %1 over in %2: %3")
             .arg(source_, candidate_, QString::fromStdString(why)));
    return;
  }
  confirmedHash_ = HashOf(bytes);
  etag_ = ValidatorToKeep(etag);
  lastModified_ = ValidatorToKeep(lastModified);
  if (same) {
    Q_EMIT Unchanged();
  } else {
    Q_EMIT HandedOver();
  }
}

}  // namespace selvik
