#pragma once

#include "extractionplan.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

// One entry as listing an archive gives it.
struct ArchiveEntry {
    QString name; // the real name, a folder's ending in "/"; empty when it cannot be known
    QString shown; // as the tool shows it, for messages
    bool nameKnown = false;
};

// The system tar tool, the only code that knows its command lines, its output and its error texts: it lists
// a ZIP archive's names and sizes, then unpacks it into a folder (asynchronously, by several runs at once
// where the archive allows it, the tree being the same as one run's), and can be cancelled. An extraction
// ends with exactly one of extracted(), cancelled() or failed(), unless stop() ended it first.
class ArchiveTool : public QObject {
    Q_OBJECT

public:
    explicit ArchiveTool(QObject* parent = nullptr);
    ~ArchiveTool() override;

    // Lists the names of the archive at archivePath in archive order, and starts listing its sizes beside
    // them; false with the text that ends the extraction. Starts a new extraction: a cancel before it is
    // forgotten.
    bool listNames(const QString& archivePath, QList<ArchiveEntry>* entries, QString* error);
    // Gives check the sum of the sizes the listed archive gives (saturating), in whole blocks of blockSize
    // (listedBytesInBlocks); false with the text that ends the extraction: the listing's, check's, or, when
    // check gives none, the validation failure's.
    bool checkSizes(
        const std::function<bool(qint64 unpackedBytes, QString* error)>& check, quint64 blockSize, QString* error);
    // Ends the listing runs still going: the listed archive is not to be unpacked.
    void endListing();

    // Unpacks the listed archive into destDir; false, with the text, when the tool could not be started.
    bool extract(const QString& destDir, QString* error);
    // Whether an extraction was started and its end was not reported yet.
    bool isExtracting() const;
    // Ends the extraction without a report while a run of the tool is still going; false when none is
    // (its end is then about to be reported).
    bool stopIfRunning();
    // Asks the extraction to stop; it ends with cancelled().
    void cancel();

    // Waits, in milliseconds; empty means the built-in value.
    std::function<int()> listingTimeoutMs; // 60,000
    std::function<int()> listingKillWaitMs; // 2,000, also after killing a run that unpacks
    // How many runs may unpack one archive at once; empty: the ideal thread count, at least 2, at most 8.
    std::function<int()> extractionRuns;

signals:
    void extracted();
    void cancelled();
    void failed(const QString& message);

private:
    class ListingRun;
    struct Run;
    struct Process;

    int killWaitMs() const;
    bool startProcesses(const std::shared_ptr<Run>& run, const QList<QStringList>& argumentLists);
    void connectProcess(const std::shared_ptr<Run>& run, const std::shared_ptr<Process>& process);
    void processEnded(const std::shared_ptr<Run>& run, const std::shared_ptr<Process>& process, int exitCode,
        QProcess::ExitStatus exitStatus);
    void endRun(const std::shared_ptr<Run>& run) const;

    QString m_archivePath;
    QByteArray m_names; // the names' listing as the tool printed it
    QList<ListedEntry> m_listed; // what the verbose listing gives of each entry, when it was read
    bool m_sizesRead = false;
    std::unique_ptr<ListingRun> m_verboseListing;
    std::shared_ptr<Run> m_run;
    bool m_cancelled = false;
};
