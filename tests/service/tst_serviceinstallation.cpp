/*
 * Checks how an updater program finds the installation it belongs to and how it announces that it
 * is ready. The lookup tests store records through writeRecord, then ask for the record whose
 * updater home holds the program, or for the fallback that the scope hint picks. The readiness
 * tests pass a record through configureUpdaterRuntimePaths, which settles where the updater log
 * goes, and then to publishServiceReadiness, which leaves a JSON file and one log line. Expected
 * locations come from a separate call to scopedUpdaterRuntimePaths with the same scope and home.
 */
#include "hashverifier.h"
#include "installationlookup.h"
#include "installedexecutable.h"
#include "installregistry.h"
#include "pathtext.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "serviceinstallation.h"
#include "updatelogger.h"
#include "updatelogmessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace UpdateCore;

namespace {

// A found record of a scope whose updater home is the given text (stored exactly as given).
InstallationState writeRecord(InstallScope scope, const QString& updaterHome, const QString& version)
{
    InstallationState state;
    state.found = true;
    state.scope = scope;
    // The scope's number keeps the two records apart: the machine-wide one (2) gets App-2, the
    // per-user one (1) App-1. This helper only names the folder and does not create it.
    state.installPath = QDir::tempPath() + QStringLiteral("/App-") + QString::number(int(scope));
    state.installedVersion = version;
    state.mainExePath = state.installPath + QStringLiteral("/Zentrova.exe");
    state.updaterInstalled = true;
    state.updaterHome = updaterHome;
    // A failed write does not end the test here. The warning explains the mismatch that follows
    // when the lookup does not find the record.
    QString error;
    if (!InstallRegistry::writeInstallationState(state, &error))
        qWarning("writing the record failed: %s", qPrintable(error));
    // Returned so that a caller can publish the same record and compare the output with its
    // fields.
    return state;
}

} // namespace

class TestServiceInstallation : public QObject {
    Q_OBJECT

private slots:
    void absoluteUntrimmedPathTextMakesAbsoluteAndCleans()
    {
        // The ".." removes "b" and the trailing separator goes, so two spellings of one folder end
        // up as equal text.
        QCOMPARE(absoluteUntrimmedPathText(QStringLiteral("/a/b/../c/")), QStringLiteral("/a/c"));
        // Backslashes count as separators on every platform, also where the file system would
        // allow them inside a name.
        QCOMPARE(absoluteUntrimmedPathText(QStringLiteral("\\a\\b\\Kestrad.exe")), QStringLiteral("/a/b/Kestrad.exe"));
        // The expected text is built from the current folder, so the test holds wherever it is
        // started.
        QCOMPARE(absoluteUntrimmedPathText(QStringLiteral("rel/x")),
            QDir::cleanPath(QDir::currentPath() + QStringLiteral("/rel/x")));
        // Not trimmed: blanks are part of a name.
        QCOMPARE(absoluteUntrimmedPathText(QStringLiteral("/a/b ")), QStringLiteral("/a/b "));
    }

