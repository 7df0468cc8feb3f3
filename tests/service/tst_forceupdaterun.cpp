#include "forceupdateworker.h"
#include "hashverifier.h"
#include "helperprogram.h"
#include "httpstestserver.h"
#include "installedexecutable.h"
#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "mutexholder.h"
#include "notifierclient.h"
#include "packagedownloader.h"
#include "programsandfeatures.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "updatelogmessages.h"
#include "updaterpolicy.h"
#include "zipwriter.h"

#include <platform/faults.h>
#include <platform/registry.h>
#include <platform/remotedesktop.h>
#include <platform/resources.h>
#include <platform/sessions.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;
using Response = HttpsTestServer::Response;

namespace {

const QByteArray& helperBytes()
{
    static const QByteArray bytes = Sandbox::readFile(QStringLiteral(ZENTROVA_TEST_HELPER));
    return bytes;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Everything below a folder as "relative path=SHA-256" or "relative path/", sorted.
QStringList treeOf(const QString& root)
{
    QStringList entries;
    QDirIterator walk(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = QDir(root).relativeFilePath(path);
        entries.append(QFileInfo(path).isDir() ? relative + QLatin1Char('/')
                                               : relative + QLatin1Char('=') + sha256(Sandbox::readFile(path)));
    }
    entries.sort();
    return entries;
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QStringList messagesContaining(const QString& text)
{
    return updateLogMessages().filter(text);
}

// The log without the install lock's own lines (its release comes after the run's last line).
QStringList runLog()
{
    QStringList lines = updateLogMessages();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                    [](const QString& line) {
                        return line.startsWith(QStringLiteral("install lock "))
                            || line.startsWith(QStringLiteral("notifier targeting "));
                    }),
        lines.end());
    return lines;
}

bool setPolicy(const wchar_t* name, const QString& value)
{
    Platform::RegistryKey key;
    return Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key) == 0
        && key.setString(name, value.toStdWString()) == 0;
}

const QString kUninstallKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova");
const QString kRecordKey = QStringLiteral("SOFTWARE\\Zentrova\\Zentrova");

// A value of the Programs and Features entry as text ("" when missing; DWORDs in decimal).
QString uninstallValue(const wchar_t* name)
{
    Platform::RegistryKey key;
    if (Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, kUninstallKey.toStdWString(), &key) != 0)
        return QString();
    std::wstring text;
    if (key.readString(name, &text) == 0)
        return QString::fromStdWString(text);
    uint32_t number = 0;
    return key.readDword(name, &number) == 0 ? QString::number(number) : QString();
}

bool uninstallEntryExists()
{
    Platform::RegistryKey key;
    return Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, kUninstallKey.toStdWString(), &key) == 0;
}

std::wstring recordValueTarget(const QString& name)
{
    return (QStringLiteral("HKLM\\") + kRecordKey + QLatin1Char('\\') + name).toStdWString();
}

QJsonObject markerOf(const QString& root)
{
    return QJsonDocument::fromJson(Sandbox::readFile(root + QStringLiteral("/.Zentrova/install.marker.json"))).object();
}

// What one tracking request reported.
struct Tracked {
    QString event;
    QString result;
    QString version;
    QString error;
};

