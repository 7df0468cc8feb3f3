#include "zipextractor.h"

#include "archivelisting.h"
#include "childprocess.h"
#include "extractionplan.h"
#include "installspaceutils.h"
#include "securitymanager.h"

#include <platform/filecontent.h>
#include <platform/fileops.h>
#include <platform/tartool.h>

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kListingTimeoutMs = 60000;
constexpr int kListingKillWaitMs = 2000;
constexpr int kProgressIntervalMs = 2000;
constexpr int kExtractionTimeoutMs = 900000;

const char* const kCancelledProperty = "zipExtractionCancelled";

const QString kStartFailed = QStringLiteral("Failed to start the Windows archive extractor.");
const QString kValidationFailed = QStringLiteral("ZIP archive validation failed.");
const QString kEncryptedEntries
    = QStringLiteral("The update package holds encrypted entries, which cannot be installed.");

int waitOf(const std::function<int()>& hook, int builtIn)
{
    return hook ? hook() : builtIn;
}

// Starts one run of the system tar tool: only the tool at its absolute path (no search path),
// with the environment and options the platform asks for.
void startTar(QProcess* process, const QStringList& arguments)
{
    std::vector<std::wstring> wide;
    for (const QString& argument : arguments)
        wide.push_back(argument.toStdWString());
    const Platform::TarToolCommand command = Platform::tarToolCommand(wide);
    QStringList allArguments;
    for (const std::wstring& argument : command.arguments)
        allArguments.append(QString::fromStdWString(argument));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : command.environment)
        environment.insert(QString::fromStdWString(name), QString::fromStdWString(value));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Nothing to read and no terminal: an entry that needs a passphrase fails instead of waiting for one.
    process->setStandardInputFile(QProcess::nullDevice());
    UpdateCore::prepareDependentChildProcess(process);
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#else
    const std::function<void()> prepared = process->childProcessModifier();
    process->setChildProcessModifier([prepared] {
        if (prepared)
            prepared();
        ::setsid();
    });
#endif
    process->start(QString::fromStdWString(command.program), allArguments, QIODevice::ReadOnly);
}

// The tool detects the format by itself and would unpack a tar or any other archive named
// ".zip": only a local file header or the end record of an empty archive may start a package.
bool hasZipSignature(const QString& zipPath)
{
    std::string head;
    if (Platform::readFilePrefix(zipPath.toStdWString(), 4, &head) != 0)
        return false;
    return head == std::string("PK\x03\x04", 4) || head == std::string("PK\x05\x06", 4);
}

// One listing run of the tool, started at once so that two runs can overlap; the output of a run that waits
// while another is read goes to a file, so that it never stalls on a full pipe.
class ListingRun {
public:
    ListingRun(const QStringList& arguments, bool toFile, int killWaitMs)
        : m_killWaitMs(killWaitMs)
    {
        if (toFile && m_file.open())
            m_process.setStandardOutputFile(m_file.fileName());
        startTar(&m_process, arguments);
        m_started = m_process.waitForStarted(kStartTimeoutMs);
    }

    ~ListingRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(m_killWaitMs);
        }
    }

    ListingRun(const ListingRun&) = delete;
    ListingRun& operator=(const ListingRun&) = delete;

    // Its standard output, or false with the message that ends the extraction.
    bool finish(int timeoutMs, QByteArray* output, QString* failure)
    {
        if (!m_started) {
            *failure = kStartFailed;
            return false;
        }
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(m_killWaitMs);
            *failure = QStringLiteral("Timed out while validating the ZIP archive.");
            return false;
        }
        if (m_process.exitStatus() == QProcess::CrashExit || m_process.exitCode() != 0) {
            const QString text = QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed();
            *failure = text.isEmpty() ? kValidationFailed : kValidationFailed + QLatin1Char('\n') + text;
            return false;
        }
        *output = m_file.isOpen() ? m_file.readAll() : m_process.readAllStandardOutput();
        return true;
    }

private:
    QTemporaryFile m_file;
    QProcess m_process;
    int m_killWaitMs = kListingKillWaitMs;
    bool m_started = false;
};

QList<QByteArray> listingLines(const QByteArray& output)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : output.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

// The listed size and mode of every entry, in archive order, or false when a line is not understood.
bool listedEntries(const QByteArray& verboseOutput, QList<ListedEntry>* entries)
{
    for (const QByteArray& line : listingLines(verboseOutput)) {
        ListedEntry entry;
        if (!ArchiveListing::entrySize(line, &entry.size))
            return false;
        entry.mode = line.left(line.indexOf(' '));
        entries->append(entry);
    }
    return true;
}

