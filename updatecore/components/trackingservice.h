#pragma once

#include <QString>

#include <functional>

namespace UpdateCore {

// What a lifecycle event is about.
struct TrackingContext {
    QString project; // empty: "Zentrova_TRACKING_PROJECT", else the default project
    QString version;
    QString installerVersion;
};

enum class TrackingResult {
    Started = 0,
    Success = 1,
    Failed = 2,
};

// The tracking endpoint as "host[:port]" (443 without a port): the HKLM policy value
// "TrackingEndpoint" under "SOFTWARE\Policies\Zentrova\Updater" when it is set, else the built-in
// default chosen at configure time. The uninstaller reads the same setting.
QString trackingEndpoint();

class TrackingService {
public:
    TrackingService() = delete;

    // Reports one event with an HTTPS GET, fire and forget: the caller never waits and never
    // learns the outcome. The request runs on the application object's thread (queued there when
    // called from another thread); without an application nothing is sent.
    static void track(
        const QString& event, TrackingResult result, const TrackingContext& context, const QString& errorText);

    // Requests sent (or queued to the application's thread) that have not finished yet.
    static int pendingRequestCount();
    // Lets the application's events run until every pending request has finished or the time-out
    // has passed, so that a process about to exit does not drop its last reports. Call it on the
    // application object's thread, outside its event loop or inside; true when none is left.
    static bool waitForPendingRequests(int timeoutMs);

    // Test hook, set before any request starts: the milliseconds after which an unanswered
    // request is dropped; empty means the built-in 3000 ms.
    static inline std::function<int()> requestTimeoutHook;
};

} // namespace UpdateCore
