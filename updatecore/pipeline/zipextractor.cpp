#include "zipextractor.h"

#include "archivelisting.h"
#include "childprocess.h"
#include "installspaceutils.h"
#include "securitymanager.h"

#include <platform/filecontent.h>
#include <platform/tartool.h>

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QTimer>

#include <limits>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kListingTimeoutMs = 60000;
constexpr int kListingKillWaitMs = 2000;
constexpr int kProgressIntervalMs = 2000;
constexpr int kExtractionTimeoutMs = 900000;

const char* const kCancelledProperty = "zipExtractionCancelled";
const char* const kTimedOutProperty = "zipExtractionTimedOut";

const QString kStartFailed = QStringLiteral("Failed to start the Windows archive extractor.");
const QString kValidationFailed = QStringLiteral("ZIP archive validation failed.");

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
    UpdateCore::prepareDependentChildProcess(process);
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
    process->start(QString::fromStdWString(command.program), allArguments, QIODevice::ReadWrite);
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

// The sum of the listed sizes of every entry (saturating), or false when a line is not
// understood.
bool sumListedSizes(const QByteArray& verboseOutput, qint64* total)
{
    qint64 sum = 0;
    for (const QByteArray& line : listingLines(verboseOutput)) {
        qint64 size = 0;
        if (!ArchiveListing::entrySize(line, &size))
            return false;
        sum = size > std::numeric_limits<qint64>::max() - sum ? std::numeric_limits<qint64>::max() : sum + size;
    }
    *total = sum;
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

// The sum of the sizes the verbose listing gives, judged by check.
bool checkListedSizes(ListingRun& verboseListing, int timeoutMs,
    const std::function<bool(qint64 unpackedBytes, QString* error)>& check, QString* failure)
{
    QByteArray output;
    if (!verboseListing.finish(timeoutMs, &output, failure))
        return false;
    qint64 unpackedBytes = 0;
    if (!sumListedSizes(output, &unpackedBytes)) {
        *failure = kValidationFailed;
        return false;
    }
    QString error;
    if (!check(unpackedBytes, &error)) {
        *failure = error.isEmpty() ? kValidationFailed : error;
        return false;
    }
    return true;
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

} // namespace

// What the handlers of one extraction run share.
struct ZipExtractor::Run {
    QPointer<QProcess> process;
    QPointer<QTimer> progressTimer;
    QPointer<QTimer> timeoutTimer;
    QByteArray errorText;
};

ZipExtractor::ZipExtractor(QObject* parent)
    : QObject(parent)
{
}

void ZipExtractor::extract(const QString& zipPath, const QString& destDir)
{
    cancelled = false;
    runningProcess = nullptr;
    QDir().mkpath(destDir);
    emit extractingFile(QStringLiteral("Extracting archive..."));
    emit progress(10);

    QString failure;
    if (!validateArchive(zipPath, destDir, &failure)) {
        emit errorOccurred(failure);
        return;
    }
    const std::shared_ptr<Run> run = prepareRun();
    connectOutput(run);
    connectTimers(run, destDir);
    connectEnd(run);
    startRun(run, zipPath, destDir);
}

// The signature, the entry names, then (when asked) the listed sizes; the sizes' listing runs beside the
// names' one, and its result is judged only once every name passed.
bool ZipExtractor::validateArchive(const QString& zipPath, const QString& destDir, QString* failure) const
{
    if (!hasZipSignature(zipPath)) {
        *failure = kValidationFailed;
        return false;
    }
    const int timeoutMs = waitOf(listingTimeoutMs, kListingTimeoutMs);
    const int killWaitMs = waitOf(listingKillWaitMs, kListingKillWaitMs);
    ListingRun names({ QStringLiteral("-tf"), zipPath }, false, killWaitMs);
    std::optional<ListingRun> sizes;
    if (checkUnpackedSize)
        sizes.emplace(QStringList { QStringLiteral("-tvf"), zipPath }, true, killWaitMs);
    QByteArray output;
    if (!names.finish(timeoutMs, &output, failure) || !checkEntryNames(output, destDir, failure))
        return false;
    return !sizes || checkListedSizes(*sizes, timeoutMs, checkUnpackedSize, failure);
}

std::shared_ptr<ZipExtractor::Run> ZipExtractor::prepareRun()
{
    auto run = std::make_shared<Run>();
    auto* process = new QProcess(this);
    runningProcess = process;
    run->process = process;
    run->progressTimer = new QTimer(this);
    run->progressTimer->setInterval(waitOf(progressIntervalMs, kProgressIntervalMs));
    run->timeoutTimer = new QTimer(this);
    run->timeoutTimer->setSingleShot(true);
    run->timeoutTimer->setInterval(waitOf(extractionTimeoutMs, kExtractionTimeoutMs));
    return run;
}

// The tool's output goes to the debug channel; its error text is kept for the end.
void ZipExtractor::connectOutput(const std::shared_ptr<Run>& run)
{
    connect(run->process, &QProcess::readyReadStandardOutput, this, [run] {
        if (!run->process)
            return;
        const QString text = QString::fromUtf8(run->process->readAllStandardOutput()).trimmed();
        if (!text.isEmpty())
            qDebug() << "Archive extractor stdout:" << text;
    });
    connect(run->process, &QProcess::readyReadStandardError, this, [run] {
        if (!run->process)
            return;
        const QByteArray bytes = run->process->readAllStandardError();
        qDebug() << "Archive extractor stderr:" << bytes;
        run->errorText.append(bytes);
    });
}

// Progress by the files extracted so far; the time-out ends the run.
void ZipExtractor::connectTimers(const std::shared_ptr<Run>& run, const QString& destDir)
{
    connect(run->progressTimer, &QTimer::timeout, this, [this, run, destDir] {
        if (run->process && run->process->state() == QProcess::Running) {
            const int count = countExtractedFiles(destDir);
            emit progress(qMin(10 + count / 5, 90));
            emit extractingFile(QStringLiteral("Extracting files... (%1 files)").arg(count));
        } else {
            releaseTimer(run->progressTimer);
        }
    });
    connect(run->timeoutTimer, &QTimer::timeout, this, [this, run] {
        if (!run->process || run->process->state() != QProcess::Running)
            return;
        run->process->setProperty(kTimedOutProperty, true);
        run->process->kill();
        releaseTimer(run->progressTimer);
        releaseTimer(run->timeoutTimer);
        emit errorOccurred(QStringLiteral("ZIP extraction timed out.\nPlease try again after closing other "
                                          "applications that may be blocking setup."));
    });
}

// The run's one ending: finished, cancelled or failed (a time-out has reported already).
void ZipExtractor::connectEnd(const std::shared_ptr<Run>& run)
{
    QProcess* process = run->process;
    connect(process, &QProcess::finished, this, [this, run, process](int exitCode, QProcess::ExitStatus exitStatus) {
        releaseTimer(run->progressTimer);
        releaseTimer(run->timeoutTimer);
        run->errorText.append(process->readAllStandardError());
        const bool timedOut = process->property(kTimedOutProperty).toBool();
        const bool wasCancelled = process->property(kCancelledProperty).toBool() || cancelled;
        if (runningProcess == process)
            runningProcess = nullptr;
        process->deleteLater();
        if (timedOut)
            return;
        if (wasCancelled) {
            emit errorOccurred(QStringLiteral("Package extraction was cancelled."));
        } else if (exitStatus != QProcess::CrashExit && exitCode == 0) {
            emit progress(100);
            emit extractingFile(QStringLiteral("Extraction complete."));
            emit finished();
        } else {
            const QString text = QString::fromUtf8(run->errorText);
            if (InstallSpaceUtils::looksLikeDiskSpaceError(text)) {
                emit errorOccurred(QStringLiteral("Windows needs more free space to prepare the files required for "
                                                  "setup.\n\nPlease free up space on the system drive and try again."));
            } else {
                emit errorOccurred(QStringLiteral("ZIP extraction failed (exit code: %1).\n%2")
                                       .arg(QString::number(exitCode),
                                           text.isEmpty() ? QStringLiteral("Make sure the Windows archive extractor "
                                                                            "is available on this system.")
                                                           : text));
            }
        }
    });
}

void ZipExtractor::startRun(const std::shared_ptr<Run>& run, const QString& zipPath, const QString& destDir)
{
    QProcess* process = run->process;
    startTar(process, { QStringLiteral("-xf"), zipPath, QStringLiteral("-C"), destDir });
    if (!process->waitForStarted(kStartTimeoutMs)) {
        if (runningProcess == process)
            runningProcess = nullptr;
        process->disconnect(this);
        process->deleteLater();
        releaseTimer(run->progressTimer);
        releaseTimer(run->timeoutTimer);
        emit errorOccurred(kStartFailed);
        return;
    }
    qDebug() << "Archive extractor started, PID:" << process->processId();
    qDebug() << "Extracting:" << zipPath << "->" << destDir;
    run->progressTimer->start();
    run->timeoutTimer->start();
}

void ZipExtractor::cancel()
{
    cancelled = true;
    if (runningProcess && runningProcess->state() != QProcess::NotRunning) {
        runningProcess->setProperty(kCancelledProperty, true);
        runningProcess->kill();
    }
}
