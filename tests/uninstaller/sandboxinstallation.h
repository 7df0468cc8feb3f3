#pragma once

#include "httpstestserver.h"
#include "sandbox.h"

#include "installscope.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// An installation written by the updater library's own writers: the registry record, the install marker, the
// Programs and Features entry, the scope's Run values, the notifier's Start-menu shortcut, and "uninstall.exe"
// provisioned from the uninstaller that the test program carries as resource 2203, as the service program does.
// Tracking goes to a loopback server. The real uninstaller then runs from the root.
class SandboxInstallation {
public:
    // A per-user root lies at that path below the local application-data folder.
    explicit SandboxInstallation(
        UpdateCore::InstallScope scope, const QString& perUserRoot = QStringLiteral("Programs/Zentrova"));

    Sandbox sandbox;
    HttpsTestServer server;
    UpdateCore::InstallScope scope;
    QString root, uninstaller, mainExe, home, desktopLink, startMenuLink;
    bool ready = false; // every writer succeeded
    qint64 lastProcessId = 0; // of the last run

    // Runs the uninstaller (or another program) to its end: the exit code, -1 on time-out, -2 on a crash.
    int run(const QStringList& arguments, const QString& program = QString());

    // No file of the installation was touched.
    bool filesIntact() const;
    // Nor its marker, registry record and Run values.
    bool intact() const;
    // The root, its moved-aside form, the updater's folders and the cleanup script are all gone.
    bool waitUntilRemoved(int ms = 15000) const;

    // "path?query" of each tracking request, oldest first.
    QStringList trackedEvents() const;
    QString log() const;
    QString lockName() const;

    // Rewrites the marker through an edit of its JSON object.
    bool editMarker(const std::function<void(QJsonObject&)>& edit) const;
    // Removes the registry evidence that names the root: the record and the Programs and Features entry.
    bool clearRegistryEvidence() const;
    // Registers the update service "ZentrovaKestrad" with that program (not started).
    bool registerService(const QString& program) const;
    bool serviceExists() const;
};

// The helper program holding an installation's lock through the library, as a forced-update run holds it.
class InstallLockHolder {
public:
    ~InstallLockHolder();
    bool start(const QString& root);
    bool release();
    bool kill();

private:
    QProcess m_process;
};

// The result of one wait on a named mutex from another process: 0 free, 128 abandoned, 258 owned.
int tryMutexFromAnotherProcess(const QString& name);
