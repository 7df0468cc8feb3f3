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
#include <QTimer>

#include <limits>
#include <memory>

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

// One listing run of the tool: its standard output, or false with the message that ends the
// extraction.
bool runListing(const QStringList& arguments, int timeoutMs, int killWaitMs, QByteArray* output, QString* failure)
{
    QProcess listing;
    startTar(&listing, arguments);
    if (!listing.waitForStarted(kStartTimeoutMs)) {
        *failure = kStartFailed;
        return false;
    }
    if (!listing.waitForFinished(timeoutMs)) {
        listing.kill();
        listing.waitForFinished(killWaitMs);
        *failure = QStringLiteral("Timed out while validating the ZIP archive.");
        return false;
    }
    if (listing.exitStatus() == QProcess::CrashExit || listing.exitCode() != 0) {
        const QString text = QString::fromLocal8Bit(listing.readAllStandardError()).trimmed();
        *failure = text.isEmpty() ? kValidationFailed : kValidationFailed + QLatin1Char('\n') + text;
        return false;
    }
    *output = listing.readAllStandardOutput();
    return true;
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

// What the handlers of one extraction run share.
struct ExtractionRun {
    QPointer<QProcess> process;
    QPointer<QTimer> progressTimer;
    QPointer<QTimer> timeoutTimer;
    QByteArray errorText;
};

void releaseTimer(QPointer<QTimer>& timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

} // namespace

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

    if (!hasZipSignature(zipPath)) {
        emit errorOccurred(kValidationFailed);
        return;
    }
    const int timeoutMs = waitOf(listingTimeoutMs, kListingTimeoutMs);
    const int killWaitMs = waitOf(listingKillWaitMs, kListingKillWaitMs);
    QByteArray output;
    QString failure;
    if (!runListing({ QStringLiteral("-tf"), zipPath }, timeoutMs, killWaitMs, &output, &failure)) {
        emit errorOccurred(failure);
        return;
    }
    // One line per entry (the tool escapes line breaks inside names), judged by its real bytes.
    for (const QByteArray& line : listingLines(output)) {
        QString entry;
        if (!ArchiveListing::decodeName(line, &entry)
            || !Security::SecurityManager::isSafeExtractPath(entry, destDir)) {
            emit errorOccurred(QStringLiteral("Unsafe ZIP entry blocked: %1").arg(QString::fromUtf8(line)));
            return;
        }
    }
    if (checkUnpackedSize) {
        qint64 unpackedBytes = 0;
        if (!runListing({ QStringLiteral("-tvf"), zipPath }, timeoutMs, killWaitMs, &output, &failure)) {
            emit errorOccurred(failure);
            return;
        }
        if (!sumListedSizes(output, &unpackedBytes)) {
            emit errorOccurred(kValidationFailed);
            return;
        }
        if (!checkUnpackedSize(unpackedBytes, &failure)) {
            emit errorOccurred(failure.isEmpty() ? kValidationFailed : failure);
            return;
        }
    }

    auto run = std::make_shared<ExtractionRun>();
    auto* process = new QProcess(this);
    runningProcess = process;
    run->process = process;
    run->progressTimer = new QTimer(this);
    run->progressTimer->setInterval(waitOf(progressIntervalMs, kProgressIntervalMs));
    run->timeoutTimer = new QTimer(this);
    run->timeoutTimer->setSingleShot(true);
    run->timeoutTimer->setInterval(waitOf(extractionTimeoutMs, kExtractionTimeoutMs));

    connect(process, &QProcess::readyReadStandardOutput, this, [run] {
        if (!run->process)
            return;
        const QString text = QString::fromUtf8(run->process->readAllStandardOutput()).trimmed();
        if (!text.isEmpty())
            qDebug() << "Archive extractor stdout:" << text;
    });
    connect(process, &QProcess::readyReadStandardError, this, [run] {
        if (!run->process)
            return;
        const QByteArray bytes = run->process->readAllStandardError();
        qDebug() << "Archive extractor stderr:" << bytes;
        run->errorText.append(bytes);
    });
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
