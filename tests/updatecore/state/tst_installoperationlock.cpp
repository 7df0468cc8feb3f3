/*
 * Checks the lock that lets one operation at a time work on an installation root. The tests take
 * it through InstallOperationLock, then probe the mutex behind it from another thread or process,
 * and compare the error text and the log lines left behind. Names are derived from the normalized
 * root, so different spellings meet at one lock, while the scope decides who may open the mutex. A
 * fixture gives each test a fresh runtime folder, which the exact log comparisons depend on.
 */
#include "installoperationlock.h"
#include "installrootidentity.h"
#include "mutexholder.h"
#include "sandbox.h"
#include "sandboxuser.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/installlockname.h>
#include <platform/namedmutex.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <thread>

using UpdateCore::InstallOperationLock;
using UpdateCore::InstallScope;

namespace {

// The log's messages without their time stamps.
QStringList loggedMessages()
{
    QStringList messages;
    // Reads the whole log anew on each call, so a test can compare the state before and after a
    // step.
    const QString content = QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
    // Section 1 onward drops just the first field: "time | install lock released | owner=x"
    // becomes "install lock released | owner=x". Later separators stay in the message.
    for (const QString& line : content.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        messages.append(line.section(QStringLiteral(" | "), 1));
    return messages;
}

// Whether another thread of this process could take the named mutex now.
bool freeForAnotherThread(const QString& name, Platform::MutexAccess access = Platform::MutexAccess::Everyone)
{
    // Written by the thread and read only after join(), so it needs no further synchronization.
    bool free = false;
    // The question is asked from a thread of its own, because a mutex that lets its owner in again
    // would look free to the thread holding it.
    std::thread other([&] {
        Platform::NamedMutex mutex;
        // Everything but a plain Signaled counts as not free, a failed open included. The access
        // must match that of the lock being probed, or the answer is about a different mutex.
        if (mutex.open(name.toStdWString(), access) == 0 && mutex.tryLock() == Platform::WaitResult::Signaled) {
            free = true;
            // Given back before the thread ends; otherwise the probe itself would leave the mutex
            // abandoned for the next taker.
            mutex.unlock();
        }
    });
    other.join();
    return free;
}

// Two existing installation roots in one sandbox, so a test can tell the lock of one from the lock
// of the other.
struct LockFixture {
    LockFixture()
    {
        // Set before a test touches a lock, so that the runtime folder lies in this sandbox. The
        // variable stays set for the process, and the next fixture overwrites it with its own
        // path.
        qputenv("Zentrova_UPDATER_ROOT", sandbox.path(QStringLiteral("runtime")).toUtf8());
        root = sandbox.path(QStringLiteral("Program Files/Zentrova"));
        QDir().mkpath(root);
        other = sandbox.path(QStringLiteral("Apps/Other"));
        QDir().mkpath(other);
    }
    Sandbox sandbox;
    QString root;
    QString other;
};

} // namespace

// The tests set up their own sandbox and lock objects. They still share the process environment
// and the current folder, so they cannot run side by side in one process.
class TestInstallOperationLock : public QObject {
    Q_OBJECT

private slots:
    // Different spellings of one root must give the same mutex name, or two operations could work
    // on the same files at once.
    void oneNamePerRoot()
    {
        LockFixture fixture;
        const QString root = fixture.root;
        const QString name = InstallOperationLock::mutexNameFor(root, InstallScope::LocalMachine);
        // The class and the platform function have to agree on the name, so that code using either
        // one meets at the same mutex.
        QCOMPARE(name, QString::fromStdWString(Platform::installLockMutexName(root.toStdWString())));
        QCOMPARE(InstallOperationLock::normalizedLockPath(root), root);

        QString backslashed = root + QLatin1Char('\\');
        backslashed.replace(QLatin1Char('/'), QLatin1Char('\\'));
        QString upper = root;
        // The upper-case form names the same lock even where the file system tells the two
        // spellings apart.
        upper.replace(QStringLiteral("Zentrova"), QStringLiteral("ZENTROVA"));
        const QString previous = QDir::currentPath();
        // Needed for the relative form: from Apps, "../Program Files/Zentrova" leads back to the
        // root.
        QVERIFY(QDir::setCurrent(fixture.sandbox.path(QStringLiteral("Apps"))));
        const QStringList forms { root + QLatin1Char('/'), backslashed, upper,
            QStringLiteral("../Program Files/Zentrova"), QStringLiteral("  ") + root + QStringLiteral("/./  ") };
        // Five spellings with three scopes each give fifteen names, all equal to the first. The
        // scope therefore takes no part in the name.
        for (const QString& form : forms)
            for (const InstallScope scope :
                { InstallScope::Unknown, InstallScope::CurrentUser, InstallScope::LocalMachine })
                QVERIFY2(InstallOperationLock::mutexNameFor(form, scope) == name, qPrintable(form));
        QDir::setCurrent(previous);

        // Guards against a name that is constant: another root has to give another lock.
        QVERIFY(InstallOperationLock::mutexNameFor(fixture.other, InstallScope::LocalMachine) != name);
        QVERIFY(name.startsWith(QStringLiteral("Global\\Zentrova.InstallLock.")));
    }

