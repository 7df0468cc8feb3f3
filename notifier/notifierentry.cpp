#include "notifierentry.h"

#include "componentreadiness.h"
#include "installationlookup.h"
#include "installregistry.h"
#include "machinetruststore.h"
#include "programstartup.h"
#include "runtimepaths.h"
#include "traynotification.h"
#include "updatelogger.h"
#include "vellionserver.h"

#include <platform/pipes.h>
#include <platform/platform.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QStandardPaths>

using UpdateCore::UpdateLogger;

namespace {

constexpr int kRefreshRequestTimeoutMs = 1500;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

const QString kProgramName = QStringLiteral("Vellion");

// Points the log at the installation's runtime folder before anything is logged, in every mode,
// so that a per-user installation's notifier never writes into the machine-wide folder. A
// per-user installation's log is this user's own and must be writable; a machine-wide one's
// belongs to the administrators.
bool useInstallationLog(const UpdateCore::InstallationState& installation, QString* error,
    UpdateCore::ScopedUpdaterRuntimePaths* layout = nullptr)
{
    const UpdateCore::ScopedUpdaterRuntimePaths configured = configureNotifierRuntimePaths(installation);
    if (layout)
        *layout = configured;
    return !installation.found || installation.scope != UpdateCore::InstallScope::CurrentUser
        || UpdateCore::programStateIsUsable(true, error);
}

UpdateCore::InstallationState ownInstallation()
{
    return UpdateCore::resolveInstallationForCurrentProcess(Product::kNotifierExecutableName);
}

int runFirstInstance()
{
    Platform::restrictDllSearchPath();
    const UpdateCore::InstallationState installation = ownInstallation();
    UpdateCore::ScopedUpdaterRuntimePaths layout;
    QString logError;
    if (!useInstallationLog(installation, &logError, &layout))
        return UpdateCore::refuseToStart(kProgramName, logError);

    // Lives until the process ends, as the detached listener may use it until then.
    auto* server = new VellionServer(installation, layout);
    const qint64 session = UpdateCore::currentProcessSessionId();
    if (session >= 0) {
        server->pipeName = notifierPipeNameForSession(static_cast<unsigned long>(session));
        server->expectedServicePath = expectedServiceExecutablePath();
        server->startBackgroundListener();
        UpdateLogger::log(QStringLiteral("notifier started on pipe %1").arg(server->pipeName));
    } else {
        UpdateLogger::log(QStringLiteral("notifier startup failed: session id unavailable"));
    }
    return QCoreApplication::exec();
}

int runSecondStart()
{
    // The first instance reports a log it cannot write; this start only asks it for a refresh.
    QString logError;
    useInstallationLog(ownInstallation(), &logError);
    const qint64 session = UpdateCore::currentProcessSessionId();
    if (session >= 0
        && requestReadinessRefresh(
            notifierPipeNameForSession(static_cast<unsigned long>(session)), kRefreshRequestTimeoutMs)) {
        UpdateLogger::log(QStringLiteral("notifier instance already running; readiness refresh requested"));
        return 0;
    }
    UpdateLogger::log(QStringLiteral("notifier instance already running; readiness refresh request failed"));
    return 0;
}

} // namespace

NotifierOptions parseNotifierOptions(const QStringList& arguments)
{
    const QString titlePrefix = QStringLiteral("--title=");
    const QString messagePrefix = QStringLiteral("--message=");
    NotifierOptions options;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--self-test"))
            options.selfTest = true;
        else if (argument == QLatin1String("--suppress-popup"))
            options.suppressPopup = true;
        else if (argument.startsWith(titlePrefix))
            options.title = argument.mid(titlePrefix.size()).trimmed();
        else if (argument.startsWith(messagePrefix))
            options.message = argument.mid(messagePrefix.size()).trimmed();
    }
    return options;
}

QString notifierLockFilePath()
{
    return UpdateCore::programInstanceLockPath(QStringLiteral("Vellion"));
}

