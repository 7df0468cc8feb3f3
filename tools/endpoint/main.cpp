// zv_endpoint: the local HTTPS update endpoint of the demo and the end-to-end tests. See
// usage() below and README.md.

#include "semanticversion.h"
#include "updateendpoint.h"

#include "../common/standinmachine.h"

#include <platform/platform.h>
#include <platform/text.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace {

// The match is exact, so "True", "1" and an empty value are refused.
bool isFlagValue(const QString& value)
{
    return value == QLatin1String("true") || value == QLatin1String("false");
}

// A whole number from 0 to the limit.
bool parseBounded(const QString& text, int limit, int* value)
{
    bool ok = false;
    // toInt clears ok for text that is not a number and for one beyond the int range, so both end
    // here as well as values past the limit: with a limit of 65535, "65536" is refused. The target
    // is written only on success and otherwise keeps what it held.
    const int number = text.toInt(&ok);
    if (!ok || number < 0 || number > limit)
        return false;
    *value = number;
    return true;
}

// SIGTERM and SIGINT end the event loop; they are blocked in every thread and taken by one.
void quitOnTerminationSignals()
{
    // Static, because the detached thread still uses the set after this function has returned.
    static sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    sigaddset(&terminationSignals, SIGTERM);
    sigaddset(&terminationSignals, SIGINT);
    // New threads inherit the mask of the thread that starts them, so this has to happen before
    // any other thread exists. A thread without the mask could take the signal with its default
    // action, which ends the process before the policy is put back.
    pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);
    // The thread takes one signal and ends. A second one stays blocked and pending, so it cannot
    // cut short the clean-up that follows the event loop.
    std::thread([] {
        int received = 0;
        sigwait(&terminationSignals, &received);
        // Queued, so quit runs on the main thread from within its event loop and not on this one.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
}

} // namespace

