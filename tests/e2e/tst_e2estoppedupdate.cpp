#include "e2esystem.h"

#include <platform/faults.h>
#include <platform/services.h>

#include "updatejournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace Services = Platform::Services;
using UpdateCore::InstallScope;

namespace {

// An archive tool that lists with the real one and, asked to extract, records its process id and
// then waits (as a slow extraction of a large package would) until it is ended.
QString writeSlowTarTool(const Sandbox& sandbox, const QString& pidFile)
{
    const QString tool = sandbox.path(QStringLiteral("slowtar.sh"));
    const QByteArray script = "#!/bin/sh\n"
                              "for a in \"$@\"; do\n"
                              "  if [ \"$a\" = \"-xf\" ]; then echo $$ > '"
        + pidFile.toUtf8()
        + "'; exec sleep 120; fi\n"
          "done\n"
          "exec /usr/bin/bsdtar \"$@\"\n";
    Sandbox::writeFile(tool, script);
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Platform::setStateSetting("tarTool", tool.toStdWString());
    return tool;
}

// A process that has ended but was not yet reaped (a zombie) counts as gone.
bool processAlive(qint64 pid)
{
    const QByteArray stat = Sandbox::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
}

} // namespace

// A run that ends while the package is being extracted leaves the installation as it was, and its
// archive tool never outlives it.
class TestE2eStoppedUpdate : public QObject {
    Q_OBJECT

private slots:
    void serviceStopDuringExtraction()
    {
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());
        const QString pidFile = system.sandbox.path(QStringLiteral("tar.pid"));
        writeSlowTarTool(system.sandbox, pidFile);
        const QByteArray oldMainExe = Sandbox::readFile(system.mainExe);

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        QTRY_VERIFY_WITH_TIMEOUT(!Sandbox::readFile(pidFile).trimmed().isEmpty(), 60000);
        const qint64 tarPid = Sandbox::readFile(pidFile).trimmed().toLongLong();

        Services::ServiceStatus last;
        QCOMPARE(Services::stopService(service, 15000, &last), 0u);
        QCOMPARE(last.currentState, Services::State::Stopped);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(tarPid), 60000);

        QCOMPARE(system.recordedVersion(), E2eSystem::kOldVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), oldMainExe);
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        QVERIFY(system.backupFolders().isEmpty());
        const QStringList log = system.updaterLog();
        QVERIFY2(log.contains(QStringLiteral("The update service is stopping.")), qPrintable(log.join(u'\n')));
        QVERIFY(log.filter(QStringLiteral("extraction failed")).isEmpty());
        QVERIFY(log.filter(QStringLiteral("update failed")).isEmpty());
        QCOMPARE(system.trackedEvents(), QStringList({ QStringLiteral("force-update-start") }));

        // The next run deletes what the stopped one left in Staging, then updates.
        Platform::setStateSetting("tarTool", L"");
        QCOMPARE(system.runKestradOnce(), 0);
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(QDir(system.runtimeRoot + QStringLiteral("/Staging"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
    }

    // The service is stopped at a named point of the replacement or of the finalization: the
    // installation is the old one or the new one, never a mix, the stop is logged as a stop, and
    // the next run leaves the whole new version and nothing of the stopped run.
    void serviceStopDuringReplacement_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("versionAfterStop");
        QTest::newRow("copy") << "files-copied" << 50 << E2eSystem::kOldVersion;
        QTest::newRow("user data") << "user-data-restored" << 1 << E2eSystem::kNewVersion;
        QTest::newRow("finalization") << "record-written" << 1 << E2eSystem::kNewVersion;
    }
    void serviceStopDuringReplacement()
    {
        QFETCH(QString, point);
        QFETCH(int, count);
        QFETCH(QString, versionAfterStop);
        E2eSystem system(InstallScope::LocalMachine);
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        for (int file = 0; file < 200; ++file)
            system.extraPackageFiles.append({ QStringLiteral("zdata/file%1.txt").arg(file),
                QByteArray("Zentrova 1.1.0 data ") + QByteArray::number(file) });
        QVERIFY(system.publishUpdate());
        QVERIFY(system.startNotifier());
        const QByteArray oldMainExe = Sandbox::readFile(system.mainExe);
        Platform::Faults::add("process.stop", uint32_t(count), true, point.toStdWString());

        Services::ServiceHandle service;
        QCOMPARE(Services::openService(L"ZentrovaKestrad", &service), 0u);
        QCOMPARE(Services::startService(service), 0u);
        Services::ServiceProcessExit exit;
        QTRY_VERIFY_WITH_TIMEOUT(Services::queryServiceProcessExit(service, &exit) == 0 && exit.exited, 60000);
        QCOMPARE(exit.exitCode, 0);

        const bool old = versionAfterStop == E2eSystem::kOldVersion;
        QCOMPARE(system.recordedVersion(), versionAfterStop);
        QCOMPARE(Sandbox::readFile(system.mainExe), old ? oldMainExe : system.newMainExe);
        QCOMPARE(QFile::exists(system.root + QStringLiteral("/zdata/file0.txt")), !old);
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        const QStringList log = system.updaterLog();
        QVERIFY2(log.contains(QStringLiteral("The update service is stopping.")), qPrintable(log.join(u'\n')));
        QVERIFY(log.filter(QStringLiteral("update failed")).isEmpty());

        Platform::Faults::clear();
        QCOMPARE(system.runKestradOnce(), 0);
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(Sandbox::readFile(system.mainExe), system.newMainExe);
        QCOMPARE(Sandbox::readFile(system.root + QStringLiteral("/zdata/file199.txt")),
            QByteArray("Zentrova 1.1.0 data 199"));
        QCOMPARE(Sandbox::readFile(system.userDataFile()), E2eSystem::userData());
        QCOMPARE(QDir(QFileInfo(system.root).path()).entryList({ QStringLiteral("Zentrova.*") }, QDir::AllEntries),
            QStringList());
        QCOMPARE(QDir(system.runtimeRoot + QStringLiteral("/Staging"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        QVERIFY(!QFile::exists(UpdateCore::updateJournalPath(system.scope)));
    }

    // Killed as a crash would end it, the run takes its archive tool with it.
    void killedRunEndsItsArchiveTool()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        const QString pidFile = system.sandbox.path(QStringLiteral("tar.pid"));
        writeSlowTarTool(system.sandbox, pidFile);

        QProcess kestrad;
        QVERIFY(system.startKestradOnce(&kestrad));
        QTRY_VERIFY_WITH_TIMEOUT(!Sandbox::readFile(pidFile).trimmed().isEmpty(), 60000);
        const qint64 tarPid = Sandbox::readFile(pidFile).trimmed().toLongLong();
        QVERIFY(processAlive(tarPid));
        kestrad.kill();
        QVERIFY(kestrad.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(tarPid), 60000);
    }
};

QTEST_GUILESS_MAIN(TestE2eStoppedUpdate)
#include "tst_e2estoppedupdate.moc"