// One line per entry (the tool escapes line breaks inside names), judged by its real bytes.
bool checkEntryNames(const QByteArray& listing, const QString& destDir, QString* failure)
{
    const Security::ExtractFolderCheck folder(destDir);
    for (const QByteArray& line : listingLines(listing)) {
        QString entry;
        if (!ArchiveListing::decodeName(line, &entry) || !folder.isSafe(entry)) {
            *failure = QStringLiteral("Unsafe ZIP entry blocked: %1").arg(QString::fromUtf8(line));
            return false;
        }
    }
    return true;
}

// The sum of the sizes the verbose listing gives, judged by check; entries gets what it lists of each.
bool checkListedSizes(ListingRun& verboseListing, int timeoutMs,
    const std::function<bool(qint64 unpackedBytes, QString* error)>& check, QList<ListedEntry>* entries,
    QString* failure)
{
    QByteArray output;
    if (!verboseListing.finish(timeoutMs, &output, failure))
        return false;
    if (!listedEntries(output, entries)) {
        *failure = kValidationFailed;
        return false;
    }
    QString error;
    if (!check(listedBytes(*entries), &error)) {
        *failure = error.isEmpty() ? kValidationFailed : error;
        return false;
    }
    return true;
}

// The first entry of the listing that is not in destDir as the kind listed (a folder, or anything else), as
// listed; empty when every one is.
QString firstEntryNotWritten(const QByteArray& listing, const QString& destDir)
{
    const QDir dest(destDir);
    for (const QByteArray& line : listingLines(listing)) {
        QString name;
        if (!ArchiveListing::decodeName(line, &name))
            return QString::fromUtf8(line);
        const bool folder = name.endsWith(QLatin1Char('/'));
        const Platform::EntryKind kind = Platform::entryKind(dest.filePath(folder ? name.chopped(1) : name).toStdWString());
        if (folder ? kind != Platform::EntryKind::Directory
                   : kind == Platform::EntryKind::Missing || kind == Platform::EntryKind::Directory)
            return QString::fromUtf8(line);
    }
    return QString();
}

// The tool's words for an entry it cannot unpack without a passphrase: its prompt, and what it writes after
// the entry's name when it gives up. No entry name holds a ":", so none of these comes from a name.
bool mentionsEncryptedEntry(const QByteArray& errorText)
{
    static const char* const kTexts[] = { "Enter passphrase:", ": Passphrase required", ": Incorrect passphrase",
        ": Too many incorrect passphrases", ": Empty passphrase", ": Encryption is not supported",
        " is encrypted, but currently not supported", ": Unsupported encryption", ": Unknown encryption",
        ": Truncated Zip encrypted body" };
    return std::any_of(
        std::cbegin(kTexts), std::cend(kTexts), [&](const char* text) { return errorText.contains(text); });
}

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

void releaseTimer(QPointer<QTimer>& timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

// The message for a run of the tool that ended with an error.
QString failureMessage(int exitCode, const QByteArray& errorOutput)
{
    if (mentionsEncryptedEntry(errorOutput))
        return kEncryptedEntries;
    const QString text = QString::fromUtf8(errorOutput);
    if (InstallSpaceUtils::looksLikeDiskSpaceError(text)) {
        return QStringLiteral("Windows needs more free space to prepare the files required for "
                              "setup.\n\nPlease free up space on the system drive and try again.");
    }
    return QStringLiteral("ZIP extraction failed (exit code: %1).\n%2")
        .arg(QString::number(exitCode),
            text.isEmpty() ? QStringLiteral("Make sure the Windows archive extractor is available on this system.")
                           : text);
}

} // namespace

// One run of the tool and the error text it wrote.
struct ZipExtractor::Tool {
    QPointer<QProcess> process;
    QByteArray errorText;
};

// What the handlers of one extraction share: its runs of the tool (several at once where the archive
// allows it, with, when needed, one that unpacks the folders above theirs before and after them), its
// timers and whether its outcome was reported.
struct ZipExtractor::Run {
    std::vector<std::shared_ptr<Tool>> tools;
    int running = 0;
    QList<QList<QStringList>> laterStages; // the runs to start, stage by stage, once all before succeeded
    bool ended = false;
    QPointer<QTimer> progressTimer;
    QPointer<QTimer> timeoutTimer;
    QString destDir;
    // Unpacked by several runs: the names' listing, every entry of which must be there once they all ended.
    QByteArray splitListing;
};

ZipExtractor::ZipExtractor(QObject* parent)
    : QObject(parent)
{
}