// A machine-wide installation of the product at version 1.0.0 with its record, marker and
// Programs and Features entry, a notifier in the console session, and one loopback server for
// the manifest, the package and the tracking endpoint.
class Machine {
public:
    Machine()
        : root(sandbox.path(QStringLiteral("Program Files/Zentrova")))
        , home(sandbox.path(QStringLiteral("Program Files/Common Files/Zentrova/Updater")))
    {
        server.listen();
        setPolicy(
            UpdateCore::kManifestUrlPolicyValue, server.url(QStringLiteral("/zentrova/manifest.json")).toString());
        setPolicy(UpdateCore::kTrackingEndpointPolicyValue, server.hostAndPort());

        writeOldTree(root);
        record.found = true;
        record.scope = InstallScope::LocalMachine;
        record.product = QStringLiteral("Zentrova");
        record.installPath = root;
        record.installedVersion = QStringLiteral("1.0.0");
        record.mainExePath = root + QStringLiteral("/Zentrova.exe");
        record.updaterInstalled = true;
        record.updaterHome = home;
        record.lastUpdateCheck = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        record.lastSuccessfulUpdate = record.lastUpdateCheck;
        InstallRegistry::writeInstallationState(record);
        UpdateCore::writeInstallMarker(
            record, sha256(helperBytes()), root + QStringLiteral("/uninstall.exe"), sha256(helperBytes()));
        UpdateCore::refreshProgramsAndFeatures(
            record, record.installedVersion, root + QStringLiteral("/uninstall.exe"), record.mainExePath, 1048576);
        oldTree = treeOf(root);

        ZipWriter zip;
        zip.addDirectory("Zentrova-2.0/");
        zip.addFile("Zentrova-2.0/Zentrova.exe", helperBytes(), 0755);
        zip.addFile("Zentrova-2.0/new.dll", "new dll");
        zip.addFile("Zentrova-2.0/Config/app.json", "new app config");
        package = zip.bytes();

        manifest = QJsonObject {
            { QStringLiteral("app_name"), QStringLiteral("Zentrova") },
            { QStringLiteral("version"), QStringLiteral("2.0.0") },
            { QStringLiteral("force_update_version"), QStringLiteral("2.0.0") },
            { QStringLiteral("zip_url"), server.url(QStringLiteral("/zentrova/package.zip")).toString() },
            { QStringLiteral("zip_sha256"), sha256(package) },
            { QStringLiteral("zip_size"), package.size() },
            { QStringLiteral("main_exe"), QStringLiteral("Zentrova.exe") },
            { QStringLiteral("installer_sha256"), sha256("installer") },
            { QStringLiteral("main_exe_sha256"), sha256(helperBytes()) },
            { QStringLiteral("update_policy"),
                QJsonObject { { QStringLiteral("notify_user"), true }, { QStringLiteral("close_running_app"), true },
                    { QStringLiteral("restart_required"), true }, { QStringLiteral("user_save_grace_period_ms"), 8000 },
                    { QStringLiteral("graceful_close_timeout_ms"), 1000 } } },
        };

        worker.preferredScope = InstallScope::LocalMachine;
        worker.quitHook = [this] { ++quits; };
        worker.pauseHook = [](int, const std::function<bool()>&) { return true; };
        worker.packageDownloadPauseHook = [](unsigned long) {};
        worker.graceSleepHook = [this](int ms, const std::function<bool()>& stopping) {
            graceWaits.append(ms);
            return !stopping();
        };
    }

    ~Machine()
    {
        if (notifier) {
            notifier->kill();
            notifier->waitForFinished(5000);
        }
        Platform::Faults::clear();
    }

