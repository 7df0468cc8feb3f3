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

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <string>
#include <thread>

using UpdateCore::UpdateLogger;
namespace Pipes = Platform::Pipes;

namespace {

QString ownExecutablePath()
{
    return UpdateCore::cleanPathText(QCoreApplication::applicationFilePath());
}

void publishReadinessOnce(VellionServer* server)
{
    if (server->readinessPublished.load())
        return;
    if (publishNotifierReadiness(server->installationState))
        server->readinessPublished.exchange(true);
}

void refreshReadiness(VellionServer* server)
{
    UpdateCore::InstallationState installation = resolveInstallationStateForCurrentProcess();
    if (!installation.found) {
        UpdateLogger::log(QStringLiteral("notifier readiness refresh skipped: installation state not found"));
        return;
    }
    server->installationState = installation;
    configureNotifierRuntimePaths(installation);
    server->expectedServicePath = expectedServiceExecutablePath();
    if (publishNotifierReadiness(installation))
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

void serveClient(VellionServer* server, Pipes::PipeServer* instance, const Pipes::PeerProcess& client)
{
    const QString clientPath = UpdateCore::cleanPathText(QString::fromStdWString(client.imagePath));
    const QString processId = QString::number(client.processId);
    if (!isAcceptedNotifierClient(
            client.userId, clientPath, server->sessionUserId, server->expectedServicePath, ownExecutablePath())) {
        QString line = QStringLiteral("notifier rejected client process %1 (%2)").arg(processId, clientPath);
        if (client.userId != server->sessionUserId && client.userId != kServiceAccountUserId)
            line += QStringLiteral(" | uid=%1").arg(client.userId);
        UpdateLogger::log(line);
        return;
    }

    const int timeoutMs
        = server->clientReadTimeoutHook ? server->clientReadTimeoutHook() : kNotifierClientReadTimeoutMs;
    std::string bytes;
    const uint32_t read = instance->readMessage(&bytes, kNotifierMessageLimit, static_cast<uint32_t>(timeoutMs));
    if (read == Platform::Error::MoreData) {
        UpdateLogger::log(QStringLiteral("notifier dropped client process %1 (%2): message larger than %3 bytes")
                              .arg(processId, clientPath, QString::number(kNotifierMessageLimit)));
        return;
    }
    if (read == Platform::Error::WaitTimeout) {
        UpdateLogger::log(QStringLiteral("notifier dropped client process %1 (%2): message not complete within %3 ms")
                              .arg(processId, clientPath, QString::number(timeoutMs)));
        return;
    }
    if (read != 0 || bytes.empty())
        return;
    handleMessage(server, QByteArray::fromStdString(bytes));
}

void runListener(VellionServer* server)
{
    const std::wstring name = server->pipeName.toStdWString();
    while (server->running.load()) {
        Pipes::PipeServer instance;
        if (instance.createInstance(name) != 0) {
            UpdateLogger::log(QStringLiteral("notifier pipe creation failed"));
            return;
        }
        publishReadinessOnce(server);
        Pipes::PeerProcess client;
        if (instance.waitForClient(&client) != 0)
            continue;
        serveClient(server, &instance, client);
        instance.disconnect();
        instance.close();
    }
}

} // namespace

VellionServer::VellionServer(const UpdateCore::InstallationState& installation, QObject* parent)
    : QObject(parent)
    , installationState(installation)
    , sessionUserId(Platform::currentUserId())
{
}

void VellionServer::startBackgroundListener()
{
    running.store(true);
    std::thread(runListener, this).detach();
}

UpdateCore::InstallationState resolveInstallationStateForCurrentProcess()
{
    const UpdateCore::InstallationState own
        = UpdateCore::findInstallationByUpdaterExecutable(ownExecutablePath(), QStringLiteral("Vellion.exe"));
    return own.found ? own : UpdateCore::InstallRegistry::readInstallationState(UpdateCore::InstallScope::Unknown);
}

QString expectedServiceExecutablePath()
{
    const UpdateCore::InstallationState installation = resolveInstallationStateForCurrentProcess();
    const QString home
        = installation.updaterHome.isEmpty() ? UpdateCore::brokerBinariesRootPath() : installation.updaterHome;
    return UpdateCore::cleanPathText(QDir(home).filePath(QStringLiteral("Kestrad.exe")));
}

bool isRefreshReadinessMessageType(const QString& type)
{
    return type.trimmed().compare(QStringLiteral("refresh-readiness"), Qt::CaseInsensitive) == 0;
}

void configureNotifierRuntimePaths(const UpdateCore::InstallationState& installation)
{
    UpdateCore::configureUpdaterRuntimePaths(installation);
}

bool isAcceptedNotifierClient(uint32_t clientUserId, const QString& clientPath, uint32_t sessionUserId,
    const QString& expectedServicePath, const QString& ownPath)
{
    // Another user could run the genuine executable with code of their own injected.
    if (clientUserId != sessionUserId && clientUserId != kServiceAccountUserId)
        return false;
    const QString client = UpdateCore::cleanPathText(clientPath);
    if (client.isEmpty())
        return false;
    const QString service = UpdateCore::cleanPathText(expectedServicePath);
    const QString own = UpdateCore::cleanPathText(ownPath);
    return (!service.isEmpty() && service.compare(client, Qt::CaseInsensitive) == 0)
        || (!own.isEmpty() && own.compare(client, Qt::CaseInsensitive) == 0);
}