    // Records: "M" machine-wide, "U" per user; "own" = the updater home of the running program,
    // "own-variant" = the same folder in another letter case with "\" and a trailing separator,
    // "other" = a folder without the program, "" = no updater home, "-" = no record.
    void lookupTable_data()
    {
        QTest::addColumn<QString>("machineHome");
        QTest::addColumn<QString>("userHome");
        // The hint is an InstallScope number: 0 unknown, 1 per user, 2 machine-wide. It matters
        // only when no record's updater home matches the program, which is why the first row finds
        // the machine record in spite of hint 1.
        QTest::addColumn<int>("hint");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("scope");
        // lookupTable writes 2.0.0 into the machine record and 1.0.0 into the user record, so the
        // version shows which of the two came back. It is empty when nothing is found.
        QTest::addColumn<QString>("version"); // identifies the record returned

        QTest::newRow("machine record matches") << "own"
                                                << "-" << 1 << true << 2 << "2.0.0";
        QTest::newRow("match ignores case, backslashes, trailing separator") << "own-variant"
                                                                             << "other" << 1 << true << 2 << "2.0.0";
        QTest::newRow("both match: machine wins") << "own"
                                                  << "own" << 1 << true << 2 << "2.0.0";
        // The reverse of the first row: the matching user record wins although the hint asks for
        // the machine-wide scope.
        QTest::newRow("user record matches") << "other"
                                             << "own" << 2 << true << 1 << "1.0.0";
        // If an empty home counted as a match, this row would return the machine record with
        // 2.0.0.
        QTest::newRow("empty updater home never matches") << ""
                                                          << "-" << 1 << false << 1 << "";
        QTest::newRow("background falls back to the user record") << "other"
                                                                  << "other" << 1 << true << 1 << "1.0.0";
        // The fallback stays within the hinted scope. A machine record exists here, but a per-user
        // process must not take it over.
        QTest::newRow("background without user record") << "other"
                                                        << "-" << 1 << false << 1 << "";
        QTest::newRow("service falls back to the machine record") << "other"
                                                                  << "other" << 2 << true << 2 << "2.0.0";
        QTest::newRow("service without machine record") << "-"
                                                        << "other" << 2 << false << 2 << "";
        // Without a hint, the user record is preferred when both exist; the next row shows the
        // machine record being used when it is the only one.
        QTest::newRow("one-shot takes the registry's choice") << "other"
                                                              << "other" << 0 << true << 1 << "1.0.0";
        QTest::newRow("one-shot, machine record only") << "other"
                                                       << "-" << 0 << true << 2 << "2.0.0";
        // With nothing found, the returned scope equals the hint, here 0, as in the other rows
        // without a result.
        QTest::newRow("one-shot, no record") << "-"
                                             << "-" << 0 << false << 0 << "";
    }
    void lookupTable()
    {
        QFETCH(QString, machineHome);
        QFETCH(QString, userHome);
        QFETCH(int, hint);
        QFETCH(bool, found);
        QFETCH(int, scope);
        QFETCH(QString, version);
        Sandbox sandbox;
        const QString ownHome = sandbox.path(QStringLiteral("Programs/Updater"));
        // Neither this file nor its folder is created by the test; the path is handed to the
        // lookup as text in place of the running program's own path.
        const QString ownPath = ownHome + QStringLiteral("/Kestrad.exe");
        const auto homeFor = [&](const QString& key) {
            if (key == QLatin1String("own"))
                return ownHome;
            if (key == QLatin1String("own-variant")) {
                // For a home of /tmp/x/Programs/Updater this gives \TMP\X\PROGRAMS\UPDATER\, which
                // must still match ownPath.
                QString variant = ownHome.toUpper() + QLatin1Char('/');
                return variant.replace(QLatin1Char('/'), QLatin1Char('\\'));
            }
            if (key == QLatin1String("other"))
                return sandbox.path(QStringLiteral("Elsewhere"));
            // Reached by the empty key, which is stored as an empty updater home. The "-" key
            // never gets here because its record is not written.
            return key;
        };
        if (machineHome != QLatin1String("-"))
            writeRecord(InstallScope::LocalMachine, homeFor(machineHome), QStringLiteral("2.0.0"));
        if (userHome != QLatin1String("-"))
            writeRecord(InstallScope::CurrentUser, homeFor(userHome), QStringLiteral("1.0.0"));

        const InstallationState state
            = resolveInstallationForProgram(ownPath, Product::kServiceExecutableName, InstallScope(hint));
        QCOMPARE(state.found, found);
        QCOMPARE(int(state.scope), scope);
        QCOMPARE(state.installedVersion, version);
        // A failed lookup must not leak parts of a record it rejected: the product name is filled
        // in, while paths, dates and the updater flag stay unset.
        if (!found) {
            QCOMPARE(state.product, QStringLiteral("Zentrova"));
            QVERIFY(state.installPath.isEmpty() && state.updaterHome.isEmpty() && state.mainExePath.isEmpty());
            QVERIFY(!state.lastUpdateCheck.isValid() && !state.lastSuccessfulUpdate.isValid());
            QVERIFY(!state.updaterInstalled);
        }
    }

    // The running test program lives in no record's updater home.
    void currentProcessUsesTheFallback()
    {
        Sandbox sandbox;
        // Just a machine record is stored, so the same program gets it with the machine-wide hint
        // and nothing with the per-user hint.
        writeRecord(InstallScope::LocalMachine, sandbox.path(QStringLiteral("Elsewhere")), QStringLiteral("2.0.0"));
        QCOMPARE(resolveInstallationForCurrentProcess(Product::kServiceExecutableName, InstallScope::LocalMachine)
                     .installedVersion,
            QStringLiteral("2.0.0"));
        QVERIFY(
            !resolveInstallationForCurrentProcess(Product::kServiceExecutableName, InstallScope::CurrentUser).found);
    }

