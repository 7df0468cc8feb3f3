/*
 * Runs the built uninstaller as a separate process in a Sandbox and judges it by exit code, log
 * and standard error. The first test lays out an installation root whose marker records the path
 * and SHA-256 of the copied program, then starts that copy and a renamed one in turn. The second
 * makes the state root or the log unusable and expects one line on standard error and exit code 1.
 */
#include "finishedprogram.h"
#include "sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// Gives 64 lower-case hex digits, the form in which the marker carries its hashes.
QByteArray fileSha(const QString& path)
{
    return QCryptographicHash::hash(Sandbox::readFile(path), QCryptographicHash::Sha256).toHex();
}

} // namespace

// The real program, started from an installation root: it proves the root through its own executable path.
class TestUninstallProgram : public QObject {
    Q_OBJECT

private slots:
    void validatesItsOwnRoot()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        const QString uninstaller = root + QStringLiteral("/uninstall.exe");
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM), uninstaller));
        // The marker can only be built after the copy, since it holds that copy's hash. No
        // Zentrova.exe is put into the root, which is why the log is expected to call the main
        // executable missing or invalid.
        const QJsonObject marker {
            { QStringLiteral("company"), QStringLiteral("Zentrova") },
            { QStringLiteral("install_path"), root },
            { QStringLiteral("main_exe"), QStringLiteral("Zentrova.exe") },
            { QStringLiteral("main_exe_path"), root + QStringLiteral("/Zentrova.exe") },
            { QStringLiteral("main_exe_sha256"), QString(64, QLatin1Char('a')) },
            { QStringLiteral("product"), QStringLiteral("Zentrova") },
            { QStringLiteral("scope"), QStringLiteral("current-user") },
            { QStringLiteral("uninstaller"), QStringLiteral("uninstall.exe") },
            { QStringLiteral("uninstaller_path"), uninstaller },
            { QStringLiteral("uninstaller_sha256"), QString::fromLatin1(fileSha(uninstaller)) },
        };
        const QString markerPath = root + QStringLiteral("/.Zentrova/install.marker.json");
        QVERIFY(Sandbox::writeFile(markerPath, QJsonDocument(marker).toJson()));

        const QString logPath = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        QProcess process;
        process.start(uninstaller, {});
        // The result is false both for a program that did not start and for one still running
        // after 60 seconds.
        QVERIFY(process.waitForFinished(60000));
        // A missing main executable does not fail the run: it is logged and the exit code stays 0.
        QCOMPARE(process.exitCode(), 0);
        QString log = QString::fromUtf8(Sandbox::readFile(logPath));
        QVERIFY2(log.contains(QStringLiteral("] uninstall started\r\n")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("] main executable missing or invalid")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("rejected")));

        // A copy of itself elsewhere in the root is not the uninstaller the marker names.
        const QString copy = root + QStringLiteral("/copy.exe");
        // The copy has the same bytes and so the same hash as the marker's uninstaller; only its
        // path and name differ.
        QVERIFY(QFile::copy(uninstaller, copy));
        process.start(copy, {});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        log = QString::fromUtf8(Sandbox::readFile(logPath));
        // Only the end of the log counts here, so lines left by the first run do not matter.
        QVERIFY2(log.endsWith(QStringLiteral("] unsafe install root rejected during validation: "
                                             "The uninstaller does not match the installation marker.\r\n")),
            qPrintable(log));
    }

    // Without its state it cannot prove the installation, without its log nobody learns why it
    // stopped: "/silent" or not, it says so in one line and ends as blocked, before any step.
    void unusableStateOrLogIsReported_data()
    {
        QTest::addColumn<bool>("stateRootIsFile");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("state root is a file") << true << QByteArray("uninstall: The state root ");
        QTest::newRow("uninstall log is a folder") << false << QByteArray("uninstall: The uninstall log ");
    }
    void unusableStateOrLogIsReported()
    {
        QFETCH(bool, stateRootIsFile);
        QFETCH(QByteArray, line);
        Sandbox sandbox;
        const QString logPath = sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log");
        const QStringList variables = stateRootIsFile ? QStringList { fileAsStateRoot(sandbox) } : QStringList();
        // A folder at the log's path cannot be opened as a file for writing.
        if (!stateRootIsFile)
            QVERIFY(QDir().mkpath(logPath));

        const FinishedProgram run
            = runProgramToEnd(QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM), { QStringLiteral("/silent") }, variables);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.saidOneLine(line), run.standardError.constData());
        // The log can only be read in this case, because in the other one its path is a folder.
        if (stateRootIsFile)
            QVERIFY(!Sandbox::readFile(logPath).contains("uninstall started"));
    }
};

QTEST_GUILESS_MAIN(TestUninstallProgram)
#include "tst_uninstallprogram.moc"
