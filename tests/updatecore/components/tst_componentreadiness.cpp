/*
 * Checks the JSON readiness record that an updater component keeps in the Status folder under its
 * updater root: where it lives, how it is written, read back, waited for and cleared. A typical
 * test fills a state, passes it to the writer, then inspects the file either as raw JSON or
 * through the reader. Others put something unexpected at the record's path first and check both
 * the error text and what is left on disk. Tests that touch the disk make their own Sandbox, so
 * they share no state and do not depend on running order.
 */
#include "componentreadiness.h"
#include "componentreadinesswait.h"
#include "hashverifier.h"
#include "installedexecutable.h"
#include "sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

using UpdateCore::InstallScope;
using UpdateCore::UpdaterComponent;
using UpdateCore::UpdaterComponentReadinessState;

// Gives a background updater state with the hash, component version, session id and both times
// left unset, so a test using it as is also checks what the writer fills in. The trailing slash on
// the install root and the spaces around the version are there to be normalised.
UpdaterComponentReadinessState sampleRecord(const QString& root)
{
    UpdaterComponentReadinessState state;
    state.component = UpdaterComponent::BackgroundUpdater;
    state.scope = InstallScope::LocalMachine;
    state.launchMode = QStringLiteral("service");
    state.installRoot = QStringLiteral("/opt/Zentrova/");
    state.updaterRoot = root;
    state.updaterHome = QStringLiteral("/opt/Zentrova/updater");
    state.processPath = QStringLiteral(ZENTROVA_TEST_HELPER);
    state.installedVersion = QStringLiteral(" 1.2.0 ");
    state.pid = 4321;
    return state;
}