    void readinessRecordIsPublished_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("withHome");
        QTest::addColumn<QString>("mode");
        QTest::newRow("machine-wide service") << 2 << true << "service";
        QTest::newRow("per-user background") << 1 << true << "background";
        // With an empty home the runtime paths come from the scope alone, and the published
        // updater_home is empty too.
        QTest::newRow("machine-wide, default home") << 2 << false << "service";
    }
    void readinessRecordIsPublished()
    {
        QFETCH(int, scope);
        QFETCH(bool, withHome);
        QFETCH(QString, mode);
        Sandbox sandbox;
        const QString home = withHome ? sandbox.path(QStringLiteral("Programs/Updater")) : QString();
        const InstallationState record = writeRecord(InstallScope(scope), home, QStringLiteral("3.1.4"));
        // Computed before anything is configured, so the checks below compare the result with
        // paths derived independently from scope and home.
        const ScopedUpdaterRuntimePaths paths = scopedUpdaterRuntimePaths(InstallScope(scope), home);

        // The paths are an argument, so configureUpdaterRuntimePaths has finished before
        // publishing starts and the readiness line goes to the log it selected.
        publishServiceReadiness(record, configureUpdaterRuntimePaths(record), mode);

        // The process logs into the installation's folders; its environment stays as it was.
        QCOMPARE(UpdateLogger::logFilePath(), paths.logsDirectory + QStringLiteral("/updater.log"));
        QVERIFY(!qEnvironmentVariableIsSet("Zentrova_UPDATER_ROOT"));
        QVERIFY(!qEnvironmentVariableIsSet("Zentrova_UPDATER_BROKER_HOME"));
        QFile file(paths.runtimeRoot + QStringLiteral("/Status/Kestrad.ready.json"));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        // Text that is not valid JSON yields an empty object, so a damaged file fails at the first
        // comparison below.
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        const QString processPath = QCoreApplication::applicationFilePath();
        QCOMPARE(json.value("component").toString(), QStringLiteral("service"));
        QCOMPARE(json.value("scope").toString(), InstallRegistry::scopeToString(InstallScope(scope)));
        QCOMPARE(json.value("launch_mode").toString(), mode);
        QCOMPARE(json.value("install_root").toString(), record.installPath);
        QCOMPARE(json.value("updater_root").toString(), paths.runtimeRoot);
        QCOMPARE(json.value("updater_home").toString(), home);
        QCOMPARE(json.value("process_path").toString(), processPath);
        QCOMPARE(json.value("binary_sha256").toString(), HashVerifier::computeSha256(processPath));
        QCOMPARE(json.value("installed_version").toString(), QStringLiteral("3.1.4"));
        QCOMPARE(json.value("component_version").toString(), componentFileVersion(processPath));
        // The process id has to be stored as a string: toString() returns empty text for a JSON
        // number.
        QCOMPARE(json.value("pid").toString(), QString::number(QCoreApplication::applicationPid()));
        QVERIFY(!json.value("ready_since_utc").toString().isEmpty());
        // On first publication the heartbeat has the same time as the start of readiness.
        QCOMPARE(json.value("heartbeat_utc"), json.value("ready_since_utc"));
        // Comparing the whole list also proves that publishing logs exactly one readiness line.
        QCOMPARE(updateLogMessagesContaining(QStringLiteral("service readiness")),
            QStringList({ QStringLiteral("service readiness published | scope=%1 | runtime_root=%2 | pid=%3 | mode=%4")
                              .arg(InstallRegistry::scopeToString(InstallScope(scope)), paths.runtimeRoot,
                                  QString::number(QCoreApplication::applicationPid()), mode) }));
    }

    void notFoundRecordPublishesNothing()
    {
        Sandbox sandbox;
        // found is left unset while the scope is given, so a scope alone must not be enough to
        // publish or to move the log.
        InstallationState record;
        record.scope = InstallScope::LocalMachine;
        publishServiceReadiness(record, configureUpdaterRuntimePaths(record), QStringLiteral("service"));
        QVERIFY(qEnvironmentVariableIsEmpty("Zentrova_UPDATER_ROOT"));
        QCOMPARE(UpdateLogger::logFilePath(), logFilePath());
        QVERIFY(updateLogMessagesContaining(QStringLiteral("service readiness")).isEmpty());
    }

    // The runtime root is a file, so no Status folder can be made: logged, never fatal.
    void publishFailureIsOnlyLogged()
    {
        Sandbox sandbox;
        const QString home = sandbox.path(QStringLiteral("Programs/Updater"));
        const InstallationState record = writeRecord(InstallScope::LocalMachine, home, QStringLiteral("1.0.0"));
        const QString root = scopedUpdaterRuntimePaths(InstallScope::LocalMachine, home).runtimeRoot;
        // The file takes the name of the Status folder inside the runtime root, so the folder that
        // should hold the readiness record cannot be created.
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Status"), "not a folder"));
        publishServiceReadiness(record, configureUpdaterRuntimePaths(record), QStringLiteral("service"));
        const QStringList lines = updateLogMessagesContaining(QStringLiteral("service readiness"));
        QCOMPARE(lines.size(), 1);
        // Only the fixed start is compared, as the rest of the line carries the details of the
        // failure.
        QVERIFY2(
            lines.first().startsWith(QStringLiteral("service readiness publish failed: ")), qPrintable(lines.first()));
    }
};

// This main creates a QCoreApplication without a GUI, which applicationFilePath() needs in the
// readiness test.
QTEST_GUILESS_MAIN(TestServiceInstallation)
#include "tst_serviceinstallation.moc"
