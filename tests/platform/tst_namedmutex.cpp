/*
 * Exercises a named mutex between threads, handles and processes, and checks the backing files
 * that stand for it on disk. Other processes are played by MutexHolder, SandboxUser and the helper
 * program, whose lock results come back as numbers. Every test body creates its Sandbox first, so
 * that it is destroyed last, after the mutexes declared below it. Nearly all tests use the one
 * name kName and so depend on each starting in a fresh sandbox. Several tests need root and skip
 * themselves otherwise, because they change owners or look at a folder that only root may enter.
 */
#include "mutexholder.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/errors.h>
#include <platform/eventreport.h>
#include <platform/faults.h>
#include <platform/namedmutex.h>
#include <platform/platform.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Platform::NamedMutex;
namespace WaitResult = Platform::WaitResult;

namespace {

const std::wstring kName = L"Global\\Zentrova.InstallLock.e6deec9d58e6f742";

// Ownership belongs to a thread, so a second attempt on the calling thread would just add a level;
// only another thread shows whether the mutex is taken. The result is written by that thread and
// read after join, so it needs no further protection.
uint32_t tryLockOnOtherThread(const std::wstring& name)
{
    uint32_t result = 0;
    std::thread other([&] {
        NamedMutex mutex;
        result = mutex.open(name) == 0 ? mutex.tryLock() : WaitResult::Failed;
        // Abandoned grants ownership just as Signaled does. Both must be released here, or the
        // thread would end as an owner and spoil the next attempt.
        if (result == WaitResult::Signaled || result == WaitResult::Abandoned)
            mutex.unlock();
    });
    other.join();
    return result;
}

} // namespace

class TestNamedMutex : public QObject {
    Q_OBJECT

private slots:
    void recursiveWithinThreadExclusiveAcrossThreads()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        NamedMutex first;
        NamedMutex second;
        QCOMPARE(first.open(kName), 0u);
        QCOMPARE(second.open(kName), 0u);
        QCOMPARE(first.unlock(), Platform::Error::NotOwner);

