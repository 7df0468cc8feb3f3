#include "vellionserver.h"

#include "installationlookup.h"
#include "installregistry.h"
#include "notifierreadiness.h"
#include "pathtext.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "traynotification.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/pipes.h>
#include <platform/platform.h>
#include <platform/services.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

using UpdateCore::UpdateLogger;
namespace Pipes = Platform::Pipes;

namespace {

QString ownExecutablePath()
{
    return UpdateCore::cleanPathText(QCoreApplication::applicationFilePath());
}

// How long the listener waits for a client before it reports counted log lines.
constexpr int kIdleReportMs = 1000;

void publishReadinessOnce(VellionServer* server)
{
    if (server->readinessPublished.load())
        return;
    const std::lock_guard<std::mutex> lock(server->stateMutex);
    if (publishNotifierReadiness(server->installationState, server->runtimeLayout))
        server->readinessPublished.exchange(true);
}

void refreshReadiness(VellionServer* server)
{
    UpdateCore::InstallationState installation
        = UpdateCore::resolveInstallationForCurrentProcess(Product::kNotifierExecutableName);
    if (!installation.found) {
        UpdateLogger::log(QStringLiteral("notifier readiness refresh skipped: installation state not found"));
        return;
    }
    const QString servicePath = expectedServiceExecutablePath();
    const std::lock_guard<std::mutex> lock(server->stateMutex);
    server->installationState = installation;
    server->runtimeLayout = configureNotifierRuntimePaths(installation);
    server->expectedServicePath = servicePath;
    if (publishNotifierReadiness(installation, server->runtimeLayout))
        server->readinessPublished.exchange(true);
}

void handleMessage(VellionServer* server, const QByteArray& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QString type = object.value(QStringLiteral("type")).toString().trimmed();
    const bool refresh = isRefreshReadinessMessageType(type);
    if (refresh)
        refreshReadiness(server);

    const QString title = object.value(QStringLiteral("title")).toString().trimmed();
    const QString message = object.value(QStringLiteral("message")).toString().trimmed();
    const bool suppressPopup = object.value(QStringLiteral("suppress_popup")).toBool(false);
    if (refresh || (title.isEmpty() && message.isEmpty()))
        return;
    QMetaObject::invokeMethod(
        server,
        [title, message, suppressPopup] {
            if (!showToast(title, message, suppressPopup))
                UpdateLogger::log(QStringLiteral("notifier toast launch failed"));
        },
        Qt::QueuedConnection);
}

struct ClientText {
    QString processId;
    QString path;
};

ClientText describeClient(const Pipes::PeerProcess& client)
{
    return { QString::number(client.processId), UpdateCore::cleanPathText(QString::fromStdWString(client.imagePath)) };
}

// The process the service manager says runs the machine-wide service, or 0.
uint32_t machineServiceProcessId()
{
    uint32_t processId = 0;
    return Platform::Services::runningServiceProcessId(Product::kServiceName, &processId) == 0 ? processId : 0;
}

// On the listener thread: whether the client may send at all. Refused clients are closed unread,
// which their sender sees as a failed send.
bool admitClient(VellionServer* server, const Pipes::PeerProcess& client)
{
    const ClientText text = describeClient(client);
    QString expectedServicePath;
    {
        const std::lock_guard<std::mutex> lock(server->stateMutex);
        expectedServicePath = server->expectedServicePath;
    }
    const UpdateCore::ProcessImage image = UpdateCore::processImageOf(client);
    // The service's record is read only for a root client this user cannot identify otherwise.
    const bool askServiceManager
        = client.userId == kServiceAccountUserId && image.path.isEmpty() && !image.identity.known;
    const QString refusal = notifierClientRefusal(client.processId, client.userId, image, server->sessionUserId,
        expectedServicePath, ownExecutablePath(), askServiceManager ? machineServiceProcessId() : 0);
    if (refusal.isEmpty())
        return true;
    QString line = QStringLiteral("notifier rejected client process %1 (%2)").arg(text.processId, text.path);
    if (client.userId != server->sessionUserId && client.userId != kServiceAccountUserId)
        line += QStringLiteral(" | uid=%1").arg(client.userId);
    line += QStringLiteral(" | reason=%1").arg(refusal);
    server->clientLog.log(QStringLiteral("rejected client"), line);
    return false;
}

// Reads an admitted client's message and closes the connection: the sender learns from the
// end-of-file that its message was read whole, and from a reset that it was not.
void serveClient(VellionServer* server, Pipes::PipeConnection connection)
{
    const int timeoutMs
        = server->clientReadTimeoutHook ? server->clientReadTimeoutHook() : kNotifierClientReadTimeoutMs;
    std::string bytes;
    const uint32_t read = connection.readMessage(&bytes, kNotifierMessageLimit, static_cast<uint32_t>(timeoutMs));
    const ClientText text = describeClient(connection.client());
    if (read == 0) {
        // Handled before the close, so a sender that has its end-of-file has its message handled.
        handleMessage(server, QByteArray::fromStdString(bytes));
        return;
    }
    connection.close();
    if (read == Platform::Error::BrokenPipe && bytes.empty())
        return; // connected and went away without a message
    const QString client = QStringLiteral("notifier dropped client process %1 (%2)").arg(text.processId, text.path);
    if (read == Platform::Error::MoreData) {
        server->clientLog.log(QStringLiteral("message too large"),
            QStringLiteral("%1: message larger than %2 bytes").arg(client, QString::number(kNotifierMessageLimit)));
    } else if (read == Platform::Error::WaitTimeout) {
        server->clientLog.log(QStringLiteral("message incomplete"),
            QStringLiteral("%1: message not complete within %2 ms").arg(client, QString::number(timeoutMs)));
    } else {
        server->clientLog.log(QStringLiteral("message unreadable"),
            QStringLiteral("%1: message could not be read whole (error %2)").arg(client, QString::number(read)));
    }
}

// Serves the client on a thread of its own once a serving slot is free; the pipe queues the
// clients that come meanwhile.
void dispatchClient(VellionServer* server, Pipes::PipeConnection connection)
{
    server->servingSlots.acquire();
    auto serve = [server](Pipes::PipeConnection taken) {
        serveClient(server, std::move(taken));
        server->servingSlots.release();
    };
    try {
        std::thread(serve, std::move(connection)).detach();
    } catch (const std::system_error&) {
        // The connection went with the thread that could not start: its sender sees a failed send.
        server->servingSlots.release();
    }
}

void runListener(VellionServer* server)
{
    const std::wstring name = server->pipeName.toStdWString();
    Pipes::PipeServer instance;
    const uint32_t created = instance.createInstance(name);
    const Pipes::PipeServer::FoundEntry& found = instance.foundEntry();
    const QString foundText = found.present
        ? QStringLiteral(" | entry=%1 | owner_uid=%2")
              .arg(QString::fromStdWString(found.kind), QString::number(found.ownerId))
        : QString();
    if (created != 0) {
        UpdateLogger::log(QStringLiteral("notifier pipe creation failed | pipe=%1 | error=%2%3")
                              .arg(server->pipeName, QString::number(created), foundText));
        return;
    }
    // A stale socket of this user's own earlier notifier is routine; anything else was planted.
    if (found.present && (found.kind != L"socket" || found.ownerId != Platform::currentUserId()))
        UpdateLogger::log(
            QStringLiteral("notifier pipe replaced a foreign entry | pipe=%1%2").arg(server->pipeName, foundText));
    bool publishDue = true;
    while (server->running.load()) {
        // A failed publication is tried again before each later client.
        if (publishDue)
            publishReadinessOnce(server);
        publishDue = false;
        Pipes::PipeConnection connection;
        const uint32_t waited = instance.waitForClient(&connection, kIdleReportMs);
        if (waited == Platform::Error::WaitTimeout) {
            server->clientLog.flush();
            continue;
        }
        if (waited != 0) {
            // Out of descriptors, say: the queue keeps its clients until one can be taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        publishDue = true;
        if (admitClient(server, connection.client()))
            dispatchClient(server, std::move(connection));
    }
}

} // namespace

VellionServer::VellionServer(const UpdateCore::InstallationState& installation,
    const UpdateCore::ScopedUpdaterRuntimePaths& layout, QObject* parent)
    : QObject(parent)
    , installationState(installation)
    , runtimeLayout(layout)
    , sessionUserId(Platform::currentUserId())
{
}

void VellionServer::startBackgroundListener()
{
    running.store(true);
    std::thread(runListener, this).detach();
}

QString expectedServiceExecutablePath()
{
    const UpdateCore::InstallationState installation
        = UpdateCore::resolveInstallationForCurrentProcess(Product::kNotifierExecutableName);
    const QString home = UpdateCore::installationRuntimePaths(installation).updaterHome;
    return UpdateCore::cleanPathText(QDir(home).filePath(QString::fromWCharArray(Product::kServiceExecutableName)));
}

bool isRefreshReadinessMessageType(const QString& type)
{
    return type.trimmed().compare(QStringLiteral("refresh-readiness"), Qt::CaseInsensitive) == 0;
}

UpdateCore::ScopedUpdaterRuntimePaths notifierRuntimeLayout(const UpdateCore::InstallationState& installation)
{
    UpdateCore::ScopedUpdaterRuntimePaths layout = UpdateCore::installationRuntimePaths(installation);
    // The machine's runtime folder is root's alone: an ordinary user's notifier of a machine-wide
    // installation keeps its log (what it refused included) and its record in its user's own.
    if (installation.found && installation.scope == UpdateCore::InstallScope::LocalMachine
        && Platform::currentUserId() != 0) {
        UpdateCore::ScopedUpdaterRuntimePaths own
            = UpdateCore::scopedUpdaterRuntimePaths(UpdateCore::InstallScope::CurrentUser, QString());
        own.scope = layout.scope;
        own.updaterHome = layout.updaterHome;
        return own;
    }
    return layout;
}

UpdateCore::ScopedUpdaterRuntimePaths configureNotifierRuntimePaths(const UpdateCore::InstallationState& installation)
{
    const UpdateCore::ScopedUpdaterRuntimePaths layout = notifierRuntimeLayout(installation);
    if (installation.found)
        UpdateCore::useUpdaterRuntimeLayout(layout);
    return layout;
}

QString notifierClientRefusal(uint32_t clientProcessId, uint32_t clientUserId, const UpdateCore::ProcessImage& client,
    uint32_t sessionUserId, const QString& expectedServicePath, const QString& ownPath,
    uint32_t machineServiceProcessId)
{
    // Another user could run the genuine executable with code of their own injected.
    if (clientUserId != sessionUserId && clientUserId != kServiceAccountUserId)
        return QStringLiteral("another user's process");
    if (UpdateCore::isExpectedExecutableImage(client, expectedServicePath)
        || UpdateCore::isExpectedExecutableImage(client, ownPath))
        return QString();
    const bool imageUnknown = client.path.isEmpty() && !client.identity.known;
    if (!imageUnknown)
        return QStringLiteral("not the service or notifier executable");
    if (clientUserId == kServiceAccountUserId && clientProcessId != 0 && clientProcessId == machineServiceProcessId)
        return QString();
    return clientUserId == kServiceAccountUserId
        ? QStringLiteral("image unreadable and not the running machine-wide service process")
        : QStringLiteral("image unreadable");
}