    // The text form hands out the root it checked; the checked form takes that root's one lock,
    // and a root nobody checked names no lock.
    void checkedRootTakesTheSameLock()
    {
        LockFixture fixture;
        UpdateCore::CheckedInstallRoot checked;
        InstallOperationLock first;
        // The error pointer may be null. The root handed out in checked has lost the trailing
        // slash, as the next comparison shows.
        QVERIFY(first.acquire(fixture.root + QLatin1Char('/'), InstallScope::CurrentUser, QStringLiteral("uninstall"),
            nullptr, &checked));
        QCOMPARE(checked.path(), fixture.root);

        // Tries the lock on another thread and reports the outcome. The lock object lives inside
        // that thread, so a lock it gets is released there before join() returns and does not
        // disturb later steps.
        const auto acquireElsewhere = [](const UpdateCore::CheckedInstallRoot& root, QString* error) {
            bool acquired = false;
            std::thread other([&] {
                InstallOperationLock lock;
                acquired = lock.acquire(root, InstallScope::CurrentUser, QStringLiteral("update-service"), error);
            });
            other.join();
            return acquired;
        };
        QString error;
        // Refused while the first lock is held, although that one was taken from text and this one
        // from the checked root.
        QVERIFY(!acquireElsewhere(checked, &error));
        QCOMPARE(error, InstallOperationLock::conflictMessage(fixture.root));
        first.release();
        QVERIFY(acquireElsewhere(checked, &error));

        InstallOperationLock unchecked;
        // A default-constructed root has no path. Acquiring with it fails with a message instead
        // of falling back to some common lock.
        QVERIFY(!unchecked.acquire(UpdateCore::CheckedInstallRoot(), InstallScope::CurrentUser, QString(), &error));
        QCOMPARE(error, QStringLiteral("The install path is empty, so the operation lock cannot be created."));
    }

