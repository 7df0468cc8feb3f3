#pragma once

#include "installationstate.h"
#include "notifierclient.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// Serves the notifier pipe of this process's Windows session on one detached listener thread:
// one client at a time, one JSON message per connection, balloons handed to the main thread.
class VellionServer : public QObject {
    Q_OBJECT

public:
    explicit VellionServer(const UpdateCore::InstallationState& installation = {}, QObject* parent = nullptr);

    // Starts the listener once pipeName and expectedServicePath are set. The thread is never
    // joined: the object must outlive it, that is live until the process ends.
    void startBackgroundListener();

    QString pipeName;
    QString expectedServicePath; // normalized
    UpdateCore::InstallationState installationState;
    std::atomic<bool> running { false };
    std::atomic<bool> readinessPublished { false };

    // The user whose clients are accepted besides the machine's service account: the user this
    // notifier runs as, the session's own user.
    uint32_t sessionUserId = 0;

    // Test hook; empty means the built-in default: how long one client may take to send its
    // message (milliseconds).
    std::function<int()> clientReadTimeoutHook;
};

// Largest message a client may send.
constexpr int kNotifierMessageLimit = 64 * 1024;
// Default time a client has to send its whole message.
constexpr int kNotifierClientReadTimeoutMs = 5000;
// The service account, which owns the machine-wide service program.
constexpr uint32_t kServiceAccountUserId = 0;

// The pipe name is the library's, so client and server never drift apart.
using UpdateCore::notifierPipeNameForSession;

// The service executable whose clients are accepted: "Kestrad.exe" in the updater home of this
// notifier's installation (the machine-wide home when none is recorded), normalized.
QString expectedServiceExecutablePath();

// True for "refresh-readiness", trimmed, in any letter case.
bool isRefreshReadinessMessageType(const QString& type);

// The installation whose updater home holds this notifier executable, else the record of the
// preferred hive.
UpdateCore::InstallationState resolveInstallationStateForCurrentProcess();

// Exports the runtime environment variables of a found installation.
void configureNotifierRuntimePaths(const UpdateCore::InstallationState& installation);

// Whether the pipe takes a client: its image must be the expected service executable or this
// notifier's own executable (ignoring case), and it must run as the session's user or as the
// service account. Paths are compared normalized; an empty client path never passes.
bool isAcceptedNotifierClient(uint32_t clientUserId, const QString& clientPath, uint32_t sessionUserId,
    const QString& expectedServicePath, const QString& ownPath);
