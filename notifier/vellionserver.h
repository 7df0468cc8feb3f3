#pragma once

#include "installationstate.h"
#include "loglinelimiter.h"
#include "notifierclient.h"
#include "processimage.h"
#include "runtimepaths.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>

// Largest message a client may send.
constexpr int kNotifierMessageLimit = 64 * 1024;
// Default time a client has to send its whole message: a 64 KiB local message takes far less,
// and a sender waits at least a second (its time-out is 3 s, 1.5 s for a refresh).
constexpr int kNotifierClientReadTimeoutMs = 1000;
// Clients read at the same time; further ones wait in the pipe's queue.
constexpr int kNotifierServedClients = 8;
// The service account, which owns the machine-wide service program.
constexpr uint32_t kServiceAccountUserId = 0;

// Serves the notifier pipe of this process's Windows session: a detached listener thread takes
// and checks each client while the pipe goes on listening, and a few clients at a time are read
// on threads of their own, so a client that stalls holds up nobody; one JSON message per
// connection, balloons handed to the main thread.
class VellionServer : public QObject {
    Q_OBJECT

public:
    explicit VellionServer(const UpdateCore::InstallationState& installation = {},
        const UpdateCore::ScopedUpdaterRuntimePaths& layout = {}, QObject* parent = nullptr);

    // Starts the listener once pipeName and expectedServicePath are set. The thread is never
    // joined: the object must outlive it, that is live until the process ends.
    void startBackgroundListener();

    QString pipeName;
    // Both change on a refresh request while other clients are checked: use under stateMutex
    // once the listener runs.
    QString expectedServicePath; // normalized
    UpdateCore::InstallationState installationState;
    UpdateCore::ScopedUpdaterRuntimePaths runtimeLayout; // the installation's, as the notifier uses it
    std::mutex stateMutex;
    std::atomic<bool> running { false };
    std::atomic<bool> readinessPublished { false };

    // The user whose clients are accepted besides the machine's service account: the user this
    // notifier runs as, the session's own user.
    uint32_t sessionUserId = 0;

    // Test hook; empty means the built-in default: how long one client may take to send its
    // message (milliseconds).
    std::function<int()> clientReadTimeoutHook;

    // Lines about refused and dropped clients, which any local user can cause.
    LogLineLimiter clientLog;
    std::counting_semaphore<kNotifierServedClients> servingSlots { kNotifierServedClients };
};

// The pipe name is the library's, so client and server never drift apart.
using UpdateCore::notifierPipeNameForSession;

// The service executable whose clients are accepted: "Kestrad.exe" in the updater home of this
// notifier's installation (the machine-wide home when none is recorded), normalized.
QString expectedServiceExecutablePath();

// True for "refresh-readiness", trimmed, in any letter case.
bool isRefreshReadinessMessageType(const QString& type);

// The notifier's layout of its installation: the installation's runtime folders, except that an
// ordinary user's notifier of a machine-wide installation keeps them in the user's own runtime root.
UpdateCore::ScopedUpdaterRuntimePaths notifierRuntimeLayout(const UpdateCore::InstallationState& installation);

// The same layout, which the process then logs into when the installation was found.
UpdateCore::ScopedUpdaterRuntimePaths configureNotifierRuntimePaths(const UpdateCore::InstallationState& installation);

// Whether the pipe takes a client: it must run as the session's user or as the service account,
// and its image must be the expected service executable or this notifier's own executable (the same
// file; see UpdateCore::isExpectedExecutableImage). An ordinary user cannot read the image of a
// process of the service account: such a client is the machine-wide service only by the proof the
// user can check, that it is the very process the service manager's root-owned record says runs the
// service (machineServiceProcessId, 0 when none runs). Empty when accepted, otherwise why not, in
// words for the log.
QString notifierClientRefusal(uint32_t clientProcessId, uint32_t clientUserId, const UpdateCore::ProcessImage& client,
    uint32_t sessionUserId, const QString& expectedServicePath, const QString& ownPath,
    uint32_t machineServiceProcessId);
