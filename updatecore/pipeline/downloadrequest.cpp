#include "downloadrequest.h"

#include "operationerror.h"
#include "platformselection.h"
#include "securitymanager.h"
#include "updatelogger.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace UpdateCore {
namespace {

// What one reply may hold while the cache file's disk is slower than the network.
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;

} // namespace

QNetworkRequest updaterGetRequest(const QUrl& url, const QString& userAgent, int transferTimeoutMs)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

QList<QPair<QByteArray, QByteArray>> downloadHeaders()
{
    return { { "Accept-Encoding", "identity" }, { "X-Client-Platform", "windows" },
        { "X-Client-Arch", clientArchHeader() } };
}

void boundReadBuffer(QNetworkReply* reply)
{
    reply->setReadBufferSize(kReadBufferBytes);
}

bool isTrustedDownloadUrl(const QUrl& url, const QString& untrustedText, const QString& blockedLine, QString* error)
{
    Security::SecurityManager security;
    QString trustError;
    if (security.isTrustedUpdateUrl(url, url, trustError))
        return true;
    const QString text = trustError.isEmpty() ? untrustedText : trustError;
    UpdateLogger::log(blockedLine.arg(text));
    return fail(error, text);
}

} // namespace UpdateCore