void ZipExtractor::extract(const QString& zipPath, const QString& destDir)
{
    cancelled = false;
    currentRun.reset();
    QDir().mkpath(destDir);
    emit extractingFile(QStringLiteral("Extracting archive..."));
    emit progress(10);

    QString failure;
    QByteArray names;
    QList<ListedEntry> listed;
    if (!validateArchive(zipPath, destDir, &names, &listed, &failure)) {
        emit errorOccurred(failure);
        return;
    }
    ExtractionPlanLimits limits;
    limits.runs = extractionRuns ? extractionRuns() : std::max(2, std::min(QThread::idealThreadCount(), 8));
    const ExtractionPlan plan = planExtraction(names, listed, limits);
    const QStringList plain { QStringLiteral("-xf"), zipPath, QStringLiteral("-C"), destDir };
    QList<QStringList> argumentLists;
    for (const QStringList& unitNames : plan.runs)
        argumentLists.append(plain + unitNames);
    if (argumentLists.isEmpty())
        argumentLists.append(plain);

    const std::shared_ptr<Run> run = prepareRun(destDir);
    if (!plan.runs.isEmpty())
        run->splitListing = names;
    if (!plan.folders.isEmpty()) {
        // "-n": the folders alone, not what they hold; "-q": no further look through the archive once all were
        // found.
        QStringList folders = plain + QStringList { QStringLiteral("-n") };
        folders.append(QStringLiteral("-q"));
        folders += plan.folders;
        run->laterStages = { argumentLists, { folders } };
        argumentLists = { folders };
    }
    connectTimers(run);
    if (!startTools(run, argumentLists)) {
        endRun(run);
        emit errorOccurred(kStartFailed);
        return;
    }
    qDebug() << "Extracting:" << zipPath << "->" << destDir;
    run->progressTimer->start();
    run->timeoutTimer->start();
}

// The signature, the entry names, then (when asked) the listed sizes; the verbose listing runs beside the
// names' one, and its result is judged only once every name passed. names gets the names' listing, listed
// what the verbose listing gives of each entry. Without a size check that listing only guides how the
// archive is unpacked: if it fails, or the archive holds fewer than two entries, it is not used.
bool ZipExtractor::validateArchive(const QString& zipPath, const QString& destDir, QByteArray* names,
    QList<ListedEntry>* listed, QString* failure) const
{
    if (!hasZipSignature(zipPath)) {
        *failure = kValidationFailed;
        return false;
    }
    const int timeoutMs = waitOf(listingTimeoutMs, kListingTimeoutMs);
    const int killWaitMs = waitOf(listingKillWaitMs, kListingKillWaitMs);
    ListingRun nameListing({ QStringLiteral("-tf"), zipPath }, false, killWaitMs);
    ListingRun verboseListing({ QStringLiteral("-tvf"), zipPath }, true, killWaitMs);
    if (!nameListing.finish(timeoutMs, names, failure) || !checkEntryNames(*names, destDir, failure))
        return false;
    if (checkUnpackedSize)
        return checkListedSizes(verboseListing, timeoutMs, checkUnpackedSize, listed, failure);
    QByteArray output;
    QString unused;
    if (listingLines(*names).size() >= 2 && verboseListing.finish(timeoutMs, &output, &unused)
        && !listedEntries(output, listed))
        listed->clear();
    return true;
}

std::shared_ptr<ZipExtractor::Run> ZipExtractor::prepareRun(const QString& destDir)
{
    auto run = std::make_shared<Run>();
    currentRun = run;
    run->destDir = destDir;
    run->progressTimer = new QTimer(this);
    run->progressTimer->setInterval(waitOf(progressIntervalMs, kProgressIntervalMs));
    run->timeoutTimer = new QTimer(this);
    run->timeoutTimer->setSingleShot(true);
    run->timeoutTimer->setInterval(waitOf(extractionTimeoutMs, kExtractionTimeoutMs));
    return run;
}

// Progress by the files extracted so far; the time-out, for all runs together, ends the extraction.
void ZipExtractor::connectTimers(const std::shared_ptr<Run>& run)
{
    connect(run->progressTimer, &QTimer::timeout, this, [this, run] {
        if (!run->ended && run->running > 0) {
            const int count = countExtractedFiles(run->destDir);
            emit progress(qMin(10 + count / 5, 90));
            emit extractingFile(QStringLiteral("Extracting files... (%1 files)").arg(count));
        } else {
            releaseTimer(run->progressTimer);
        }
    });
    connect(run->timeoutTimer, &QTimer::timeout, this, [this, run] {
        const bool anyRunning = std::any_of(run->tools.cbegin(), run->tools.cend(),
            [](const auto& tool) { return tool->process && tool->process->state() == QProcess::Running; });
        if (run->ended || !anyRunning)
            return;
        endRun(run);
        emit errorOccurred(QStringLiteral("ZIP extraction timed out.\nPlease try again after closing other "
                                          "applications that may be blocking setup."));
    });
}