    // Follows one lock object through its life: release while empty, acquire, acquire again for
    // another root, and release by the destructor. The log is compared as a whole at the end.
    void acquireAndRelease()
    {
        LockFixture fixture;
        const QString name = InstallOperationLock::mutexNameFor(fixture.root, InstallScope::Unknown);
        const QString nativeRoot = QDir::toNativeSeparators(fixture.root);
        {
            InstallOperationLock lock;
            lock.release(); // empty: nothing logged
            QVERIFY(loggedMessages().isEmpty());

            QString error = QStringLiteral("stale");
            // The trailing slash and the blanks around the owner name are there to be removed, as
            // the getters below confirm.
            QVERIFY(lock.acquire(fixture.root + QLatin1Char('/'), InstallScope::LocalMachine,
                QStringLiteral("  update-service "), &error));
            QVERIFY(error.isEmpty());
            QVERIFY(lock.isHeld());
            QCOMPARE(lock.lockedPath(), fixture.root);
            QCOMPARE(lock.lockName(), name);
            QCOMPARE(lock.ownerName(), QStringLiteral("update-service"));
            QCOMPARE(lock.lockScope(), InstallScope::LocalMachine);
            // A machine-wide installation's lock is the administrators' object of that name.
            QVERIFY(!freeForAnotherThread(name, Platform::MutexAccess::Administrators));
            // Same name, other access, and it is free: the administrators' mutex and everyone's
            // mutex are two separate objects. Probing with the wrong access would miss the held
            // lock.
            QVERIFY(freeForAnotherThread(name));

            // A second acquire releases the first lock before taking the next.
            QVERIFY(lock.acquire(fixture.other, InstallScope::CurrentUser, QString(), &error));
            QVERIFY(freeForAnotherThread(name, Platform::MutexAccess::Administrators));
            // An empty owner name is replaced, so the log line still has an owner.
            QCOMPARE(lock.ownerName(), QStringLiteral("unknown"));
        } // the destructor releases
        // The second lock had the current-user scope, so the default access for everyone is the
        // right one to probe with.
        QVERIFY(freeForAnotherThread(InstallOperationLock::mutexNameFor(fixture.other, InstallScope::Unknown)));

        const QString otherName = InstallOperationLock::mutexNameFor(fixture.other, InstallScope::Unknown);
        const QString nativeOther = QDir::toNativeSeparators(fixture.other);
        // The exact list also proves the order: the first lock's release is logged before the
        // second acquire. The early release of an empty lock and the probes add no lines.
        QCOMPARE(loggedMessages(),
            QStringList({ QStringLiteral("install lock acquired | owner=update-service | path=%1 | mutex=%2")
                              .arg(nativeRoot, name),
                QStringLiteral("install lock released | owner=update-service | path=%1 | mutex=%2")
                    .arg(nativeRoot, name),
                QStringLiteral("install lock acquired | owner=unknown | path=%1 | mutex=%2")
                    .arg(nativeOther, otherName),
                QStringLiteral("install lock released | owner=unknown | path=%1 | mutex=%2")
                    .arg(nativeOther, otherName) }));
    }

    // A second process holds the mutex, first alive and then killed, which covers both a real
    // conflict and taking over from a dead holder.
    void heldByAnotherProcess()
    {
        LockFixture fixture;
        const QString name = InstallOperationLock::mutexNameFor(fixture.root, InstallScope::Unknown);
        MutexHolder holder;
        // The access has to be Administrators to match the LocalMachine scope used below;
        // otherwise the two would hold different mutexes and no conflict would arise.
        QCOMPARE(holder.start(name, Platform::MutexAccess::Administrators), qint64(Platform::WaitResult::Signaled));

        InstallOperationLock lock;
        QString error;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!lock.acquire(fixture.root, InstallScope::LocalMachine, QStringLiteral("uninstall"), &error));
        // The holder never lets go during this call, so a quick return shows that acquire gives up
        // instead of waiting for it.
        QVERIFY(timer.elapsed() < 2000);
        QVERIFY(!lock.isHeld());
        const QString expected = QStringLiteral("Another installation, update, or uninstall is already in progress "
                                                "for:\n%1\n\nWait for the other operation to finish and try again.")
                                     .arg(QDir::toNativeSeparators(fixture.root));
        QCOMPARE(error, expected);
        // The message is built from the normalized root, so the trailing slash makes no difference
        // to the text.
        QCOMPARE(InstallOperationLock::conflictMessage(fixture.root + QStringLiteral("/")), expected);
        QCOMPARE(loggedMessages(),
            QStringList(QStringLiteral("install lock conflict | owner=uninstall | path=%1 | mutex=%2 | wait_result=258")
                            .arg(QDir::toNativeSeparators(fixture.root), name)));

        // A holder that dies leaves the lock abandoned, and it is taken over.
        QVERIFY(holder.kill());
        // The same lock object is used again, so a refused attempt must leave it fit for another
        // try.
        QVERIFY(lock.acquire(fixture.root, InstallScope::LocalMachine, QStringLiteral("uninstall"), &error));
        QVERIFY(lock.isHeld());
        QVERIFY(loggedMessages().last().startsWith(QStringLiteral("install lock acquired | owner=uninstall")));
    }

