#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QProcess;

// Validates a ZIP archive with the system tar tool (every entry must stay inside the
// destination) and then extracts it asynchronously. Every extract() ends with exactly one of
// finished() or errorOccurred(), delivered from the caller's event loop (validation failures
// before extract() returns).
class ZipExtractor : public QObject {
    Q_OBJECT

public:
    explicit ZipExtractor(QObject* parent = nullptr);

    void extract(const QString& zipPath, const QString& destDir);
    void cancel();

    // Asked once every entry passed, before anything is extracted, with the sum of the sizes the
    // archive lists; a false ends the run with the error text it gives. Empty: no such check.
    std::function<bool(qint64 unpackedBytes, QString* error)> checkUnpackedSize;

    // Waits, in milliseconds; empty means the built-in value.
    std::function<int()> listingTimeoutMs; // 60,000
    std::function<int()> listingKillWaitMs; // 2,000
    std::function<int()> progressIntervalMs; // 2,000
    std::function<int()> extractionTimeoutMs; // 900,000

signals:
    void progress(int percent);
    void extractingFile(const QString& filename);
    void finished();
    void errorOccurred(const QString& errorMessage);

private:
    struct Run;

    bool validateArchive(const QString& zipPath, const QString& destDir, QString* failure) const;
    std::shared_ptr<Run> prepareRun();
    void connectOutput(const std::shared_ptr<Run>& run);
    void connectTimers(const std::shared_ptr<Run>& run, const QString& destDir);
    void connectEnd(const std::shared_ptr<Run>& run);
    void startRun(const std::shared_ptr<Run>& run, const QString& zipPath, const QString& destDir);

    QProcess* runningProcess = nullptr;
    bool cancelled = false;
};
