/*
 * Calls showToast and checks the tray operations it leaves in the records of session 0. Each test,
 * and each data row, works in its own sandbox and so starts with no records, but the icon's state
 * lasts for the whole process. The first test therefore has to add the icon, and the later ones
 * count on it: they expect a single modify record, where a fresh process would also record add and
 * setversion. Qt Test runs the slots in the order they are declared, so a new test that shows a
 * toast belongs after the first.
 */
#include "sandbox.h"
#include "traynotification.h"

#include <platform/faults.h>
#include <platform/platform.h>
#include <platform/tray.h>
#include <platform/windows.h>

#include <QCoreApplication>
#include <QTest>

namespace Tray = Platform::Tray;

class TrayNotificationTest : public QObject {
    Q_OBJECT

private slots:
    void firstBalloonAddsTheIconAfterARefusal();
    void balloonTexts_data();
    void balloonTexts();
    void refusedBalloon();
};

// Runs first: the icon is added once per process.
void TrayNotificationTest::firstBalloonAddsTheIconAfterARefusal()
{
    Sandbox sandbox;
    // The fault hits one call only: the first toast fails and the next one tries the add again.
    Platform::Faults::add("tray.add", 1460, true);

    QVERIFY(!showToast(QStringLiteral("Title"), QStringLiteral("Text"), false));
    QVERIFY(Tray::readTrayRecords(0).empty());

    QVERIFY(showToast(QStringLiteral("First"), QStringLiteral("One"), false));
    QVERIFY(showToast(QStringLiteral("Second"), QStringLiteral("Two"), true));
    const std::vector<Tray::TrayRecord> records = Tray::readTrayRecords(0);
    // Add, setversion and one modify for each toast; a second add would make it more than four.
    QCOMPARE(records.size(), size_t(4));
    QCOMPARE(records[0].operation, std::wstring(L"add"));
    QCOMPARE(records[0].iconId, kNotificationIconId);
    QCOMPARE(records[0].tip, std::wstring(L"Zentrova"));
    QCOMPARE(records[0].fields, 0x7u);
    QCOMPARE(records[1].operation, std::wstring(L"setversion"));
    QCOMPARE(records[1].version, 4u);
    QCOMPARE(records[2].operation, std::wstring(L"modify"));
    QCOMPARE(records[2].fields, 0x10u);
    QCOMPARE(records[2].title, std::wstring(L"First"));
    QCOMPARE(records[2].flags, 0x81u);
    QCOMPARE(records[3].operation, std::wstring(L"modify"));
    QCOMPARE(records[3].title, std::wstring(L"Second"));
    // Differs from the first toast's 0x81 by the bit 0x10, which follows showToast's third
    // argument.
    QCOMPARE(records[3].flags, 0x91u);

    // The icon belongs to a hidden window of this process.
    bool hiddenWindow = false;
    for (const Platform::WindowInfo& window : Platform::enumerateWindows())
        hiddenWindow
            = hiddenWindow || (window.processId == uint32_t(QCoreApplication::applicationPid()) && !window.visible);
    QVERIFY(hiddenWindow);
}

void TrayNotificationTest::balloonTexts_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shownTitle");
    QTest::addColumn<QString>("shownText");

    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one code point, two UTF-16 units
    // A title that is empty after trimming gets the default one, while a blank text, in a row
    // below, stays empty.
    QTest::newRow("blank title") << QStringLiteral("   ") << QStringLiteral("  text  ")
                                 << QStringLiteral("Zentrova update") << QStringLiteral("text");
    QTest::newRow("long title") << QString(70, QLatin1Char('t')) << QStringLiteral("x") << QString(63, QLatin1Char('t'))
                                << QStringLiteral("x");
    QTest::newRow("long text") << QStringLiteral("T") << QString(300, QLatin1Char('m')) << QStringLiteral("T")
                               << QString(255, QLatin1Char('m'));
    QTest::newRow("blank text") << QStringLiteral("T") << QStringLiteral("   ") << QStringLiteral("T") << QString();
    // 62 + 2 units make 64, one over the limit of 63. A cut at 63 would keep half of the pair, so
    // the whole pair goes and 62 units remain.
    QTest::newRow("pair across the title limit") << QString(62, QLatin1Char('a')) + smile << QStringLiteral("x")
                                                 << QString(62, QLatin1Char('a')) << QStringLiteral("x");
    // 253 + 2 units fill the limit of 255 exactly, so the pair stays and only the c is cut.
    QTest::newRow("pair inside the text limit")
        << QStringLiteral("T") << QString(253, QLatin1Char('b')) + smile + QStringLiteral("c") << QStringLiteral("T")
        << QString(253, QLatin1Char('b')) + smile;
}

void TrayNotificationTest::balloonTexts()
{
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(QString, shownTitle);
    QFETCH(QString, shownText);
    Sandbox sandbox;

    QVERIFY(showToast(title, message, false));
    const std::vector<Tray::TrayRecord> records = Tray::readTrayRecords(0);
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(QString::fromStdWString(records[0].title), shownTitle);
    QCOMPARE(QString::fromStdWString(records[0].text), shownText);
}

// A refused balloon is reported to the caller and does not spoil the next one, which needs no new
// icon.
void TrayNotificationTest::refusedBalloon()
{
    Sandbox sandbox;
    Platform::Faults::add("tray.modify", 1460, true);
    QVERIFY(!showToast(QStringLiteral("T"), QStringLiteral("M"), false));
    QVERIFY(showToast(QStringLiteral("T"), QStringLiteral("M"), false));
    // The refused modify leaves no record, and adding the icon again would raise the count above
    // one.
    QCOMPARE(Tray::readTrayRecords(0).size(), size_t(1));
}

QTEST_GUILESS_MAIN(TrayNotificationTest)
#include "tst_traynotification.moc"
