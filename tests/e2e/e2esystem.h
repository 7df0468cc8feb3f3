#pragma once

#include "httpstestserver.h"
#include "installscope.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/tray.h>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The update policy of the published manifest; a grace period of 0 and a close time-out of
// 1,000 ms keep a refusing product at one second.
struct E2eUpdatePolicy {
    bool notifyUser = true;
    bool closeRunningApp = true;
    bool allowForceTerminate = false;
    bool restartRequired = true;
    int gracePeriodMs = 0;
    int closeTimeoutMs = 1000;
};

// One machine for a whole-system test: a sandbox, a loopback HTTPS endpoint that serves the
// manifest, the package and the tracking requests (the machine policy points the programs at
// it), and a Zentrova 1.0.0 installation written by the library's own registration operations,
// with the real Kestrad, Vellion and uninstall programs in their installed places. Every
// process it starts is killed when it goes away.
class E2eSystem {
public:
    using Policy = E2eUpdatePolicy;

    // The user's Windows session: the product, the notifier and a one-shot check run there.
    static constexpr uint32_t kUserSession = 1;
    static const QString kOldVersion; // "1.0.0"
    static const QString kNewVersion; // "1.1.0"

    // With an ordinary user, the per-user installation is made by the installer tool run as
    // that user (uid 65534), whose profile and state it goes to, and every program of the
    // installation runs as that user; the machine (shared folders, session, policy) is
    // prepared as root. Needs a suite run as root (SandboxUser::unavailableReason).
    explicit E2eSystem(
        UpdateCore::InstallScope scope = UpdateCore::InstallScope::CurrentUser, bool ordinaryUser = false);
    ~E2eSystem();

    E2eSystem(const E2eSystem&) = delete;
    E2eSystem& operator=(const E2eSystem&) = delete;

    // Installs 1.0.0 as the product's installer would: files, user data, registry record,
    // marker, Programs and Features entry, Run values, the notifier's shortcut and the
    // uninstaller. For a machine-wide installation also the service "ZentrovaKestrad".
    bool install(QString* error);

    // Puts the 1.1.0 package and a manifest that forces it on the endpoint. A corrupt package
    // differs in one byte from what the manifest states; a trickling one takes about
    // trickleMs to arrive.
    bool publishUpdate(const Policy& policy = Policy(), bool corruptPackage = false, int trickleMs = 0);
    // Points the manifest policy at a loopback port on which nobody listens.
    void takeEndpointDown();

    // Starts the installed product (the sample product) in the user's session; it closes when
    // asked unless told to refuse. It adds a line to its user data at every start.
    bool startProduct(bool refuseClose = false);
    bool productRunning() const;
    // Ends the product as a user would from the task list.
    void endProduct();
    // Starts the installed notifier in the user's session and waits until it serves its pipe.
    bool startNotifier();

    // Runs the installed Kestrad once in the user's session; its exit code, or -1.
    int runKestradOnce(int timeoutMs = 180000);
    // Starts it without waiting (for a test that acts during the run).
    bool startKestradOnce(QProcess* process);
    // Runs the installed notifier's self-test in the user's session, logging to the
    // installation's runtime folder; its exit code, or -1.
    int runNotifierSelfTest();
    // Runs the installer tool's "status" of the installation as its user ("installed" or
    // "removed" sets the exit code); its exit code, or -1. Its report goes to report.
    int installerStatus(const QString& expectation, QString* report = nullptr) const;
    // Runs the installed uninstaller with the arguments; its exit code, or -1.
    int runUninstaller(const QStringList& arguments, int timeoutMs = 120000);
    // Waits until the uninstaller's cleanup script has ended (its file is gone).
    bool waitForCleanupScript(int timeoutMs = 120000) const;

    // What the registry, the disk and the endpoint say now.
    QString recordedVersion() const;
    // The file version of the installed main executable ("1.0.0.0"), empty when unreadable.
    QString mainExecutableVersion() const;
    QStringList backupFolders() const;
    // The tracking requests received, as "event?query", in arrival order.
    QStringList trackingRequests() const;
    QStringList trackedEvents() const; // only the event names
    bool waitForTrackedEvents(int count, int timeoutMs = 60000) const;
    int packageRequests() const;
    // Waits until the download has put some of the package in the runtime root's cache.
    bool waitForPackageBytes(int timeoutMs = 60000) const;
    // The balloons the notifier showed in the user's session.
    std::vector<Platform::Tray::TrayRecord> balloons() const;
    // The updater log's messages, without their time stamps.
    QStringList updaterLog() const;
    // Waits until the updater log holds a message that starts with the text.
    bool waitForLogLine(const QString& start, int timeoutMs = 120000) const;
    QString uninstallLog() const;

    // The user's data that every update must keep, and what the product's readme says.
    QString userDataFile() const { return root + QStringLiteral("/UserData/notes.txt"); }
    static QByteArray userData() { return QByteArrayLiteral("my notes\r\n"); }
    QByteArray readme() const { return Sandbox::readFile(root + QStringLiteral("/readme.txt")); }

    Sandbox sandbox;
    std::unique_ptr<SandboxUser> user; // the installation's ordinary user, when there is one
    HttpsTestServer server;
    UpdateCore::InstallScope scope;
    QString root; // the installation root
    QString home; // the updater home: Kestrad.exe and Vellion.exe
    QString mainExe, uninstaller, kestrad, vellion;
    QString runtimeRoot;
    QString desktopShortcut;
    // Further files of the 1.1.0 package (relative path, bytes), added after the product's own.
    QList<QPair<QString, QByteArray>> extraPackageFiles;
    QByteArray packageBytes; // the 1.1.0 package as published
    QByteArray newMainExe; // its main executable

private:
    QProcess* newProcess();
    // Starts an installed program as the installation's user, in the session when one is given.
    bool launch(QProcess* process, const QString& program, const QStringList& arguments, int session = -1,
        const QStringList& environment = {}) const;
    bool installAsRoot(QString* error);
    bool installAsUser(QString* error);
    QString tempFolder() const;

    std::vector<std::unique_ptr<QProcess>> m_processes;
    QProcess* m_product = nullptr;
};
