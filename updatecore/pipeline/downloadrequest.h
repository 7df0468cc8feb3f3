#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QUrl;

namespace UpdateCore {

// What every request of the updater sends and how it guards its source; the manifest, the
// package and tracking each keep their own User-Agent and time-out, and all of them go over the
// one bounded transfer (boundedtransfer.h).

// What every request of the updater sends besides its User-Agent: "Accept-Encoding" "identity".
// Tracking sends these alone.
QList<QPair<QByteArray, QByteArray>> updaterRequestHeaders();

// What the manifest and the package downloads send besides their User-Agent, in this order:
// updaterRequestHeaders(), then the client headers "X-Client-Platform" "windows" and
// "X-Client-Arch".
QList<QPair<QByteArray, QByteArray>> downloadHeaders();

// Nothing is requested from a URL that fails the security gate's update URL rule, checked against
// itself. The refusal is the gate's text, or untrustedText when it gave none; it is logged as
// blockedLine with the text in place of %1.
bool isTrustedDownloadUrl(const QUrl& url, const QString& untrustedText, const QString& blockedLine, QString* error);

} // namespace UpdateCore
