/*
 * Lists and checks a ZIP archive first, then has the archive tool unpack it while two timers
 * report progress and limit the time. extract() creates a Run shared by the timer handlers and,
 * through m_run, by the tool's signal handlers. Whichever handler sees the outcome first closes
 * the run with endRun() and reports it; later ones find it ended and stay silent. The tool must
 * list the archive before it extracts, because its extract() is given only the destination.
 */
#include "zipextractor.h"

#include "archivetool.h"
#include "securitymanager.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int kProgressIntervalMs = 2000;
constexpr int kExtractionTimeoutMs = 900000;

// The hook is asked at each extraction, so a changed hook takes effect from the next extract()
// call.
int waitOf(const std::function<int()>& hook, int builtIn)
{
    return hook ? hook() : builtIn;
}

// Counts files at every depth but not folders. Files that were in the destination beforehand count
// too, so the number is only a basis for progress.
int countExtractedFiles(const QString& destDir)
{
    int count = 0;
    QDirIterator walk(destDir, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        ++count;
    }
    return count;
}

// Takes the pointer by reference to clear the caller's copy, which makes a second call harmless.
// Deletion is deferred because a timer may be released from inside its own timeout handler.
void releaseTimer(QPointer<QTimer>& timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

} // namespace

// What the handlers of one extraction share: its timers and whether its outcome was reported.
struct ZipExtractor::Run {
    bool ended = false;
    QPointer<QTimer> progressTimer;
    QPointer<QTimer> timeoutTimer;
    QString destDir;
};

ZipExtractor::ZipExtractor(QObject* parent)
    : QObject(parent)
    , m_tool(new ArchiveTool(this))
{
    connect(m_tool, &ArchiveTool::extracted, this, [this] {
        if (!m_run || m_run->ended)
            return;
        // The run is closed before any signal goes out, so a slot that calls extract() again
        // replaces a run that has already ended.
        endRun(m_run);
        emit progress(100);
        emit extractingFile(QStringLiteral("Extraction complete."));
        emit finished();
    });
    connect(m_tool, &ArchiveTool::cancelled, this, [this] {
        if (!m_run || m_run->ended)
            return;
        endRun(m_run);
        emit errorOccurred(QStringLiteral("Package extraction was cancelled."));
    });
    connect(m_tool, &ArchiveTool::failed, this, [this](const QString& message) {
        if (!m_run || m_run->ended)
            return;
        endRun(m_run);
        emit errorOccurred(message);
    });
}

ArchiveTool* ZipExtractor::archiveTool() const
{
    return m_tool;
}

void ZipExtractor::extract(const QString& zipPath, const QString& destDir)
{
    // Without a current run the tool's handlers return at once, so validation failures are
    // reported only below.
    m_run.reset();
    QDir().mkpath(destDir);
    emit extractingFile(QStringLiteral("Extracting archive..."));
    emit progress(10);

    QString failure;
    if (!validateArchive(zipPath, destDir, &failure)) {
        m_tool->endListing();
        emit errorOccurred(failure);
        return;
    }
    auto run = std::make_shared<Run>();
    // Set before the tool starts, so that its signals find this run.
    m_run = run;
    run->destDir = destDir;
    run->progressTimer = new QTimer(this);
    run->progressTimer->setInterval(waitOf(progressIntervalMs, kProgressIntervalMs));
    run->timeoutTimer = new QTimer(this);
    run->timeoutTimer->setSingleShot(true);
    run->timeoutTimer->setInterval(waitOf(extractionTimeoutMs, kExtractionTimeoutMs));
    connectTimers(run);
    if (!m_tool->extract(destDir, &failure)) {
        endRun(run);
        emit errorOccurred(failure);
        return;
    }
    qDebug() << "Extracting:" << zipPath << "->" << destDir;
    run->progressTimer->start();
    run->timeoutTimer->start();
}

// The entry names (each judged by its real name: one the tool cannot show is refused), then, when asked, the
// sum of the sizes the archive lists.
bool ZipExtractor::validateArchive(const QString& zipPath, const QString& destDir, QString* failure) const
{
    QList<ArchiveEntry> entries;
    if (!m_tool->listNames(zipPath, &entries, failure))
        return false;
    const Security::ExtractFolderCheck folder(destDir);
    for (const ArchiveEntry& entry : entries) {
        if (!entry.nameKnown || !folder.isSafe(entry.name)) {
            *failure = QStringLiteral("Unsafe ZIP entry blocked: %1").arg(entry.shown);
            return false;
        }
    }
    if (!checkUnpackedSize)
        return true;
    return m_tool->checkSizes(checkUnpackedSize, unpackedBlockSize, failure);
}

// Progress by the files extracted so far; the time-out, for the whole extraction, ends it.
void ZipExtractor::connectTimers(const std::shared_ptr<Run>& run)
{
    connect(run->progressTimer, &QTimer::timeout, this, [this, run] {
        if (!run->ended && m_tool->isExtracting()) {
            const int count = countExtractedFiles(run->destDir);
            // The first 10 percent stand for validation and 100 is kept for completion: 250 files
            // give 10 + 50 = 60, and from 400 files on the value stays at 90.
            emit progress(qMin(10 + count / 5, 90));
            emit extractingFile(QStringLiteral("Extracting files... (%1 files)").arg(count));
        } else {
            releaseTimer(run->progressTimer);
        }
    });
    connect(run->timeoutTimer, &QTimer::timeout, this, [this, run] {
        // When the tool had nothing to stop, no time-out is reported and the outcome is left to
        // the tool's own signals.
        if (run->ended || !m_tool->stopIfRunning())
            return;
        endRun(run);
        emit errorOccurred(QStringLiteral("ZIP extraction timed out.\nPlease try again after closing other "
                                          "applications that may be blocking setup."));
    });
}

void ZipExtractor::endRun(const std::shared_ptr<Run>& run)
{
    run->ended = true;
    releaseTimer(run->progressTimer);
    releaseTimer(run->timeoutTimer);
}

// Reports nothing itself: the error comes from the handler of the tool's cancelled signal, and
// only while a run is open.
void ZipExtractor::cancel()
{
    m_tool->cancel();
}
