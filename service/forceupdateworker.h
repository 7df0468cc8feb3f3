#pragma once

#include "installationrollback.h"
#include "installationstate.h"
#include "manifestparser.h"
#include "runtimepaths.h"
#include "securitymanager.h"
#include "trackingservice.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

// Set by the service control handler on its own thread when the service is asked to stop or the
// machine shuts down; it only ever goes from false to true.
extern std::atomic_bool g_serviceStopRequested;

// The error text of a step that ends because of a stop, also logged as it stands.
inline const QString kServiceStoppingError = QStringLiteral("The update service is stopping.");

struct ForceUpdateRun;

// Hosts the forced-update run of the service program. Lives on the thread that owns the
// application; only g_serviceStopRequested is shared with another thread.
class ForceUpdateWorker : public QObject {
    Q_OBJECT

public:
    explicit ForceUpdateWorker(QObject* parent = nullptr);

    QTimer runTimer; // every six hours; started by the host in background and service modes
    bool running = false;
    bool stopRequested = false;
    bool quitAfterRun = false; // a one-shot process: the end of the run quits the application
    // The outcome of the last run: it updated or found the installation up to date. False before
    // any run and after a run that failed, was skipped or could not start.
    bool lastRunSucceeded = false;
    UpdateCore::InstallScope preferredScope = UpdateCore::InstallScope::Unknown;
    Security::SecurityManager securityManager;

    // True once this worker or the whole service was asked to stop.
    bool isStopRequested() const;
    // The stop test handed to every cancellable step of a run.
    std::function<bool()> stopTest() const;

    // Fetches the update manifest from the manifest URL setting (UpdateCore::ManifestDownloader with
    // this worker's stop test and hooks); kServiceStoppingError after a stop.
    QByteArray downloadManifest(QString* finalUrl, QString* error);

    // Sleeps in slices of at most 100 ms, polling the stop test before each; false when it stopped
    // early or a stop is pending at the end (even for 0 ms), true otherwise.
    static bool interruptibleSleep(int durationMs, const std::function<bool()>& stopTest);

    // Ends a run: clears running and quits the application for a one-shot process or after a stop.
    void finishRun();

    // Hands a message to the notifier of the sessions concerned (3000 ms each), the one in the
    // run's updater home; a failure is only logged.
    static void sendNotification(const QString& type, const QString& title, const QString& message, bool suppressPopup,
        const QString& updaterHome);
    // After an update: republishes this program's readiness record and asks the notifier to
    // republish its own.
    void refreshUpdaterReadiness(
        const UpdateCore::InstallationState& record, const UpdateCore::ScopedUpdaterRuntimePaths& layout);
    // The version reported is the first non-blank of the override, the manifest's version, its
    // forced version and the recorded installed version.
    static UpdateCore::TrackingContext forceUpdateTrackingContext(
        const UpdateCore::InstallationState& record, const AppManifest& manifest, const QString& versionOverride);
    // "verification_failed" for a hash, size or verification failure, else "download_failed".
    static QString packageDownloadFailureCode(const QString& error);

    // The readiness launch mode of this process: "background" for a per-user process, else "service".
    QString launchMode() const;

    // Test hooks; empty means the built-in behaviour.
    // The manifest download's, handed to it as they are.
    std::function<bool(int milliseconds, const std::function<bool()>& stopTest)> pauseHook; // between attempts
    std::function<int()> transferTimeoutHook; // ms without progress that end an attempt
    std::function<int()> attemptDeadlineHook; // ms that end a manifest attempt however it progresses
    std::function<void()> quitHook; // QCoreApplication::quit
    RollbackHooks rollbackHooks; // every restore from an update backup
    // The package download's pause between attempts; the default pause ends early on a stop.
    std::function<void(unsigned long milliseconds)> packageDownloadPauseHook;
    // The user-save grace period before the running application is closed; false after a stop.
    std::function<bool(int milliseconds, const std::function<bool()>& stopTest)> graceSleepHook;
    // Flushing the volume of the updated root before the update is marked complete (a Windows
    // error number, 0 when flushed).
    std::function<uint32_t(const QString& root)> flushVolumeHook;
    // Every notifier send's time-out from its built-in one (3000 ms for a notice, 1500 ms for the
    // readiness refresh); shared by all workers, as the notices are sent without one.
    static inline std::function<int(int builtInMs)> notifierTimeoutHook;

public slots:
    // Asks the running step to end at its next stop check and stops the timer; ends nothing by itself.
    void stop();
    // One forced-update run; a run in progress, or a stop, makes it return at once.
    void runForceUpdateCheck();

private:
    // The stages of a run, in their order; each returns false when the run ends there, having
    // logged why.
    bool lockAndRecover(ForceUpdateRun& run);
    bool recoverInterruptedUpdates(ForceUpdateRun& run);
    bool decideUpdate(ForceUpdateRun& run);
    bool fetchManifest(ForceUpdateRun& run);
    bool downloadPackage(ForceUpdateRun& run);
    bool installPackage(ForceUpdateRun& run);
    bool waitForUserSave(const ForceUpdateRun& run);
    bool finalizeUpdate(ForceUpdateRun& run);
    QString writeUpdatedInstallation(ForceUpdateRun& run);
    void rollBackFinalization(ForceUpdateRun& run);
    void reportUpdateSuccess(ForceUpdateRun& run);
};
