#pragma once

#include "manifestparser.h"

#include <QObject>
#include <QString>

#include <functional>

class QUrl;

namespace UpdateCore {

// The default update cache: "Cache" under the machine-wide runtime root ("Zentrova_UPDATER_ROOT"
// when set). Not created here.
QString cacheDirectoryPath();

// Fetches the package that a validated manifest names into the update cache, with up to five
// attempts under the download retry rule that resume a partial file by byte range, and verifies
// its size and SHA-256.
class PackageDownloader : public QObject {
    Q_OBJECT

public:
    explicit PackageDownloader(QObject* parent = nullptr);

    // True only when the cache file holds exactly zipSize bytes with the manifest's SHA-256; its
    // path then goes to packagePath. On failure no partial file is left (except when the cache
    // file cannot be opened) and error receives one text; error is left alone on success.
    // cancel is polled before each attempt and every 100 ms during a transfer. Each attempt ends
    // when the server sends below the minimum rate or runs past the time the rest of the package
    // takes at that rate, and is then retried.
    bool download(
        const AppManifest& manifest, QString* packagePath, QString* error, const std::function<bool()>& cancel);

    // The folder the package is fetched into: the cache of the run's layout; empty: the default
    // cache above.
    QString cacheDirectory;

    // How the pause between attempts is spent, so a caller can end it early when it stops;
    // empty: a plain sleep.
    std::function<void(unsigned long milliseconds)> pauseBetweenAttempts;

    // Test hooks; empty means the built-in behaviour.
    std::function<int()> transferTimeoutHook; // ms without data that end a transfer
    std::function<int()> minimumRateWindowHook; // ms below the minimum rate that end a transfer
    // ms for the connection and handshake in an attempt's deadline, which adds the time the rest of
    // the package takes at the minimum rate
    std::function<qint64()> setUpAllowanceHook;

signals:
    void statusMessage(const QString& message);
    void downloadProgress(int percent);

private:
    class Attempt;
    enum class AttemptVerdict { Retry, Complete, Failed };

    bool fetchWithRetries(const QUrl& url, const QString& filePath, qint64 expectedSize,
        const std::function<bool()>& cancel, QString* writtenSha256, QString* error);
    static AttemptVerdict judgeAttempt(const Attempt& attempt, QString* retryReason, QString* error);
    bool verifyPackage(const QString& filePath, qint64 expectedSize, const QString& expectedSha256,
        const QString& writtenSha256, QString* error);
};

} // namespace UpdateCore
