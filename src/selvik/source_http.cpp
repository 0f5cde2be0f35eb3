#include "selvik/source_http.h"

#include <algorithm>

namespace selvik {

QUrl RedirectTarget(const QUrl& from, const QByteArray& location) { return from.resolved(QUrl::fromEncoded(location)); }

bool RedirectKeepsScheme(const QString& scheme, const QUrl& to) { return !to.isValid() || to.scheme() == scheme; }

QByteArray ValidatorToKeep(const QByteArray& value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  return control || value.size() > kMaxValidatorBytes ? QByteArray() : value;
}

}  // namespace selvik
