/*
 * Installs a fresh system, starts the notifier and the product, uninstalls silently, then checks
 * the disk, the registrations and the tracking requests. One E2eSystem carries the state through
 * all the steps, so their order matters: the absence checks count only once the cleanup script has
 * ended.
 */
#include "e2esystem.h"

#include "installregistry.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace UpdateCore;

class TestE2eUninstall : public QObject {
    Q_OBJECT

private slots:
    // A silent uninstall while the product and the notifier run: both are ended, and once the
    // cleanup script has finished nothing of the installation or its registrations is left.
    void silentUninstallWhileRunning()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.startNotifier());
        QVERIFY(system.startProduct());

        QCOMPARE(system.runUninstaller({ QStringLiteral("/silent") }), 0);
        QVERIFY(system.waitForCleanupScript());
        QVERIFY2(!QFileInfo::exists(system.root), qPrintable(system.uninstallLog()));
        QVERIFY(!QFileInfo::exists(system.home));
        QVERIFY(!system.productRunning());
        // A leftover with this prefix would lie beside root, where the check of root cannot see
        // it. The leading dot makes such a name hidden, so without QDir::Hidden the list would be
        // empty even if one remained.
        QVERIFY(QDir(QFileInfo(system.root).path())
                    .entryList({ QStringLiteral(".zv-delete-*") }, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
        QVERIFY(!InstallRegistry::readInstallationStateExact(system.scope).found);
        QVERIFY(!InstallRegistry::verifyNotifierAutoStart(system.scope, system.vellion));
        QVERIFY(!InstallRegistry::verifyUpdaterBackgroundAutoStart(system.scope, system.kestrad));
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(system.scope, system.vellion));
        QVERIFY(!QFileInfo::exists(system.desktopShortcut));
        QVERIFY(system.waitForTrackedEvents(2));
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("uninstall-start"), QStringLiteral("uninstall-success") }));
        QVERIFY2(system.trackingRequests()[0].contains(QStringLiteral("&version=1.0.0&")),
            qPrintable(system.trackingRequests()[0]));
    }
};

QTEST_GUILESS_MAIN(TestE2eUninstall)
#include "tst_e2euninstall.moc"
