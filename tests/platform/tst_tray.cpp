/*
 * Sends tray icon operations through notifyIcon and checks both its answers and the records it
 * leaves in a per-session file. The first test follows one icon through add, set version and a
 * balloon, then reads the records back. The second covers which operations are accepted in which
 * state, and what a refused or unrecorded call leaves behind.
 */
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/platform.h>
#include <platform/tray.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <unistd.h>

namespace Tray = Platform::Tray;

namespace {

// Builds the data for adding an icon. The three field flags combine to 0x7, the value the first
// test expects in the add record.
Tray::IconData icon(uint32_t id)
{
    Tray::IconData data;
    data.iconId = id;
    data.fields = Tray::Field::Message | Tray::Field::Icon | Tray::Field::Tip;
    data.callbackMessage = 0x889A;
    data.tip = L"Zentrova";
    return data;
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void balloonsAreRecordedInTheSession();
    void shellRules();
};

void TrayTest::balloonsAreRecordedInTheSession()
{
    Sandbox sandbox;
    // Set before initializeProcess so that it is in place when the process is set up; the records
    // are then expected under session 2.
    qputenv("ZENTROVA_PLATFORM_SESSION", "2");
    Platform::initializeProcess();

    Tray::IconData data = icon(0x89A);
    QVERIFY(Tray::notifyIcon(Tray::Operation::Add, data));
    data.version = Tray::Version4;
    QVERIFY(Tray::notifyIcon(Tray::Operation::SetVersion, data));
    // Carries only the id and the balloon fields, so 0x89A alone ties it to the icon added above.
    Tray::IconData balloon;
    balloon.iconId = 0x89A;
    balloon.fields = Tray::Field::Info;
    balloon.title = L"Zentrova \"update\"";
    // Quotes, a line break, accented letters and a character beyond 16 bits must all survive the
    // JSON record.
    balloon.text = L"Version 2.0 \u00e9t\u00e9 installed\nrestart \U0001F600";
    balloon.balloonFlags = Tray::Balloon::Info | Tray::Balloon::RespectQuietTime | Tray::Balloon::NoSound;
    QVERIFY(Tray::notifyIcon(Tray::Operation::Modify, balloon));

    // Records are kept apart by session: those of session 2 must not show up under 0.
    QVERIFY(Tray::readTrayRecords(0).empty());
    const std::vector<Tray::TrayRecord> records = Tray::readTrayRecords(2);
    QCOMPARE(records.size(), size_t(3));
    QCOMPARE(records[0].operation, std::wstring(L"add"));
    QCOMPARE(records[0].tip, std::wstring(L"Zentrova"));
    QCOMPARE(records[0].fields, 0x7u);
    QCOMPARE(records[0].processId, uint32_t(::getpid()));
    QCOMPARE(records[1].operation, std::wstring(L"setversion"));
    QCOMPARE(records[1].version, 4u);
    QCOMPARE(records[2].operation, std::wstring(L"modify"));
    QCOMPARE(records[2].iconId, 0x89Au);
    QCOMPARE(records[2].title, balloon.title);
    QCOMPARE(records[2].text, balloon.text);
    // The three balloon flags combined: Info 0x01, NoSound 0x10 and RespectQuietTime 0x80 make
    // 0x91.
    QCOMPARE(records[2].flags, 0x91u);
    QVERIFY(Sandbox::readFile(QString::fromStdWString(Tray::trayFilePath(2))).startsWith("{\"fields\":7,\"flags\":0,"));

    QVERIFY(Tray::notifyIcon(Tray::Operation::Delete, data));
}

void TrayTest::shellRules()
{
    Sandbox sandbox;
    Tray::IconData data = icon(7);
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Modify, data)); // never added
    QVERIFY(!Tray::notifyIcon(Tray::Operation::SetVersion, data));

    // A refused add (no shell yet) leaves the icon out, and a later add succeeds.
    Platform::Faults::add("tray.add", 5, true, L"Zentrova");
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Add, data));
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Modify, data));
    QVERIFY(Tray::notifyIcon(Tray::Operation::Add, data));
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Add, data)); // already there

    // Unlike a refused add, a refused modify keeps the icon, so the same call succeeds once the
    // fault is spent.
    Platform::Faults::add("tray.modify", 5, true);
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Modify, data));
    QVERIFY(Tray::notifyIcon(Tray::Operation::Modify, data));
    QVERIFY(Tray::notifyIcon(Tray::Operation::Delete, data));
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Delete, data));

    // Only accepted calls are recorded. The seven refused ones above leave no trace, which leaves
    // one add, one modify and one delete.
    QStringList operations;
    for (const Tray::TrayRecord& record : Tray::readTrayRecords(0))
        operations << QString::fromStdWString(record.operation);
    QCOMPARE(operations, QStringList({ "add", "modify", "delete" }));

    // A call whose record cannot be written was seen by nobody: refused, and an add leaves the icon out.
    const QString trayFile = QString::fromStdWString(Tray::trayFilePath(0));
    // A folder at the file's path makes writing fail even for root, whom file permissions would
    // not stop.
    QVERIFY(QFile::remove(trayFile) && QDir().mkpath(trayFile));
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Add, data));
    QVERIFY(!Tray::notifyIcon(Tray::Operation::Modify, data));
    QVERIFY(QDir().rmdir(trayFile));
    // This proves the failed add left the icon out: had it been kept, this add would be refused as
    // a duplicate.
    QVERIFY(Tray::notifyIcon(Tray::Operation::Add, data));
}

QTEST_GUILESS_MAIN(TrayTest)
#include "tst_tray.moc"
