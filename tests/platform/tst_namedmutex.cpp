#include "mutexholder.h"
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/namedmutex.h>
#include <platform/platform.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <thread>

using Platform::NamedMutex;
namespace WaitResult = Platform::WaitResult;

namespace {

const std::wstring kName = L"Global\\Zentrova.InstallLock.e6deec9d58e6f742";

uint32_t tryLockOnOtherThread(const std::wstring& name)
{
    uint32_t result = 0;
    std::thread other([&] {
        NamedMutex mutex;
        result = mutex.open(name) == 0 ? mutex.tryLock() : WaitResult::Failed;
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
        QCOMPARE(second.tryLock(), WaitResult::Signaled); // same thread, another handle
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Timeout);
        QCOMPARE(first.unlock(), 0u);
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Timeout); // one level still owned
        QCOMPARE(second.unlock(), 0u);
        QCOMPARE(second.unlock(), Platform::Error::NotOwner);
        QCOMPARE(tryLockOnOtherThread(kName), WaitResult::Signaled);
        QCOMPARE(first.tryLock(), WaitResult::Signaled); // a clean release is not abandoned

        // Another name is another mutex.
        QCOMPARE(tryLockOnOtherThread(kName + L"0"), WaitResult::Signaled);
    }

    void otherProcess()
    {
        Sandbox sandbox;
        MutexHolder holder;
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
        QVERIFY(other.waitForFinished(60000));
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray::number(WaitResult::Timeout));
        QCOMPARE(mutex.unlock(), 0u);
    }

    void killedOwnerLeavesItAbandoned()
    {
        Sandbox sandbox;
        MutexHolder holder;
        QCOMPARE(holder.start(QString::fromStdWString(kName)), qint64(WaitResult::Signaled));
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
        QVERIFY(child.waitForStarted(60000));
        const QString backing = QString::fromStdWString(NamedMutex::backingFilePath(kName));
        QVERIFY(QFileInfo::exists(backing));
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
        Platform::initializeProcess();
        const std::wstring sessionOne = NamedMutex::backingFilePath(L"Local\\x");
        QCOMPARE(NamedMutex::backingFilePath(L"x"), sessionOne);
        qputenv("ZENTROVA_PLATFORM_SESSION", "2");
        Platform::initializeProcess();
        QVERIFY(NamedMutex::backingFilePath(L"x") != sessionOne);
        QVERIFY(NamedMutex::backingFilePath(L"Global\\x") != NamedMutex::backingFilePath(L"Global/x"));

        Platform::Faults::add("mutex.create", 5, true, kName);
        NamedMutex mutex;
        QCOMPARE(mutex.open(kName), 5u);
        QVERIFY(!mutex.isOpen());
        QCOMPARE(mutex.open(kName), 0u);
        Platform::Faults::add("mutex.wait", 6, true, kName);
        QCOMPARE(mutex.tryLock(), WaitResult::Failed);
        QCOMPARE(mutex.tryLock(), WaitResult::Signaled);
        QCOMPARE(mutex.unlock(), 0u);
        QCOMPARE(NamedMutex().tryLock(), WaitResult::Failed);
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "tst_namedmutex.moc"
