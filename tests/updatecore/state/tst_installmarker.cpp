/*
 * Checks the install marker, a JSON file that records where and how the product is installed, by
 * writing it into a temporary tree and reading the raw bytes, attributes and file type back. A
 * fixture supplies a plausible installation record; a test alters that record or what lies on
 * disk, calls the write or clear function, then compares the results. The identifier tests depend
 * on call order, because a write takes over the identifier of the marker already there. The rest
 * covers links, a FIFO, injected faults and a run as an ordinary user.
 */
#include "installmarker.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using UpdateCore::InstallationState;
using UpdateCore::InstallScope;

namespace {

// Takes the path by value, so the in-place replace changes a copy: "/a/b" comes back as "\a\b" and
// the caller's string stays as it was.
QString windowsForm(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// A valid machine-wide installation record with its root folder on disk. Tests change single
// fields of state before calling write().
struct MarkerFixture {
    MarkerFixture()
    {
        root = sandbox.path(QStringLiteral("Program Files/Zentrova"));
        QDir().mkpath(root);
        state.scope = InstallScope::LocalMachine;
        state.installPath = root;
        state.installedVersion = QStringLiteral("1.2.3");
        state.mainExePath = root + QStringLiteral("/Zentrova.exe");
        // Only the text of this path matters to the record; the folder itself is not created here.
        state.updaterHome = sandbox.path(QStringLiteral("Program Files/Common Files/Zentrova/Zentrova/UpdaterBroker"));
        // Must name the same place that the writer derives from installPath, since the tests read
        // the result through this path. It is not updated if a test changes installPath.
        markerPath = root + QStringLiteral("/.Zentrova/install.marker.json");
    }
    // The hashes and the uninstaller stay fixed, so two calls differ only by state and by what is
    // already on disk.
    bool write(QString* error = nullptr)
    {
        return UpdateCore::writeInstallMarker(
            state, QStringLiteral("AB12"), root + QStringLiteral("/uninstall.exe"), QStringLiteral("CD34"), error);
    }
    // Gives an empty string if the marker is not a JSON object or the value is not a string, so
    // the length checks of 36 also catch a broken file.
    QString installId() const
    {
        return QJsonDocument::fromJson(Sandbox::readFile(markerPath))
            .object()
            .value(QStringLiteral("install_id"))
            .toString();
    }

    // Holds the tree that the paths below point into, so it has to live as long as they are used.
    Sandbox sandbox;
    QString root;
    QString markerPath;
    InstallationState state;
};

} // namespace

// Qt Test runs each private slot as a test, apart from the _data slot, which feeds the test of the
// same name. The tests build their own sandbox, so none relies on files left by another.
class TestInstallMarker : public QObject {
    Q_OBJECT

private slots:
    // Pins the whole file format byte for byte, with inputs that need normalizing: backslashes,
    // trailing separators, a ".." step, upper-case hashes and characters that JSON must escape.
    void exactBytes()
    {
        MarkerFixture fixture;
        const QString root = fixture.root;
        fixture.state.installPath = windowsForm(root) + QStringLiteral("\\");
        // The "bin/.." step has to cancel out: the marker holds root + "/Zentrova.exe" as
        // main_exe_path and just "Zentrova.exe" as main_exe. No bin folder exists, so this works
        // on the text alone.
        fixture.state.mainExePath = windowsForm(root + QStringLiteral("/bin/../Zentrova.exe"));
        fixture.state.updaterHome = windowsForm(root + QStringLiteral("/Updater/"));
        // A quote, a non-ASCII letter, a tab, a slash and a backslash. In the file the quotes, tab
        // and backslash are escaped, the letter is the two UTF-8 bytes c3 9f, and the slash stays
        // bare.
        fixture.state.installedVersion = QStringLiteral("1.0 \"\u00df\"\t/\\");

        // Other attributes of an earlier marker are replaced.
        QVERIFY(Sandbox::writeFile(fixture.markerPath, "{}"));
        // Gives the old file an attribute that the writer does not use. Had the writer merely
        // added its own, the exact comparison at the end would fail.
        QCOMPARE(Platform::setFileAttributes(fixture.markerPath.toStdWString(), Platform::FileAttribute::System), 0u);

        // The marker stores whole seconds. A write at 10.9 s is recorded as 10, which would lie
        // before an unshifted start of 10.9; one second less gives 9.9 and the range check holds.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        // Starts non-empty to show that a successful write clears the caller's error text.
        QString error = QStringLiteral("stale");
        QVERIFY(UpdateCore::writeInstallMarker(fixture.state, QStringLiteral("ABCDEF0123"),
            windowsForm(root + QStringLiteral("/uninstall.exe")), QStringLiteral("FEDCBA9876"), &error));
        QVERIFY(error.isEmpty());
        const QDateTime after = QDateTime::currentDateTimeUtc();

        const QByteArray bytes = Sandbox::readFile(fixture.markerPath);
        // Captures the two values that differ on each run, so they can be put into the expected
        // text. [\s\S]* is used between them because a plain dot does not match line breaks.
        const QRegularExpression variable(
            QStringLiteral("\"install_id\": \"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                           "[0-9a-f]{12})\"[\\s\\S]*\"written_utc\": \"([^\"]+)\""));
        const auto match = variable.match(QString::fromUtf8(bytes));
        QVERIFY2(match.hasMatch(), bytes.constData());
        const QDateTime written = QDateTime::fromString(match.captured(2), Qt::ISODate);
        // Twenty characters is the form 2024-01-02T03:04:05Z: 10 for the date, 1 for the T, 8 for
        // the time and 1 for the Z. Fractions of a second or a numeric offset would change the
        // length or the ending.
        QVERIFY(match.captured(2).endsWith(QLatin1Char('Z')) && match.captured(2).size() == 20);
        QVERIFY(written >= before && written <= after);