int runNotifierSelfTest(const NotifierOptions& options)
{
    const QString title = options.title.isEmpty() ? QStringLiteral("Zentrova notification test") : options.title;
    const QString text = options.message.isEmpty()
        ? QStringLiteral("If you can read this toast, Vellion is working. (%1)")
              .arg(QDateTime::currentDateTime().toString(Qt::ISODate))
        : options.message;
    const UpdateCore::InstallationState installation
        = UpdateCore::InstallRegistry::readInstallationState(UpdateCore::InstallScope::Unknown);
    QString logError;
    if (!useInstallationLog(installation, &logError))
        return UpdateCore::refuseToStart(kProgramName, logError);
    UpdateLogger::log(QStringLiteral("notifier self-test requested | title=%1 | suppress_popup=%2")
                          .arg(title, boolText(options.suppressPopup)));

    QStringList details;
    if (installation.found) {
        const QString notifierPath = installation.updaterHome.trimmed().isEmpty()
            ? QCoreApplication::applicationFilePath()
            : QDir(installation.updaterHome).filePath(QString::fromWCharArray(Product::kNotifierExecutableName));
        QString error;
        if (!UpdateCore::InstallRegistry::ensureNotifierToastShortcut(installation.scope, notifierPath, &error)) {
            details << QStringLiteral("shortcut_error=%1").arg(error);
        } else {
            const bool verified
                = UpdateCore::InstallRegistry::verifyNotifierToastShortcut(installation.scope, notifierPath, &error);
            details << QStringLiteral("shortcut_verified=%1").arg(boolText(verified));
            if (!verified && !error.isEmpty())
                details << QStringLiteral("shortcut_verify_error=%1").arg(error);
        }
    } else {
        details << QStringLiteral("installation_state=not-found");
    }
    const bool delivered = showToast(title, text, options.suppressPopup);
    details << QStringLiteral("native_notification=%1")
                   .arg(delivered ? QStringLiteral("delivered") : QStringLiteral("failed"));
    const QString outcome = QStringLiteral("notifier self-test %1 | %2")
                                .arg(delivered ? QStringLiteral("delivered") : QStringLiteral("failed"),
                                    details.join(QStringLiteral(" | ")));
    UpdateLogger::log(outcome);
    if (delivered)
        return 0;
    // Run by hand to check the notifier: the person learns of the failure where they ran it.
    UpdateCore::printFailureWithLog(kProgramName, outcome);
    return 1;
}

bool requestReadinessRefresh(const QString& pipeName, int timeoutMs)
{
    namespace Pipes = Platform::Pipes;
    QElapsedTimer elapsed;
    elapsed.start();
    const std::wstring name = pipeName.toStdWString();
    if (Pipes::waitNamedPipe(name, static_cast<uint32_t>(timeoutMs)) != 0)
        return false;
    Pipes::PipeClient client;
    if (client.connect(name) != 0)
        return false;
    // Stay, within what is left, until the server has read: it identifies this process then.
    const qint64 left = qMax<qint64>(0, timeoutMs - elapsed.elapsed());
    return client.sendMessage(R"({"type":"refresh-readiness"})", static_cast<uint32_t>(left)) == 0;
}

int runNotifier(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    UpdateCore::installMachineTrustStore();

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const NotifierOptions options = parseNotifierOptions(arguments);

    QString startError;
    if (options.selfTest) {
        // The self-test runs beside the user's notifier, never as it: it never takes the lock, which
        // would turn a notifier starting at that moment into a second start that ends.
        if (!UpdateCore::programStateIsUsable(false, &startError)
            || !UpdateCore::instanceLockCanBeMade(notifierLockFilePath(), &startError))
            return UpdateCore::refuseToStart(kProgramName, startError);
        return runNotifierSelfTest(options);
    }
    QLockFile lock(notifierLockFilePath());
    const UpdateCore::InstanceLockResult locked = UpdateCore::takeInstanceLock(lock, &startError);
    // No instance holds a lock that cannot be made: a second start would report a refresh to
    // nobody and end as if all were well.
    if (locked == UpdateCore::InstanceLockResult::Failed)
        return UpdateCore::refuseToStart(kProgramName, startError);
    if (locked == UpdateCore::InstanceLockResult::HeldByAnother)
        return runSecondStart();
    // The log is asked for once the installation is known.
    if (!UpdateCore::programStateIsUsable(false, &startError))
        return UpdateCore::refuseToStart(kProgramName, startError);
    return runFirstInstance();
}
