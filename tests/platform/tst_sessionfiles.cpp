#include "finishedprogram.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/platform.h>
#include <platform/sessions.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Planted { Fifo, Link, SparseFile, HeldLock };

// How long a call may take: its own short lock wait, and the start of its process on a busy machine.
constexpr int kCallBoundMs = 20000;

struct Entry {
    int kind = 0; // S_IFMT bits
    qint64 size = -1;
    QByteArray content;
};

Entry entryAt(const QString& path)
{
    Entry entry;
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return entry;
    entry.kind = int(info.st_mode & S_IFMT);
    entry.size = info.st_size;
    if (S_ISREG(info.st_mode) && info.st_size < 4096)
        entry.content = Sandbox::readFile(path);
    return entry;
}

} // namespace

// Session 1 belongs to an ordinary user, whose folder holds what root's programs read and append
// there: whatever the user puts at those names, a root caller ends at once or after a short
// bounded wait, reports what it refused, and leaves the planted entry (and whatever a link
// names) as it was.
class TestSessionFiles : public QObject {
    Q_OBJECT

private slots:
    void plantedEntries_data()
    {
        QTest::addColumn<QString>("name"); // below the session folder
        QTest::addColumn<int>("planted");
        QTest::addColumn<bool>("appends");
        QTest::addColumn<QString>("call"); // the helper's "session-call" that reads or appends there

        const struct {
            const char* name;
            bool appends;
            const char* call;
        } targets[] = {
            { "messages.jsonl", true, "message" },
            { "dialogs.jsonl", true, "dialog" },
            { "tray.jsonl", true, "tray" },
            { "windows/65537", false, "windows" },
            { "../1.session", false, "record" },
        };
        const struct {
            const char* name;
            Planted planted;
        } kinds[] = {
            { "FIFO", Planted::Fifo },
            { "link", Planted::Link },
            { "sparse 256 MiB", Planted::SparseFile },
            { "held lock", Planted::HeldLock },
        };
        for (const auto& target : targets)
            for (const auto& kind : kinds)
                QTest::addRow("%s, %s", target.name, kind.name) << QString::fromLatin1(target.name) << int(kind.planted)
                                                                << target.appends << QString::fromLatin1(target.call);
    }

    void plantedEntries()
    {
        QFETCH(QString, name);
        QFETCH(int, planted);
        QFETCH(bool, appends);
        QFETCH(QString, call);
        Sandbox sandbox;
        qputenv("ZENTROVA_PLATFORM_SESSION", "1"); // the sandbox gives it back
        Platform::initializeProcess();
        Platform::SessionInfo session;
        session.sessionId = 1;
        session.userName = L"user";
        session.stationName = L"Console";
        QCOMPARE(Platform::writeSession(session), 0u);
        const QString folder = QString::fromStdWString(Platform::sessionDirectory(1));
        const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QString victim = sandbox.path(QStringLiteral("victim.txt"));
        QVERIFY(Sandbox::writeFile(victim, "root's own file\n"));
        QFile::remove(path);

        QProcess holder;
        const QByteArray target = QFile::encodeName(path);
        switch (Planted(planted)) {
        case Planted::Fifo:
            QCOMPARE(::mkfifo(target.constData(), 0666), 0);
            break;
        case Planted::Link:
            QCOMPARE(::symlink(QFile::encodeName(victim).constData(), target.constData()), 0);
            break;
        case Planted::SparseFile: {
            QVERIFY(Sandbox::writeFile(path, "pid=1\n"));
            QCOMPARE(::truncate(target.constData(), 256 << 20), 0);
            break;
        }
        case Planted::HeldLock:
            QVERIFY(Sandbox::writeFile(path, name.endsWith(QLatin1String(".session"))
                        ? QByteArray("state=0\nstation=Console\nuser=user\n")
                        : QByteArray("{\"process\":1}\n")));
            holder.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("flock-hold"), path });
            QVERIFY(holder.waitForReadyRead(60000));
            QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
            break;
        }
        // What the user owns in their session is theirs; the record beside it stays root's.
        if (::geteuid() == 0 && !name.startsWith(QLatin1String(".."))) {
            for (const QString& owned : { folder, QFileInfo(path).path(), path })
                QCOMPARE(::lchown(QFile::encodeName(owned).constData(), SandboxUser::kNobody, SandboxUser::kNobody), 0);
        }
        const Entry before = entryAt(path);

        // In a process of its own, killed at the bound: a call that hangs cannot act once the
        // sandbox is gone.
        const FinishedProgram finished = runProgramToEnd(
            QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("session-call"), call }, {}, kCallBoundMs);
        QVERIFY2(finished.endedInTime, "the call did not end");
        const QStringList printed = QString::fromUtf8(finished.standardOutput).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(printed.value(printed.size() - 1), QStringLiteral("done"));
        const QStringList events = printed.filter(QStringLiteral("path=") + path);

        const Entry after = entryAt(path);
        QCOMPARE(after.kind, before.kind);
        QCOMPARE(after.size, before.size);
        QCOMPARE(after.content, before.content);
        QCOMPARE(Sandbox::readFile(victim), QByteArray("root's own file\n"));
        // A reader takes no lock, so only a lock held against an append is something to report.
        const bool reported = appends || Planted(planted) != Planted::HeldLock;
        QVERIFY2(events.isEmpty() != reported, qPrintable(printed.join(u'\n')));
        if (Planted(planted) == Planted::HeldLock && appends)
            QVERIFY2(events.first().contains(QStringLiteral("lock held by %1 ").arg(holder.processId())),
                qPrintable(events.first()));
        holder.closeWriteChannel();
        holder.waitForFinished(60000);
    }
};

QTEST_GUILESS_MAIN(TestSessionFiles)
#include "tst_sessionfiles.moc"
