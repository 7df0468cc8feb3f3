/*
 * Checks how the command for the archive tool is put together: the program chosen, the arguments
 * set ahead of the caller's, and the environment handed over. The command is only inspected;
 * nothing is run.
 */
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/tartool.h>

#include <QTest>

class TestTarTool : public QObject {
    Q_OBJECT

private slots:
    void systemToolByAbsolutePathOnly()
    {
        Sandbox sandbox;
        // With PATH leading to the sandbox alone, a lookup through it could not give the expected
        // /usr/bin/bsdtar.
        qputenv("PATH", QFile::encodeName(sandbox.root()));
        Platform::TarToolCommand command = Platform::tarToolCommand({ L"-tf", L"a.zip" });
        QVERIFY(command.program == L"/usr/bin/bsdtar");
        // The two ownership and permission options come first; the caller's arguments follow in
        // their given order.
        const std::vector<std::wstring> expected = { L"--no-same-owner", L"--no-same-permissions", L"-tf", L"a.zip" };
        QVERIFY(command.arguments == expected);
        QCOMPARE(command.environment.size(), size_t(1));
        QVERIFY(command.environment.front().first == L"LC_ALL" && command.environment.front().second == L"C.UTF-8");

        // Only the state root's setting names another tool, and only by absolute path.
        Platform::setStateSetting("tarTool", L"faketar");
        QVERIFY(Platform::tarToolCommand({}).program == L"/usr/bin/bsdtar");
        Platform::setStateSetting("tarTool", L"/opt/fake/tar");
        QVERIFY(Platform::tarToolCommand({}).program == L"/opt/fake/tar");
    }
};

QTEST_GUILESS_MAIN(TestTarTool)
#include "tst_tartool.moc"