        const QByteArray r = root.toUtf8();
        // Keys stand in alphabetical order with four spaces of indent, and each line ends in CR
        // LF, the last one included. Reordering keys or changing line ends breaks this comparison
        // even though the JSON means the same.
        const QByteArray expected = "{\r\n"
                                    "    \"company\": \"Zentrova\",\r\n"
                                    "    \"install_id\": \""
            + match.captured(1).toUtf8()
            + "\",\r\n"
              "    \"install_path\": \""
            + r
            + "\",\r\n"
              "    \"installed_version\": \"1.0 \\\"\xc3\x9f\\\"\\t/\\\\\",\r\n"
              "    \"main_exe\": \"Zentrova.exe\",\r\n"
              "    \"main_exe_path\": \""
            + r
            + "/Zentrova.exe\",\r\n"
              "    \"main_exe_sha256\": \"abcdef0123\",\r\n"
              "    \"product\": \"Zentrova\",\r\n"
              "    \"scope\": \"local-machine\",\r\n"
              "    \"uninstaller\": \"uninstall.exe\",\r\n"
              "    \"uninstaller_path\": \""
            + r
            + "/uninstall.exe\",\r\n"
              "    \"uninstaller_sha256\": \"fedcba9876\",\r\n"
              "    \"updater_home\": \""
            + r
            + "/Updater\",\r\n"
              "    \"written_utc\": \""
            + match.captured(2).toUtf8()
            + "\"\r\n"
              "}\r\n";
        QCOMPARE(bytes, expected);

        uint32_t attributes = 0;
        QCOMPARE(Platform::getFileAttributes(fixture.markerPath.toStdWString(), &attributes), 0u);
        // Compares for equality instead of testing single bits, so a leftover System attribute
        // fails too.
        QCOMPARE(attributes, Platform::FileAttribute::Hidden | Platform::FileAttribute::NotContentIndexed);
        // The folder around the marker stays visible; only the file is hidden.
        QCOMPARE(Platform::getFileAttributes((root + QStringLiteral("/.Zentrova")).toStdWString(), &attributes), 0u);
        QVERIFY(!(attributes & Platform::FileAttribute::Hidden));
    }

