#pragma once
// The properties of what the list's fetch takes from a server for any answer: a list is
// refused exactly when it is empty, too large or holds a NUL, and a list taken gives rules
// that match every entry line it holds, in any case of ASCII letters; a redirect is
// followed only within the scheme asked on, and always to a relative target; and a
// validator goes back in a request only as one header's value.
#include <QByteArray>
#include <QUrl>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "list_core/lines.h"
#include "selvik/rules.h"
#include "selvik/source.h"
#include "selvik/source_http.h"

namespace fuzz {

inline std::string CheckList(std::string_view bytes) {
  const bool refused = selvik::RefusalOfList(bytes).has_value();
  const bool want = bytes.empty() || bytes.size() > static_cast<std::size_t>(selvik::kMaxSourceBytes) ||
                    bytes.find('\0') != std::string_view::npos;
  if (refused != want) return "a list refused, or taken, for no reason of the three";
  if (refused) return {};
  std::string why;
  const std::unique_ptr<selvik::Rules> rules = selvik::Rules::FromDataFile(bytes, &why);
  if (!rules) return "a list taken from the source is no data file: " + why;
  std::size_t entries = 0;
  std::string failure;
  prohibition::ForEachLine(bytes, [&](std::string_view line) {
    if (!failure.empty() || line.empty() || line.find('\t') == std::string_view::npos) return;
    const std::size_t index = entries++;
    const auto found = rules->Find(line);
    if (!found) {
      failure = "an entry line does not match itself";
      return;
    }
    // The first equal entry: this one, or one before it.
    if (*found > index) {
      failure = "an entry line matches a later entry first";
      return;
    }
    std::string flipped(line);
    for (char& c : flipped) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    if (!rules->Matches(flipped)) failure = "an entry line in the other case of its ASCII letters does not match";
  });
  if (!failure.empty()) return failure;
  if (rules->EntryCount() > entries) return "more entries than entry lines";
  return {};
}

inline std::string CheckHeaders(std::string_view location, std::string_view validator, bool https) {
  const QString scheme = https ? QStringLiteral("https") : QStringLiteral("http");
  const QUrl from(scheme + QStringLiteral("://lists.example/room/list.dat"));
  const QByteArray named(location.data(), static_cast<qsizetype>(location.size()));
  const QUrl to = selvik::RedirectTarget(from, named);
  const bool kept = selvik::RedirectKeepsScheme(scheme, to);
  if (kept && to.scheme() != scheme) return "a redirect to another scheme is followed";
  if (https && kept && to.scheme() == QStringLiteral("http")) return "an https source is sent on to http";
  const QUrl relative = QUrl::fromEncoded(named);
  if (relative.isValid() && relative.scheme().isEmpty() && !kept) return "a relative redirect is refused";

  const QByteArray value(validator.data(), static_cast<qsizetype>(validator.size()));
  const QByteArray sent = selvik::ValidatorToKeep(value);
  for (const char c : sent) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return "a validator with a control byte goes back to the server";
  }
  if (sent.size() > selvik::kMaxValidatorBytes) return "a validator past the bound goes back";
  if (!sent.isEmpty() && sent != value) return "a validator goes back changed";
  bool clean = value.size() <= selvik::kMaxValidatorBytes;
  for (const char c : value) clean = clean && !((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f);
  if (clean && sent != value) return "a clean validator is not sent back";
  return {};
}

inline std::string CheckSource(std::string_view input) {
  Input in(input);
  const std::uint8_t control = in.Byte();
  const std::string_view location = in.Sized(120);
  const std::string_view validator = in.Sized(255);
  if (std::string broken = CheckHeaders(location, validator, control & 1); !broken.empty()) return broken;
  return CheckList(in.Rest());
}

}  // namespace fuzz