        QCOMPARE(first.tryLock(), WaitResult::Signaled);
        // Levels are counted for the thread and the name, not for the handle. The two locks make
        // 2, first.unlock leaves 1 and other threads still time out, second.unlock leaves 0, and
        // one more unlock is refused with NotOwner.
        QCOMPARE(second.tryLock(), WaitResult::Signaled); // same thread, another handle
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Timeout);
        QCOMPARE(first.unlock(), 0u);
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Timeout); // one level still owned
        QCOMPARE(second.unlock(), 0u);
        QCOMPARE(second.unlock(), Platform::Error::NotOwner);
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Signaled);
        // This lock stays held during the next check, which shows that a longer name is free while
        // this one is owned.
        QCOMPARE(first.tryLock(), WaitResult::Signaled); // a clean release is not abandoned

        // Another name is another mutex.
        QCOMPARE(tryLockOnOtherThread(kName + L"0"), WaitResult::Signaled);
    }

    void otherProcess()
    {
        Sandbox sandbox;
        MutexHolder holder;
        // start returns the outcome of the lock attempt made in the other process, so from here on
        // that process is known to own the mutex.
        QCOMPARE(holder.start(QString::fromStdWString(kName)), qint64(WaitResult::Signaled));

        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 0u);
        QCOMPARE(mutex.tryLock(), WaitResult::Timeout);
        QVERIFY(holder.release());
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);

        // Held here, refused there.
        QProcess other;
        other.start(
            QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("mutex-try"), QString::fromStdWString(kName) });
        // The helper has to finish before the unlock below; otherwise it could find the mutex free
        // and print another result.
        QVERIFY(other.waitForFinished(60000));
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray::number(WaitResult::Timeout));
        QCOMPARE(mutex.unlock(), 0u);
    }

    void killedOwnerLeavesItAbandoned()
    {
        Sandbox sandbox;
        MutexHolder holder;
        QCOMPARE(holder.start(QString::fromStdWString(kName)), qint64(WaitResult::Signaled));
        // The owner dies without unlocking. The next to lock is told so once, by Abandoned, and
        // owns the mutex; after its regular unlock the following attempt is a plain Signaled
        // again.
        QVERIFY(holder.kill());

        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 0u);
        QCOMPARE(mutex.tryLock(), WaitResult::Abandoned);
        QCOMPARE(mutex.unlock(), 0u);
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        QCOMPARE(mutex.unlock(), 0u);

        // The last handle of this process closed while owned: abandoned as well.
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        mutex.close();
        // The question is put from a second process, so the abandoned state must have outlived the
        // last handle in this one.
        MutexHolder next;
        QCOMPARE(next.start(QString::fromStdWString(kName)), qint64(WaitResult::Abandoned));
        QVERIFY(next.release());
    }

    void childProcessesDoNotInheritIt()
    {
        Sandbox sandbox;
        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 0u);
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);

        QProcess child;
        child.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("sleep"), QStringLiteral("30000") });
        // Once the child counts as started its program has been executed, so descriptors marked
        // close-on-exec are already gone when the list is read.
        QVERIFY(child.waitForStarted(60000));
        const QString backing = QString::fromStdWString(NamedMutex::backingFilePath(kName));
        // Guards the loop below: with a wrong path no descriptor would match and the test would
        // pass without having checked anything.
        QVERIFY(QFileInfo::exists(backing));
        // The entries in this folder are links to whatever the child has open. QDir::System keeps
        // those that lead to pipes or devices in the list too.
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(child.processId()));
        for (const QFileInfo& entry : descriptors.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            QVERIFY2(entry.symLinkTarget() != backing, "the child inherited the mutex");
        child.kill();
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(mutex.unlock(), 0u);
    }

    void sessionNamesAndFaults()
    {
        Sandbox sandbox;
        // Without "Global\" a name belongs to the session.
        qputenv("ZENTROVA_PLATFORM_SESSION", "1");
        // Called after each change of the variable, so that the new session number is in force
        // before a path is worked out.
        Platform::initializeProcess();
        const std::wstring sessionOne = NamedMutex::backingFilePath(L"Local\\x");
        QCOMPARE(NamedMutex::backingFilePath(L"x"), sessionOne);
        qputenv("ZENTROVA_PLATFORM_SESSION", "2");
        Platform::initializeProcess();
        QVERIFY(NamedMutex::backingFilePath(L"x") != sessionOne);
        // Two names that differ only in the separator must not end up on the same backing file, or
        // unrelated mutexes would block each other.
        QVERIFY(NamedMutex::backingFilePath(L"Global\\x") != NamedMutex::backingFilePath(L"Global/x"));

        // The fault strikes once: the first open returns its code 5 and leaves the mutex closed,
        // and the second open on the same object succeeds.
        Platform::Faults::add("mutex.create", 5, true, kName);
        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 5u);
        QVERIFY(!mutex.isOpen());
        QCOMPARE(mutex.open(kName), 0u);
        Platform::Faults::add("mutex.wait", 6, true, kName);
        // A fault while waiting shows as Failed, not as its code 6, and leaves the mutex usable
        // for the next attempt.
        QCOMPARE(mutex.tryLock(), WaitResult::Failed);
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        QCOMPARE(mutex.unlock(), 0u);
        QCOMPARE(NamedMutex().tryLock(), WaitResult::Failed);
    }

    // What a user can leave at a name in the shared folder before root opens the mutex there: an
    // entry that is no lock file is replaced and reported with its owner, and nothing it names
    // is written; a user's own lock file is used as it is, never truncated.
    void foreignEntriesInTheSharedFolder_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("FIFO") << "fifo" << true;
        QTest::newRow("link to a root file") << "link" << true;
        QTest::newRow("folder") << "folder" << true;
        QTest::newRow("hard link to a root file") << "hardlink" << true;
        QTest::newRow("the user's own file") << "file" << false;
    }

    void foreignEntriesInTheSharedFolder()
    {
        QFETCH(QString, planted);
        QFETCH(bool, replaced);
        if (::geteuid() != 0)
            QSKIP("only root may replace another user's entry");
        Sandbox sandbox;
        NamedMutex opener;
        // A different name is opened so that the folder exists while the entry for kName is still
        // free to be planted.
        QCOMPARE(opener.open(L"Global\\other"), 0u); // makes the shared folder
        const QString path = QString::fromStdWString(NamedMutex::backingFilePath(kName));
        const QByteArray native = QFile::encodeName(path);
        const QString victim = sandbox.path(QStringLiteral("victim.txt"));
        QVERIFY(Sandbox::writeFile(victim, "root's own file\n"));
        if (planted == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(native.constData(), 0666), 0);
        else if (planted == QLatin1String("link"))
            QCOMPARE(::symlink(QFile::encodeName(victim).constData(), native.constData()), 0);
        else if (planted == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(path));
        else if (planted == QLatin1String("hardlink"))
            QCOMPARE(::link(QFile::encodeName(victim).constData(), native.constData()), 0);
        else
            QVERIFY(Sandbox::writeFile(path, "4242\n"));
        // lchown changes the planted link and not the file it points to. A hard link is left out
        // because it shares its inode with the victim, so a new owner would apply to the victim as
        // well; its owner therefore stays 0.
        if (planted != QLatin1String("hardlink"))
            QCOMPARE(::lchown(native.constData(), SandboxUser::kNobody, SandboxUser::kNobody), 0);
        QStringList reports;
        Platform::setEventReporter([&reports](const std::wstring& line) { reports << QString::fromStdWString(line); });

        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 0u);
        const uint32_t result = mutex.tryLock();
        // Either value means that the lock is owned; which of them comes back does not matter to
        // this test.
        QVERIFY(result == WaitResult::Signaled || result == WaitResult::Abandoned);
        QCOMPARE(mutex.unlock(), 0u);
        Platform::setEventReporter({});

        QCOMPARE(Sandbox::readFile(victim), QByteArray("root's own file\n"));
        struct stat info { };
        QCOMPARE(::lstat(native.constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        // A hard link that was kept would count 2, the victim's name and this one. A count of 1
        // shows that a new file took its place.
        QCOMPARE(info.st_nlink, nlink_t(1));
        if (replaced) {
            QCOMPARE(info.st_uid, uid_t(0));
            const QString owner = planted == QLatin1String("hardlink") ? QStringLiteral("0") : QStringLiteral("65534");
            QVERIFY2(reports.filter(QStringLiteral("foreign entry replaced | path=%1 |").arg(path)).size() == 1
                    && reports.first().contains(QStringLiteral("| owner=%1 |").arg(owner)),
                qPrintable(reports.join(u'\n')));
        } else {
            QCOMPARE(info.st_uid, uid_t(SandboxUser::kNobody));
            // The content survives open, lock and unlock, so none of these steps may truncate or
            // rewrite a file that is accepted.
            QCOMPARE(Sandbox::readFile(path), QByteArray("4242\n"));
            QVERIFY(reports.isEmpty());
        }
    }

    // The administrators' folder an earlier version or a careless hand left open is closed again
    // before a lock is made in it; one that is not root's is refused and nothing is made there.
    void administratorsFolderAsFound_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<uint>("owner");
        QTest::addColumn<uint>("result");
        QTest::newRow("open to all") << 0777 << 0u << 0u;
        QTest::newRow("shared with the sticky mode") << 01777 << 0u << 0u;
        QTest::newRow("readable by all") << 0755 << 0u << 0u;
        // The mode is already the wanted 0700, which leaves the owner as the only reason to
        // refuse.
        QTest::newRow("another user's") << 0700 << uint(SandboxUser::kNobody) << Platform::Error::AccessDenied;
    }
    void administratorsFolderAsFound()
    {
        QFETCH(int, mode);
        QFETCH(uint, owner);
        QFETCH(uint, result);
        if (::geteuid() != 0)
            QSKIP("only root makes the administrators' folder");
        Sandbox sandbox;
        const QString path
            = QString::fromStdWString(NamedMutex::backingFilePath(kName, Platform::MutexAccess::Administrators));
        const QString folder = QFileInfo(path).path();
        QVERIFY(QDir().mkpath(folder));
        // Set explicitly because mkpath is subject to the umask and could not be relied on to give
        // 0777 or the sticky bit.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), owner, owner), 0);

        NamedMutex mutex;
        QCOMPARE(mutex.open(kName, Platform::MutexAccess::Administrators), result);
        // A refused folder must be left as found: same mode, no lock file. The checks after this
        // block apply only to folders that root owns.
        if (result != 0) {
            QCOMPARE(Sandbox::fileMode(folder), mode);
            QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QCOMPARE(Sandbox::fileMode(folder), 0700);
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        QCOMPARE(mutex.unlock(), 0u);
    }

    // An administrators' mutex lives where only root enters: no other user can plant an entry at
    // its name, open it or hold it, and what a user does at the same name in the shared folder is
    // another object.
    void administratorsMutexIsRootsAlone()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        NamedMutex mutex;
        QCOMPARE(mutex.open(kName, Platform::MutexAccess::Administrators), 0u);
        const QString path = QString::fromStdWString(NamedMutex::backingFilePath(kName, Platform::MutexAccess::Administrators));
        QVERIFY(path != QString::fromStdWString(NamedMutex::backingFilePath(kName)));
        QCOMPARE(Sandbox::fileMode(QFileInfo(path).path()), 0700);
        QCOMPARE(Sandbox::fileMode(path), 0600);
        // Even knowing the exact path, the user's helper cannot take a lock on the file, and ends
        // with exit code 1.
        QCOMPARE(user.runHelper({ QStringLiteral("flock-hold"), path }), 1);

        // The user holds the shared-folder object of that name: root's is free all the same.
        QCOMPARE(Platform::createSharedFolders(), 0u);
        QProcess holder;
        QVERIFY(user.start(&holder, user.copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER)),
            { QStringLiteral("mutex-hold"), QString::fromStdWString(kName) }));
        QVERIFY(holder.waitForReadyRead(60000));
        // Reading this line first makes sure that the user's attempt is over and the mutex held
        // before root tries its own.
        QCOMPARE(holder.readLine().trimmed(), QByteArray("0"));
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        QCOMPARE(mutex.unlock(), 0u);
        // End of input is what lets the helper release the mutex and exit, so it comes before the
        // wait.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "tst_namedmutex.moc"
