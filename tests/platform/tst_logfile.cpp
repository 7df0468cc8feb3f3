/*
 * Checks that appending to a log by path makes missing parent folders, wants an absolute path and
 * writes to nothing but a regular file at the very name given. Tests build a Sandbox, call the
 * append helper and then inspect the disk through Qt or lstat. Zero means success, and an exact
 * error code is compared only for the relative path. The umask and the working folder belong to
 * the whole process, so both are put back before the append result is checked, as a failing check
 * returns at once.
 */
#include "sandbox.h"

#include <platform/errors.h>
#include <platform/logfile.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t append(const QString& path, std::string_view bytes)
{
    return Platform::appendToFileNoFollow(path.toStdWString(), bytes);
}

mode_t modeOf(const QString& path)
{
    struct stat info { };
    // lstat describes a link itself, not its target. A missing entry gives 0, which can't pass for
    // the 0755 expected by the caller.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT

private slots:
    void appendsAndCreatesFoldersWhateverTheUmask()
    {
        Sandbox sandbox;
        QVERIFY(sandbox.isValid());
        const QString file = sandbox.path(QStringLiteral("a/b/c.log"));
        // Under this umask a plain mkdir with 0755 would leave 0700, so the mode checks below fail
        // unless the mode is set explicitly.
        const mode_t previous = ::umask(077);
        const uint32_t first = append(file, "one\r\n");
        ::umask(previous);
        QCOMPARE(first, 0u);
        QCOMPARE(append(file, "two\r\n"), 0u);
        QCOMPARE(Sandbox::readFile(file), QByteArray("one\r\ntwo\r\n"));
        QCOMPARE(modeOf(sandbox.path(QStringLiteral("a"))), mode_t(0755));
        QCOMPARE(modeOf(sandbox.path(QStringLiteral("a/b"))), mode_t(0755));
    }

    void relativePathRefused()
    {
        Sandbox sandbox;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(sandbox.root()));
        // Without a leading slash this is a relative path on Unix; if accepted, it would make a
        // folder named "C:" in the working folder, here the sandbox.
        const uint32_t result = append(QStringLiteral("C:/ProgramData/x.log"), "x");
        QDir::setCurrent(previous);
        QCOMPARE(result, Platform::Error::InvalidName);
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("C:"))));
        QVERIFY(append(sandbox.root() + QStringLiteral("/a/../x.log"), "x") != 0u);
    }

    void linkAtFileNotFollowed()
    {
        Sandbox sandbox;
        const QString target = sandbox.path(QStringLiteral("target.txt"));
        const QString log = sandbox.path(QStringLiteral("logs/updater.log"));
        QVERIFY(Sandbox::writeFile(target, "precious"));
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("logs"))));
        QVERIFY(QFile::link(target, log));
        QVERIFY(append(log, "line\r\n") != 0u);
        QCOMPARE(Sandbox::readFile(target), QByteArray("precious"));
        QVERIFY(QFileInfo(log).isSymLink());

        // A dangling link is not created through either.
        const QString missing = sandbox.path(QStringLiteral("missing.txt"));
        QVERIFY(QFile::remove(log));
        QVERIFY(QFile::link(missing, log));
        QVERIFY(append(log, "line\r\n") != 0u);
        QVERIFY(!QFileInfo::exists(missing));
    }

    void fifoNeverBlocks()
    {
        Sandbox sandbox;
        const QString fifo = sandbox.path(QStringLiteral("updater.log"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);

        QElapsedTimer timer;
        timer.start();
        QVERIFY(append(fifo, "line\r\n") != 0u); // no reader
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        // With a reader present even a non-blocking open for writing succeeds, so the refusal has
        // to come from the file type.
        QVERIFY(append(fifo, "line\r\n") != 0u); // a reader waiting: still not a regular file
        char buffer[16];
        // Zero is end of file: no byte was written and no writer still holds the FIFO.
        QCOMPARE(::read(reader, buffer, sizeof buffer), ssize_t(0));
        ::close(reader);
        QVERIFY(timer.elapsed() < 5000);
    }

    void linkedFolderRefusedForRoot()
    {
        if (::geteuid() != 0)
            QSKIP("Only a root process refuses linked folders.");
        Sandbox sandbox;
        const QString elsewhere = sandbox.path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("runtime"))));
        QVERIFY(QFile::link(elsewhere, sandbox.path(QStringLiteral("runtime/Logs"))));
        QVERIFY(append(sandbox.path(QStringLiteral("runtime/Logs/updater.log")), "line\r\n") != 0u);
        // Here a folder would have to be made behind the link first.
        QVERIFY(append(sandbox.path(QStringLiteral("runtime/Logs/deeper/updater.log")), "line\r\n") != 0u);
        QVERIFY(QDir(elsewhere).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