    // The rows hold plain numbers, so they fix the numeric values of InstallScope as well as the
    // text written for each.
    void scopeTexts_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown") << 0 << "unknown";
        QTest::newRow("current user") << 1 << "current-user";
        QTest::newRow("local machine") << 2 << "local-machine";
    }
    void scopeTexts()
    {
        QFETCH(int, scope);
        QFETCH(QString, text);
        MarkerFixture fixture;
        fixture.state.scope = static_cast<InstallScope>(scope);
        QVERIFY(fixture.write());
        QCOMPARE(QJsonDocument::fromJson(Sandbox::readFile(fixture.markerPath)).object().value(QStringLiteral("scope")),
            text);
    }

    // Follows one identifier through rewriting, clearing and damaged predecessors. The order
    // matters, since each write starts from the file the step before it left.
    void installIdKeptAcrossRewrites()
    {
        MarkerFixture fixture;
        QVERIFY(fixture.write());
        const QString first = fixture.installId();
        // 32 hexadecimal digits and 4 dashes, without braces.
        QCOMPARE(first.size(), 36);
        QVERIFY(fixture.write());
        QCOMPARE(fixture.installId(), first);

        // Clearing drops it; the next marker gets a new one.
        UpdateCore::clearInstallMarker(fixture.root);
        // The marker was the only file in its folder, so clearing takes the folder away as well.
        QVERIFY(!QFileInfo::exists(fixture.root + QStringLiteral("/.Zentrova")));
        QVERIFY(fixture.write());
        QVERIFY(fixture.installId() != first);

        // A kept identifier is trimmed; a blank, a number or a corrupt file gives a new one.
        QVERIFY(Sandbox::writeFile(fixture.markerPath, "{\r\n    \"install_id\": \"  my-id \"\r\n}\r\n"));
        QVERIFY(fixture.write());
        QCOMPARE(fixture.installId(), QStringLiteral("my-id"));
        // In turn: only blanks, a value that is not a string, JSON cut off in the middle, and
        // valid JSON whose top level is an array. The last does contain "my-id", but not as the
        // value of install_id, so it must not be picked up.
        for (const QByteArray& previous : { QByteArray("{\"install_id\": \"   \"}"), QByteArray("{\"install_id\": 42}"),
                 QByteArray("{\"install_id\":"), QByteArray("[\"my-id\"]") }) {
            QVERIFY(Sandbox::writeFile(fixture.markerPath, previous));
            // An unusable old marker is no reason to fail; it is simply overwritten.
            QVERIFY(fixture.write());
            QCOMPARE(fixture.installId().size(), 36);
            QVERIFY(fixture.installId() != QStringLiteral("my-id"));
        }
    }

    // Clearing deletes the marker but removes the folder only if nothing else is in it, so a
    // foreign file survives with its folder.
    void clearKeepsFolderWithOtherFiles()
    {
        MarkerFixture fixture;
        QVERIFY(fixture.write());
        const QString other = fixture.root + QStringLiteral("/.Zentrova/notes.txt");
        QVERIFY(Sandbox::writeFile(other, "x"));
        UpdateCore::clearInstallMarker(fixture.root);
        QVERIFY(!QFileInfo::exists(fixture.markerPath));
        QVERIFY(QFileInfo::exists(other));
        UpdateCore::clearInstallMarker(fixture.root); // nothing left to delete: quiet
        QVERIFY(QFileInfo::exists(other));
    }

    // Covers a link in place of the folder and then one in place of the file. In both cases
    // writing fails, and clearing must not touch what the link points to.
    void linksRefused()
    {
        MarkerFixture fixture;
        const QString elsewhere = fixture.sandbox.path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        // Bears the marker's own file name, so following the folder link would overwrite or delete
        // exactly this file and the change would show.
        QVERIFY(Sandbox::writeFile(elsewhere + QStringLiteral("/install.marker.json"), "precious"));

        // The marker folder is a link.
        QVERIFY(QFile::link(elsewhere, fixture.root + QStringLiteral("/.Zentrova")));
        QString error;
        QVERIFY(!fixture.write(&error));
        QCOMPARE(error, QStringLiteral("Failed to create the install marker directory."));
        UpdateCore::clearInstallMarker(fixture.root);
        QCOMPARE(Sandbox::readFile(elsewhere + QStringLiteral("/install.marker.json")), QByteArray("precious"));
        QVERIFY(QFileInfo(fixture.root + QStringLiteral("/.Zentrova")).isSymLink());
        // Removes the link, not its target, to make room for the real folder that the second case
        // needs.
        QVERIFY(QFile::remove(fixture.root + QStringLiteral("/.Zentrova")));

        // The marker itself is a link.
        QVERIFY(QDir().mkpath(fixture.root + QStringLiteral("/.Zentrova")));
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/install.marker.json"), fixture.markerPath));
        // The folder is genuine now, so the folder step passes and the failure comes from the file
        // step, with its own message.
        QVERIFY(!fixture.write(&error));
        QCOMPARE(error, QStringLiteral("Failed to write the install marker file."));
        QCOMPARE(Sandbox::readFile(elsewhere + QStringLiteral("/install.marker.json")), QByteArray("precious"));
        // Attributes set through the link would land on the target, so the target is checked for
        // Hidden as well as for its content.
        uint32_t attributes = 0;
        QCOMPARE(Platform::getFileAttributes(
                     (elsewhere + QStringLiteral("/install.marker.json")).toStdWString(), &attributes),
            0u);
        QVERIFY(!(attributes & Platform::FileAttribute::Hidden));

        // Clearing removes the link as itself.
        UpdateCore::clearInstallMarker(fixture.root);
        QVERIFY(!QFileInfo(fixture.markerPath).isSymLink());
        QCOMPARE(Sandbox::readFile(elsewhere + QStringLiteral("/install.marker.json")), QByteArray("precious"));
    }

    // A FIFO planted at the marker is neither read nor written through, and never holds the writer.
    void fifoAtTheMarkerFailsAtOnce()
    {
        MarkerFixture fixture;
        QVERIFY(QDir().mkpath(fixture.root + QStringLiteral("/.Zentrova")));
        // Opening a FIFO in the ordinary blocking way waits until the other end is opened, and
        // nobody opens it here.
        QCOMPARE(::mkfifo(QFile::encodeName(fixture.markerPath).constData(), 0600), 0);
        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY(!fixture.write(&error));
        QCOMPARE(error, QStringLiteral("Failed to write the install marker file."));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        struct stat info { };
        // lstat looks at the entry itself without opening it. The refused write has to leave the
        // FIFO in place, not replace it with a regular file.
        QCOMPARE(::lstat(QFile::encodeName(fixture.markerPath).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    }

    // Injects faults into single file operations and checks the message and the state on disk
    // after each. The steps build on each other: the first leaves no folder, and the good write
    // after it supplies the content for the later comparisons.
    void failures()
    {
        MarkerFixture fixture;
        const QString folder = fixture.root + QStringLiteral("/.Zentrova");
        QString error;

        Platform::Faults::add("file.createFolder", 5, true, folder.toStdWString());
        QVERIFY(!fixture.write(&error));
        QCOMPARE(error, QStringLiteral("Failed to create the install marker directory."));
        QVERIFY(!QFileInfo::exists(folder));

        // Succeeds on the same folder, so the fault above must be used up by the one failed
        // attempt.
        QVERIFY(fixture.write());
        const QByteArray written = Sandbox::readFile(fixture.markerPath);
        Platform::Faults::add("file.openWrite", 32, true, fixture.markerPath.toStdWString());
        QVERIFY(!fixture.write(&error));
        QCOMPARE(error, QStringLiteral("Failed to write the install marker file."));
        QCOMPARE(Sandbox::readFile(fixture.markerPath), written); // unchanged

        // A full disk is named as the cause.
        Platform::Faults::add("file.write", 112, true, fixture.markerPath.toStdWString());
        QVERIFY(!fixture.write(&error));
        QCOMPARE(
            error, QStringLiteral("Failed to persist the install marker file. There is not enough space on the disk."));
        // Unlike a failed open, a failed write does not keep the old content: what can be read
        // afterwards is shorter than the earlier marker.
        QVERIFY(Sandbox::readFile(fixture.markerPath).size() < written.size());

        // A record without an install path writes nothing anywhere.
        fixture.state.installPath.clear();
        const QString previous = QDir::currentPath();
        // With an empty install path, a careless join gives either ".Zentrova", relative to the
        // current folder, or "/.Zentrova". Working inside the sandbox makes the first one
        // detectable and keeps it there.
        QVERIFY(QDir::setCurrent(fixture.sandbox.root()));
        const bool written2 = fixture.write(&error);
        // Restored before the result is checked, because a failing QVERIFY returns from the test
        // and would leave later tests in the sandbox folder.
        QDir::setCurrent(previous);
        QVERIFY(!written2);
        QCOMPARE(error, QStringLiteral("Failed to create the install marker directory."));
        QVERIFY(!QFileInfo::exists(fixture.sandbox.path(QStringLiteral(".Zentrova"))));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/.Zentrova")));
    }

    // An ordinary user's marker in their own installation carries exactly hidden and
    // not-content-indexed.
    void ordinaryUser()
    {
        // Has to come first, so that nothing is set up where a second user cannot be had.
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        const QString root = user.localAppData() + QStringLiteral("/Programs/Zentrova");
        // mkpath creates the folders as the test's own user, so both Programs and the root below
        // it are handed over before the helper runs.
        QVERIFY(QDir().mkpath(root) && user.own(QFileInfo(root).path()) && user.own(root));
        QByteArray output;
        QVERIFY2(user.runHelper({ QStringLiteral("user-marker"), root }, &output) == 0, output.constData());
        const QString marker = root + QStringLiteral("/.Zentrova/install.marker.json");
        uint32_t attributes = 0;
        QCOMPARE(Platform::getFileAttributes(marker.toStdWString(), &attributes), 0u);
        QCOMPARE(attributes, Platform::FileAttribute::Hidden | Platform::FileAttribute::NotContentIndexed);
        // Shows that the marker was created under the ordinary user's identity and not by the test
        // process.
        QCOMPARE(QFileInfo(marker).ownerId(), user.uid());
    }
};

// Supplies main() with a core application only, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestInstallMarker)
#include "tst_installmarker.moc"
