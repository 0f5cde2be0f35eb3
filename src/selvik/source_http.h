#pragma once
// What the list's fetch takes from an HTTP server's answer: where a redirect leads and
// whether it is followed, and the validators sent back with the next, conditional,
// request. The server is the room's, but whoever sits on the way of an http:// source
// speaks for it. Pure functions.
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace selvik {

// The address a redirect's Location names, from the address that answered.
QUrl RedirectTarget(const QUrl& from, const QByteArray& location);

// Whether a fetch asked over `scheme` follows a redirect to `to`: only within that scheme.
// An https:// source sent on to http:// would hand the list to anyone on the way; a plain
// one sent anywhere else is not what the administrator wrote. A target of the same scheme
// that is no address is left for the fetch to fail on.
bool RedirectKeepsScheme(const QString& scheme, const QUrl& to);

// A validator (ETag, Last-Modified) as the next request may send it back (If-None-Match,
// If-Modified-Since): empty where it could not be one header's value — a control byte
// would end the header or start another in our request — or is longer than any server
// writes one.
QByteArray ValidatorToKeep(const QByteArray& value);
inline constexpr qsizetype kMaxValidatorBytes = 1024;

}  // namespace selvik