// Starts one run of the tool per argument list; false as soon as one does not start.
bool ZipExtractor::startTools(const std::shared_ptr<Run>& run, const QList<QStringList>& argumentLists)
{
    for (const QStringList& arguments : argumentLists) {
        auto tool = std::make_shared<Tool>();
        tool->process = new QProcess(this);
        run->tools.push_back(tool);
        connectTool(run, tool);
        startTar(tool->process, arguments);
        if (!tool->process->waitForStarted(kStartTimeoutMs))
            return false;
        ++run->running;
        qDebug() << "Archive extractor started, PID:" << tool->process->processId();
    }
    return true;
}

// The tool's output goes to the debug channel; its error text is kept for the end.
void ZipExtractor::connectTool(const std::shared_ptr<Run>& run, const std::shared_ptr<Tool>& tool)
{
    QProcess* process = tool->process;
    connect(process, &QProcess::readyReadStandardOutput, this, [process] {
        const QString text = QString::fromUtf8(process->readAllStandardOutput()).trimmed();
        if (!text.isEmpty())
            qDebug() << "Archive extractor stdout:" << text;
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, run, process, tool] {
        const QByteArray bytes = process->readAllStandardError();
        qDebug() << "Archive extractor stderr:" << bytes;
        tool->errorText.append(bytes);
        // The tool would go on asking for a passphrase, entry by entry: the first request ends the extraction.
        if (!run->ended && mentionsEncryptedEntry(tool->errorText)) {
            endRun(run);
            emit errorOccurred(kEncryptedEntries);
        }
    });
    connect(process, &QProcess::finished, this, [this, run, tool](int exitCode, QProcess::ExitStatus exitStatus) {
        toolEnded(run, tool, exitCode, exitStatus);
    });
}

// The extraction's one ending: the first run that fails or was cancelled ends all others and reports; the
// last one of a stage to succeed starts the next stage or reports success.
void ZipExtractor::toolEnded(
    const std::shared_ptr<Run>& run, const std::shared_ptr<Tool>& tool, int exitCode, QProcess::ExitStatus exitStatus)
{
    QProcess* process = tool->process;
    tool->errorText.append(process->readAllStandardError());
    const bool wasCancelled = process->property(kCancelledProperty).toBool() || cancelled;
    process->deleteLater();
    --run->running;
    if (run->ended)
        return;
    const bool failed = exitStatus == QProcess::CrashExit || exitCode != 0;
    if (!wasCancelled && !failed) {
        if (run->running > 0)
            return;
        if (!run->laterStages.isEmpty()) {
            if (startTools(run, run->laterStages.takeFirst()))
                return;
            endRun(run);
            emit errorOccurred(kStartFailed);
            return;
        }
    }
    endRun(run);
    const QString notWritten = wasCancelled || failed ? QString() : firstEntryNotWritten(run->splitListing, run->destDir);
    if (wasCancelled) {
        emit errorOccurred(QStringLiteral("Package extraction was cancelled."));
    } else if (!notWritten.isEmpty()) {
        // The runs together must have written what one run writes.
        emit errorOccurred(QStringLiteral("ZIP extraction failed: %1 was not unpacked.").arg(notWritten));
    } else if (!failed) {
        emit progress(100);
        emit extractingFile(QStringLiteral("Extraction complete."));
        emit finished();
    } else {
        emit errorOccurred(failureMessage(exitCode, tool->errorText));
    }
}

// Ends every run still going (and waits for it, so that none outlives the report) and stops the timers.
void ZipExtractor::endRun(const std::shared_ptr<Run>& run) const
{
    run->ended = true;
    const int killWaitMs = waitOf(listingKillWaitMs, kListingKillWaitMs);
    for (const std::shared_ptr<Tool>& tool : run->tools) {
        QProcess* process = tool->process;
        if (!process)
            continue;
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(killWaitMs);
        }
        process->deleteLater();
    }
    releaseTimer(run->progressTimer);
    releaseTimer(run->timeoutTimer);
}

void ZipExtractor::cancel()
{
    cancelled = true;
    const std::shared_ptr<Run> run = currentRun.lock();
    if (!run)
        return;
    for (const std::shared_ptr<Tool>& tool : run->tools) {
        if (tool->process && tool->process->state() != QProcess::NotRunning) {
            tool->process->setProperty(kCancelledProperty, true);
            tool->process->kill();
        }
    }
}