    // Goes through the ways acquire can fail, in the order it meets them: path check, creating the
    // mutex, waiting for it. Each has its own message and log line.
    void failures()
    {
        LockFixture fixture;
        const QString name = InstallOperationLock::mutexNameFor(fixture.root, InstallScope::Unknown);
        const QString nativeRoot = QDir::toNativeSeparators(fixture.root);
        InstallOperationLock lock;
        QString error;

        // An unsafe root: the validation message.
        QString expectedError;
        // Takes the expected text from the validator itself, so the test checks that acquire
        // passes the message on unchanged and does not repeat its wording.
        QVERIFY(!UpdateCore::validateInstallRootForMutation(QStringLiteral("/"), nullptr, &expectedError));
        QVERIFY(
            !lock.acquire(QStringLiteral("/"), InstallScope::LocalMachine, QStringLiteral("update-service"), &error));
        QCOMPARE(error, expectedError);
        QCOMPARE(loggedMessages().last(),
            QStringLiteral("install lock rejected unsafe path | owner=update-service | requested_path=%1 | "
                           "scope=local-machine | error=%2")
                .arg(QDir::toNativeSeparators(QStringLiteral("/")), expectedError));

        // The fault is tied to this mutex name, so other mutexes in the process are unaffected.
        Platform::Faults::add("mutex.create", 5, true, name.toStdWString());
        QVERIFY(!lock.acquire(fixture.root, InstallScope::CurrentUser, QStringLiteral("update-service"), &error));
        QCOMPARE(error, QStringLiteral("Windows could not create the installation lock."));
        QCOMPARE(loggedMessages().last(),
            QStringLiteral("install lock error | owner=update-service | path=%1 | mutex=%2 | action=create")
                .arg(nativeRoot, name));

        Platform::Faults::add("mutex.wait", 6, true, name.toStdWString());
        QVERIFY(!lock.acquire(fixture.root, InstallScope::CurrentUser, QStringLiteral("update-service"), &error));
        // The log calls this a conflict too, but the user gets a different message than for a busy
        // lock. The two are told apart by wait_result, here 4294967295, the largest unsigned
        // 32-bit value.
        QCOMPARE(error, QStringLiteral("Windows could not acquire the installation lock."));
        QCOMPARE(loggedMessages().last(),
            QStringLiteral("install lock conflict | owner=update-service | path=%1 | mutex=%2 | "
                           "wait_result=4294967295")
                .arg(nativeRoot, name));
        // The failed wait must not leave the mutex held, or the root would stay blocked while this
        // object lives.
        QVERIFY(freeForAnotherThread(name));

        // A failed attempt leaves nothing to release.
        const int lines = loggedMessages().size();
        // Had one of the failed attempts left the object marked as held, this would add a
        // "released" line and the count would differ.
        lock.release();
        QCOMPARE(loggedMessages().size(), lines);
    }

    // An ordinary user takes the lock in the machine's shared folder, which only root makes;
    // without it the lock cannot be created and the user cannot make the folder.
    void ordinaryUser()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        // Has to run before the helper, since the ordinary user cannot make the folder.
        QCOMPARE(Platform::createSharedFolders(), 0u);
        const QString folder = QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes));
        // Mode 1777 lets everyone create files in the folder, while the sticky bit keeps users
        // from deleting or renaming those of others.
        QCOMPARE(Sandbox::fileMode(folder), 01777);
        const QString root = user.localAppData() + QStringLiteral("/Programs/Zentrova");
        // The folders were made by the test's own user, so Programs and the root are both given to
        // the ordinary user first.
        QVERIFY(QDir().mkpath(root) && user.own(QFileInfo(root).path()) && user.own(root));
        QByteArray output;
        QVERIFY2(user.runHelper({ QStringLiteral("user-install-lock"), root }, &output) == 0, output.constData());

        // Takes the folder away for the second run. The helper then has to exit with 1 and print
        // the message that names the missing folder.
        QVERIFY(QDir(folder).removeRecursively());
        QCOMPARE(user.runHelper({ QStringLiteral("user-install-lock"), root }, &output), 1);
        QCOMPARE(QString::fromUtf8(output.trimmed()),
            QStringLiteral("Windows could not create the installation lock: its folder %1 is missing, and only the "
                           "product's installer running as root makes it.")
                .arg(QDir::toNativeSeparators(folder)));
        // The failed attempt must not have created the folder itself, as it would then belong to
        // an ordinary user.
        QVERIFY(!QFileInfo::exists(folder));
    }
};

// Runs the tests with a core application and no display. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestInstallOperationLock)
#include "tst_installoperationlock.moc"