    // The previous installation: the product, a library, the application's and the user's files.
    static void writeOldTree(const QString& folder)
    {
        Sandbox::writeFile(folder + QStringLiteral("/Zentrova.exe"), helperBytes());
        QFile::setPermissions(
            folder + QStringLiteral("/Zentrova.exe"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Sandbox::writeFile(folder + QStringLiteral("/uninstall.exe"), helperBytes());
        Sandbox::writeFile(folder + QStringLiteral("/old.dll"), "old dll");
        Sandbox::writeFile(folder + QStringLiteral("/Config/app.json"), "old app config");
        Sandbox::writeFile(folder + QStringLiteral("/Config/user.json"), "my overrides");
        Sandbox::writeFile(folder + QStringLiteral("/Profiles/default/prefs.json"), "my prefs");
    }

    void serve()
    {
        server.setRoute("/zentrova/manifest.json", Response::ok(QJsonDocument(manifest).toJson()));
        server.setRoute("/zentrova/package.zip", Response::ok(package));
    }

    void setPolicyFlag(const QString& name, const QJsonValue& value)
    {
        QJsonObject policy = manifest.value(QStringLiteral("update_policy")).toObject();
        policy.insert(name, value);
        manifest.insert(QStringLiteral("update_policy"), policy);
    }

    // A notifier of this installation serving the console session's pipe.
    bool startNotifier()
    {
        Platform::SessionInfo session;
        session.sessionId = 1;
        session.state = Platform::SessionState::Active;
        session.userName = L"user1";
        session.stationName = L"Console";
        const QString executable = home + QStringLiteral("/Vellion.exe");
        if (Platform::writeSession(session) != 0 || !HelperProgram::copyTo(executable))
            return false;
        notifier = std::make_unique<QProcess>();
        return HelperProgram::start(notifier.get(), executable,
            { QStringLiteral("notifier-serve"), QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.1"), notifierOutput(),
                QStringLiteral("--count"), QStringLiteral("20") },
            true, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=1") });
    }

    QString notifierOutput() const { return sandbox.path(QStringLiteral("notifier.txt")); }

    // The messages the notifier received, as "type|title|message|silent". A last message of our
    // own marks the end, so nothing the run sent can still be on its way.
    QStringList notifierMessages()
    {
        UpdateCore::NotifierMessage end;
        end.type = QStringLiteral("test-end");
        end.suppressPopup = true;
        QString error;
        if (!UpdateCore::NotifierClient::sendMessage(end, &error, 3000))
            return { QStringLiteral("end marker not delivered: ") + error };
        QStringList messages;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const QStringList lines
                = QString::fromUtf8(Sandbox::readFile(notifierOutput())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (!lines.isEmpty() && lines.last().contains(QStringLiteral("\"type\":\"test-end\""))) {
                for (const QString& line : lines.mid(0, lines.size() - 1)) {
                    const QJsonObject object
                        = QJsonDocument::fromJson(line.mid(line.indexOf(QStringLiteral(" message=")) + 9).toUtf8())
                              .object();
                    messages.append(QStringList { object.value(QStringLiteral("type")).toString(),
                        object.value(QStringLiteral("title")).toString(),
                        object.value(QStringLiteral("message")).toString(),
                        object.value(QStringLiteral("suppress_popup")).toBool() ? QStringLiteral("silent")
                                                                                : QStringLiteral("popup") }
                                        .join(QLatin1Char('|')));
                }
                return messages;
            }
            QTest::qWait(20);
        }
        return { QStringLiteral("end marker not received") };
    }

    // The tracking requests of the run, once every request in flight has finished. A request of
    // our own at the end shows that tracking reaches the server at all.
    QList<Tracked> trackingRequests()
    {
        UpdateCore::TrackingService::track(
            QStringLiteral("test-end"), UpdateCore::TrackingResult::Started, UpdateCore::TrackingContext(), QString());
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            bool pending = false;
            for (QObject* child : QCoreApplication::instance()->children())
                pending = pending
                    || child->findChild<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
            if (!pending && !server.requests("/track/test-end").isEmpty())
                break;
            QTest::qWait(20);
        }
        QList<Tracked> tracked;
        for (const HttpsTestServer::Request& request : server.requests()) {
            const QString path = QString::fromUtf8(request.path());
            if (!path.startsWith(QStringLiteral("/track/")) || path == QStringLiteral("/track/test-end"))
                continue;
            const QUrlQuery query(QString::fromUtf8(request.query()));
            tracked.append({ path.mid(7), query.queryItemValue(QStringLiteral("result")),
                query.queryItemValue(QStringLiteral("version")), query.queryItemValue(QStringLiteral("error")) });
        }
        if (server.requests("/track/test-end").isEmpty())
            tracked.append({ QStringLiteral("end marker not received"), {}, {}, {} });
        return tracked;
    }

    QStringList trackedEvents()
    {
        QStringList events;
        for (const Tracked& tracked : trackingRequests())
            events.append(
                QStringList { tracked.event, tracked.result, tracked.version, tracked.error }.join(QLatin1Char('|')));
        return events;
    }

    QString cacheFolder() const { return UpdateCore::cacheDirectoryPath(); }
    QString stagingFolder() const
    {
        return UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, home).stagingDirectory;
    }
    QStringList backups() const
    {
        return QDir(QFileInfo(root).absolutePath())
            .entryList({ QStringLiteral("Zentrova.backup.*") }, QDir::Dirs | QDir::Hidden);
    }

    Sandbox sandbox;
    HttpsTestServer server;
    QString root;
    QString home;
    InstallationState record;
    QStringList oldTree;
    QByteArray package;
    QJsonObject manifest;
    ForceUpdateWorker worker;
    std::unique_ptr<QProcess> notifier;
    QList<int> graceWaits;
    int quits = 0;
};

const QString kUpdateFailedTitle = QStringLiteral("Zentrova update failed");
const QString kInfoMessage = QStringLiteral("info|Zentrova update|A required platform update has started. Please save "
                                            "your work; Zentrova may close automatically.|silent");
const QString kDownloadFailedMessage
    = QStringLiteral("error|Zentrova update failed|The required update package could not be downloaded or verified."
                     "|popup");
const QString kStartTracked = QStringLiteral("force-update-start|started|1.0.0|");

} // namespace

