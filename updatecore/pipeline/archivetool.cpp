#include "archivetool.h"

#include "archivelisting.h"
#include "childprocess.h"
#include "installspaceutils.h"

#include <platform/filecontent.h>
#include <platform/fileops.h>
#include <platform/tartool.h>

#include <QDebug>
#include <QDir>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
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

const char* const kCancelledProperty = "zipExtractionCancelled";

const QString kStartFailed = QStringLiteral("Failed to start the Windows archive extractor.");
const QString kValidationFailed = QStringLiteral("ZIP archive validation failed.");
const QString kEncryptedEntries
    = QStringLiteral("The update package holds encrypted entries, which cannot be installed.");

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
        const Platform::EntryKind kind
            = Platform::entryKind(dest.filePath(folder ? name.chopped(1) : name).toStdWString());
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
    static const char* const kTexts[]
        = { "Enter passphrase:", ": Passphrase required", ": Incorrect passphrase", ": Too many incorrect passphrases",
              ": Empty passphrase", ": Encryption is not supported", " is encrypted, but currently not supported",
              ": Unsupported encryption", ": Unknown encryption", ": Truncated Zip encrypted body" };
    return std::any_of(
        std::cbegin(kTexts), std::cend(kTexts), [&](const char* text) { return errorText.contains(text); });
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

// One listing run of the tool, started at once so that two runs can overlap; the output of a run that waits
// while another is read goes to a file, so that it never stalls on a full pipe.
class ArchiveTool::ListingRun {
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

// One run of the tool and the error text it wrote.
struct ArchiveTool::Process {
    QPointer<QProcess> process;
    QByteArray errorText;
};

// What the handlers of one extraction share: its runs of the tool (several at once where the archive
// allows it, with, when needed, one that unpacks the folders above theirs before and after them) and
// whether its outcome was reported.
struct ArchiveTool::Run {
    std::vector<std::shared_ptr<Process>> processes;
    int running = 0;
    QList<QList<QStringList>> laterStages; // the runs to start, stage by stage, once all before succeeded
    bool ended = false;
    QString destDir;
    // Unpacked by several runs: the names' listing, every entry of which must be there once they all ended.
    QByteArray splitListing;
};

ArchiveTool::ArchiveTool(QObject* parent)
    : QObject(parent)
{
}

ArchiveTool::~ArchiveTool() = default;

int ArchiveTool::killWaitMs() const
{
    return listingKillWaitMs ? listingKillWaitMs() : kListingKillWaitMs;
}

// The names' listing and the verbose one run at once; the verbose one is read only when asked for (or to
// guide the extraction), once every name passed.
bool ArchiveTool::listNames(const QString& archivePath, QList<ArchiveEntry>* entries, QString* error)
{
    m_cancelled = false;
    m_run.reset();
    endListing();
    m_archivePath = archivePath;
    m_names.clear();
    m_listed.clear();
    m_sizesRead = false;
    if (!hasZipSignature(archivePath)) {
        *error = kValidationFailed;
        return false;
    }
    const int timeoutMs = listingTimeoutMs ? listingTimeoutMs() : kListingTimeoutMs;
    ListingRun nameListing({ QStringLiteral("-tf"), archivePath }, false, killWaitMs());
    m_verboseListing
        = std::make_unique<ListingRun>(QStringList { QStringLiteral("-tvf"), archivePath }, true, killWaitMs());
    if (!nameListing.finish(timeoutMs, &m_names, error)) {
        endListing();
        return false;
    }
    // One line per entry (the tool escapes line breaks inside names).
    for (const QByteArray& line : listingLines(m_names)) {
        ArchiveEntry entry;
        entry.shown = QString::fromUtf8(line);
        entry.nameKnown = ArchiveListing::decodeName(line, &entry.name);
        entries->append(entry);
    }
    return true;
}

bool ArchiveTool::checkSizes(
    const std::function<bool(qint64 unpackedBytes, QString* error)>& check, quint64 blockSize, QString* error)
{
    m_sizesRead = true;
    QByteArray output;
    if (!m_verboseListing
        || !m_verboseListing->finish(listingTimeoutMs ? listingTimeoutMs() : kListingTimeoutMs, &output, error))
        return false;
    if (!listedEntries(output, &m_listed)) {
        *error = kValidationFailed;
        return false;
    }
    QString refusal;
    if (!check(listedBytesInBlocks(m_listed, blockSize), &refusal)) {
        *error = refusal.isEmpty() ? kValidationFailed : refusal;
        return false;
    }
    return true;
}

void ArchiveTool::endListing()
{
    m_verboseListing.reset();
}

bool ArchiveTool::extract(const QString& destDir, QString* error)
{
    // Without asked-for sizes the verbose listing only guides how the archive is unpacked: if it fails, or the
    // archive holds fewer than two entries, it is not used.
    if (!m_sizesRead && m_verboseListing) {
        QByteArray output;
        QString unused;
        if (listingLines(m_names).size() >= 2
            && m_verboseListing->finish(listingTimeoutMs ? listingTimeoutMs() : kListingTimeoutMs, &output, &unused)
            && !listedEntries(output, &m_listed))
            m_listed.clear();
    }
    endListing();

    ExtractionPlanLimits limits;
    limits.runs = extractionRuns ? extractionRuns() : std::max(2, std::min(QThread::idealThreadCount(), 8));
    const ExtractionPlan plan = planExtraction(m_names, m_listed, limits);
    const QStringList plain { QStringLiteral("-xf"), m_archivePath, QStringLiteral("-C"), destDir };
    QList<QStringList> argumentLists;
    for (const QStringList& unitNames : plan.runs)
        argumentLists.append(plain + unitNames);
    if (argumentLists.isEmpty())
        argumentLists.append(plain);

    auto run = std::make_shared<Run>();
    m_run = run;
    run->destDir = destDir;
    if (!plan.runs.isEmpty())
        run->splitListing = m_names;
    if (!plan.folders.isEmpty()) {
        // "-n": the folders alone, not what they hold; "-q": no further look through the archive once all were
        // found.
        QStringList folders = plain + QStringList { QStringLiteral("-n") };
        folders.append(QStringLiteral("-q"));
        folders += plan.folders;
        run->laterStages = { argumentLists, { folders } };
        argumentLists = { folders };
    }
    if (!startProcesses(run, argumentLists)) {
        endRun(run);
        *error = kStartFailed;
        return false;
    }
    return true;
}

bool ArchiveTool::isExtracting() const
{
    return m_run && !m_run->ended && m_run->running > 0;
}

bool ArchiveTool::stopIfRunning()
{
    if (!m_run || m_run->ended)
        return false;
    const bool anyRunning = std::any_of(m_run->processes.cbegin(), m_run->processes.cend(),
        [](const auto& run) { return run->process && run->process->state() == QProcess::Running; });
    if (!anyRunning)
        return false;
    endRun(m_run);
    return true;
}

void ArchiveTool::cancel()
{
    m_cancelled = true;
    if (!m_run)
        return;
    for (const std::shared_ptr<Process>& run : m_run->processes) {
        if (run->process && run->process->state() != QProcess::NotRunning) {
            run->process->setProperty(kCancelledProperty, true);
            run->process->kill();
        }
    }
}

// Starts one run of the tool per argument list; false as soon as one does not start.
bool ArchiveTool::startProcesses(const std::shared_ptr<Run>& run, const QList<QStringList>& argumentLists)
{
    for (const QStringList& arguments : argumentLists) {
        auto process = std::make_shared<Process>();
        process->process = new QProcess(this);
        run->processes.push_back(process);
        connectProcess(run, process);
        startTar(process->process, arguments);
        if (!process->process->waitForStarted(kStartTimeoutMs))
            return false;
        ++run->running;
        qDebug() << "Archive extractor started, PID:" << process->process->processId();
    }
    return true;
}

// The tool's output goes to the debug channel; its error text is kept for the end.
void ArchiveTool::connectProcess(const std::shared_ptr<Run>& run, const std::shared_ptr<Process>& tool)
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
            emit failed(kEncryptedEntries);
        }
    });
    connect(process, &QProcess::finished, this, [this, run, tool](int exitCode, QProcess::ExitStatus exitStatus) {
        processEnded(run, tool, exitCode, exitStatus);
    });
}

