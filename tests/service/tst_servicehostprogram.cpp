#include "sandbox.h"
#include "servicehost.h"
#include "updatelogger.h"

#include <platform/services.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTest>

namespace Services = Platform::Services;

class TestServiceHostProgram : public QObject {
    Q_OBJECT

private slots:
    // Started from a console instead of by the service manager: the dispatcher refuses and the
    // program ends with 0.
    void bareServiceOptionEndsAtOnce()
    {
        Sandbox sandbox;
        QProcess process;
        process.start(QStringLiteral(KESTRAD_PROGRAM), { QStringLiteral("--background"), QStringLiteral("--service") });
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // A second background or one-shot process of the user leaves silently while the lock is held.
    void secondInstanceEndsWhileTheLockIsHeld_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("one-shot") << QStringList();
        QTest::newRow("background") << QStringList { QStringLiteral("--background") };
    }
    void secondInstanceEndsWhileTheLockIsHeld()
    {
        QFETCH(QStringList, arguments);
        Sandbox sandbox;
        const QString ownName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("Kestrad"));
        const QString lockPath = instanceLockFilePath();
        QCoreApplication::setApplicationName(ownName);
        QVERIFY(QDir().mkpath(QFileInfo(lockPath).absolutePath()));
        QLockFile held(lockPath);
        QVERIFY(held.tryLock(0));

        QProcess process;
        process.start(QStringLiteral(KESTRAD_PROGRAM), arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!QFile::exists(UpdateCore::UpdateLogger::logFilePath()));
    }
};

QTEST_GUILESS_MAIN(TestServiceHostProgram)
#include "tst_servicehostprogram.moc"
