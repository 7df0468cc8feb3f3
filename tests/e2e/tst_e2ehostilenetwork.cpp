#include "e2esystem.h"

#include <QTest>

#include <sys/resource.h>

using UpdateCore::InstallScope;

class TestE2eHostileNetwork : public QObject {
    Q_OBJECT

private slots:
    // A tracking endpoint that answers every report with header lines without end: each report
    // ends at the bound before the body, the update is done all the same and Kestrad stays small.
    // The children's peak resident memory is Kestrad's own or, when larger, this process's size
    // when it forked Kestrad (a fork counts the parent's pages until the exec): one row, so that
    // no earlier flood has grown this process. One endless line is the tracking test's.
    void trackingEndpointSendingHeadersWithoutEnd()
    {
        E2eSystem system;
        QString error;
        QVERIFY2(system.install(&error), qPrintable(error));
        QVERIFY(system.publishUpdate());
        HttpsTestServer::Response endless = HttpsTestServer::Response::ok("never sent");
        endless.headerFlood = HttpsTestServer::HeaderFlood::Lines;
        system.server.setPrefixRoute("/track/", endless);

        QCOMPARE(system.runKestradOnce(), 0);
        QCOMPARE(system.recordedVersion(), E2eSystem::kNewVersion);
        QCOMPARE(system.trackedEvents(),
            QStringList({ QStringLiteral("force-update-start"), QStringLiteral("force-update-success") }));
        rusage usage {};
        QCOMPARE(::getrusage(RUSAGE_CHILDREN, &usage), 0);
        QVERIFY2(usage.ru_maxrss > 0 && usage.ru_maxrss < 64 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
        qInfo("peak resident memory of Kestrad: %ld KiB", usage.ru_maxrss);
    }
};

QTEST_GUILESS_MAIN(TestE2eHostileNetwork)
#include "tst_e2ehostilenetwork.moc"