// Parses without reporting errors: a missing or malformed file gives an empty object, whose values
// all read as empty strings. A comparison with a non-empty value therefore also proves that the
// file was there and parsed.
QJsonObject recordObject(const QString& path)
{
    return QJsonDocument::fromJson(Sandbox::readFile(path)).object();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself but
// supplies the rows for the slot of the same name, which then runs once per row.
class TestComponentReadiness : public QObject {
    Q_OBJECT

private slots:
    void labelsAndPaths()
    {
        QCOMPARE(UpdateCore::updaterComponentLabel(UpdaterComponent::BackgroundUpdater),
            QStringLiteral("background updater"));
        QCOMPARE(UpdateCore::updaterComponentLabel(UpdaterComponent::Notifier), QStringLiteral("notifier"));
        // A value outside the enum falls back to the notifier instead of giving an empty label;
        // the file name below does the same for the value 5.
        QCOMPARE(UpdateCore::updaterComponentLabel(UpdaterComponent(7)), QStringLiteral("notifier"));
        // The root is trimmed, backslashes become slashes and the trailing slash goes, so "
        // /var/zv\runtime/ " ends up as /var/zv/runtime before the folder and file name are added.
        QCOMPARE(UpdateCore::updaterReadinessFilePath(
                     QStringLiteral(" /var/zv\\runtime/ "), UpdaterComponent::BackgroundUpdater),
            QStringLiteral("/var/zv/runtime/Status/Kestrad.ready.json"));
        QCOMPARE(UpdateCore::updaterReadinessFilePath(QStringLiteral("/var/zv/x/../runtime"), UpdaterComponent(5)),
            QStringLiteral("/var/zv/runtime/Status/Vellion.ready.json"));
        QCOMPARE(UpdateCore::updaterReadinessDirectory(QStringLiteral("/var/zv/runtime")),
            QStringLiteral("/var/zv/runtime/Status"));
        // A blank root must give no path at all; otherwise the result would point at a Status
        // folder unrelated to any updater root.
        QVERIFY(UpdateCore::updaterReadinessFilePath(QStringLiteral("  "), UpdaterComponent::Notifier).isEmpty());
    }

    void writeCompletesTheRecord()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime/root"));
        // Neither the root nor its parent exists yet, so the write below also has to create the
        // whole folder chain.
        QVERIFY(!QFileInfo::exists(root));
        // Starting with a non-empty text shows that a successful call clears the caller's error
        // rather than leaving it untouched.
        QString error = QStringLiteral("stale");
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QVERIFY2(UpdateCore::writeUpdaterComponentReadiness(sampleRecord(root), &error), qPrintable(error));
        QVERIFY(error.isEmpty());

        const QString path = root + QStringLiteral("/Status/Kestrad.ready.json");
        const QByteArray bytes = Sandbox::readFile(path);
        // The record is indented by four spaces and uses CRLF line ends. QJsonObject keeps its
        // keys sorted, which is why binary_sha256 comes first.
        QVERIFY(bytes.startsWith("{\r\n    \"binary_sha256\": \""));
        // Equal counts mean that no line feed stands without a carriage return before it.
        QCOMPARE(bytes.count("\n"), bytes.count("\r\n"));
        // One opening brace, fourteen members and one closing brace make 16 lines, so the closing
        // brace is followed by a line break too.
        QCOMPARE(bytes.count("\r\n"), 16); // braces and fourteen members, one a line

        const QJsonObject object = recordObject(path);
        QCOMPARE(object.keys(),
            QStringList({ "binary_sha256", "component", "component_version", "heartbeat_utc", "install_root",
                "installed_version", "launch_mode", "pid", "process_path", "ready_since_utc", "scope", "session_id",
                "updater_home", "updater_root" }));
        // Numbers such as the pid are stored as strings as well. The reader depends on this,
        // because it ignores JSON numbers, as lenientReading shows.
        for (const QString& key : object.keys())
            QVERIFY2(object.value(key).isString(), qPrintable(key));
        QCOMPARE(object.value("binary_sha256").toString(),
            HashVerifier::computeSha256(QStringLiteral(ZENTROVA_TEST_HELPER)));
        // The comparison above would also hold if both hashes were empty, so this makes sure the
        // helper really was hashed.
        QVERIFY(!object.value("binary_sha256").toString().isEmpty());
        // The stored name of the background updater is "service", not the label used in messages.
        // It only happens to equal the launch mode of the sample.
        QCOMPARE(object.value("component").toString(), QStringLiteral("service"));
        QCOMPARE(object.value("component_version").toString(),
            UpdateCore::componentFileVersion(QStringLiteral(ZENTROVA_TEST_HELPER)));
        QCOMPARE(object.value("install_root").toString(), QStringLiteral("/opt/Zentrova"));
        QCOMPARE(object.value("installed_version").toString(), QStringLiteral("1.2.0"));
        QCOMPARE(object.value("launch_mode").toString(), QStringLiteral("service"));
        QCOMPARE(object.value("pid").toString(), QStringLiteral("4321"));
        QCOMPARE(object.value("scope").toString(), QStringLiteral("local-machine"));
        // The sample sets no session id, so the writer puts in the session of the current process.
        QCOMPARE(object.value("session_id").toString(), QString::number(UpdateCore::currentProcessSessionId()));
        QCOMPARE(object.value("updater_root").toString(), root);
        // With neither time given, both members carry the same instant, so a fresh record never
        // has a heartbeat that differs from its start.
        QCOMPARE(object.value("heartbeat_utc"), object.value("ready_since_utc"));
        const QString readySince = object.value("ready_since_utc").toString();
        QVERIFY2(
            readySince.endsWith(QLatin1Char('Z')) && readySince.contains(QLatin1Char('.')), qPrintable(readySince));
        const QDateTime ready = QDateTime::fromString(readySince, Qt::ISODateWithMs);
        // The stamp must fall between the time taken before the write, with one millisecond of
        // slack, and a time taken after it.
        QVERIFY(ready >= before.addMSecs(-1) && ready <= QDateTime::currentDateTimeUtc());
    }

    // Values supplied by the caller win over the writer's defaults, though some are still tidied:
    // the hash is lower-cased and the component version trimmed, while the launch mode keeps its
    // spaces.
    void writeKeepsWhatIsGiven()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        UpdaterComponentReadinessState state = sampleRecord(root);
        state.component = UpdaterComponent::Notifier;
        state.launchMode = QStringLiteral(" notifier ");
        // No such executable exists, so the hash and version found in the record can only have
        // come from the state.
        state.processPath = sandbox.path(QStringLiteral("missing/Vellion.exe"));
        state.binarySha256 = QStringLiteral("ABCDEF");
        state.componentVersion = QStringLiteral(" 2.0.0.1 ");
        // Zero is a real session id and must be written as it is, not replaced by the current
        // session as an unset one is.
        state.sessionId = 0;
        // The zone is two hours ahead of UTC, so 12:00:00.005 local time is written as
        // 10:00:00.005Z.
        state.readySinceUtc = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0, 5), QTimeZone(7200));
        // This time has no milliseconds, yet it is written with .000, so the times keep one fixed
        // format.
        state.heartbeatUtc = QDateTime(QDate(2026, 3, 1), QTime(11, 0, 1), Qt::UTC);
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(state));

        const QJsonObject object = recordObject(root + QStringLiteral("/Status/Vellion.ready.json"));
        QCOMPARE(object.value("component").toString(), QStringLiteral("notifier"));
        QCOMPARE(object.value("launch_mode").toString(), QStringLiteral(" notifier "));
        QCOMPARE(object.value("binary_sha256").toString(), QStringLiteral("abcdef"));
        QCOMPARE(object.value("component_version").toString(), QStringLiteral("2.0.0.1"));
        QCOMPARE(object.value("session_id").toString(), QStringLiteral("0"));
        QCOMPARE(object.value("ready_since_utc").toString(), QStringLiteral("2026-03-01T10:00:00.005Z"));
        QCOMPARE(object.value("heartbeat_utc").toString(), QStringLiteral("2026-03-01T11:00:01.000Z"));

        // Without a readable executable, hash and version stay empty.
        state.binarySha256 = QStringLiteral("  ");
        // A hash made only of spaces counts as not given, just like the cleared version. The
        // writer then has only the missing executable to go by, and the write must still succeed.
        state.componentVersion.clear();
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(state));
        const QJsonObject missing = recordObject(root + QStringLiteral("/Status/Vellion.ready.json"));
        QCOMPARE(missing.value("binary_sha256").toString(), QString());
        QCOMPARE(missing.value("component_version").toString(), QString());
    }

    // Writes a state with untidy paths and a local time, then reads it back through the clean
    // root. Fields that the writer normalises are compared with the normalised value, the others
    // with what was put in.
    void roundTrip()
    {
        Sandbox sandbox;
        // The "./x/.." part and the trailing slash must collapse to plain "runtime", or the read
        // below would look in a different folder.
        UpdaterComponentReadinessState state = sampleRecord(sandbox.path(QStringLiteral("runtime/./x/..")) + "/");
        state.component = UpdaterComponent::Notifier;
        state.scope = InstallScope::CurrentUser;
        state.installRoot = QStringLiteral("  /opt\\Zentrova//app/ ");
        state.sessionId = 3;
        // One hour behind UTC, so 08:30:00.250 here is the instant 09:30:00.250Z.
        state.readySinceUtc = QDateTime(QDate(2026, 5, 2), QTime(8, 30, 0, 250), QTimeZone(-3600));
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(state));

        UpdaterComponentReadinessState read;
        QString error = QStringLiteral("stale");
        QVERIFY(UpdateCore::readUpdaterComponentReadiness(
            sandbox.path(QStringLiteral("runtime")), UpdaterComponent::Notifier, &read, &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(read.component, UpdaterComponent::Notifier);
        QCOMPARE(read.scope, InstallScope::CurrentUser);
        QCOMPARE(read.launchMode, state.launchMode);
        QCOMPARE(read.installRoot, QStringLiteral("/opt/Zentrova/app"));
        QCOMPARE(read.updaterRoot, sandbox.path(QStringLiteral("runtime")));
        QCOMPARE(read.updaterHome, state.updaterHome);
        QCOMPARE(read.processPath, state.processPath);
        QCOMPARE(read.binarySha256, HashVerifier::computeSha256(state.processPath));
        QCOMPARE(read.installedVersion, QStringLiteral("1.2.0"));
        QCOMPARE(read.componentVersion, UpdateCore::componentFileVersion(state.processPath));
        QCOMPARE(read.pid, qint64(4321));
        QCOMPARE(read.sessionId, qint64(3));
        // QDateTime compares instants, so this holds although the zone has changed; the next check
        // pins the zone to UTC.
        QCOMPARE(read.readySinceUtc, state.readySinceUtc);
        QCOMPARE(read.readySinceUtc.timeSpec(), Qt::UTC);
        // No heartbeat was set, so the writer stored the ready time in its place.
        QCOMPARE(read.heartbeatUtc, state.readySinceUtc);

        // Presence and shape only.
        QVERIFY(UpdateCore::readUpdaterComponentReadiness(
            sandbox.path(QStringLiteral("runtime")), UpdaterComponent::Notifier, nullptr, nullptr));
    }

    void writeFailures()
    {
        Sandbox sandbox;
        QString error;
        // A root of "/" and an empty root are both refused. Only the presence of an error is
        // checked for these two, not its wording.
        UpdaterComponentReadinessState state = sampleRecord(QStringLiteral("/"));
        QVERIFY(!UpdateCore::writeUpdaterComponentReadiness(state, &error));
        QVERIFY(!error.isEmpty());
        state.updaterRoot.clear();
        QVERIFY(!UpdateCore::writeUpdaterComponentReadiness(state, &error));
        QVERIFY(!error.isEmpty());

        // "Status" taken by a file.
        const QString blocked = sandbox.path(QStringLiteral("blocked"));
        QVERIFY(Sandbox::writeFile(blocked + QStringLiteral("/Status"), "file"));
        QVERIFY(!UpdateCore::writeUpdaterComponentReadiness(sampleRecord(blocked), &error));
        QCOMPARE(error, QStringLiteral("Failed to create the updater readiness directory."));

        // The record's name taken by a folder: the earlier content stays.
        const QString root = sandbox.path(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Status/Kestrad.ready.json")));
        QVERIFY(!UpdateCore::writeUpdaterComponentReadiness(sampleRecord(root), &error));
        QCOMPARE(error, QStringLiteral("Failed to open the updater readiness file for writing."));
        QVERIFY(QFileInfo(root + QStringLiteral("/Status/Kestrad.ready.json")).isDir());
        // Hidden files are listed as well, so a temporary file left behind by the failed write
        // would show up here.
        QCOMPARE(QDir(root + QStringLiteral("/Status")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A link planted at the record's name is replaced, never written through.
    void writeReplacesALink()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        const QString victim = sandbox.path(QStringLiteral("victim.txt"));
        QVERIFY(Sandbox::writeFile(victim, "keep"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Status")));
        const QString record = root + QStringLiteral("/Status/Kestrad.ready.json");
        // QFile::link takes the existing target first and the name of the new link second.
        QVERIFY(QFile::link(victim, record));

        QString error;
        QVERIFY2(UpdateCore::writeUpdaterComponentReadiness(sampleRecord(root), &error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(victim), QByteArray("keep"));
        QVERIFY(!QFileInfo(record).isSymLink());
        QCOMPARE(recordObject(record).value("pid").toString(), QStringLiteral("4321"));
    }

    // A Status folder that is a link is no folder of ours: nothing is written or deleted in its target.
    void statusFolderMustBeARealFolder()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        const QString elsewhere = sandbox.path(QStringLiteral("elsewhere"));
        // The file has the notifier's record name, so a clear that followed the link would find
        // exactly this file and delete it.
        QVERIFY(Sandbox::writeFile(elsewhere + QStringLiteral("/Vellion.ready.json"), "not ours"));
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::link(elsewhere, root + QStringLiteral("/Status")));

        QString error;
        QVERIFY(!UpdateCore::writeUpdaterComponentReadiness(sampleRecord(root), &error));
        QCOMPARE(error, QStringLiteral("Failed to create the updater readiness directory."));
        // A missing Status folder counts as already cleared, but a linked one must be reported as
        // a failure.
        QVERIFY(!UpdateCore::clearUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &error));
        QCOMPARE(error, QStringLiteral("Failed to clear the notifier readiness file."));
        // The single entry covers both calls: the write added no file to the target and the clear
        // removed none.
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList { "Vellion.ready.json" });
        QCOMPARE(Sandbox::readFile(elsewhere + QStringLiteral("/Vellion.ready.json")), QByteArray("not ours"));
    }

    // A FIFO or a link planted at the record, or a record far too large, never holds or misleads the reader;
    // the readiness wait then ends within its budget.
    void plantedRecordsAreRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fifo") << "fifo"
                              << "The notifier readiness file is not available.";
        QTest::newRow("link to a record") << "link"
                                          << "The notifier readiness file is not available.";
        QTest::newRow("oversized") << "oversized"
                                   << "The notifier readiness file is invalid.";
    }
    // Puts one kind of obstacle at the record's path, then runs the direct read and the wait
    // against it. Both must fail with the same text, so the wait passes on the reader's reason
    // instead of a general timeout message.
    void plantedRecordsAreRefusedAtOnce()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        const QString record = root + QStringLiteral("/Status/Vellion.ready.json");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Status")));
        if (kind == QLatin1String("fifo")) {
            // Opening a FIFO for reading normally blocks until a writer appears, and none ever
            // does here, so the reader has to turn it down without waiting.
            QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
        } else if (kind == QLatin1String("link")) {
            // The link leads to a complete notifier record, so nothing but the link itself can be
            // the reason for the refusal.
            UpdaterComponentReadinessState notifier = sampleRecord(sandbox.path(QStringLiteral("other")));
            notifier.component = UpdaterComponent::Notifier;
            QVERIFY(UpdateCore::writeUpdaterComponentReadiness(notifier));
            QVERIFY(QFile::link(sandbox.path(QStringLiteral("other/Status/Vellion.ready.json")), record));
        } else {
            // The content is well-formed JSON with a pid of 131072 digits, so its size, not its
            // syntax, is what makes it invalid.
            QVERIFY(Sandbox::writeFile(record, "{\"pid\": \"" + QByteArray(128 * 1024, '1') + "\"}"));
        }

        // Started before the direct read, so the limit at the end covers the read and the wait
        // together.
        QElapsedTimer timer;
        timer.start();
        UpdaterComponentReadinessState read;
        QString error;
        QVERIFY(!UpdateCore::readUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &read, &error));
        QCOMPARE(error, expected);
        // Nothing of the record may reach the caller; the linked one, for example, holds pid 4321.
        QCOMPARE(read.pid, qint64(0));

        UpdateCore::UpdaterComponentExpectation expectation;
        expectation.component = UpdaterComponent::Notifier;
        expectation.updaterRoot = root;
        expectation.processPath = QStringLiteral(ZENTROVA_TEST_HELPER);
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expectation, 300, 100, &error));
        QCOMPARE(error, expected);
        // The limit is far above the 300 given to the wait, so a slow machine does not fail the
        // test.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    // A missing file and an empty one both have empty content, so the separate "present" column
    // tells them apart. They lead to different errors: "not available" for the first, "invalid"
    // for the second.
    void unreadableRecords_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << false << QByteArray() << "The notifier readiness file is not available.";
        QTest::newRow("empty") << true << QByteArray() << "The notifier readiness file is invalid.";
        QTest::newRow("array") << true << QByteArray("[]") << "The notifier readiness file is invalid.";
        QTest::newRow("garbage") << true << QByteArray("{\"pid\": \"1\"") << "The notifier readiness file is invalid.";
    }
    void unreadableRecords()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        if (present)
            QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Status/Vellion.ready.json"), content));
        UpdaterComponentReadinessState read;
        // Old values are put in first to show that a failed read resets the caller's state instead
        // of leaving data from an earlier read.
        read.pid = 9;
        read.sessionId = 9;
        read.launchMode = QStringLiteral("stale");
        QString error;
        QVERIFY(!UpdateCore::readUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &read, &error));
        QCOMPARE(error, expected);
        QCOMPARE(read.pid, qint64(0));
        // After a failure the session id is -1, whereas a readable record without a session_id
        // gives 0, as the first row of lenientReading shows.
        QCOMPARE(read.sessionId, qint64(-1));
        QVERIFY(read.launchMode.isEmpty());
        QVERIFY(!read.readySinceUtc.isValid());
    }

    // Every row is a JSON object and must read successfully; a missing or unusable member only
    // falls back to its own default. The component and scope columns hold the enum values as
    // integers.
    void lenientReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("component");
        QTest::addColumn<int>("scope");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<qint64>("session");
        QTest::addColumn<QString>("readySince");
        QTest::newRow("nothing") << QByteArray("{}") << 0 << 0 << qint64(0) << qint64(0) << QString();
        QTest::newRow("numbers are not read")
            << QByteArray(R"({"pid": 1234, "session_id": 2})") << 0 << 0 << qint64(0) << qint64(0) << QString();
        // Names are trimmed and compared without regard to case, so " Notifier " is recognised.
        // "machine" is accepted beside the "local-machine" that the writer uses, and a negative
        // session id is kept.
        QTest::newRow("letter case and aliases")
            << QByteArray(R"({"component": " Notifier ", "scope": "machine", "pid": "77", "session_id": "-1",
                "ready_since_utc": "2026-01-02T03:04:05Z"})")
            << 1 << 2 << qint64(77) << qint64(-1) << QStringLiteral("2026-01-02T03:04:05.000Z");
        // The values "x1" and "yesterday" parse as neither a number nor a time, so the pid becomes
        // 0 and the ready time stays invalid.
        QTest::newRow("unexpected values")
            << QByteArray(R"({"component": "background", "scope": "everyone", "pid": "x1",
                "ready_since_utc": "yesterday"})")
            << 0 << 0 << qint64(0) << qint64(0) << QString();
    }
    // The file is always the background updater's, yet the component comes from the JSON: the row
    // naming the notifier gives 1 although the background updater was asked for.
    void lenientReading()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, component);
        QFETCH(int, scope);
        QFETCH(qint64, pid);
        QFETCH(qint64, session);
        QFETCH(QString, readySince);
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Status/Kestrad.ready.json"), json));
        UpdaterComponentReadinessState read;
        QVERIFY(UpdateCore::readUpdaterComponentReadiness(root, UpdaterComponent::BackgroundUpdater, &read));
        QCOMPARE(int(read.component), component);
        QCOMPARE(int(read.scope), scope);
        QCOMPARE(read.pid, pid);
        QCOMPARE(read.sessionId, session);
        // An invalid time is turned into an empty string to match the rows that expect none.
        QCOMPARE(read.readySinceUtc.isValid() ? read.readySinceUtc.toUTC().toString(Qt::ISODateWithMs) : QString(),
            readySince);
        QVERIFY(read.processPath.isEmpty());
        // No row has a heartbeat, and the reader does not derive one even where the ready time is
        // valid. Only the writer copies the ready time across.
        QVERIFY(!read.heartbeatUtc.isValid());
    }

    // A reader polling while records of two sizes replace each other never sees half of one.
    void concurrentReaderSeesWholeRecords()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        UpdaterComponentReadinessState small = sampleRecord(root);
        small.processPath.clear();
        // Both records carry this hash, so the reader thread can check any complete record without
        // knowing which of the two it met. They differ in the installed version, 5 characters
        // after trimming against 4000.
        small.binarySha256 = QStringLiteral("aa");
        small.componentVersion = QStringLiteral("1.0.0.0");
        UpdaterComponentReadinessState large = small;
        large.installedVersion = QString(4000, QLatin1Char('9'));
        // A first record has to exist before the thread starts, because the reader counts a
        // missing file as broken.
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(small));

        std::atomic_bool done { false };
        std::atomic_int reads { 0 };
        std::atomic_int broken { 0 };
        std::thread reader([&] {
            while (!done) {
                UpdaterComponentReadinessState read;
                // A failed read counts as well as a wrong hash, so even a short gap in which the
                // file is absent between two writes would be noticed.
                if (!UpdateCore::readUpdaterComponentReadiness(root, UpdaterComponent::BackgroundUpdater, &read)
                    || read.binarySha256 != QLatin1String("aa"))
                    ++broken;
                ++reads;
            }
        });
        // Even rounds write the large record and odd ones the small, so starting from the small
        // one each write changes the size of the file.
        for (int i = 0; i < 200; ++i)
            QVERIFY(UpdateCore::writeUpdaterComponentReadiness(i % 2 ? small : large));
        // The flag must be set before joining, since the reader loops until it sees it.
        done = true;
        reader.join();
        // Without at least one read, a count of zero broken records would prove nothing.
        QVERIFY(reads > 0);
        QCOMPARE(broken.load(), 0);
    }

    // Clearing is about the end state: with no record there, or with an empty root, it succeeds
    // and empties the error. Each component's record is cleared on its own, so the background
    // updater's file survives the notifier's clear.
    void clear()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("runtime"));
        QString error = QStringLiteral("stale");
        QVERIFY(UpdateCore::clearUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(UpdateCore::clearUpdaterComponentReadiness(QString(), UpdaterComponent::Notifier, &error));

        UpdaterComponentReadinessState notifier = sampleRecord(root);
        notifier.component = UpdaterComponent::Notifier;
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(notifier));
        QVERIFY(UpdateCore::writeUpdaterComponentReadiness(sampleRecord(root)));
        QVERIFY(UpdateCore::clearUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &error));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/Status/Vellion.ready.json")));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/Status/Kestrad.ready.json")));

        // Something that cannot be removed as a file stays, with the error.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Status/Vellion.ready.json/inner")));
        QVERIFY(!UpdateCore::clearUpdaterComponentReadiness(root, UpdaterComponent::Notifier, &error));
        QCOMPARE(error, QStringLiteral("Failed to clear the notifier readiness file."));
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/Status/Vellion.ready.json")));
    }
};

// Supplies a main function with a QCoreApplication, so no display is needed. The moc output is
// included after it because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestComponentReadiness)
#include "tst_componentreadiness.moc"
