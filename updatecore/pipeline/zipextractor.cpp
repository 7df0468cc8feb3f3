#include "zipextractor.h"

#include "childprocess.h"
#include "installspaceutils.h"
#include "securitymanager.h"

#include <platform/tartool.h>

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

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
    UpdateCore::prepareChildProcess(process);
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
    process->start(QString::fromStdWString(command.program), allArguments, QIODevice::ReadWrite);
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

    {
        QProcess listing;
        startTar(&listing, { QStringLiteral("-tf"), zipPath });
        if (!listing.waitForStarted(kStartTimeoutMs)) {
            emit errorOccurred(kStartFailed);
            return;
        }
        if (!listing.waitForFinished(waitOf(listingTimeoutMs, kListingTimeoutMs))) {
            listing.kill();
            listing.waitForFinished(waitOf(listingKillWaitMs, kListingKillWaitMs));
            emit errorOccurred(QStringLiteral("Timed out while validating the ZIP archive."));
            return;
        }
        if (listing.exitStatus() == QProcess::CrashExit || listing.exitCode() != 0) {
            const QString text = QString::fromLocal8Bit(listing.readAllStandardError()).trimmed();
            emit errorOccurred(QStringLiteral("ZIP archive validation failed.%1")
                                   .arg(text.isEmpty() ? QString() : QStringLiteral("\n%1").arg(text)));
            return;
        }
        static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
        const QStringList lines
            = QString::fromLocal8Bit(listing.readAllStandardOutput()).split(lineBreaks, Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            const QString entry = line.trimmed();
            if (!entry.isEmpty() && !Security::SecurityManager::isSafeExtractPath(entry, destDir)) {
                emit errorOccurred(QStringLiteral("Unsafe ZIP entry blocked: %1").arg(entry));
                return;
            }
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
                                       .arg(exitCode)
                                       .arg(text.isEmpty() ? QStringLiteral("Make sure the Windows archive extractor "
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
