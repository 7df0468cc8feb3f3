#pragma once

// The shared machine of the forced-update run tests: one installation, its notifier, and a
// loopback server for the manifest, the package and tracking.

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
#include "trackingservice.h"
#include "treelisting.h"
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

inline const QByteArray& helperBytes()
{
    static const QByteArray bytes = Sandbox::readFile(QStringLiteral(ZENTROVA_TEST_HELPER));
    return bytes;
}

// The product as the package ships it: version 2.0.0, as the manifest says.
inline const QByteArray& newExeBytes()
{
    static const QByteArray bytes = HelperProgram::bytesWithFileVersion(QStringLiteral("2.0.0.0"));
    return bytes;
}

inline QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

inline QStringList messagesContaining(const QString& text)
{
    return updateLogMessages().filter(text);
}

// The log without the install lock's own lines (its release comes after the run's last line).
inline QStringList runLog()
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

inline bool setPolicy(const wchar_t* name, const QString& value)
{
    Platform::RegistryKey key;
    return Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key) == 0
        && key.setString(name, value.toStdWString()) == 0;
}

const QString kUninstallKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova");
const QString kRecordKey = QStringLiteral("SOFTWARE\\Zentrova\\Zentrova");
// The previous version's size estimate, apart from any estimate the update computes.
constexpr qint64 kPreviousEstimatedSizeKiB = 524288;

// A value of the Programs and Features entry as text ("" when missing; DWORDs in decimal).
inline QString uninstallValue(const wchar_t* name)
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

inline bool uninstallEntryExists()
{
    Platform::RegistryKey key;
    return Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, kUninstallKey.toStdWString(), &key) == 0;
}

inline std::wstring recordValueTarget(const QString& name)
{
    return (QStringLiteral("HKLM\\") + kRecordKey + QLatin1Char('\\') + name).toStdWString();
}

inline QJsonObject markerOf(const QString& root)
{
    return QJsonDocument::fromJson(Sandbox::readFile(root + QStringLiteral("/.Zentrova/install.marker.json"))).object();
}

// How long a request or a notifier send of the run may take before it counts as lost: the
// programs' own short time-outs would drop one on a busy machine.
constexpr int kBusyMachineWaitMs = 60000;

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
        UpdateCore::refreshProgramsAndFeatures(record, record.installedVersion, root + QStringLiteral("/uninstall.exe"),
            record.mainExePath, kPreviousEstimatedSizeKiB);
        oldTree = treeOf(root);

        ZipWriter zip;
        zip.addDirectory("Zentrova-2.0/");
        zip.addFile("Zentrova-2.0/Zentrova.exe", newExeBytes(), 0755);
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
            { QStringLiteral("main_exe_sha256"), sha256(newExeBytes()) },
            { QStringLiteral("update_policy"),
                QJsonObject { { QStringLiteral("notify_user"), true }, { QStringLiteral("close_running_app"), true },
                    { QStringLiteral("restart_required"), true }, { QStringLiteral("user_save_grace_period_ms"), 8000 },
                    { QStringLiteral("graceful_close_timeout_ms"), 1000 } } },
        };

        // The loopback server answers every tracking request; only a busy machine could make it late.
        UpdateCore::TrackingService::requestTimeoutHook = [] { return kBusyMachineWaitMs; };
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
        UpdateCore::TrackingService::requestTimeoutHook = nullptr;
        ForceUpdateWorker::notifierTimeoutHook = nullptr;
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
        // A notifier that runs is waited for as long as it may take to serve its pipe on a busy machine.
        ForceUpdateWorker::notifierTimeoutHook = [](int) { return kBusyMachineWaitMs; };
        notifier = std::make_unique<QProcess>();
        return HelperProgram::start(notifier.get(), executable,
            { QStringLiteral("notifier-serve"), QStringLiteral("\\\\.\\pipe\\Zentrova.Vellion.1"), notifierOutput(),
                QStringLiteral("--count"), QStringLiteral("20"),
                // A run's download and unpacking between two notices can take long on a busy machine.
                QStringLiteral("--client-wait"), QString::number(10 * kBusyMachineWaitMs) },
            true, { QStringLiteral("ZENTROVA_PLATFORM_SESSION=1") });
    }

    QString notifierOutput() const { return sandbox.path(QStringLiteral("notifier.txt")); }

    // The messages the notifier received, as "type|title|message|silent". A last message of our
    // own, to the notifier in the run's updater home as the run sends it (its record may be gone),
    // marks the end, so nothing the run sent can still be on its way.
    QStringList notifierMessages()
    {
        UpdateCore::NotifierMessage end;
        end.type = QStringLiteral("test-end");
        end.suppressPopup = true;
        QString error;
        if (!UpdateCore::NotifierClient::sendMessage(end, &error, 30000, home))
            return { QStringLiteral("end marker not delivered: ") + error };
        QStringList messages;
        QDeadlineTimer deadline(60000);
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
        UpdateCore::TrackingService::waitForPendingRequests(2 * kBusyMachineWaitMs);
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