// Checks every option before the endpoint starts, since starting it changes the trust store and
// the policy. Returns 1 after an error, otherwise the result of the event loop.
int main(int argc, char** argv)
{
    // Comes before QCoreApplication so that threads started by Qt inherit the blocked signals too.
    quitOnTerminationSignals();
    QCoreApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves the update manifest, the package zipped from a product tree and the tracking requests on "
        "https://127.0.0.1:PORT with its own test CA, which it adds to the machine trust store of the state root "
        "(ZENTROVA_PLATFORM_ROOT). Writes endpoint.json, manifest.json, the package, requests.log, tracking.log "
        "and tracking.jsonl into the data folder, sets the updater policy (ManifestUrl, TrackingEndpoint) and "
        "prints \"ready <manifest url>\". Runs until SIGTERM or SIGINT, then puts back the policy values it "
        "replaced. Without ZENTROVA_PLATFORM_ROOT it refuses to run unless given --real-machine; "
        "eval \"$(zv_installer environment DIR)\" sets up a stand-in machine in DIR."));
    parser.addHelpOption();
    const QCommandLineOption data(
        QStringLiteral("data"), QStringLiteral("Working folder (required)."), QStringLiteral("folder"));
    const QCommandLineOption tree(QStringLiteral("tree"), QStringLiteral("Package content (default: sample 1.1.0)."),
        QStringLiteral("folder"), QStringLiteral(ZV_DEFAULT_PACKAGE_TREE));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Package version (default 1.1.0)."),
        QStringLiteral("version"), QStringLiteral("1.1.0"));
    // Has no default value here, because the default is the package version, which is known only
    // after parsing.
    const QCommandLineOption force(QStringLiteral("force-version"),
        QStringLiteral("force_update_version (default: the package version; \"none\" leaves it out)."),
        QStringLiteral("version"));
    const QCommandLineOption grace(
        QStringLiteral("grace-ms"), QStringLiteral("user_save_grace_period_ms."), QStringLiteral("ms"));
    const QCommandLineOption closeTimeout(
        QStringLiteral("close-timeout-ms"), QStringLiteral("graceful_close_timeout_ms."), QStringLiteral("ms"));
    const QCommandLineOption forceTerminate(QStringLiteral("allow-force-terminate"),
        QStringLiteral("allow_force_terminate: true or false."), QStringLiteral("flag"));
    const QCommandLineOption notify(
        QStringLiteral("notify-user"), QStringLiteral("notify_user: true or false."), QStringLiteral("flag"));
    const QCommandLineOption closeApp(QStringLiteral("close-running-app"),
        QStringLiteral("close_running_app: true or false."), QStringLiteral("flag"));
    const QCommandLineOption restart(
        QStringLiteral("restart-required"), QStringLiteral("restart_required: true or false."), QStringLiteral("flag"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (default: any free one)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption corrupt(QStringLiteral("corrupt-package"),
        QStringLiteral("Serve package bytes that do not match the manifest's hash."));
    const QCommandLineOption trickle(QStringLiteral("trickle"),
        QStringLiteral("Serve the package in pieces of BYTES with a pause of MS between them."),
        QStringLiteral("BYTES:MS"));
    const QCommandLineOption down(
        QStringLiteral("down"), QStringLiteral("Take a port and write the settings, but refuse every connection."));
    const QCommandLineOption noPolicy(QStringLiteral("no-policy"), QStringLiteral("Leave the updater policy alone."));
    const QCommandLineOption realMachine(QStringLiteral("real-machine"),
        QStringLiteral("Run without ZENTROVA_PLATFORM_ROOT: write the policy and trust the CA on this machine."));
    parser.addOptions({ data, tree, version, force, grace, closeTimeout, forceTerminate, notify, closeApp, restart,
        port, corrupt, trickle, down, noPolicy, realMachine });
    // Ends the program by itself for --help or an unknown option, which is why it runs before the
    // platform is initialized.
    parser.process(application);

    // Prints the error and returns the exit code, so that callers can write "return fail(...)".
    const auto fail = [](const QString& text) {
        std::fprintf(stderr, "zv_endpoint: %s\n", Platform::toUtf8(Platform::singleLine(text.toStdWString())).c_str());
        return 1;
    };
    if (!StandInMachine::isSet() && !parser.isSet(realMachine))
        return fail(
            QString::fromStdString(StandInMachine::refusal("the updater policy and the test CA would go into")));
    Platform::initializeProcess();
    if (std::wstring problem; !Platform::stateRootExists(&problem))
        return fail(QString::fromStdWString(problem));
    UpdateEndpoint::Settings settings;
    if (!parser.isSet(data))
        return fail(QStringLiteral("--data is required."));
    // Made absolute once, so the paths built from it later do not depend on the current folder.
    settings.dataFolder = QDir(parser.value(data)).absolutePath();
    settings.tree = parser.value(tree);
    settings.version = parser.value(version);
    // Three cases: without the option, version 1.1.0 also forces 1.1.0; "--force-version 1.0.5"
    // forces that one; "none" becomes an empty text, for which the manifest leaves the field out.
    settings.forceUpdateVersion = parser.isSet(force) ? parser.value(force) : settings.version;
    if (settings.forceUpdateVersion == QLatin1String("none"))
        settings.forceUpdateVersion.clear();
    if (!UpdateCore::SemanticVersion::isValid(settings.version))
        return fail(
            QStringLiteral("--version takes a dotted version such as 1.1.0, not \"%1\".").arg(settings.version));
    // An empty text is the "none" case from above and must not reach the version check, which
    // refuses empty texts.
    if (!settings.forceUpdateVersion.isEmpty() && !UpdateCore::SemanticVersion::isValid(settings.forceUpdateVersion))
        return fail(QStringLiteral("--force-version takes a dotted version such as 1.1.0 or none, not \"%1\".")
                        .arg(settings.forceUpdateVersion));
    // 24 hours: 24 * 60 * 60 * 1000 ms.
    const int maxMs = 86400000;
    // Without the option the field keeps the default from Settings, as the close timeout below
    // does.
    if (parser.isSet(grace) && !parseBounded(parser.value(grace), maxMs, &settings.gracePeriodMs))
        return fail(QStringLiteral("--grace-ms takes milliseconds from 0 to %1, not \"%2\".")
                        .arg(QString::number(maxMs), parser.value(grace)));
    if (parser.isSet(closeTimeout) && !parseBounded(parser.value(closeTimeout), maxMs, &settings.closeTimeoutMs))
        return fail(QStringLiteral("--close-timeout-ms takes milliseconds from 0 to %1, not \"%2\".")
                        .arg(QString::number(maxMs), parser.value(closeTimeout)));
    // Pairs each option with the field it fills. The values stay text, so that an option not given
    // can be told from an explicit "false" when the manifest is built.
    for (const auto& [option, target] :
        { std::pair { &forceTerminate, &settings.allowForceTerminate }, std::pair { &notify, &settings.notifyUser },
            std::pair { &closeApp, &settings.closeRunningApp }, std::pair { &restart, &settings.restartRequired } }) {
        if (!parser.isSet(*option))
            continue;
        *target = parser.value(*option);
        if (!isFlagValue(*target))
            return fail(QStringLiteral("--%1 takes true or false.").arg(option->names().constFirst()));
    }
    int portNumber = 0;
    if (!parseBounded(parser.value(port), 65535, &portNumber))
        return fail(QStringLiteral("--port takes 0 (any free port) to 65535, not \"%1\".").arg(parser.value(port)));
    // The range check above makes this narrowing to 16 bits lossless.
    settings.port = quint16(portNumber);
    settings.corruptPackage = parser.isSet(corrupt);
    if (parser.isSet(trickle)) {
        const QStringList parts = parser.value(trickle).split(QLatin1Char(':'));
        bool bytesOk = false;
        bool msOk = false;
        // "4096:50" means 4096 bytes, then a pause of 50 ms. value() gives an empty text for a
        // missing part, so "4096" alone fails the conversion instead of reading past the list.
        settings.trickleBytes = parts.value(0).toLongLong(&bytesOk);
        settings.trickleIntervalMs = parts.value(1).toInt(&msOk);
        // The part count also rejects "1:2:3", whose first two parts would convert. A piece needs
        // at least one byte or the download would make no progress, while a pause of 0 is allowed.
        if (parts.size() != 2 || !bytesOk || !msOk || settings.trickleBytes <= 0 || settings.trickleIntervalMs < 0)
            return fail(QStringLiteral("--trickle takes BYTES:MS."));
    }
    settings.down = parser.isSet(down);
    settings.writePolicy = !parser.isSet(noPolicy);

    UpdateEndpoint endpoint(settings);
    QString error;
    if (!endpoint.start(&error)) {
        // start can fail after it has written one or both policy values, so they are put back
        // here. A failure to do so is printed first, then the reason for the failed start.
        QString restoreError;
        if (!endpoint.restorePolicy(&restoreError))
            fail(restoreError);
        return fail(error);
    }
    // Printed only once the port, the files and the policy are in place, so whoever waits for this
    // line can begin. The flush is needed because output to a pipe is otherwise held back in a
    // buffer.
    std::printf("%s %s\n", settings.down ? "down" : "ready", qPrintable(endpoint.manifestUrl()));
    std::fflush(stdout);
    const int result = application.exec();
    // The policy must not keep pointing the updater at a port nobody serves any more.
    if (!endpoint.restorePolicy(&error))
        return fail(error);
    // quit ends the loop with 0, so a stop by signal counts as success.
    return result;
}