class TestForceUpdateRun : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The uninstaller the service program carries.
        QVERIFY(Platform::registerResource(
            2203, reinterpret_cast<const uint8_t*>(helperBytes().constData()), size_t(helperBytes().size())));
    }
    void init() { g_serviceStopRequested = false; }
    void cleanup() { g_serviceStopRequested = false; }

    void successfulUpdate()
    {
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        int nestedRuns = 0;
        machine.worker.graceSleepHook = [&](int ms, const std::function<bool()>&) {
            machine.graceWaits.append(ms);
            // A timer tick during a run changes nothing.
            ++nestedRuns;
            machine.worker.runForceUpdateCheck();
            return true;
        };

        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        machine.worker.runForceUpdateCheck();
        QVERIFY(!machine.worker.running);
        QCOMPARE(machine.quits, 0);
        QCOMPARE(nestedRuns, 1);
        QCOMPARE(machine.graceWaits, QList<int>({ 8000 }));

        const QStringList log = runLog();
        QCOMPARE(log.filter(QStringLiteral("force update check started")),
            QStringList({ QStringLiteral("force update check started | preferred_scope=local-machine | "
                                         "resolved_scope=local-machine") }));
        for (const QString& line : { QStringLiteral("manifest downloaded"), QStringLiteral("installed version: 1.0.0"),
                 QStringLiteral("package version: 2.0.0"), QStringLiteral("force update version: 2.0.0"),
                 QStringLiteral("update required"), QStringLiteral("waiting 8000 ms before closing the running app"),
                 QStringLiteral("files replaced") })
            QVERIFY2(log.contains(line), qPrintable(line));
        QCOMPARE(log.last(), QStringLiteral("update successful"));
        QVERIFY(messagesContaining(QStringLiteral("update failed")).isEmpty());

        // New files, the user's files kept, nothing left over.
        const QString root = machine.root;
        QCOMPARE(Sandbox::readFile(root + "/new.dll"), QByteArray("new dll"));
        QVERIFY(!QFile::exists(root + "/old.dll"));
        QCOMPARE(Sandbox::readFile(root + "/Config/app.json"), QByteArray("new app config"));
        QCOMPARE(Sandbox::readFile(root + "/Config/user.json"), QByteArray("my overrides"));
        QCOMPARE(Sandbox::readFile(root + "/Profiles/default/prefs.json"), QByteArray("my prefs"));
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(entriesOf(machine.stagingFolder()), QStringList());

        // Record, marker, uninstaller and Programs and Features describe the new version.
        const InstallationState updated = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QVERIFY(updated.found);
        QCOMPARE(updated.installedVersion, QStringLiteral("2.0.0"));
        QCOMPARE(updated.mainExePath, root + "/Zentrova.exe");
        QCOMPARE(updated.updaterHome, machine.home);
        QVERIFY(updated.updaterInstalled);
        QVERIFY(updated.lastUpdateCheck >= before);
        QVERIFY(updated.lastSuccessfulUpdate >= before);
        const QString uninstaller = root + "/uninstall.exe";
        QVERIFY(UpdateCore::validateInstalledExecutableFile(uninstaller));
        const QJsonObject marker = markerOf(root);
        QCOMPARE(marker.value("installed_version").toString(), QStringLiteral("2.0.0"));
        QCOMPARE(marker.value("main_exe_sha256").toString(), sha256(helperBytes()));
        QCOMPARE(marker.value("uninstaller_path").toString(), uninstaller);
        QCOMPARE(marker.value("uninstaller_sha256").toString(), HashVerifier::computeSha256(uninstaller));
        QCOMPARE(uninstallValue(L"DisplayVersion"), QStringLiteral("2.0.0"));
        QCOMPARE(uninstallValue(L"DisplayIcon"), QDir::toNativeSeparators(root + "/Zentrova.exe"));
        QCOMPARE(uninstallValue(L"EstimatedSize"), QStringLiteral("1048576")); // the 1 GiB floor
        QVERIFY(uninstallValue(L"UninstallString").contains(QDir::toNativeSeparators(uninstaller)));

        QVERIFY(QFile::exists(
            UpdateCore::scopedUpdaterRuntimePaths(InstallScope::LocalMachine, machine.home).statusDirectory
            + "/Kestrad.ready.json"));
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("refresh-readiness|||popup"),
                QStringLiteral("success|Zentrova updated|The required update was installed successfully.|silent"),
                QStringLiteral(
                    "restart|Restart required|Please restart Zentrova to finish applying the update.|silent") }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-success|success|2.0.0|") }));
    }

    // Without notify_user no message of the run is shown and the grace wait is skipped; the
    // readiness refresh and tracking stay.
    void successWithoutNotifyingTheUser()
    {
        Machine machine;
        machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        QVERIFY(machine.startNotifier());
        machine.worker.quitAfterRun = true;
        machine.worker.runForceUpdateCheck();
        QCOMPARE(runLog().last(), QStringLiteral("update successful"));
        QCOMPARE(machine.quits, 1);
        QCOMPARE(machine.graceWaits, QList<int>());
        QCOMPARE(machine.notifierMessages(), QStringList({ QStringLiteral("refresh-readiness|||popup") }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-success|success|2.0.0|") }));
    }

    // Every ending before the update decision: one line, no tracking, no message, the files and
    // (but for a stale record) the registration untouched.
    void endingsBeforeTheDecision_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("lastLine"); // what the last log line starts with
        QTest::newRow("no record") << "no record"
                                   << "installation state not found";
        QTest::newRow("install lock held") << "lock held"
                                           << "update skipped: ";
        QTest::newRow("unusable record") << "main executable gone"
                                         << "stale installation state cleared | scope=local-machine | reason=";
        QTest::newRow("manifest missing") << "manifest 404"
                                          << "update failed: manifest download failed - ";
        QTest::newRow("package on another host") << "foreign package host"
                                                 << "update failed: manifest validation failed - Update URL host "
                                                    "does not match manifest host";
        QTest::newRow("no forced version") << "no forced version"
                                           << "update not required";
        QTest::newRow("installed is newer than the package") << "downgrade"
                                                             << "update failed: invalid force update configuration - ";
    }
    void endingsBeforeTheDecision()
    {
        QFETCH(QString, situation);
        QFETCH(QString, lastLine);
        Machine machine;
        MutexHolder holder;
        if (situation == "no record") {
            QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine));
        } else if (situation == "lock held") {
            QCOMPARE(
                holder.start(UpdateCore::InstallOperationLock::mutexNameFor(machine.root, InstallScope::LocalMachine)),
                qint64(0));
        } else if (situation == "main executable gone") {
            QVERIFY(QFile::remove(machine.root + "/Zentrova.exe"));
            machine.oldTree = treeOf(machine.root);
        } else if (situation == "foreign package host") {
            machine.manifest.insert(
                "zip_url", machine.server.url("/zentrova/package.zip", QStringLiteral("localhost")).toString());
        } else if (situation == "no forced version") {
            machine.manifest.remove("force_update_version");
        } else if (situation == "downgrade") {
            machine.record.installedVersion = "3.0.0";
            QVERIFY(InstallRegistry::writeInstallationState(machine.record));
        }
        if (situation != "manifest 404")
            machine.serve();
        QVERIFY(machine.startNotifier());
        const InstallationState before = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        machine.worker.runForceUpdateCheck();

        QVERIFY(!machine.worker.running);
        // The last line (of several for a multi-line text) is what the run ended with.
        const QStringList log = runLog();
        qsizetype ending = -1;
        for (qsizetype i = 0; i < log.size(); ++i)
            if (log[i].startsWith(lastLine))
                ending = i;
        QVERIFY2(ending >= 0 && ending >= log.size() - 3, qPrintable(log.join('\n')));
        QCOMPARE(messagesContaining("force update check started").size(), 1);
        QCOMPARE(machine.trackedEvents(), QStringList());
        if (situation == "no record") // the notifier of an unknown installation is not trusted
            QVERIFY(Platform::readSessionMessages(1).empty() && Platform::readSessionMessages(0).empty());
        else
            QCOMPARE(machine.notifierMessages(), QStringList());
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.server.requests("/zentrova/package.zip").size(), 0);

        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        if (situation == "main executable gone") {
            QVERIFY(!after.found);
            QVERIFY(!uninstallEntryExists());
            QVERIFY(messagesContaining("installation state is not usable for force update - ").size() == 1);
        } else {
            QCOMPARE(after.found, before.found);
            QCOMPARE(after.installedVersion, before.installedVersion);
        }
        // Only the check time may change, and only once the record was usable.
        if (situation == "lock held")
            QCOMPARE(after.lastUpdateCheck, before.lastUpdateCheck);
        else if (after.found)
            QVERIFY(after.lastUpdateCheck > before.lastUpdateCheck);
    }

    void packageFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("not found") << "404"
                                   << "download_failed"
                                   << "update failed: Failed to download package: ";
        QTest::newRow("other bytes") << "hash"
                                     << "verification_failed"
                                     << "update failed: Package SHA256 verification failed.";
        QTest::newRow("shorter") << "size"
                                 << "verification_failed"
                                 << "update failed: Package size mismatch.";
    }
    void packageFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, code);
        QFETCH(QString, lastLine);
        Machine machine;
        machine.serve();
        if (failure == "404") {
            machine.server.setRoute("/zentrova/package.zip", Response::withStatus(404, "gone"));
        } else if (failure == "hash") {
            QByteArray other = machine.package;
            other[other.size() - 1] = char(other.at(other.size() - 1) ^ 0x55);
            machine.server.setRoute("/zentrova/package.zip", Response::ok(other));
        } else {
            machine.server.setRoute("/zentrova/package.zip", Response::ok(machine.package.left(100)));
        }
        QVERIFY(machine.startNotifier());
        machine.worker.runForceUpdateCheck();

        const QString last = runLog().last();
        QVERIFY2(last.startsWith(lastLine), qPrintable(last));
        QCOMPARE(messagesContaining("update failed").size(), 1);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(machine.notifierMessages(), QStringList({ kInfoMessage, kDownloadFailedMessage }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|") + code }));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("1.0.0"));
    }

    void installFailureKeepsTheOldTree()
    {
        Machine machine;
        ZipWriter zip;
        zip.addFile("Zentrova-2.0/Other.exe", helperBytes(), 0755);
        machine.package = zip.bytes();
        machine.manifest.insert("zip_sha256", sha256(machine.package));
        machine.manifest.insert("zip_size", machine.package.size());
        machine.serve();
        QVERIFY(machine.startNotifier());
        machine.worker.runForceUpdateCheck();

        const QString installerError = QStringLiteral("The extracted package does not contain Zentrova.exe.");
        QCOMPARE(runLog().last(), QStringLiteral("update failed: ") + installerError);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(entriesOf(machine.stagingFolder()), QStringList());
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("error|Zentrova update failed|%1|popup").arg(installerError) }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|install_failed") }));
    }

    // A stop while the package trickles in ends the run within a second: the cancelled download
    // is the one failure line, its file goes, nothing is reported. A stop in the grace period ends
    // the run before the installer starts.
    void stopsEndTheRunQuietly_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("serviceStop");
        QTest::addColumn<QString>("failureLine"); // empty: none
        QTest::newRow("worker stop in the download") << "download" << false << "update failed: Download was cancelled.";
        QTest::newRow("service stop in the download") << "download" << true << "update failed: Download was cancelled.";
        QTest::newRow("stop in the grace period") << "grace" << false << "";
    }
    void stopsEndTheRunQuietly()
    {
        QFETCH(QString, moment);
        QFETCH(bool, serviceStop);
        QFETCH(QString, failureLine);
        Machine machine;
        if (moment == "download")
            machine.setPolicyFlag(QStringLiteral("notify_user"), false);
        machine.serve();
        if (moment == "download") {
            Response trickle = Response::ok(machine.package);
            trickle.trickleBytes = 16;
            trickle.trickleIntervalMs = 100;
            machine.server.setRoute("/zentrova/package.zip", trickle);
        }
        QVERIFY(machine.startNotifier());

        const auto requestStop = [&] {
            if (serviceStop)
                g_serviceStopRequested = true;
            else
                machine.worker.stop();
        };
        QElapsedTimer sinceStop;
        QTimer watcher;
        watcher.setInterval(10);
        connect(&watcher, &QTimer::timeout, &machine.worker, [&] {
            if (machine.server.requests("/zentrova/package.zip").isEmpty())
                return;
            watcher.stop();
            sinceStop.start();
            requestStop();
        });
        if (moment == "download")
            watcher.start();
        else
            machine.worker.graceSleepHook = [&](int, const std::function<bool()>& stopping) {
                sinceStop.start();
                requestStop();
                return !stopping();
            };
        machine.worker.runForceUpdateCheck();
        QVERIFY(sinceStop.isValid());
        QVERIFY2(sinceStop.elapsed() < 1000, qPrintable(QString::number(sinceStop.elapsed())));

        if (failureLine.isEmpty()) {
            QCOMPARE(messagesContaining("update failed"), QStringList());
            QCOMPARE(runLog().last(), kServiceStoppingError);
        } else {
            QCOMPARE(messagesContaining("update failed"), QStringList({ failureLine }));
        }
        QCOMPARE(entriesOf(machine.cacheFolder()), QStringList());
        QCOMPARE(machine.quits, 1);
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        g_serviceStopRequested = false;
        const QStringList messages = machine.notifierMessages();
        QVERIFY2(messages == (moment == "grace" ? QStringList({ kInfoMessage }) : QStringList()),
            qPrintable(messages.join('\n')));
        QCOMPARE(machine.trackedEvents(), QStringList({ kStartTracked }));

        // After a stop of the worker no run starts.
        if (!serviceStop) {
            machine.worker.runForceUpdateCheck();
            QCOMPARE(messagesContaining("force update check started").size(), 1);
        }
    }

    // A finalization step fails after the new files are in place: the files come back from the
    // backup, and the registration is put back, or cleared when even the files cannot come back.
    void finalizationFailures_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("rollback"); // "ok", "copy fails", "removal fails"
        QTest::addColumn<QString>("recordVersion"); // empty: no record left
        QTest::addColumn<QString>("entryVersion"); // empty: no entry left
        QTest::addColumn<QString>("warning"); // a line the rollback logs, or empty

        const QString recordRestoreFailed = QStringLiteral(
            "update warning: failed to restore previous registry state - Failed to write registry value: MainExePath");
        // The record write stopped after "InstalledVersion": the previous record goes back.
        QTest::newRow("record denied once") << "record once"
                                            << "ok"
                                            << "1.0.0"
                                            << "1.0.0" << QString();
        QTest::newRow("record denied always") << "record always"
                                              << "ok" << QString() << "1.0.0" << recordRestoreFailed;
        QTest::newRow("entry denied once") << "entry"
                                           << "ok"
                                           << "1.0.0"
                                           << "1.0.0" << QString();
        QTest::newRow("uninstaller refused") << "uninstaller"
                                             << "ok"
                                             << "1.0.0"
                                             << "1.0.0" << QString();
        QTest::newRow("entry, backup cannot be copied back") << "entry"
                                                             << "copy fails" << QString() << QString() << QString();
        QTest::newRow("entry, partial root cannot be removed")
            << "entry"
            << "removal fails" << QString() << QString() << QString();
        QTest::newRow("uninstaller, partial root cannot be removed")
            << "uninstaller"
            << "removal fails" << QString() << QString() << QString();
    }
    void finalizationFailures()
    {
        QFETCH(QString, step);
        QFETCH(QString, rollback);
        QFETCH(QString, recordVersion);
        QFETCH(QString, entryVersion);
        QFETCH(QString, warning);
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        const QString root = machine.root;

        QString finalizationError;
        if (step.startsWith("record")) {
            Platform::Faults::add("registry.setValue", 5, step == "record once", recordValueTarget("MainExePath"));
            finalizationError = "Failed to refresh the installation registry state after update.";
        } else if (step == "entry") {
            Platform::Faults::add("registry.setValue", 5, true,
                (QStringLiteral("HKLM\\") + kUninstallKey + QStringLiteral("\\DisplayVersion")).toStdWString());
            finalizationError = "Failed to refresh the Programs & Features metadata after update.";
        } else {
            Platform::Faults::add("file.openRead", 5, false, (root + "/.uninstall-staged-*").toStdWString());
            finalizationError = "Failed to provision the trusted uninstaller after update.";
        }
        QString rollbackError;
        if (rollback == "copy fails") {
            machine.worker.rollbackHooks.move = [&](const QString&, const QString& target) {
                Platform::Faults::add("file.createFolder", 5, false, target.toStdWString());
                return false;
            };
            machine.worker.rollbackHooks.rename = [](const QString&, const QString&) { return false; };
            rollbackError = "Failed to recreate the install directory while restoring the previous installation.";
        } else if (rollback == "removal fails") {
            Platform::Faults::add("file.delete", 32, false, (root + "/new.dll").toStdWString());
            rollbackError = "Failed to remove the partially updated installation.";
        }

        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        const QStringList finalization = log.filter("update failed during finalization: ");
        QCOMPARE(finalization.size(), 1);
        QCOMPARE(finalization[0], "update failed during finalization: " + finalizationError);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.join('\n')));
        else
            QCOMPARE(log.filter("update warning: "), QStringList());

        const InstallationState after = InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine);
        QCOMPARE(after.found, !recordVersion.isEmpty());
        QCOMPARE(uninstallValue(L"DisplayVersion"), entryVersion);
        QCOMPARE(uninstallEntryExists(), !entryVersion.isEmpty());
        QString message;
        if (rollback == "ok") {
            QCOMPARE(log.last(), QStringLiteral("update rollback completed"));
            QCOMPARE(treeOf(root), machine.oldTree);
            QCOMPARE(machine.backups(), QStringList());
            if (after.found) {
                QCOMPARE(after.installedVersion, recordVersion);
                QCOMPARE(after.mainExePath, machine.record.mainExePath);
                QCOMPARE(after.lastSuccessfulUpdate, machine.record.lastSuccessfulUpdate);
                QVERIFY(after.lastUpdateCheck >= before);
            }
            QCOMPARE(uninstallValue(L"DisplayIcon"), QDir::toNativeSeparators(machine.record.mainExePath));
            QVERIFY(uninstallValue(L"UninstallString").contains(QDir::toNativeSeparators(root + "/uninstall.exe")));
            message = "The update could not be finalized safely, so the previous version was restored.";
        } else {
            QCOMPARE(log.filter("update rollback"), QStringList({ "update rollback failed: " + rollbackError }));
            QCOMPARE(machine.backups().size(), 1); // the previous files stay in the backup
            QCOMPARE(treeOf(QFileInfo(root).absolutePath() + "/" + machine.backups().value(0)), machine.oldTree);
            // The marker written in this run goes with the registration.
            if (rollback == "removal fails" && step == "entry") {
                QVERIFY(QFile::exists(root + "/new.dll"));
                QVERIFY(!QFile::exists(root + "/.Zentrova/install.marker.json"));
            }
            message = "The update could not be finalized safely, and rollback also failed.\n" + rollbackError;
        }
        QCOMPARE(machine.notifierMessages(),
            QStringList({ kInfoMessage, QStringLiteral("error|Zentrova update failed|%1|popup").arg(message) }));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|finalization_failed") }));
    }

    // The installer's own restore failed and left its backup: the run puts the previous files back.
    void failedInstallerRestoreIsCompleted()
    {
        Machine machine;
        machine.serve();
        QVERIFY(machine.startNotifier());
        Platform::Faults::add("file.copy", 32, true, (machine.root + "/new.dll").toStdWString());
        Platform::Faults::add("file.delete", 32, true, machine.root.toStdWString());
        machine.worker.runForceUpdateCheck();

        const QString restoreFailed
            = QStringLiteral("Rollback failed: Failed to remove the partially replaced installation before rollback.");
        const QStringList log = runLog();
        QVERIFY2(log.contains(restoreFailed), qPrintable(log.join('\n')));
        QCOMPARE(log.last(), QStringLiteral("update rollback completed"));
        QCOMPARE(treeOf(machine.root), machine.oldTree);
        QCOMPARE(machine.backups(), QStringList());
        const QStringList messages = machine.notifierMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], kInfoMessage);
        QVERIFY2(messages[1].startsWith("error|Zentrova update failed|Failed to copy file from ")
                && messages[1].endsWith("\n" + restoreFailed + "|popup"),
            qPrintable(messages[1]));
        QCOMPARE(machine.trackedEvents(),
            QStringList({ kStartTracked, QStringLiteral("force-update-failed|failed|2.0.0|install_failed") }));
        QCOMPARE(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).installedVersion,
            QStringLiteral("1.0.0"));
    }

    // What a crash during an install leaves on disk; the recorded version comes back from the
    // newest backup that holds it before the record is judged.
    void interruptedUpdate_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("restoredFrom"); // the backup stamp restored, or empty
        QTest::newRow("root renamed to its backup") << "renamed"
                                                    << "20260101000000000";
        QTest::newRow("partly copied root") << "partial"
                                            << "20260101000000000";
        QTest::newRow("newest of two backups") << "two backups"
                                               << "20260102000000000";
        QTest::newRow("root missing, only an older version's backup") << "older only" << QString();
        QTest::newRow("intact root beside a leftover backup") << "intact" << QString();
    }
    void interruptedUpdate()
    {
        QFETCH(QString, layout);
        QFETCH(QString, restoredFrom);
        Machine machine;
        machine.manifest.remove("force_update_version");
        machine.serve();
        const QString parent = QFileInfo(machine.root).absolutePath();
        const auto backupPath = [&](const QString& stamp) { return parent + "/Zentrova.backup." + stamp; };
        const QString olderVersion = QStringLiteral(ZENTROVA_PE_FIXTURES "/generated.exe");
        QCOMPARE(UpdateCore::componentFileVersion(olderVersion), QStringLiteral("7.0.65535.12"));
        QVERIFY(UpdateCore::validateInstalledExecutableFile(olderVersion));
        const auto writeOlderBackup = [&](const QString& stamp) {
            Machine::writeOldTree(backupPath(stamp));
            QFile::remove(backupPath(stamp) + "/Zentrova.exe");
            QVERIFY(QFile::copy(olderVersion, backupPath(stamp) + "/Zentrova.exe"));
        };

        QStringList expectedTree = machine.oldTree;
        if (layout == "renamed" || layout == "partial" || layout == "two backups") {
            QVERIFY(QDir().rename(machine.root, backupPath("20260101000000000")));
            if (layout == "partial")
                Sandbox::writeFile(machine.root + "/new.dll", "new dll");
            if (layout == "two backups") {
                Machine::writeOldTree(backupPath("20260102000000000"));
                Sandbox::writeFile(backupPath("20260102000000000") + "/newest.txt", "newest");
                expectedTree = treeOf(backupPath("20260102000000000"));
            }
        } else if (layout == "older only") {
            QVERIFY(QDir(machine.root).removeRecursively());
            writeOlderBackup("20251201000000000");
        } else {
            writeOlderBackup("20251201000000000");
        }
        const QStringList backupsBefore = machine.backups();

        machine.worker.runForceUpdateCheck();

        const QStringList log = runLog();
        if (!restoredFrom.isEmpty()) {
            QCOMPARE(log.filter("interrupted update"),
                QStringList({ "interrupted update restored from backup | backup="
                    + QDir::toNativeSeparators(backupPath(restoredFrom)) }));
            QCOMPARE(treeOf(machine.root), expectedTree);
            QStringList left = backupsBefore;
            left.removeAll("Zentrova.backup." + restoredFrom);
            QCOMPARE(machine.backups(), left);
            QCOMPARE(log.last(), QStringLiteral("update not required"));
        } else {
            QCOMPARE(log.filter("interrupted update"), QStringList());
            QCOMPARE(machine.backups(), backupsBefore);
            if (layout == "older only") {
                QVERIFY(!QFile::exists(machine.root));
                QVERIFY(log.last().startsWith("stale installation state cleared"));
                QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
            } else {
                QCOMPARE(treeOf(machine.root), machine.oldTree);
                QCOMPARE(log.last(), QStringLiteral("update not required"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestForceUpdateRun)
#include "tst_forceupdaterun.moc"
