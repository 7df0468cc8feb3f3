/*
 * Builds the header lists for requests and asks a SecurityManager made for the call about a
 * download URL, logging and passing on the reason when it refuses.
 */
#include "downloadrequest.h"

#include "operationerror.h"
#include "platformselection.h"
#include "securitymanager.h"
#include "updatelogger.h"

#include <QUrl>

namespace UpdateCore {

QList<QPair<QByteArray, QByteArray>> updaterRequestHeaders()
{
    // Asks for a body without content coding, so that the bytes received can be counted against
    // the file's own size.
    return { { "Accept-Encoding", "identity" } };
}

QList<QPair<QByteArray, QByteArray>> downloadHeaders()
{
    return updaterRequestHeaders()
        + QList<QPair<QByteArray, QByteArray>> { { "X-Client-Platform", "windows" },
              { "X-Client-Arch", clientArchHeader() } };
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
