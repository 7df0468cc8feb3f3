#include "packagedownloader.h"

#include "downloadrequest.h"
#include "downloadretry.h"
#include "hashverifier.h"
#include "installscope.h"
#include "operationerror.h"
#include "runtimepaths.h"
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
constexpr qint64 kHashReadBlock = 1024 * 1024;
constexpr qint64 kWriteBlockBytes = 256 * 1024;

// The library's own pauses do not watch the cancel test (a caller may hand in pauses that do); a
// cancel is seen before the next attempt.
const DownloadRetryRule& retryRule()
{
    static const DownloadRetryRule rule(kMaxAttempts, QStringLiteral("download retry"), false);
    return rule;
}

QString cacheFileName(const AppManifest& manifest)
{
    QString name = QStringLiteral("%1-%2.zip").arg(manifest.appName, manifest.version);
    for (const QChar character : { QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char(' ') })
        name.replace(character, QLatin1Char('_'));
    return name;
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

// A package of another size than listed is never kept.
bool rejectPackageSize(const QString& filePath, qint64 expected, qint64 received, QString* error)
{
    QFile::remove(filePath);
    log(QStringLiteral("hash verification failed: zip size mismatch"));
    return fail(error,
        QStringLiteral("Package size mismatch. Expected %1 bytes and received %2 bytes.")
            .arg(QString::number(expected), QString::number(received)));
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

QString cacheDirectoryPath()
{
    return QDir::cleanPath(scopedUpdaterRuntimePaths(InstallScope::LocalMachine, QString()).cacheDirectory);
}

PackageDownloader::PackageDownloader(QObject* parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
{
}

namespace {

// Nothing is fetched for a manifest that lacks a field the install needs, nor from a host the
// updater does not trust.
bool checkPackageSource(const AppManifest& manifest, const QUrl& url, QString* error)
{
    if (!manifest.isComplete())
        return fail(error, QStringLiteral("Manifest is incomplete for package download."));
    return isTrustedDownloadUrl(
        url, QStringLiteral("The package URL is not trusted."), QStringLiteral("download blocked: %1"), error);
}

// The cache file's path, with no file there: a download always starts from byte 0, and resuming
// is only between the attempts of one download.
QString freshCacheFile(const QString& cacheDirectory, const AppManifest& manifest)
{
    const QString cacheFolder
        = cacheDirectory.trimmed().isEmpty() ? cacheDirectoryPath() : QDir::cleanPath(cacheDirectory);
    QDir().mkpath(cacheFolder);
    const QString filePath = QDir::cleanPath(cacheFolder + QLatin1Char('/') + cacheFileName(manifest));
    QFile::remove(filePath);
    return filePath;
}

// A download that ends on a transfer or file fault leaves no partial file behind.
bool failDownload(const QString& filePath, const QString& reason, QString* error)
{
    QFile::remove(filePath);
    log(QStringLiteral("download failed: %1").arg(reason));
    return fail(error, QStringLiteral("Failed to download package: %1").arg(reason));
}

} // namespace

// One request for the package: what it appends to the cache file and how its reply ended.
class PackageDownloader::Attempt {
public:
    Attempt(PackageDownloader& owner, const QUrl& url, const QString& filePath, qint64 expectedSize, int number)
        : owner(owner)
        , url(url)
        , filePath(filePath)
        , expectedSize(expectedSize)
        , number(number)
        , file(filePath)
    {
    }
    ~Attempt()
    {
        if (reply)
            reply->deleteLater();
    }

    bool openCacheFile(QString* error);
    void transfer(const std::function<bool()>& cancel);
    bool keepWrittenBytes(const std::function<bool()>& cancel, QString* error);
    DownloadRetryRule::End replyEnd(qint64 cachedSize) const;

    PackageDownloader& owner;
    const QUrl& url;
    const QString& filePath;
    const qint64 expectedSize;
    const int number;

    QFile file;
    // The SHA-256 of the file's bytes, taken as they are written: the file is not read again.
    std::unique_ptr<Platform::Sha256> digest;
    // The reply's bytes pass through this one block on their way to the file.
    QByteArray block;
    qint64 resumeOffset = 0;
    QNetworkReply* reply = nullptr;
    bool resumeChecked = false;
    bool writeBody = false;
    bool cancelled = false;
    bool abortedHere = false;
    bool wrongRange = false; // a 206 that starts neither at the file's end nor at byte 0
    qint64 oversizedBytes = -1; // what the file would have held once the reply passed zipSize
    qint64 progressOffset = 0;
    QString recordedError;

private:
    QNetworkRequest request() const;
    bool acceptReplyStart();
    bool appendAvailable();
    void reportProgress(qint64 received);
    void abortReply();
};

// The resume rule, on our side: a partial file shorter than the package, left by the attempt
// before, is kept and only the rest is asked for; anything else is fetched whole. The kept part is
// hashed first so that the digest still covers the whole file.
bool PackageDownloader::Attempt::openCacheFile(QString* error)
{
    const qint64 existingSize = QFileInfo(filePath).size();
    resumeOffset = existingSize > 0 && existingSize < expectedSize ? existingSize : 0;

    const QIODevice::OpenMode mode
        = resumeOffset > 0 ? QIODevice::ReadWrite : (QIODevice::WriteOnly | QIODevice::Truncate);
    if (Platform::Faults::take("file.openWrite", filePath.toStdWString()) != 0 || !file.open(mode))
        return fail(error, QStringLiteral("Failed to create package cache file: %1").arg(filePath));
    digest = std::make_unique<Platform::Sha256>();
    if (resumeOffset == 0)
        return true;
    if (!hashKeptPart(file, resumeOffset, *digest) || !file.seek(resumeOffset)) {
        file.close();
        QFile::remove(filePath);
        return fail(error, QStringLiteral("Failed to resume the package cache file: %1").arg(filePath));
    }
    emit owner.statusMessage(QStringLiteral("resuming download"));
    log(QStringLiteral("download retry %1: resuming from byte %2")
            .arg(QString::number(number), QString::number(resumeOffset)));
    return true;
}

QNetworkRequest PackageDownloader::Attempt::request() const
{
    QNetworkRequest request = downloadRequest(url,
        QStringLiteral("ZentrovaUpdater/1.0 (Windows; %1; %2)")
            .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture()),
        owner.transferTimeoutHook ? owner.transferTimeoutHook() : kTransferTimeoutMs);
    if (resumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeOffset) + '-');
    return request;
}

// Sends the request and writes the reply's package bytes as they arrive, until the reply ends, a
// check aborts it or the caller cancels.
void PackageDownloader::Attempt::transfer(const std::function<bool()>& cancel)
{
    reply = owner.m_networkManager->get(request());
    boundReadBuffer(reply);
    progressOffset = resumeOffset;

    QEventLoop loop;
    QTimer cancelTimer;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [this]() {
        if (!acceptReplyStart() || wrongRange || !appendAvailable())
            abortReply();
    });
    QObject::connect(
        reply, &QNetworkReply::downloadProgress, &loop, [this](qint64 received, qint64) { reportProgress(received); });
    if (cancel) {
        cancelTimer.setInterval(kCancelPollMs);
        QObject::connect(&cancelTimer, &QTimer::timeout, &loop, [&]() {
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
}

// The resume rule, on the server's side, read once from the reply's start. Only a 200 or a 206
// carries package bytes: the body of any other answer (an error page) never reaches the file,
// which then stays as it was when the attempt began. False when the file cannot start over.
bool PackageDownloader::Attempt::acceptReplyStart()
{
    if (resumeChecked)
        return true;
    resumeChecked = true;
    const int status = httpStatusOf(reply);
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
    emit owner.statusMessage(QStringLiteral("server restarted download from the beginning"));
    log(QStringLiteral("download retry %1: server ignored range request, restarting from byte 0").arg(number));
    return true;
}

bool PackageDownloader::Attempt::appendAvailable()
{
    if (!reply->isOpen())
        return true; // aborted: nothing left to read
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return true;
    if (!writeBody) {
        reply->skip(available);
        return true;
    }
    // A reply never makes the file larger than the package: a hostile or broken server could
    // otherwise fill the volume.
    if (file.pos() + available > expectedSize) {
        oversizedBytes = file.pos() + available;
        return false;
    }
    if (Platform::Faults::take("file.write", filePath.toStdWString()) != 0) {
        recordedError = kWriteError;
        return false;
    }
    block.resize(kWriteBlockBytes);
    for (qint64 left = available; left > 0;) {
        const qint64 count = reply->read(block.data(), qMin(left, kWriteBlockBytes));
        if (count <= 0)
            break;
        if (file.write(block.constData(), count) != count) {
            recordedError = kWriteError;
            return false;
        }
        digest->add(block.constData(), size_t(count));
        left -= count;
    }
    return true;
}

void PackageDownloader::Attempt::reportProgress(qint64 received)
{
    if (resumeChecked && !writeBody)
        return;
    const qint64 done = qMin(progressOffset + qMax<qint64>(received, 0), expectedSize);
    emit owner.downloadProgress(int(done * 100 / expectedSize));
}

void PackageDownloader::Attempt::abortReply()
{
    abortedHere = true;
    reply->abort();
}

// Once the reply has ended: a cancelled, unplaceable or oversized transfer, or one the file could
// not take, ends the whole download and leaves no cache file. Otherwise the file holds what
// arrived, flushed, for the retry rule to judge.
bool PackageDownloader::Attempt::keepWrittenBytes(const std::function<bool()>& cancel, QString* error)
{
    if (cancelled || (cancel && cancel())) {
        file.close();
        QFile::remove(filePath);
        return fail(error, recordedError.isEmpty() ? kCancelledDownloadError : recordedError);
    }
    if (!acceptReplyStart()) {
        file.close();
        QFile::remove(filePath);
        return fail(error, recordedError);
    }

    if (recordedError.isEmpty() && oversizedBytes < 0)
        appendAvailable();
    if (recordedError.isEmpty() && !file.flush())
        recordedError = kFlushError;
    file.close();
    if (oversizedBytes >= 0)
        return rejectPackageSize(filePath, expectedSize, oversizedBytes, error);
    if (!recordedError.isEmpty())
        return failDownload(filePath, recordedError, error);
    return true;
}

DownloadRetryRule::End PackageDownloader::Attempt::replyEnd(qint64 cachedSize) const
{
    DownloadRetryRule::End end = DownloadRetryRule::replyEnd(reply, abortedHere, kTransferTimeoutError);
    const int status = httpStatusOf(reply);
    if (DownloadRetryRule::closedAfterWholeBody(end.error, status, cachedSize, expectedSize)) {
        log(QStringLiteral("download completed after remote host closed the connection; continuing with "
                           "size/hash verification"));
        end.error = QNetworkReply::NoError;
    }
    return end;
}

bool PackageDownloader::download(
    const AppManifest& manifest, QString* packagePath, QString* error, const std::function<bool()>& cancel)
{
    if (packagePath)
        *packagePath = QString();
    const QUrl url(manifest.zipUrl, QUrl::TolerantMode);
    if (!checkPackageSource(manifest, url, error))
        return false;
    const QString filePath = freshCacheFile(cacheDirectory, manifest);

    emit statusMessage(QStringLiteral("download started"));
    log(QStringLiteral("download started: %1").arg(manifest.zipUrl));
    QString writtenSha256;
    if (!fetchWithRetries(url, filePath, manifest.zipSize, cancel, &writtenSha256, error))
        return false;
    emit downloadProgress(100);
    emit statusMessage(QStringLiteral("download finished"));
    log(QStringLiteral("download finished: %1").arg(filePath));

    if (!verifyPackage(filePath, manifest.zipSize, manifest.zipSha256, writtenSha256, error))
        return false;
    if (packagePath)
        *packagePath = filePath;
    return true;
}

// Up to five attempts, each resuming what the one before left in the cache file. writtenSha256
// receives the digest of the file's bytes as written, empty when it failed along the way and the
// file must be read for it.
bool PackageDownloader::fetchWithRetries(const QUrl& url, const QString& filePath, qint64 expectedSize,
    const std::function<bool()>& cancel, QString* writtenSha256, QString* error)
{
    bool complete = false;
    const auto oneAttempt = [&](int number, QString* retryReason) {
        Attempt attempt(*this, url, filePath, expectedSize, number);
        if (!attempt.openCacheFile(error))
            return DownloadRetryRule::Attempt::Finished;
        attempt.transfer(cancel);
        if (!attempt.keepWrittenBytes(cancel, error))
            return DownloadRetryRule::Attempt::Finished;
        switch (judgeAttempt(attempt, retryReason, error)) {
        case AttemptVerdict::Failed:
            return DownloadRetryRule::Attempt::Finished;
        case AttemptVerdict::Complete:
            complete = true;
            *writtenSha256 = attempt.digest ? QString::fromStdString(attempt.digest->finishHex()) : QString();
            return DownloadRetryRule::Attempt::Finished;
        case AttemptVerdict::Retry:
            break;
        }
        return DownloadRetryRule::Attempt::Retry;
    };
    const DownloadRetryRule::PauseHook pause = pauseBetweenAttempts
        ? DownloadRetryRule::PauseHook([this](int milliseconds, const std::function<bool()>&) {
              pauseBetweenAttempts(static_cast<unsigned long>(milliseconds));
              return true;
          })
        : DownloadRetryRule::PauseHook();
    if (!retryRule().run(oneAttempt, *m_networkManager, pause, cancel)) {
        QFile::remove(filePath);
        return fail(error, kCancelledDownloadError);
    }
    return complete;
}

// A short file or a passing network fault is tried again (the reason goes to retryReason), a
// misplaced range again from byte 0; a fault no attempt can cure, or any fault on the last
// attempt, ends the download.
PackageDownloader::AttemptVerdict PackageDownloader::judgeAttempt(
    const Attempt& attempt, QString* retryReason, QString* error)
{
    const qint64 cachedSize = QFileInfo(attempt.filePath).size();
    const DownloadRetryRule::End end = attempt.replyEnd(cachedSize);
    const bool lastAttempt = retryRule().isLastAttempt(attempt.number);

    if (attempt.wrongRange) {
        // An empty file makes the next attempt ask for the whole package, without a range.
        const QString text = QStringLiteral("The server sent a range that does not start at byte %1.")
                                 .arg(QString::number(attempt.resumeOffset));
        if (!QFile::resize(attempt.filePath, 0) || lastAttempt) {
            failDownload(attempt.filePath, lastAttempt ? text : kRestartError, error);
            return AttemptVerdict::Failed;
        }
        *retryReason = text;
        return AttemptVerdict::Retry;
    }
    if (end.error == QNetworkReply::NoError) {
        if (cachedSize < attempt.expectedSize && !lastAttempt) {
            *retryReason = QStringLiteral("expected %1 bytes but only %2 bytes are cached")
                               .arg(QString::number(attempt.expectedSize), QString::number(cachedSize));
            return AttemptVerdict::Retry;
        }
        return AttemptVerdict::Complete;
    }
    if (!retryRule().retries(end.error, attempt.number)) {
        failDownload(attempt.filePath, end.text, error);
        return AttemptVerdict::Failed;
    }
    *retryReason = end.text;
    return AttemptVerdict::Retry;
}

// The downloaded file counts only with exactly the listed size and the listed SHA-256; any other
// file is deleted. writtenSha256 is the digest of the bytes as they were written, empty when the
// file must be read for it.
bool PackageDownloader::verifyPackage(const QString& filePath, qint64 expectedSize, const QString& expectedSha256,
    const QString& writtenSha256, QString* error)
{
    const qint64 finalSize = QFileInfo(filePath).size();
    if (finalSize != expectedSize)
        return rejectPackageSize(filePath, expectedSize, finalSize, error);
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
