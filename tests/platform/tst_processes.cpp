/*
 * Starts real child processes and checks how the platform library lists, watches and ends them,
 * and how it handles sessions and windows. HelperProgram runs a helper in a role given by its
 * arguments, either sleeping or owning windows, and the tests compare the library's answers with
 * what QProcess knows about the same child. Much depends on the moment of a call: a child that has
 * ended but is not yet reaped, one already reaped, and one still running must be told apart.
 * Snapshots, window lists and handles are taken at one point and then used after the world has
 * changed.
 */
#include "helperprogram.h"
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/platform.h>
#include <platform/processes.h>
#include <platform/sessions.h>
#include <platform/windows.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The result points into the caller's vector and is valid only until that vector changes. It is
// null when no entry has the id.
const Platform::ProcessEntry* findProcess(const std::vector<Platform::ProcessEntry>& processes, qint64 pid)
{
    for (const Platform::ProcessEntry& entry : processes) {
        if (entry.processId == pid)
            return &entry;
    }
    return nullptr;
}

// Each call enumerates again, so calling it before and after a step shows what the step changed.
QList<Platform::WindowInfo> windowsOf(qint64 pid)
{
    QList<Platform::WindowInfo> found;
    for (const Platform::WindowInfo& window : Platform::enumerateWindows()) {
        if (window.processId == pid)
            found.append(window);
    }
    return found;
}

// Leaves this process exactly `free` descriptors below a lowered limit, and puts everything back on
// destruction: what running out of descriptors does to the next calls, without waiting for it to happen.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again.
        struct rlimit lowered = m_saved;
        // A low limit keeps the number of files to open small. If the hard limit is below 256,
        // setrlimit() fails and active() is false.
        lowered.rlim_cur = 256;
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        // Opens files until open() fails, which uses up every descriptor below the limit, whatever
        // was open before.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_held.push_back(fd);
        }
        // Gives back the newest ones: with free = 2, two more opens succeed and the third fails.
        for (int i = 0; i < free && !m_held.empty(); ++i) {
            ::close(m_held.back());
            m_held.pop_back();
        }
    }
    ~DescriptorShortage()
    {
        for (const int fd : m_held)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    // False when the limit could not be lowered or nothing is held; a test must check this before
    // it relies on the shortage.
    bool active() const { return m_lowered && !m_held.empty(); }

private:
    struct rlimit m_saved { };
    bool m_lowered = false;
    // The descriptors this object owns and closes in its destructor.
    std::vector<int> m_held;
};

} // namespace

class TestProcesses : public QObject {
    Q_OBJECT

private slots:
    void snapshotGivesNameImageAndSession()
    {
        Sandbox sandbox;
        const QString exe = sandbox.path("Program Files/Zentrova/Zentrova.exe");
        // The helper is copied under the product's name, because the snapshot reports the name of
        // the file a process runs.
        QVERIFY(HelperProgram::copyTo(exe));
        // Declared after the sandbox, so they are destroyed first; the QProcess destructor kills a
        // child that still runs.
        QProcess inSession3, inSession0;
        // The variable places this child in session 3. The other child gets none and is expected
        // in session 0.
        QVERIFY(HelperProgram::start(&inSession3, exe, { "sleep", "30000" }, false, { "ZENTROVA_PLATFORM_SESSION=3" }));
        QVERIFY(HelperProgram::start(&inSession0, exe, { "sleep", "30000" }));

        std::vector<Platform::ProcessEntry> processes;
        QCOMPARE(Platform::snapshotProcesses(&processes), 0u);
        const Platform::ProcessEntry* entry = findProcess(processes, inSession3.processId());
        QVERIFY(entry);
        QCOMPARE(QString::fromStdWString(entry->exeName), QStringLiteral("Zentrova.exe"));
        QCOMPARE(entry->parentProcessId, Platform::currentProcessId());
        QVERIFY(entry->handle.isRunning());
        std::wstring image;
        QCOMPARE(entry->handle.imagePath(&image), 0u);
        QCOMPARE(QString::fromStdWString(image), exe);
        // 99 is neither expected session, so a call that leaves the variable untouched cannot
        // pass.
        uint32_t session = 99;
        QCOMPARE(entry->handle.sessionId(&session), 0u);
        QCOMPARE(session, 3u);
        QCOMPARE(Platform::processSessionId(inSession0.processId(), &session), 0u);
        QCOMPARE(session, 0u);
        QVERIFY(findProcess(processes, ::getpid()));

        // An unreadable image is reported as such.
        Platform::Faults::add("process.queryImage", 5, true, std::to_wstring(inSession3.processId()));
        // The fault's target is the process id as text, so it applies to this process alone.
        QCOMPARE(entry->handle.imagePath(&image), Platform::Error::AccessDenied);
        // The string still held the path read earlier; a failure has to clear it.
        QVERIFY(image.empty());

        Platform::Faults::add("process.snapshot", 5, true);
        // This call refills the vector, so entry must not be used from here on.
        QCOMPARE(Platform::snapshotProcesses(&processes), Platform::Error::AccessDenied);
        QVERIFY(processes.empty());
    }

