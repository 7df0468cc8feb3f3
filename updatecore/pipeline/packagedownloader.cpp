#include "packagedownloader.h"

#include "boundedtransfer.h"
#include "downloadrequest.h"
#include "downloadretry.h"
#include "hashingfilewriter.h"
#include "hashverifier.h"
#include "installscope.h"
#include "operationerror.h"
#include "runtimepaths.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/sha256.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>

#include <cerrno>
#include <memory>

namespace UpdateCore {
namespace {

const QString kCancelledDownloadError = QStringLiteral("Download was cancelled.");
// A write or flush that failed names why: a full disk is what a person can act on.
QString cacheWriteError(const char* verb, uint32_t code)
{
    return QStringLiteral("Failed to %1 the downloaded package to the update cache: %2.")
        .arg(QLatin1String(verb), QString::fromStdWString(Platform::errorCause(code)));
}
const QString kRestartError = QStringLiteral("Failed to restart the cached package download.");
// No byte for the transfer time-out.
const QString kTransferTimeoutError = QStringLiteral("The transfer timed out.");

constexpr int kMaxAttempts = 5;
constexpr int kTransferTimeoutMs = 60000;
constexpr qint64 kHashReadBlock = 1024 * 1024;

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

// One request for the package: what it appends to the cache file and how its transfer ended. The
// transfer runs on a worker thread and the file is written and hashed on another; signals reach
// the downloader's thread through the relay.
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

    bool openCacheFile(QString* error);
    void transfer(const std::function<bool()>& cancel);
    bool keepWrittenBytes(const std::function<bool()>& cancel, QString* error);
    BoundedTransfer::End transferEnd(qint64 cachedSize) const;

    PackageDownloader& owner;
    const QUrl& url;
    const QString& filePath;
    const qint64 expectedSize;
    const int number;

    QFile file;
    // The SHA-256 of the file's bytes, taken as they are written: the file is not read again.
    std::unique_ptr<Platform::Sha256> digest;
    qint64 resumeOffset = 0;
    BoundedTransfer::End end;
    bool resumeChecked = false;
    bool writeBody = false;
    bool cancelled = false;
    bool wrongRange = false; // a 206 that starts neither at the file's end nor at byte 0
    qint64 oversizedBytes = -1; // what the file would have held once the reply passed zipSize
    QString recordedError;

private:
    BoundedTransfer::Request request() const;
    bool acceptReplyStart(const BoundedTransfer::Head& head);
    bool appendBody(const char* data, qint64 size, BoundedTransfer& transfer);
    void reportProgress();
    void deliverPosted();

