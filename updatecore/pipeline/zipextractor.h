#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ArchiveTool;

// Validates a ZIP archive (every entry must stay inside the destination) and then extracts it
// asynchronously, through the archive tool. Every extract() ends with exactly one of finished() or
// errorOccurred(), delivered from the caller's event loop (validation failures before extract() returns).
class ZipExtractor : public QObject {
    Q_OBJECT

public:
    explicit ZipExtractor(QObject* parent = nullptr);

    void extract(const QString& zipPath, const QString& destDir);
    void cancel();

    // The tool that lists and unpacks; its own waits and how it shares the work are hooks of its own.
    ArchiveTool* archiveTool() const;

    // Asked once every entry passed, before anything is extracted, with the sum of the sizes the
    // archive lists (see unpackedBlockSize); a false ends the run with the error text it gives. Empty: no such check.
    std::function<bool(qint64 unpackedBytes, QString* error)> checkUnpackedSize;
    // Above 1, the sizes are summed as the unpacked entries take them on a volume of this block size.
    quint64 unpackedBlockSize = 1;

    // Waits, in milliseconds; empty means the built-in value.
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
    void connectTimers(const std::shared_ptr<Run>& run);
    void endRun(const std::shared_ptr<Run>& run);

    ArchiveTool* m_tool = nullptr;
    std::shared_ptr<Run> m_run;
};
