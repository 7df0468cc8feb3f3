/*
 * Starts a helper program from a sandbox folder, takes the image of the running process through a
 * platform handle, and checks which expected paths count as that image. The live test decides by
 * file identity, so links match and a file with similar text does not; the table-driven test
 * passes an image with no identity, which leaves the path text to decide. Order matters in the
 * live test: the image is taken while the process runs, and the files are swapped only afterwards,
 * so one captured image is judged against both layouts.
 */
#include "helperprogram.h"
#include "processimage.h"
#include "sandbox.h"

#include <platform/processes.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <unistd.h>

using UpdateCore::isExpectedExecutableImage;
using UpdateCore::ProcessImage;

// Whether a running process is one of ours is decided by its image file, never by path text
// compared without case: the host's file system tells letter cases apart.
class ProcessImageTest : public QObject {
    Q_OBJECT

private slots:
    void runningProcess()
    {
        Sandbox sandbox;
        const QString program = sandbox.path(QStringLiteral("updater/Kestrad.exe"));
        const QString otherCase = sandbox.path(QStringLiteral("updater/KESTRAD.EXE"));
        const QString linked = sandbox.path(QStringLiteral("linked/Kestrad.exe"));
        const QString hardLinked = sandbox.path(QStringLiteral("updater/Kestrad-hard.exe"));
        QVERIFY(HelperProgram::copyTo(program));
        QVERIFY(HelperProgram::copyTo(otherCase));
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("linked"))));
        QVERIFY(QFile::link(program, linked));
        // QFile::link made a symbolic link above; a hard link needs the POSIX call, which takes
        // the path as encoded bytes and returns 0 on success.
        QCOMPARE(::link(QFile::encodeName(program).constData(), QFile::encodeName(hardLinked).constData()), 0);

        QProcess process;
        QVERIFY(HelperProgram::start(&process, program, { QStringLiteral("product") }, true));
        // A failed check returns from the test early, so the helper is stopped by a guard. It is
        // declared after the process and therefore runs before the QProcess is destroyed.
        auto stop = qScopeGuard([&] {
            process.kill();
            process.waitForFinished();
        });
        Platform::ProcessHandle handle;
        QCOMPARE(Platform::ProcessHandle::open(uint32_t(process.processId()), &handle), 0u);
        const ProcessImage image = UpdateCore::processImageOf(handle);
        QCOMPARE(image.path, program);
        QVERIFY(image.identity.known);

        QVERIFY(isExpectedExecutableImage(image, program));
        QVERIFY(isExpectedExecutableImage(image, QString(program).replace(QLatin1Char('/'), QLatin1Char('\\'))));
        QVERIFY(isExpectedExecutableImage(image, linked)); // the same file through a link
        QVERIFY(isExpectedExecutableImage(image, hardLinked));
        QVERIFY(!isExpectedExecutableImage(image, otherCase)); // another file, same text ignoring case
        QVERIFY(!isExpectedExecutableImage(image, QString()));
        QVERIFY(!isExpectedExecutableImage(image, sandbox.path(QStringLiteral("updater/missing.exe"))));

        // Another file put at the path since is not what the process runs.
        QVERIFY(QFile::remove(hardLinked));
        // A rename keeps the file's identity, so the captured image follows the file to old.exe.
        // It also has to come before the copy, because QFile::copy does not overwrite an existing
        // file.
        QVERIFY(QFile::rename(program, sandbox.path(QStringLiteral("updater/old.exe"))));
        QVERIFY(QFile::copy(otherCase, program));
        QVERIFY(!isExpectedExecutableImage(image, program));
        QVERIFY(isExpectedExecutableImage(image, sandbox.path(QStringLiteral("updater/old.exe"))));
    }

    // Without the image's identity only the exact path counts.
    void pathOnly_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same path") << "/opt/z/Kestrad.exe"
                                   << "/opt/z/Kestrad.exe" << true;
        // Outer blanks, backslashes and the "." segment are normalized away, so the expectation
        // comes down to /opt/z/Kestrad.exe.
        QTest::newRow("separators and dots") << "/opt/z/Kestrad.exe"
                                             << " \\opt\\z\\.\\Kestrad.exe " << true;
        QTest::newRow("other letter case") << "/opt/z/Kestrad.exe"
                                           << "/opt/z/KESTRAD.EXE" << false;
        QTest::newRow("unknown image") << ""
                                       << "/opt/z/Kestrad.exe" << false;
        QTest::newRow("empty expectation") << "/opt/z/Kestrad.exe"
                                           << "" << false;
    }
    void pathOnly()
    {
        QFETCH(QString, image);
        QFETCH(QString, expected);
        QTEST(isExpectedExecutableImage(ProcessImage { image, {} }, expected), "matches");
    }
};

QTEST_GUILESS_MAIN(ProcessImageTest)
#include "tst_processimage.moc"
