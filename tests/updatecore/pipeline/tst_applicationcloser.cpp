/*
 * Runs copies of a helper program as the product and checks which of them
 * closeApplicationProcesses() asks to close, waits for, terminates or leaves alone. The tests copy
 * the helper into a Sandbox, start it with chosen windows, make the call and then look at three
 * things: which processes still run, the error text, and the log messages in their order. Faults
 * registered for a process id or for the process list stand in for situations such as another
 * user's process.
 */
#include "applicationcloser.h"
#include "helperprogram.h"
#include "sandbox.h"
#include "updatelogmessages.h"

#include <platform/faults.h>
#include <platform/processes.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <cstring>
#include <memory>
#include <unistd.h>

using UpdateCore::closeApplicationProcesses;

namespace {

const QString kExeName = QStringLiteral("Zentrova.exe");

// Starts the product from a folder of the sandbox, with the given window words.
std::unique_ptr<QProcess> startProduct(const QString& exe, const QStringList& windows)
{
    // Returns null if the start fails, so callers check the pointer before use. The caller owns
    // the process, and QProcess kills a program that still runs when it is destroyed. As the
    // pointers are declared after the Sandbox, the programs end before it goes away.
    auto process = std::make_unique<QProcess>();
    if (!HelperProgram::start(process.get(), exe, QStringList { "product" } + windows, true))
        return nullptr;
    return process;
}

// state() alone can be out of date, because Qt learns of an exit only when it handles it.
// waitForFinished(0) picks up an exit that has already happened, without waiting.
bool running(QProcess* process)
{
    return process->state() == QProcess::Running && !process->waitForFinished(0);
}

// Builds the log line expected at the start of a close that found a target. Its wording must match
// the logged text exactly.
QString closeRequested(const QString& exe, int timeout, bool allow)
{
    return QStringLiteral("graceful close requested | exe=%1 | timeout_ms=%2 | allow_force_terminate=%3")
        .arg(QDir::toNativeSeparators(exe))
        .arg(timeout)
        .arg(allow ? "true" : "false");
}

// The process handles (pidfds) this process holds now.
int heldProcessHandles()
{
    int count = 0;
    // The entries here are links whose targets are often not real files. QDir lists such links
    // only with the System filter, so without it the process handles would be missed.
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files)) {
        char target[256] = {};
        const QByteArray link = QByteArrayLiteral("/proc/self/fd/") + name.toLatin1();
        // readlink() adds no terminating zero. The buffer starts zeroed and its last byte is never
        // offered, so strstr() always finds an end.
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 && std::strstr(target, "pidfd"))
            ++count;
    }
    return count;
}

} // namespace

class TestApplicationCloser : public QObject {
    Q_OBJECT

private:
    QString m_exe;
    QString m_otherExe;