// The extraction's one ending: the first run that fails or was cancelled ends all others and reports; the
// last one of a stage to succeed starts the next stage or reports success.
void ArchiveTool::processEnded(const std::shared_ptr<Run>& run, const std::shared_ptr<Process>& tool, int exitCode,
    QProcess::ExitStatus exitStatus)
{
    QProcess* process = tool->process;
    tool->errorText.append(process->readAllStandardError());
    const bool wasCancelled = process->property(kCancelledProperty).toBool() || m_cancelled;
    process->deleteLater();
    --run->running;
    if (run->ended)
        return;
    const bool unpackFailed = exitStatus == QProcess::CrashExit || exitCode != 0;
    if (!wasCancelled && !unpackFailed) {
        if (run->running > 0)
            return;
        if (!run->laterStages.isEmpty()) {
            if (startProcesses(run, run->laterStages.takeFirst()))
                return;
            endRun(run);
            emit failed(kStartFailed);
            return;
        }
    }
    endRun(run);
    const QString notWritten
        = wasCancelled || unpackFailed ? QString() : firstEntryNotWritten(run->splitListing, run->destDir);
    if (wasCancelled)
        emit cancelled();
    else if (!notWritten.isEmpty())
        // The runs together must have written what one run writes.
        emit failed(QStringLiteral("ZIP extraction failed: %1 was not unpacked.").arg(notWritten));
    else if (!unpackFailed)
        emit extracted();
    else
        emit failed(failureMessage(exitCode, tool->errorText));
}

// Ends every run still going (and waits for it, so that none outlives the report).
void ArchiveTool::endRun(const std::shared_ptr<Run>& run) const
{
    run->ended = true;
    const int waitMs = killWaitMs();
    for (const std::shared_ptr<Process>& tool : run->processes) {
        QProcess* process = tool->process;
        if (!process)
            continue;
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(waitMs);
        }
        process->deleteLater();
    }
}