    // A process that cannot be opened is never silently left out: the snapshot fails with the error, so
    // nobody concludes from it that the product is not running.
    void snapshotFailsWhenAProcessCannotBeOpened()
    {
        Sandbox sandbox;
        const QString exe = sandbox.path("Program Files/Zentrova/Zentrova.exe");
        QVERIFY(HelperProgram::copyTo(exe));
        QProcess product;
        QVERIFY(HelperProgram::start(&product, exe, { "sleep", "30000" }));

        std::vector<Platform::ProcessEntry> processes;
        uint32_t result = 0;
        // With no free descriptor the first open fails; with one or two the shortage strikes later
        // in the snapshot. Each case must give the same error and no partial list.
        for (const int free : { 0, 1, 2 }) {
            {
                // The block ends the shortage before the checks, so they run with descriptors
                // available again.
                DescriptorShortage shortage(free);
                QVERIFY(shortage.active());
                result = Platform::snapshotProcesses(&processes);
            }
            QCOMPARE(result, Platform::Error::TooManyOpenFiles);
            QVERIFY(processes.empty());
        }
        QCOMPARE(Platform::systemMessage(result), std::wstring(L"The system cannot open the file."));
        // The failure leaves nothing behind: with descriptors available the same call works and
        // finds the product.
        QCOMPARE(Platform::snapshotProcesses(&processes), 0u);
        QVERIFY(findProcess(processes, product.processId()));
    }

    void reapedProcessReportsEndedAndIsNeverSignalled()
    {
        Sandbox sandbox;
        QProcess child;
        QVERIFY(HelperProgram::start(&child, ZENTROVA_TEST_HELPER, { "sleep", "30000" }));
        Platform::ProcessHandle handle;
        QCOMPARE(Platform::ProcessHandle::open(child.processId(), &handle), 0u);
        // A wait of 0 only asks: a time-out means the process still runs.
        QCOMPARE(handle.wait(0), Platform::Error::WaitTimeout);

        child.kill();
        QVERIFY(child.waitForFinished(60000)); // reaped: its id may now name anything

        QVERIFY(!handle.isRunning());
        QCOMPARE(handle.wait(0), 0u);
        // The id may belong to a stranger by now, so terminate() has to refuse instead of sending
        // a signal.
        QCOMPARE(handle.terminate(), Platform::Error::AccessDenied);
        std::wstring image;
        QCOMPARE(handle.imagePath(&image), Platform::Error::InvalidParameter);
        Platform::ProcessHandle again;
        // Id 0 names no single process; for kill() it means the caller's whole process group.
        QCOMPARE(Platform::ProcessHandle::open(0, &again), Platform::Error::InvalidParameter);
    }

    void terminateEndsTheProcess()
    {
        Sandbox sandbox;
        QProcess child;
        QVERIFY(HelperProgram::start(&child, ZENTROVA_TEST_HELPER, { "sleep", "30000" }));
        Platform::ProcessHandle handle;
        QCOMPARE(Platform::ProcessHandle::open(child.processId(), &handle), 0u);
        QCOMPARE(handle.terminate(), 0u);
        QCOMPARE(handle.wait(5000), 0u); // ended before it is reaped
        QVERIFY(child.waitForFinished(60000));
        // QProcess reports an end by signal as CrashExit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }

    // The wait for several processes ends with the first of them, not with its time-out.
    void waitForAnyEndsWithTheFirstExit()
    {
        Sandbox sandbox;
        QProcess stays, ends;
        QVERIFY(HelperProgram::start(&stays, ZENTROVA_TEST_HELPER, { "sleep", "30000" }));
        // Sleeps a hundredth as long as the other child, so it ends first.
        QVERIFY(HelperProgram::start(&ends, ZENTROVA_TEST_HELPER, { "sleep", "300" }));
        Platform::ProcessHandle first, second;
        QCOMPARE(Platform::ProcessHandle::open(stays.processId(), &first), 0u);
        QCOMPARE(Platform::ProcessHandle::open(ends.processId(), &second), 0u);
        QCOMPARE(Platform::waitForAnyProcessExit({ &first }, 0), Platform::Error::WaitTimeout);

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Platform::waitForAnyProcessExit({ &first, &second }, 120000), 0u);
        // Half the time-out is the limit, so a wait that ran its full 120000 ms would fail here.
        QVERIFY(timer.elapsed() < 60000);
        QVERIFY(first.isRunning());
        QVERIFY(!second.isRunning());
        QCOMPARE(Platform::waitForAnyProcessExit({ &first, &second }, 0), 0u); // an ended one stays signalled

        Platform::ProcessHandle closed;
        // One handle that was never opened fails the whole call, although the other is valid.
        QCOMPARE(Platform::waitForAnyProcessExit({ &first, &closed }, 0), Platform::Error::InvalidHandle);
        stays.kill();
        QVERIFY(stays.waitForFinished(60000));
        QVERIFY(ends.waitForFinished(60000));
    }

