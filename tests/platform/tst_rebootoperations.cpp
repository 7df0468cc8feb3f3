/*
 * Checks file moves and deletions that are registered now and carried out later by a replay. The
 * tests register entries, replay them in place of a restart, and then look at the files and at the
 * list.
 */
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/rebootoperations.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <unistd.h>

class TestRebootOperations : public QObject
{
    Q_OBJECT

private slots:
    void replayedInOrderNeverThroughLinks()
    {
        Sandbox sandbox;
        if (::geteuid() != 0)
            QSKIP("registering needs an elevated process");
        const QString folder = sandbox.path(QStringLiteral("Leftover"));
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/a.txt"), "a"));
        const QString canary = sandbox.path(QStringLiteral("Canary"));
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/keep.txt"), "keep"));
        QVERIFY(QFile::link(canary, sandbox.path(QStringLiteral("Link"))));
        QVERIFY(Sandbox::writeFile(sandbox.path(QStringLiteral("from.txt")), "m"));

        QCOMPARE(Platform::moveFileAtReboot(folder.toStdWString()), 0u); // not empty yet: stays
        QCOMPARE(Platform::moveFileAtReboot((folder + QStringLiteral("/a.txt")).toStdWString()), 0u);
        QCOMPARE(Platform::moveFileAtReboot(folder.toStdWString()), 0u);
        // The path leads through Link into Canary; following it would delete keep.txt.
        QCOMPARE(Platform::moveFileAtReboot(sandbox.path(QStringLiteral("Link/keep.txt")).toStdWString()), 0u);
        QCOMPARE(Platform::moveFileAtReboot(sandbox.path(QStringLiteral("from.txt")).toStdWString(),
                                            sandbox.path(QStringLiteral("to.txt")).toStdWString()),
                 0u);
        QCOMPARE(Platform::pendingRebootOperations().size(), size_t(5));

        // Three of five take effect: a.txt goes, then the folder, empty by then, and from.txt
        // moves. The first folder entry and the one through the link do nothing.
        QCOMPARE(Platform::replayPendingRebootOperations(), size_t(3));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(Sandbox::readFile(canary + QStringLiteral("/keep.txt")), QByteArray("keep"));
        QCOMPARE(Sandbox::readFile(sandbox.path(QStringLiteral("to.txt"))), QByteArray("m"));
        // Entries that failed are dropped too, not kept for another replay.
        QVERIFY(Platform::pendingRebootOperations().empty());
    }

    void onlyAnElevatedProcessRegisters()
    {
        Sandbox sandbox;
        // The fault repeats, so the process counts as not elevated even when root runs the test.
        Platform::Faults::add("elevation.notElevated", 5, false);
        QCOMPARE(Platform::moveFileAtReboot(sandbox.path(QStringLiteral("x")).toStdWString()), 5u);
        QVERIFY(Platform::pendingRebootOperations().empty());
    }
};

QTEST_GUILESS_MAIN(TestRebootOperations)
#include "tst_rebootoperations.moc"
