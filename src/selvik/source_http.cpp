#include "selvik/source_http.h"

#include <algorithm>

namespace selvik {

QUrl RedirectTarget(const QUrl& from, const QByteArray& location) { return from.resolved(QUrl::fromEncoded(location)); }

bool RedirectKeepsScheme(const QString& scheme, const QUrl& to) {
  // Whether the address is one Qt would follow is for Qt to tell; its scheme is ours: an
  // address QUrl calls invalid may still be read as http:// by a reader more lenient.
  return to.scheme() == scheme;
}

QByteArray ValidatorToKeep(const QByteArray& value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  return control || value.size() > kMaxValidatorBytes ? QByteArray() : value;
}

}  // namespace selvik
