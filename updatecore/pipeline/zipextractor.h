#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Validates a ZIP archive with the system tar tool (every entry must stay inside the
// destination) and then extracts it asynchronously, by several runs of the tool at once where the
// archive allows it (the tree is the same as one run's). Every extract() ends with exactly one of
// finished() or errorOccurred(), delivered from the caller's event loop (validation failures
// before extract() returns).
struct ListedEntry;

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
    // How many runs of the tool may unpack one archive at once; empty: the ideal thread count, at most 8.
    std::function<int()> extractionRuns;

signals:
    void progress(int percent);
    void extractingFile(const QString& filename);
    void finished();
    void errorOccurred(const QString& errorMessage);

private:
    struct Run;
    struct Tool;

    bool validateArchive(const QString& zipPath, const QString& destDir, QByteArray* names, QList<ListedEntry>* listed,
        QString* failure) const;
    std::shared_ptr<Run> prepareRun(const QString& destDir);
    void connectTimers(const std::shared_ptr<Run>& run);
    bool startTools(const std::shared_ptr<Run>& run, const QList<QStringList>& argumentLists);
    void connectTool(const std::shared_ptr<Run>& run, const std::shared_ptr<Tool>& tool);
    void toolEnded(const std::shared_ptr<Run>& run, const std::shared_ptr<Tool>& tool, int exitCode,
        QProcess::ExitStatus exitStatus);
    void endRun(const std::shared_ptr<Run>& run) const;

    std::weak_ptr<Run> currentRun;
    bool cancelled = false;
};
