#include "e2esystem.h"

#include "installoperationlock.h"

#include <platform/dialogs.h>
#include <platform/platform.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

using namespace UpdateCore;

namespace {

// The installation as the run found it.
struct Snapshot {
    QByteArray mainExe;
    QByteArray readme;
    QByteArray notes;
    explicit Snapshot(const E2eSystem& system)
        : mainExe(Sandbox::readFile(system.mainExe))
        , readme(system.readme())
        , notes(Sandbox::readFile(system.userDataFile()))
    {
    }
};

// What a failed or skipped run must leave: 1.0.0 in place as it was, no backup beside it.
void verifyOldVersionIntact(const E2eSystem& system, const Snapshot& before)
{
    QCOMPARE(system.recordedVersion(), E2eSystem::kOldVersion);
    QCOMPARE(Sandbox::readFile(system.mainExe), before.mainExe);
    QCOMPARE(system.readme(), before.readme);
    QVERIFY(before.readme.contains("Zentrova 1.0.0"));
    QCOMPARE(Sandbox::readFile(system.userDataFile()), before.notes);
    QVERIFY(system.backupFolders().isEmpty());
}

QStringList balloonTexts(const E2eSystem& system)
{
    QStringList texts;
    for (const auto& balloon : system.balloons())
        texts << QString::fromStdWString(balloon.title) + QStringLiteral(": ") + QString::fromStdWString(balloon.text);
    return texts;
}

// A run that failed after the decision: the old version intact and still running, the failure
// reported with its error code, and the user told the reason.
void verifyReportedFailure(
    const E2eSystem& system, const Snapshot& before, const QString& errorCode, const QString& reason)
{
    verifyOldVersionIntact(system, before);
    QVERIFY(system.productRunning());
    QVERIFY(system.waitForTrackedEvents(2));
    QCOMPARE(system.trackedEvents(),
        QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-failed") }));
    QVERIFY2(system.trackingRequests()[1].endsWith(QStringLiteral("&result=failed&error=") + errorCode),
        qPrintable(system.trackingRequests()[1]));
    QCOMPARE(balloonTexts(system).last(), QStringLiteral("Zentrova update failed: ") + reason);
}

} // namespace

class TestE2eUpdateFailures : public QObject {
    Q_OBJECT

private slots:
    // Nobody answers at the manifest address: the run gives up after its retries, changes
    // nothing and reports nothing.
    void endpointDown()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        system.takeEndpointDown();
        QVERIFY(system.startProduct());
        const Snapshot before(system);

        QCOMPARE(system.runKestradOnce(), 1); // the caller learns that the update failed

        verifyOldVersionIntact(system, before);
        QVERIFY(system.productRunning());
        QVERIFY(system.trackingRequests().isEmpty());
        QCOMPARE(system.packageRequests(), 0);
        const QStringList log = system.updaterLog();
        QCOMPARE(log.filter(QStringLiteral("manifest download retry ")).size(), 3);
        QCOMPARE(log.filter(QStringLiteral("update failed: manifest download failed - ")).size(), 1);
    }

    // The package does not match the manifest's hash: nothing is installed, the product keeps
    // running, and the failure is reported as a verification failure.
    void corruptedPackage()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate(E2eSystem::Policy(), true));
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct());
        const Snapshot before(system);

        QCOMPARE(system.runKestradOnce(), 1); // the caller learns that the update failed

        verifyReportedFailure(system, before, QStringLiteral("verification_failed"),
            QStringLiteral("The required update package could not be downloaded or verified."));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(system.updaterLog().contains(QStringLiteral("update failed: Package SHA256 verification failed.")));
        QVERIFY(QDir(system.runtimeRoot + QStringLiteral("/Cache"))
                    .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    // The product ignores the close request and the policy forbids terminating it: after the
    // one-second close time-out the install fails with the old version untouched.
    void productRefusesToClose()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct(true));
        const Snapshot before(system);

        QCOMPARE(system.runKestradOnce(), 1); // the caller learns that the update failed

        const QString refusal = QStringLiteral(
            "Zentrova did not close before the allowed timeout, and force termination is disabled by update policy.");
        verifyReportedFailure(system, before, QStringLiteral("install_failed"), refusal);
        if (QTest::currentTestFailed())
            return;
        const QStringList log = system.updaterLog();
        QVERIFY(log.contains(QStringLiteral("graceful close timed out and force termination is disabled")));
        QVERIFY(log.contains(QStringLiteral("update failed: ") + refusal));
    }

    // An uninstall started while an update holds the installation's lock is refused and removes
    // nothing; the update then completes. The run is held inside the lock by a product that
    // ignores the close request until the test ends it, so no timing decides the outcome.
    void uninstallDuringUpdateIsRefused()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        E2eSystem::Policy policy;
        policy.closeTimeoutMs = 60000;
        QVERIFY(system.publishUpdate(policy));
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct(true));
        const QByteArray notes = Sandbox::readFile(system.userDataFile());

        QProcess kestrad;
        QVERIFY(system.startKestradOnce(&kestrad));
        auto stop = qScopeGuard([&] {
            kestrad.kill();
            kestrad.waitForFinished();
        });
        QVERIFY(system.waitForLogLine(QStringLiteral("graceful close requested | "), 120000));

        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 1);
        const auto shown = Platform::Dialogs::readDialogRecords(Platform::currentSessionId());
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].caption, std::wstring(L"Uninstall Blocked"));
        QCOMPARE(shown[0].text,
            std::wstring(
                L"Another installation, update, or uninstall is already in progress for this Zentrova installation."));
        QVERIFY(system.uninstallLog().contains(
            QStringLiteral("] install lock conflict: another operation already owns the install lock\r\n")));
        const QStringList refused = system.trackingRequests().filter(QStringLiteral("uninstall-failed?"));
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].endsWith(QStringLiteral("&result=failed&error=lock_failed")), qPrintable(refused[0]));
        QVERIFY(system.productRunning());
        QVERIFY(QFileInfo::exists(system.uninstaller));

        // The user ends the product; the update goes on and completes.
        system.endProduct();
        QVERIFY(kestrad.waitForFinished(30000));
        QCOMPARE(kestrad.exitCode(), 0);
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QVERIFY(QFileInfo::exists(system.uninstaller));
        QCOMPARE(Sandbox::readFile(system.userDataFile()), notes);
        QVERIFY(system.readme().contains("Zentrova 1.1.0"));
        QVERIFY(system.updaterLog().contains(QStringLiteral("update successful")));
    }
};

QTEST_GUILESS_MAIN(TestE2eUpdateFailures)
#include "tst_e2eupdatefailures.moc"
