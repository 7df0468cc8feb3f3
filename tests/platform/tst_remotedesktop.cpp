/*
 * Drives the session calls of the platform layer and reads their effect back through the same
 * layer. Each test first creates a Sandbox and writes the sessions it needs with addSession, then
 * enumerates them, asks for the console session or sends message boxes to a session by its id.
 * Session 0 is there without being written. Refusals come from a session that does not exist or
 * from a fault planted for a single call, after which the same call has to work again.
 */
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/remotedesktop.h>

#include <QTest>

#include <unistd.h>

namespace {

// True stands for a return code of 0, so callers can wrap the call in QVERIFY. Writing an id that
// is already listed replaces that session: the write of session 0 below leaves the count at 4.
bool addSession(uint32_t id, Platform::SessionState state, const std::wstring& station, const std::wstring& user = {})
{
    Platform::SessionInfo session;
    session.sessionId = id;
    session.state = state;
    session.stationName = station;
    session.userName = user;
    return Platform::writeSession(session) == 0;
}

} // namespace

class TestRemoteDesktop : public QObject {
    Q_OBJECT

private slots:
    void consoleSessionAndEnumeration()
    {
        Sandbox sandbox;
        QCOMPARE(Platform::activeConsoleSessionId(), Platform::NoSession);
        std::vector<Platform::SessionInfo> sessions;
        QCOMPARE(Platform::enumerateSessions(&sessions), 0u);
        QCOMPARE(sessions.size(), size_t(1)); // the services session is always there
        QCOMPARE(sessions[0].sessionId, 0u);
        QCOMPARE(sessions[0].state, Platform::SessionState::Disconnected);
        QVERIFY(sessions[0].stationName == L"Services");

        // The ids go in as 12, 3, 9, so the order checked below has to come from the enumeration;
        // sorted as text they would be 0, 12, 3, 9.
        QVERIFY(addSession(12, Platform::SessionState::Connected, L"RDP-Tcp#4", L"zoë"));
        QVERIFY(addSession(3, Platform::SessionState::Active, L"console", L"ann"));
        QVERIFY(addSession(9, Platform::SessionState::Disconnected, L"Console"));
        // Session 9 also names a console station, in another letter case, but it is disconnected,
        // so 3 is the answer.
        QCOMPARE(Platform::activeConsoleSessionId(), 3u);

        QCOMPARE(Platform::enumerateSessions(&sessions), 0u);
        std::vector<uint32_t> ids;
        for (const Platform::SessionInfo& session : sessions)
            ids.push_back(session.sessionId);
        QCOMPARE(ids, std::vector<uint32_t>({ 0, 3, 9, 12 })); // numeric, not text, order
        QCOMPARE(sessions[3].state, Platform::SessionState::Connected);
        QVERIFY(sessions[3].userName == L"zoë");

        QVERIFY(addSession(0, Platform::SessionState::Disconnected, L"Services", L"SYSTEM"));
        QCOMPARE(Platform::enumerateSessions(&sessions), 0u);
        QCOMPARE(sessions.size(), size_t(4));
        QVERIFY(sessions[0].userName == L"SYSTEM");

        // The vector still holds four sessions at this point; the failing call has to empty it,
        // not leave the old entries.
        Platform::Faults::add("session.enumerate", 5, true);
        QCOMPARE(Platform::enumerateSessions(&sessions), 5u);
        QVERIFY(sessions.empty());
        QCOMPARE(Platform::enumerateSessions(&sessions), 0u);
    }

    void messageBoxIsRecordedInItsSession()
    {
        Sandbox sandbox;
        QVERIFY(addSession(2, Platform::SessionState::Active, L"RDP-Tcp#1"));
        Platform::SessionMessage box;
        box.title = L"Zentrova \"update\"";
        // Quotes, backslash, line break, tab, a control character and non-ASCII letters all have
        // to survive being recorded and read back.
        box.text = L"Größe\r\nzwei\tTeile \\ \x01";
        box.style = Platform::MessageBoxStyle::IconInformation;
        box.timeoutSeconds = 8;
        uint32_t response = 1;
        QCOMPARE(Platform::sendSessionMessage(2, box, &response), 0u);
        QCOMPARE(response, Platform::MessageBoxResponse::Async);
        // Nobody answers the box, so waiting for it ends in Timeout where the first call returned
        // Async at once.
        box.wait = true;
        box.title.clear();
        QCOMPARE(Platform::sendSessionMessage(2, box, &response), 0u);
        QCOMPARE(response, Platform::MessageBoxResponse::Timeout);

        const std::vector<Platform::SessionMessageRecord> records = Platform::readSessionMessages(2);
        QCOMPARE(records.size(), size_t(2));
        QCOMPARE(records[0].processId, static_cast<uint32_t>(::getpid()));
        QVERIFY(records[0].message.title == L"Zentrova \"update\"");
        QVERIFY(records[0].message.text == box.text);
        QCOMPARE(records[0].message.style, 0x40u);
        QCOMPARE(records[0].message.timeoutSeconds, 8u);
        QVERIFY(!records[0].message.wait);
        QVERIFY(records[1].message.title.empty());
        QVERIFY(records[1].message.wait);
        QVERIFY(Platform::readSessionMessages(1).empty());
    }

    void messageBoxRefusals()
    {
        Sandbox sandbox;
        QVERIFY(addSession(2, Platform::SessionState::Active, L"RDP-Tcp#1"));
        Platform::SessionMessage box;
        box.text = L"x";
        // Starts at 1 so that the check for 0 shows a refused call overwriting the response.
        uint32_t response = 1;
        QCOMPARE(Platform::sendSessionMessage(5, box, &response), 2u); // no such session
        QCOMPARE(response, 0u);
        Platform::Faults::add("session.sendMessage", 5, true, L"2");
        QCOMPARE(Platform::sendSessionMessage(2, box, &response), 5u);
        QVERIFY(Platform::readSessionMessages(2).empty());
        QCOMPARE(Platform::sendSessionMessage(2, box), 0u); // the fault was for once
        QCOMPARE(Platform::sendSessionMessage(0, box), 0u); // the services session always exists
        QCOMPARE(Platform::readSessionMessages(0).size(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestRemoteDesktop)
#include "tst_remotedesktop.moc"
