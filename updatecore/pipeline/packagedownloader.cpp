#include "packagedownloader.h"

#include "hashverifier.h"
#include "installscope.h"
#include "operationerror.h"
#include "platformselection.h"
#include "runtimepaths.h"
#include "securitymanager.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/sha256.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace UpdateCore {
namespace {

const QString kCancelledDownloadError = QStringLiteral("Download was cancelled.");
const QString kWriteError = QStringLiteral("Failed to write the downloaded package to the update cache.");
const QString kFlushError = QStringLiteral("Failed to flush the downloaded package to the update cache.");
const QString kRestartError = QStringLiteral("Failed to restart the cached package download.");
// Qt reports its own transfer time-out as a cancelled operation; the text says what happened.
const QString kTransferTimeoutError = QStringLiteral("The transfer timed out.");

constexpr int kMaxAttempts = 5;
constexpr int kTransferTimeoutMs = 60000;
constexpr int kCancelPollMs = 100;
// What one reply may hold while the cache file's disk is slower than the network.
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;
constexpr qint64 kHashReadBlock = 1024 * 1024;

unsigned long pauseAfterAttempt(int attempt)
{
    switch (attempt) {
    case 1:
        return 750;
    case 2:
        return 1500;
    case 3:
        return 3000;
    default:
        return 5000;
    }
}

QString cacheFileName(const AppManifest& manifest)
{
    QString name = QStringLiteral("%1-%2.zip").arg(manifest.appName, manifest.version);
    for (const QChar character : { QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char(' ') })
        name.replace(character, QLatin1Char('_'));
    return name;
}

bool isManifestComplete(const AppManifest& manifest)
{
    return !manifest.appName.isEmpty() && !manifest.version.isEmpty() && !manifest.zipUrl.isEmpty()
        && !manifest.zipSha256.isEmpty() && !manifest.mainExe.isEmpty() && !manifest.installerSha256.isEmpty()
        && !manifest.mainExeSha256.isEmpty() && manifest.zipSize >= 1;
}

void log(const QString& message)
{
    UpdateLogger::log(message);
}

// The first byte of a "Content-Range: bytes START-END/TOTAL" value, or -1 when it has none.
qint64 contentRangeStart(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    const qsizetype dash = text.indexOf('-');
    if (!text.startsWith("bytes ") || dash < 0)
        return -1;
    const QByteArray start = text.mid(6, dash - 6);
    if (start.isEmpty())
        return -1;
    for (const char c : start) {
        if (c < '0' || c > '9')
            return -1;
    }
    bool ok = false;
    const qint64 number = start.toLongLong(&ok);
    return ok ? number : -1;
}

QString sizeMismatchText(qint64 expected, qint64 received)
{
    return QStringLiteral("Package size mismatch. Expected %1 bytes and received %2 bytes.")
        .arg(QString::number(expected), QString::number(received));
}

// The part of the cache file an attempt keeps, hashed before the attempt appends to it.
bool hashKeptPart(QFile& file, qint64 size, Platform::Sha256& digest)
{
    if (!file.seek(0))
        return false;
    QByteArray block(kHashReadBlock, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const qint64 count = file.read(block.data(), qMin(kHashReadBlock, size - done));
        if (count <= 0 || !digest.add(block.constData(), size_t(count)))
            return false;
        done += count;
    }
    return true;
}

} // namespace

bool isUnrecoverableNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

QString cacheDirectoryPath()
{
    return QDir::cleanPath(scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).cacheDirectory);
}

void setClientHeaders(QNetworkRequest& request)
{
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("X-Client-Platform", "windows");
    request.setRawHeader("X-Client-Arch", clientArchHeader());
}

void boundReadBuffer(QNetworkReply* reply)
{
    reply->setReadBufferSize(kReadBufferBytes);
}