    void tickCountWrapsWithOffset()
    {
        // Clears the offset first, so that now is the plain counter.
        Platform::setTickCountOffset(0);
        const uint32_t now = Platform::tickCount();
        // Sets the counter 50 short of its end: now + (0xFFFFFFFF - now - 50) = 0xFFFFFFCD.
        Platform::setTickCountOffset(0xFFFFFFFFu - now - 50);
        const uint32_t before = Platform::tickCount();
        QVERIFY(before > 0xFFFFFF00u);
        // 120 ms is longer than what is left before the wrap.
        QTest::qWait(120);
        const uint32_t after = Platform::tickCount();
        QVERIFY(after < before); // wrapped
        // Unsigned subtraction gives the right distance across the wrap: 0x45 - 0xFFFFFFCD is
        // 0x78, or 120. The wide range allows for coarse timers and slow machines.
        QVERIFY(uint32_t(after - before) >= 100u && uint32_t(after - before) < 5000u);
        // The offset belongs to the whole process, so later tests would see it.
        Platform::setTickCountOffset(0);
    }

    void sessionTable()
    {
        Sandbox sandbox;
        Platform::SessionInfo info;
        QCOMPARE(Platform::readSession(2, &info), Platform::Error::FileNotFound);
        QCOMPARE(Platform::writeSession({ 2, Platform::SessionState::Disconnected, L"anna", L"RDP-Tcp#1" }), 0u);
        QCOMPARE(Platform::readSession(2, &info), 0u);
        QCOMPARE(info.sessionId, 2u);
        QCOMPARE(info.state, Platform::SessionState::Disconnected);
        QVERIFY(info.userName == L"anna" && info.stationName == L"RDP-Tcp#1");
        // A registered session also has a folder of its own below the state root.
        QVERIFY(QFileInfo(QString::fromStdWString(Platform::sessionDirectory(2))).isDir());
        QVERIFY(QString::fromStdWString(Platform::sessionDirectory(2)).startsWith(sandbox.root()));
        QCOMPARE(Platform::removeSession(2), 0u);
        QCOMPARE(Platform::readSession(2, &info), Platform::Error::FileNotFound);
    }

    void closeRequestReachesOnlyVisibleWindows()
    {
        Sandbox sandbox;
        QProcess visible, hidden, otherSession;
        // The words after "product" each ask for one window, so this child has two.
        QVERIFY(HelperProgram::start(&visible, ZENTROVA_TEST_HELPER, { "product", "hidden", "visible" }, true));
        QVERIFY(HelperProgram::start(&hidden, ZENTROVA_TEST_HELPER, { "product", "hidden" }, true));
        QVERIFY(HelperProgram::start(
            &otherSession, ZENTROVA_TEST_HELPER, { "product", "visible" }, true, { "ZENTROVA_PLATFORM_SESSION=5" }));

        QCOMPARE(windowsOf(visible.processId()).size(), 2);
        QVERIFY(windowsOf(otherSession.processId()).isEmpty()); // another session's desktop
        const QList<Platform::WindowInfo> hiddenWindows = windowsOf(hidden.processId());
        QCOMPARE(hiddenWindows.size(), 1);
        QVERIFY(!hiddenWindows.front().visible);

        // Success here only means that the window exists; the process behind a hidden window is
        // expected to keep running.
        QCOMPARE(Platform::postCloseRequest(hiddenWindows.front().handle), 0u);
        for (const Platform::WindowInfo& window : windowsOf(visible.processId())) {
            if (window.visible)
                QCOMPARE(Platform::postCloseRequest(window.handle), 0u);
        }
        // One request to the visible window ends the program, though it owns a hidden one as well.
        QVERIFY(visible.waitForFinished(60000));
        QVERIFY(!hidden.waitForFinished(300));

        // The windows of an ended process are gone.
        QVERIFY(windowsOf(visible.processId()).isEmpty());
        hidden.kill();
        QVERIFY(hidden.waitForFinished(60000));
        QVERIFY(windowsOf(hidden.processId()).isEmpty());
        // The handle was saved while the process ran. Now it must be refused, not reach some other
        // window.
        QCOMPARE(Platform::postCloseRequest(hiddenWindows.front().handle), Platform::Error::InvalidWindowHandle);
    }

    void ownWindowsChangeAndGo()
    {
        Sandbox sandbox;
        Platform::WindowHandle window = 0;
        // The false argument creates the window hidden; it is listed all the same.
        QCOMPARE(Platform::createWindow(L"tray", false, &window), 0u);
        QCOMPARE(windowsOf(::getpid()).size(), 1);
        QCOMPARE(Platform::showWindow(window, true), 0u);
        QVERIFY(windowsOf(::getpid()).front().visible);
        QCOMPARE(Platform::destroyWindow(window), 0u);
        QVERIFY(windowsOf(::getpid()).isEmpty());
        // Destroying it twice reports an error, so a stale handle is noticed.
        QCOMPARE(Platform::destroyWindow(window), Platform::Error::InvalidWindowHandle);
    }
};

QTEST_GUILESS_MAIN(TestProcesses)
#include "tst_processes.moc"
