#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace UpdateCore {

// What every download of the updater sends and how it guards its memory and its source; the
// manifest, the package and tracking each keep their own User-Agent and time-out.

// A GET request as tracking sends it through Qt: the User-Agent, the time-out without progress,
// HTTP/1.1 only, redirects that never lead from HTTPS to HTTP, "Accept-Encoding" "identity". The
// downloads send the same over their bounded transfer (boundedtransfer.h).
QNetworkRequest updaterGetRequest(const QUrl& url, const QString& userAgent, int transferTimeoutMs);

// What the manifest and the package downloads send besides their User-Agent, in this order:
// "Accept-Encoding" "identity", then the client headers "X-Client-Platform" "windows" and
// "X-Client-Arch".
QList<QPair<QByteArray, QByteArray>> downloadHeaders();

// Bounds what a reply holds in memory while its reader falls behind (a disk slower than the
// network): the transfer then waits instead of piling up. Every Qt reply of the updater sets it.
void boundReadBuffer(QNetworkReply* reply);

// Nothing is requested from a URL that fails the security gate's update URL rule, checked against
// itself. The refusal is the gate's text, or untrustedText when it gave none; it is logged as
// blockedLine with the text in place of %1.
bool isTrustedDownloadUrl(const QUrl& url, const QString& untrustedText, const QString& blockedLine, QString* error);

} // namespace UpdateCore