    QObject relay; // lives on the downloader's thread
    std::unique_ptr<HashingFileWriter> writer;
    qint64 filePosition = 0; // where the next body byte goes
    int lastPercent = -1;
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

BoundedTransfer::Request PackageDownloader::Attempt::request() const
{
    BoundedTransfer::Request request;
    request.url = url;
    request.userAgent = QStringLiteral("ZentrovaUpdater/1.0 (Windows; %1; %2)")
                            .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture())
                            .toUtf8();
    request.headers = downloadHeaders();
    if (resumeOffset > 0)
        request.headers.append({ "Range", "bytes=" + QByteArray::number(resumeOffset) + '-' });
    request.stallTimeoutMs = owner.transferTimeoutHook ? owner.transferTimeoutHook() : kTransferTimeoutMs;
    request.stallText = kTransferTimeoutError;
    if (owner.minimumRateWindowHook)
        request.minimumRateWindowMs = owner.minimumRateWindowHook();
    request.deadlineMs = owner.setUpAllowanceHook
        ? BoundedTransfer::deadlineFor(expectedSize - resumeOffset, owner.setUpAllowanceHook())
        : BoundedTransfer::deadlineFor(expectedSize - resumeOffset);
    return request;
}

// Sends the request and has the reply's package bytes written as they arrive, until the transfer
// ends, a check refuses it or the caller cancels.
void PackageDownloader::Attempt::transfer(const std::function<bool()>& cancel)
{
    filePosition = resumeOffset;
    BoundedTransfer transfer;
    transfer.bodyStart = [&](const BoundedTransfer::Head& head) {
        if (!acceptReplyStart(head) || wrongRange)
            return false;
        if (writeBody) {
            const std::wstring target = filePath.toStdWString();
            writer = std::make_unique<HashingFileWriter>(
                file, *digest, [target] { return Platform::Faults::take("file.write", target); },
                [&transfer] { transfer.abort(); });
        }
        return true;
    };
    transfer.body = [&](const char* data, qint64 size) { return appendBody(data, size, transfer); };
    end = transfer.run(request(), cancel);
    cancelled = end.stopped;
    if (cancelled)
        recordedError = kCancelledDownloadError;
    if (writer && !writer->finish(cancelled || oversizedBytes >= 0) && recordedError.isEmpty())
        recordedError = cacheWriteError("write", writer->failureCode());
    writer.reset();
    deliverPosted();
}

// The resume rule, on the server's side, read once from the reply's start. Only a 200 or a 206
// carries package bytes: the body of any other answer (an error page) never reaches the file,
// which then stays as it was when the attempt began. False when the file cannot start over. Runs
// on the transfer's thread before the first body byte, when nothing else touches the file.
bool PackageDownloader::Attempt::acceptReplyStart(const BoundedTransfer::Head& head)
{
    if (resumeChecked)
        return true;
    resumeChecked = true;
    if (head.status != 200 && head.status != 206)
        return true;
    const qint64 start = head.status == 206 ? contentRangeStart(head.contentRange) : 0;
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
    filePosition = 0;
    QMetaObject::invokeMethod(
        &relay,
        [downloader = &owner] {
            emit downloader->statusMessage(QStringLiteral("server restarted download from the beginning"));
        },
        Qt::QueuedConnection);
    log(QStringLiteral("download retry %1: server ignored range request, restarting from byte 0").arg(number));
    return true;
}

bool PackageDownloader::Attempt::appendBody(const char* data, qint64 size, BoundedTransfer& transfer)
{
    if (!writeBody)
        return true; // an error page: read and dropped
    // A reply never makes the file larger than the package: a hostile or broken server could
    // otherwise fill the volume.
    if (filePosition + size > expectedSize) {
        oversizedBytes = filePosition + size;
        return false;
    }
    if (!writer->append(data, size, [&transfer] { return transfer.ending(); }))
        return false;
    filePosition += size;
    reportProgress();
    return true;
}

void PackageDownloader::Attempt::reportProgress()
{
    // What the file holds counts, so progress neither goes back on a resume nor skips a restart.
    const int percent = int(qMin(filePosition, expectedSize) * 100 / expectedSize);
    if (percent == lastPercent)
        return;
    lastPercent = percent;
    QMetaObject::invokeMethod(
        &relay, [downloader = &owner, percent] { emit downloader->downloadProgress(percent); }, Qt::QueuedConnection);
}

// What the transfer's threads posted is emitted before the attempt goes on.
void PackageDownloader::Attempt::deliverPosted()
{
    QCoreApplication::sendPostedEvents(&relay, QEvent::MetaCall);
}

// Once the transfer has ended: a cancelled, unplaceable or oversized transfer, or one the file
// could not take, ends the whole download and leaves no cache file. Otherwise the file holds what
// arrived, flushed, for the retry rule to judge.
bool PackageDownloader::Attempt::keepWrittenBytes(const std::function<bool()>& cancel, QString* error)
{
    if (cancelled || (cancel && cancel())) {
        file.close();
        QFile::remove(filePath);
        return fail(error, recordedError.isEmpty() ? kCancelledDownloadError : recordedError);
    }
    const bool started = acceptReplyStart(end.head);
    deliverPosted();
    if (!started) {
        file.close();
        QFile::remove(filePath);
        return fail(error, recordedError);
    }

    if (recordedError.isEmpty() && !file.flush())
        recordedError = cacheWriteError("flush", writeFailureCode(file, errno));
    file.close();
    if (oversizedBytes >= 0)
        return rejectPackageSize(filePath, expectedSize, oversizedBytes, error);
    if (!recordedError.isEmpty())
        return failDownload(filePath, recordedError, error);
    return true;
}

BoundedTransfer::End PackageDownloader::Attempt::transferEnd(qint64 cachedSize) const
{
    BoundedTransfer::End result = end;
    if (DownloadRetryRule::closedAfterWholeBody(result.error, result.head.status, cachedSize, expectedSize)) {
        log(QStringLiteral("download completed after remote host closed the connection; continuing with "
                           "size/hash verification"));
        result.error = QNetworkReply::NoError;
    }
    return result;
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
    if (!retryRule().run(oneAttempt, pause, cancel)) {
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
    const BoundedTransfer::End end = attempt.transferEnd(cachedSize);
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