    // Puts the same program under the same name into two folders, so that only the path tells them
    // apart. Tests call it before using m_exe or m_otherExe, which are empty until then.
    void copyProducts(const Sandbox& sandbox)
    {
        m_exe = sandbox.path("Program Files/Zentrova/" + kExeName);
        m_otherExe = sandbox.path("Other/" + kExeName);
        QVERIFY(HelperProgram::copyTo(m_exe));
        QVERIFY(HelperProgram::copyTo(m_otherExe));
    }

private slots:
    void nothingRunning()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        // The text must survive the call: a close that succeeds does not touch the error.
        QString error = QStringLiteral("kept");
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 1000, false, {}, &error));
        QCOMPARE(error, QStringLiteral("kept"));
        // Without a target not even the request line is logged.
        QVERIFY(updateLogMessages().isEmpty());
    }

    void visibleWindowClosesOnRequest()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto product = startProduct(m_exe, { "hidden", "visible" });
        auto elsewhere = startProduct(m_otherExe, { "visible" });
        QVERIFY(product && elsewhere);

        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 20000, false, {}, &error));
        // The call returns once the target is gone and does not use up its 20 s.
        QVERIFY(timer.elapsed() < 10000);
        QVERIFY(!running(product.get()));
        QVERIFY(running(elsewhere.get())); // same name, other folder: neither asked nor waited for
        QCOMPARE(updateLogMessages(), (QStringList { closeRequested(m_exe, 20000, false), "app close requested" }));
    }

    void windowlessProcessesTerminatedOnlyWhenAllowed()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        // Three targets of the same file: the one with a visible window closes when asked, the
        // other two do not react and stay until they are terminated.
        auto visible = startProduct(m_exe, { "visible" });
        auto windowless = startProduct(m_exe, {});
        auto hidden = startProduct(m_exe, { "hidden" });
        QVERIFY(visible && windowless && hidden);

        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY(!closeApplicationProcesses(m_exe, kExeName, 1000, false, {}, &error));
        // The full timeout has to pass before the call gives up on the targets that remain.
        QVERIFY(timer.elapsed() >= 1000 && timer.elapsed() < 10000);
        QCOMPARE(error,
            QStringLiteral("Zentrova did not close before the allowed timeout, and force termination is "
                           "disabled by update policy."));
        QVERIFY(!running(visible.get()));
        QVERIFY(running(windowless.get()));
        QVERIFY(running(hidden.get()));

        // The second call finds just the two processes that are left, and this time it may
        // terminate them.
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 1000, true, {}, &error));
        QVERIFY(!running(windowless.get()));
        QVERIFY(!running(hidden.get()));
        // "app close requested" is absent although one window did close, because the request did
        // not end all targets. Each call logs its own request line.
        QCOMPARE(updateLogMessages(),
            (QStringList { closeRequested(m_exe, 1000, false),
                "graceful close timed out and force termination is disabled", closeRequested(m_exe, 1000, true),
                "graceful close timed out; forcing process termination", "app terminated" }));
    }

    void processIgnoringCloseIsTerminated()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto stubborn = startProduct(m_exe, { "visible", "--ignore-close" });
        QVERIFY(stubborn);
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 1000, true, {}, nullptr));
        QVERIFY(stubborn->waitForFinished(60000));
        // QProcess reports an end by signal as CrashExit, so this shows that the program was
        // killed and did not exit by itself.
        QCOMPARE(stubborn->exitStatus(), QProcess::CrashExit);
    }

    // Only our very file counts: a program at the same path in another letter case, or a copy of
    // ours elsewhere reached through a link, is another program on this host.
    void otherFilesOfTheSameNameAreLeftAlone()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        // The path differs from m_exe only in letter case, which makes it a second file on a
        // case-sensitive file system.
        const QString otherCase = sandbox.path("PROGRAM FILES/Zentrova/" + kExeName);
        QVERIFY(HelperProgram::copyTo(otherCase));
        const QString linkedFolder = sandbox.path("Linked");
        QVERIFY(QFile::link(sandbox.path("Program Files/Zentrova"), linkedFolder));
        auto lookalike = startProduct(otherCase, { "visible" });
        // Started through the linked folder, the program is still the file at m_exe, so comparing
        // the start path as text would miss it.
        auto product = startProduct(linkedFolder + "/" + kExeName, { "visible" });
        QVERIFY(lookalike && product);
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 10000, false, {}, nullptr));
        QVERIFY(!running(product.get())); // our file, started through a link to its folder
        QVERIFY(running(lookalike.get()));
    }

    // A process whose image cannot be read (another user's) is not proven to be ours: it is neither asked to
    // close nor waited for, even at our path.
    void unreadableImageIsNoTarget()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto unreadable = startProduct(m_exe, { "visible" });
        QVERIFY(unreadable);
        // The fault is tied to this process id, so reading the image fails for this process alone.
        Platform::Faults::add("process.queryImage", 5, false, std::to_wstring(unreadable->processId()));
        QString error = QStringLiteral("kept");
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 1000, false, {}, &error));
        QCOMPARE(error, QStringLiteral("kept"));
        QVERIFY(running(unreadable.get()));
        QVERIFY(updateLogMessages().isEmpty());
    }

    void emptyPathTakesEveryProcessOfTheName()
    {
        Sandbox sandbox;
        // A name no other test's programs have: this close reaches every process of the machine by that name.
        const QString name = QStringLiteral("Zentrova-%1.exe").arg(::getpid());
        const QString product = sandbox.path("Program Files/Zentrova/" + name);
        const QString elsewhere = sandbox.path("Other/" + name);
        QVERIFY(HelperProgram::copyTo(product) && HelperProgram::copyTo(elsewhere));
        auto first = startProduct(product, { "visible" });
        auto second = startProduct(elsewhere, { "visible" });
        QVERIFY(first && second);
        // The name is passed in upper case, so both processes are found only if names are compared
        // without regard to case. The empty path switches the folder check off.
        QVERIFY(closeApplicationProcesses(QString(), name.toUpper(), 30000, false, {}, nullptr));
        QVERIFY(!running(first.get()));
        QVERIFY(!running(second.get()));
    }

    // Without a process list nothing can be found, so nothing is closed and the install goes on.
    void snapshotUnavailable()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto product = startProduct(m_exe, { "visible" });
        QVERIFY(product);
        Platform::Faults::add("process.snapshot", 5, true);
        QString error = QStringLiteral("kept");
        // Termination is allowed here, so the product survives because it was not found and not
        // because of the policy.
        QVERIFY(closeApplicationProcesses(m_exe, kExeName, 1000, true, {}, &error));
        QCOMPARE(error, QStringLiteral("kept"));
        QVERIFY(running(product.get()));
        QVERIFY(updateLogMessages().isEmpty());
    }

    // A target that termination cannot end (another user's process) fails the close; the others
    // are still ended.
    void targetSurvivesTermination()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto protectedCopy = startProduct(m_exe, {});
        auto plain = startProduct(m_exe, {});
        QVERIFY(protectedCopy && plain);
        // Only the termination of this one process fails; the other copy can still be ended.
        Platform::Faults::add("process.terminate", 5, false, std::to_wstring(protectedCopy->processId()));
        QString error;
        QVERIFY(!closeApplicationProcesses(m_exe, kExeName, 1000, true, {}, &error));
        QCOMPARE(error, QStringLiteral("The running Zentrova process could not be closed."));
        QVERIFY(running(protectedCopy.get()));
        QVERIFY(!running(plain.get()));
        // "app terminated" is missing, as one target is still running.
        QCOMPARE(updateLogMessages(),
            (QStringList { closeRequested(m_exe, 1000, true), "graceful close timed out; forcing process termination" }));
        // QProcess kills the program directly, so the fault does not apply and nothing is left
        // running.
        protectedCopy->kill();
        protectedCopy->waitForFinished();
    }

    void cancelWhileWaiting()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto windowless = startProduct(m_exe, {});
        QVERIFY(windowless);
        int polls = 0;
        QString error;
        // The callback says no on the first poll and yes on the second, so the cancel arrives
        // while the close is already waiting. With a 60 s timeout, nothing else would end the wait
        // this early.
        QVERIFY(!closeApplicationProcesses(
            m_exe, kExeName, 60000, true, [&] { return ++polls == 2; }, &error));
        QCOMPARE(error, QStringLiteral("Installation was cancelled."));
        QVERIFY(running(windowless.get())); // a cancelled close terminates nothing
        QCOMPARE(updateLogMessages(), QStringList { closeRequested(m_exe, 60000, true) });
    }

    // While it waits, the closer holds a handle to each target and to no other process of the machine.
    void waitHoldsHandlesOfTargetsOnly()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto first = startProduct(m_exe, {});
        auto second = startProduct(m_exe, {});
        auto elsewhere = startProduct(m_otherExe, {});
        QVERIFY(first && second && elsewhere);
        // The test process may hold such handles before the call, for example through QProcess, so
        // only the difference counts.
        const int before = heldProcessHandles();
        // Stays -1 if the callback never runs, which fails the comparison below.
        int during = -1;
        QString error;
        QVERIFY(!closeApplicationProcesses(
            m_exe, kExeName, 60000, true,
            [&] {
                // Counted from inside the wait, the one moment when the handles are open.
                // Returning true then cancels the close at once.
                during = heldProcessHandles();
                return true;
            },
            &error));
        QCOMPARE(error, QStringLiteral("Installation was cancelled."));
        // Two more for the two targets. The copy in the other folder has the same name but must
        // not be held open.
        QCOMPARE(during, before + 2);
        // The handles are released on the cancelled path too.
        QCOMPARE(heldProcessHandles(), before);
    }

    void timeoutAcrossTickWrap()
    {
        Sandbox sandbox;
        copyProducts(sandbox);
        auto windowless = startProduct(m_exe, {});
        QVERIFY(windowless);
        // Clears the offset first, since the next line computes the new one from the plain tick
        // count.
        Platform::setTickCountOffset(0);
        // With a plain count of 5000 the offset is 4294961995, so the count starts at 4294966995
        // and passes its 32-bit maximum after 300 ms. A deadline compared directly with the count
        // would then end the wait too early or far too late; the difference of unsigned counts
        // stays right.
        Platform::setTickCountOffset(0xFFFFFFFFu - Platform::tickCount() - 300); // wraps 300 ms into the wait
        QElapsedTimer timer;
        timer.start();
        QString error;
        const bool closed = closeApplicationProcesses(m_exe, kExeName, 1000, false, {}, &error);
        const qint64 elapsed = timer.elapsed();
        // Reset before the checks, because a failing QVERIFY returns at once and would leave the
        // shifted clock to whatever runs next.
        Platform::setTickCountOffset(0);
        QVERIFY(!closed);
        QVERIFY2(elapsed >= 1000 && elapsed < 10000, QByteArray::number(elapsed));
    }
};

QTEST_GUILESS_MAIN(TestApplicationCloser)
#include "tst_applicationcloser.moc"
