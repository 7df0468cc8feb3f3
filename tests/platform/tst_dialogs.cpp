/*
 * Puts up message boxes with no display and checks both the id each returns and the record it
 * leaves in the session's dialog log. Answers come from a file of caption, tab and answer lines,
 * written raw by the table test and through scriptAnswer by the other. Each test makes its Sandbox
 * first, then scripts, shows the boxes and reads the log back.
 */
#include "sandbox.h"

#include <platform/dialogs.h>
#include <platform/platform.h>

#include <QTest>

#include <unistd.h>

using namespace Platform::Dialogs;

// Message boxes with nobody at the machine: answered from the scripted file only, and logged.
class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<bool>("question");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("answer");
        // An OK box has a single outcome, so the No scripted for its caption in the next row
        // changes neither the result nor the logged answer.
        QTest::newRow("OK box, nothing scripted") << false << QByteArray() << IdOk << QStringLiteral("OK");
        QTest::newRow("OK box, No scripted") << false << QByteArray("Ask\tNo\n") << IdOk << QStringLiteral("OK");
        QTest::newRow("question, nothing scripted") << true << QByteArray() << IdNo << QStringLiteral("No");
        QTest::newRow("question, Yes") << true << QByteArray("Ask\tYes\n") << IdYes << QStringLiteral("Yes");
        // The answer word matches in any case and the CR before the line feed is not part of it;
        // the log still gets the standard spelling, Yes.
        QTest::newRow("question, yes in CR LF lines")
            << true << QByteArray("Ask\tyes\r\n") << IdYes << QStringLiteral("Yes");
        QTest::newRow("first line of the caption applies")
            << true << QByteArray("Ask\tNo\nAsk\tYes\n") << IdNo << QStringLiteral("No");
        // A caption has to match whole and in its exact case: "Asked" merely starts with "Ask" and
        // "ask" differs in case, so the unscripted default, No, applies.
        QTest::newRow("another caption's answer")
            << true << QByteArray("Asked\tYes\nask\tYes\n") << IdNo << QStringLiteral("No");
        QTest::newRow("not an answer") << true << QByteArray("Ask\tSure\n") << IdNo << QStringLiteral("No");
    }

    void answers()
    {
        QFETCH(bool, question);
        QFETCH(QByteArray, script);
        QFETCH(int, result);
        QFETCH(QString, answer);
        Sandbox sandbox;
        // Rows with an empty script write no file, so they cover a missing answer file, not an
        // empty one.
        if (!script.isEmpty())
            QVERIFY(Sandbox::writeFile(QString::fromStdWString(answerFilePath()), script));
        QCOMPARE(messageBox(L"Sure?", L"Ask", question ? Buttons::YesNo : Buttons::Ok,
                     question ? Icon::Question : Icon::Information, false),
            result);
        const auto records = readDialogRecords(Platform::currentSessionId());
        // A failed comparison leaves the function, which keeps records[0] below from indexing an
        // empty list.
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(QString::fromStdWString(records[0].answer), answer);
    }

    void recordsKeepTheirText()
    {
        Sandbox sandbox;
        // Quotes, line breaks, a blank line, a tab, backslashes and non-ASCII letters would each
        // break a log that stored text unescaped.
        const std::wstring text = L"Zentrov\u00e1 \"root\"\n\n\tC:\\Apps\\x \u20ac";
        messageBox(text, L"Uninstall Blocked", Buttons::Ok, Icon::Error, true);
        scriptAnswer(L"Uninstall Zentrova", L"Yes");
        messageBox(L"Sure?", L"Uninstall Zentrova", Buttons::YesNo, Icon::Question, true);
        messageBox(L"Done.", L"Uninstall Complete", Buttons::Ok, Icon::Information, false);

        const auto records = readDialogRecords(Platform::currentSessionId());
        QCOMPARE(records.size(), size_t(3));
        QCOMPARE(records[0].text, text);
        QCOMPARE(records[0].caption, std::wstring(L"Uninstall Blocked"));
        QCOMPARE(records[0].buttons, std::wstring(L"ok"));
        QCOMPARE(records[0].icon, std::wstring(L"error"));
        QVERIFY(records[0].foreground);
        QCOMPARE(records[0].processId, uint32_t(::getpid()));
        QCOMPARE(records[1].buttons, std::wstring(L"yesno"));
        QCOMPARE(records[1].icon, std::wstring(L"question"));
        QCOMPARE(records[1].answer, std::wstring(L"Yes"));
        QCOMPARE(records[2].icon, std::wstring(L"information"));
        QVERIFY(!records[2].foreground);
        // Each session has its own file.
        QVERIFY(readDialogRecords(Platform::currentSessionId() + 1).empty());
    }
};

QTEST_GUILESS_MAIN(TestDialogs)
#include "tst_dialogs.moc"