PackageDownloader::PackageDownloader(QObject* parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
{
}

bool PackageDownloader::download(
    const AppManifest& manifest, QString* packagePath, QString* error, const std::function<bool()>& cancel)
{
    if (packagePath)
        *packagePath = QString();
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };

    if (!isManifestComplete(manifest))
        return fail(QStringLiteral("Manifest is incomplete for package download."));

    const QUrl url(manifest.zipUrl, QUrl::TolerantMode);
    {
        Security::SecurityManager security;
        QString trustError;
        if (!security.isTrustedUpdateUrl(url, url, trustError)) {
            const QString text = trustError.isEmpty() ? QStringLiteral("The package URL is not trusted.") : trustError;
            log(QStringLiteral("download blocked: %1").arg(text));
            return fail(text);
        }
    }

    const QString cacheDirectory = cacheDirectoryPath();
    QDir().mkpath(cacheDirectory);
    const QString filePath = QDir::cleanPath(cacheDirectory + QLatin1Char('/') + cacheFileName(manifest));
    QFile::remove(filePath); // a download always starts from byte 0; resuming is only between attempts

    emit statusMessage(QStringLiteral("download started"));
    log(QStringLiteral("download started: %1").arg(manifest.zipUrl));

    const qint64 expectedSize = manifest.zipSize;
    QString recordedError;
    // The SHA-256 of the file's bytes, taken as they are written: the file is not read again.
    std::unique_ptr<Platform::Sha256> digest;
    auto generalFailure = [&]() {
        QFile::remove(filePath);
        log(QStringLiteral("download failed: %1").arg(recordedError));
        return fail(QStringLiteral("Failed to download package: %1").arg(recordedError));
    };

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        if (cancel && cancel()) {
            QFile::remove(filePath);
            return fail(kCancelledDownloadError);
        }

        const qint64 existingSize = QFileInfo(filePath).size();
        const qint64 resumeOffset = existingSize > 0 && existingSize < expectedSize ? existingSize : 0;

        QFile file(filePath);
        const QIODevice::OpenMode mode
            = resumeOffset > 0 ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
        if (Platform::Faults::take("file.openWrite", filePath.toStdWString()) != 0 || !file.open(mode))
            return fail(QStringLiteral("Failed to create package cache file: %1").arg(filePath));
        digest = std::make_unique<Platform::Sha256>();
        if (resumeOffset > 0) {
            if (!hashKeptPart(file, resumeOffset, *digest) || !file.seek(resumeOffset)) {
                file.close();
                QFile::remove(filePath);
                return fail(QStringLiteral("Failed to resume the package cache file: %1").arg(filePath));
            }
            emit statusMessage(QStringLiteral("resuming download"));
            log(QStringLiteral("download retry %1: resuming from byte %2").arg(QString::number(attempt), QString::number(resumeOffset)));
        }

        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader,
            QStringLiteral("ZentrovaUpdater/1.0 (Windows; %1; %2)")
                .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture()));
        request.setTransferTimeout(transferTimeoutHook ? transferTimeoutHook() : kTransferTimeoutMs);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        setClientHeaders(request);
        if (resumeOffset > 0)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeOffset) + '-');

        QNetworkReply* reply = m_networkManager->get(request);
        boundReadBuffer(reply);
        bool resumeChecked = false;
        bool writeBody = false;
        bool cancelled = false;
        bool abortedHere = false;
        bool wrongRange = false; // a 206 that starts neither at the file's end nor at byte 0
        qint64 oversizedBytes = -1; // what the file would have held once the reply passed zipSize
        qint64 progressOffset = resumeOffset;

        // Only a 200 or a 206 carries package bytes: the body of any other answer (an error page)
        // never reaches the file, which then stays as it was when the attempt began.
        auto resumeCheck = [&]() {
            if (resumeChecked)
                return true;
            resumeChecked = true;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 200 && status != 206)
                return true;
            const qint64 start = status == 206 ? contentRangeStart(reply->rawHeader("Content-Range")) : 0;
            if (start != resumeOffset && start != 0) {
                // Bytes from anywhere else cannot be placed: dropped, and the whole file is asked for.
                wrongRange = true;
                return true;
            }
            writeBody = true;
            if (start == resumeOffset)
                return true;
            if (!file.resize(0) || !file.seek(0)) {
                recordedError = kRestartError;
                return false;
            }
            digest = std::make_unique<Platform::Sha256>();
            progressOffset = 0;
            emit statusMessage(QStringLiteral("server restarted download from the beginning"));
            log(QStringLiteral("download retry %1: server ignored range request, restarting from byte 0").arg(attempt));
            return true;
        };
        auto appendAvailable = [&]() {
            if (!reply->isOpen())
                return true; // aborted: nothing left to read
            const QByteArray data = reply->readAll();
            if (data.isEmpty() || !writeBody)
                return true;
            // A reply never makes the file larger than the package: a hostile or broken server
            // could otherwise fill the volume.
            if (file.pos() + data.size() > expectedSize) {
                oversizedBytes = file.pos() + data.size();
                return false;
            }
            if (Platform::Faults::take("file.write", filePath.toStdWString()) != 0 || file.write(data) != data.size()) {
                recordedError = kWriteError;
                return false;
            }
            digest->add(data.constData(), size_t(data.size()));
            return true;
        };
        auto abortReply = [&]() {
            abortedHere = true;
            reply->abort();
        };

        QEventLoop loop;
        QTimer cancelTimer;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
            if (!resumeCheck() || wrongRange || !appendAvailable())
                abortReply();
        });
        connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
            if (resumeChecked && !writeBody)
                return;
            const qint64 done = qMin(progressOffset + qMax<qint64>(received, 0), expectedSize);
            emit downloadProgress(int(done * 100 / expectedSize));
        });
        if (cancel) {
            cancelTimer.setInterval(kCancelPollMs);
            connect(&cancelTimer, &QTimer::timeout, &loop, [&]() {
                if (!cancel())
                    return;
                cancelled = true;
                recordedError = kCancelledDownloadError;
                cancelTimer.stop();
                abortReply();
            });
            cancelTimer.start();
        }
        if (!reply->isFinished())
            loop.exec();
        cancelTimer.stop();

        if (cancelled || (cancel && cancel())) {
            reply->deleteLater();
            file.close();
            QFile::remove(filePath);
            return fail(recordedError.isEmpty() ? kCancelledDownloadError : recordedError);
        }

        if (!resumeCheck()) {
            reply->deleteLater();
            file.close();
            QFile::remove(filePath);
            return fail(recordedError);
        }

        if (recordedError.isEmpty() && oversizedBytes < 0)
            appendAvailable();
        if (recordedError.isEmpty() && !file.flush())
            recordedError = kFlushError;
        file.close();
        if (oversizedBytes >= 0) {
            reply->deleteLater();
            QFile::remove(filePath);
            log(QStringLiteral("hash verification failed: zip size mismatch"));
            return fail(sizeMismatchText(expectedSize, oversizedBytes));
        }
        if (!recordedError.isEmpty()) {
            reply->deleteLater();
            return generalFailure();
        }

        const qint64 cachedSize = QFileInfo(filePath).size();
        QNetworkReply::NetworkError replyError = reply->error();
        QString replyErrorText = reply->errorString();
        if (replyError == QNetworkReply::OperationCanceledError && !abortedHere) {
            // Nothing here aborted it, so Qt's transfer time-out did: retried like any time-out.
            replyError = QNetworkReply::TimeoutError;
            replyErrorText = kTransferTimeoutError;
        }
        if (replyError == QNetworkReply::RemoteHostClosedError) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if ((status == 0 || (status >= 200 && status <= 299)) && cachedSize > 0 && cachedSize == expectedSize) {
                log(QStringLiteral("download completed after remote host closed the connection; continuing with "
                                   "size/hash verification"));
                replyError = QNetworkReply::NoError;
            }
        }

        if (wrongRange) {
            // An empty file makes the next attempt ask for the whole package, without a range.
            const QString text = QStringLiteral("The server sent a range that does not start at byte %1.")
                                     .arg(QString::number(resumeOffset));
            if (!QFile::resize(filePath, 0) || attempt == kMaxAttempts) {
                recordedError = attempt == kMaxAttempts ? text : kRestartError;
                reply->deleteLater();
                return generalFailure();
            }
            log(QStringLiteral("download retry %1/%2: %3")
                    .arg(QString::number(attempt), QString::number(kMaxAttempts), text));
        } else if (replyError == QNetworkReply::NoError) {
            if (cachedSize < expectedSize && attempt < kMaxAttempts) {
                log(QStringLiteral("download retry %1/%2: expected %3 bytes but only %4 bytes are cached")
                        .arg(QString::number(attempt), QString::number(kMaxAttempts),
                            QString::number(expectedSize), QString::number(cachedSize)));
            } else {
                reply->deleteLater();
                recordedError.clear();
                break;
            }
        } else if (isUnrecoverableNetworkError(replyError) || attempt == kMaxAttempts) {
            recordedError = replyErrorText;
            reply->deleteLater();
            return generalFailure();
        } else {
            log(QStringLiteral("download retry %1/%2: %3").arg(QString::number(attempt), QString::number(kMaxAttempts), replyErrorText));
        }

        m_networkManager->clearConnectionCache();
        reply->deleteLater();
        const unsigned long pause = pauseAfterAttempt(attempt);
        if (pauseBetweenAttempts)
            pauseBetweenAttempts(pause);
        else
            QThread::msleep(pause);
    }

    emit downloadProgress(100);
    emit statusMessage(QStringLiteral("download finished"));
    log(QStringLiteral("download finished: %1").arg(filePath));

    // A digest that failed along the way is taken from the file instead.
    const QString written = digest ? QString::fromStdString(digest->finishHex()) : QString();
    if (!verifyPackage(filePath, expectedSize, manifest.zipSha256, written, error))
        return false;
    if (packagePath)
        *packagePath = filePath;
    return true;
}

// The downloaded file counts only with exactly the listed size and the listed SHA-256; any other
// file is deleted. writtenSha256 is the digest of the bytes as they were written, empty when the
// file must be read for it.
bool PackageDownloader::verifyPackage(const QString& filePath, qint64 expectedSize, const QString& expectedSha256,
    const QString& writtenSha256, QString* error)
{
    const qint64 finalSize = QFileInfo(filePath).size();
    if (finalSize != expectedSize) {
        QFile::remove(filePath);
        log(QStringLiteral("hash verification failed: zip size mismatch"));
        return fail(error, sizeMismatchText(expectedSize, finalSize));
    }
    if (writtenSha256.isEmpty() ? !HashVerifier::verify(filePath, expectedSha256)
                                : !HashVerifier::verifyDigest(filePath, writtenSha256, expectedSha256)) {
        QFile::remove(filePath);
        log(QStringLiteral("hash verification failed: zip sha256 mismatch"));
        return fail(error, QStringLiteral("Package SHA256 verification failed."));
    }

    emit statusMessage(QStringLiteral("hash verified"));
    log(QStringLiteral("hash verified: %1").arg(filePath));
    return true;
}

} // namespace UpdateCore
