/*
 * Checks the wait that accepts or rejects an updater component's readiness record, by its return
 * value and by its exact error text. Most tests pass in hooks for sleeping, reading the record and
 * querying the process, so data in memory decides the result and no real time passes. A scenario
 * starts with expectation, record and process identity in agreement; a test then changes one side
 * and runs a single attempt. The last two tests write real records below a sandbox folder, and the
 * final one also starts helper processes and leaves the hooks at their defaults.
 */
#include "componentreadinesswait.h"
#include "hashverifier.h"
#include "helperprogram.h"
#include "installedexecutable.h"
#include "sandbox.h"

#include <platform/faults.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <functional>

namespace {

using UpdateCore::InstallScope;
using UpdateCore::UpdaterComponent;
using UpdateCore::UpdaterComponentExpectation;
using UpdateCore::UpdaterComponentReadinessState;

// The half second matters: one millisecond earlier is 10:00:00.499, still in the same second, so a
// comparison by whole seconds would miss a record that is stale by that little.
const QDateTime kLaunch(QDate(2026, 5, 4), QTime(10, 0, 0, 500), Qt::UTC);

// A live process as the identity hook reports it.
struct Identity {
    // The defaults describe a successful query in session 3, the session that matchingScenario
    // expects. Only the image path has to be filled in before the identity agrees with the rest.
    bool ok = true;
    QString imagePath;
    qint64 sessionId = 3;
    QString error;
};

// Holds everything the hooks in waitOnce hand out. A case can change what is expected, what the
// record claims or what the process shows, and leave the other two as they were.
struct Scenario {
    UpdaterComponentExpectation expected;
    UpdaterComponentReadinessState record;
    Identity identity;
};

// An expectation and a record that match in every field, for a copy of the helper program.
Scenario matchingScenario(const QString& executable)
{
    // The order is expectation first, then the record copied from it, so that the two agree
    // whatever path the sandbox gives.
    Scenario s;
    UpdaterComponentExpectation& e = s.expected;
    e.component = UpdaterComponent::Notifier;
    e.scope = InstallScope::CurrentUser;
    e.launchMode = QStringLiteral("notifier");
    // The two roots are plain text here, compared but not created. A test that writes a real
    // record has to move updaterRoot into its sandbox first.
    e.installRoot = QStringLiteral("/opt/Zentrova");
    e.updaterRoot = QStringLiteral("/var/zv/runtime");
    e.updaterHome = QFileInfo(executable).absolutePath();
    e.processPath = executable;
    // Hashed from the real copy, because the wait also checks the file on disk against this value
    // and a made-up hash would be refused.
    e.binarySha256 = HashVerifier::computeSha256(executable);
    e.installedVersion = QStringLiteral("1.2.0");
    e.sessionId = 3;
    e.notBeforeUtc = kLaunch;

    // Copying from the expectation rather than repeating the literals keeps both sides equal when
    // a value above is edited.
    UpdaterComponentReadinessState& r = s.record;
    r.component = e.component;
    r.scope = e.scope;
    r.launchMode = e.launchMode;
    r.installRoot = e.installRoot;
    r.updaterRoot = e.updaterRoot;
    r.updaterHome = e.updaterHome;
    r.processPath = e.processPath;
    r.binarySha256 = e.binarySha256;
    r.installedVersion = e.installedVersion;
    // The expectation has no field for this version, so it is read from the executable, which is
    // also what the recorded version has to agree with.
    r.componentVersion = UpdateCore::componentFileVersion(executable);
    // A made-up identifier. The identity hook answers for whatever pid it is given, so no such
    // process has to exist; the accepted cases check that this number reached the hook.
    r.pid = 4242;
    r.sessionId = 3;
    // Ready one second after the launch, at 10:00:01.500, and so clearly on the accepted side of
    // notBeforeUtc.
    r.readySinceUtc = kLaunch.addSecs(1);
    r.heartbeatUtc = r.readySinceUtc;

    s.identity.imagePath = executable;
    return s;
}

// One attempt (time-out 0) over the scenario through the reader and identity hooks.
bool waitOnce(const Scenario& s, QString* error, qint64* queriedPid = nullptr)
{
    // With a time-out of 0 there is no budget to sleep in, so a call of the sleep hook is an error
    // in itself. QFAIL returns only from the lambda, but it still marks the test as failed.
    return UpdateCore::waitForUpdaterComponentReadiness(
        s.expected, 0, 250, error, [](int) { QFAIL("no sleep with a time-out of 0"); },
        [&](const QString& root, UpdaterComponent component, UpdaterComponentReadinessState* out, QString*) {
            // Refuses to deliver unless the wait asks with the expected root and component. A
            // wrong argument then shows up as a case that fails, instead of being hidden by a hook
            // that answers everything.
            if (root != s.expected.updaterRoot || component != s.expected.component)
                return false;
            *out = s.record;
            return true;
        },
        [&](qint64 pid, QString* imagePath, qint64* sessionId, QString* identityError) {
            // Noted before the answer is given, so the caller learns which pid was asked for even
            // when the query is set to fail.
            if (queriedPid)
                *queriedPid = pid;
            *imagePath = s.identity.imagePath;
            *sessionId = s.identity.sessionId;
            *identityError = s.identity.error;
            // The outputs are filled in before a failure is returned too, which lets a case fail
            // with a text of its own or with an empty one.
            return s.identity.ok;
        });
}

QString placeHelper(const Sandbox& sandbox, const QString& relative)
{
    // A QVERIFY cannot be used in a function that returns a value, so a failed copy is reported as
    // an empty path. Callers must check for it before they build a scenario.
    const QString path = sandbox.path(relative);
    return HelperProgram::copyTo(path) ? path : QString();
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot named before that ending, which then runs once for each row.
class TestComponentReadinessWait : public QObject {
    Q_OBJECT

private slots:
    // Runs a table of small changes to an otherwise matching scenario. Each refusal has to give
    // its own text, and the cases in between show which differences are tolerated, such as letter
    // case or an expected value left blank.
    void eachCheckFailsWithItsText()
    {
        Sandbox sandbox;
        const QString executable = placeHelper(sandbox, QStringLiteral("home/Vellion"));
        QVERIFY(!executable.isEmpty());
        const QString otherCopy = placeHelper(sandbox, QStringLiteral("other/Vellion"));
        QVERIFY(!otherCopy.isEmpty());
        // Nothing is ever copied to this path, so it stands for an executable that has
        // disappeared.
        const QString missing = sandbox.path(QStringLiteral("gone/Vellion"));
        // Built here because the text contains the sandbox path, which is known only at run time
        // and is shown with the platform's own separators.
        const QString hashMismatch
            = QStringLiteral("The updater component binary hash does not match the trusted deployment payload: %1")
                  .arg(QDir::toNativeSeparators(executable));

        using Mutation = std::function<void(Scenario&)>;
        // Mutations that capture refer to locals of this slot, which outlive the loop below. An
        // empty error text also serves as the expected verdict, so a case needs no separate flag.
        const struct {
            const char* name;
            Mutation mutate;
            QString error; // empty: the record is accepted
        } cases[] = {
            { "all fields match", [](Scenario&) {}, {} },
            { "component", [](Scenario& s) { s.record.component = UpdaterComponent::BackgroundUpdater; },
                "A readiness record for the wrong component was detected." },
            { "scope", [](Scenario& s) { s.record.scope = InstallScope::LocalMachine; },
                "A readiness record for the wrong install scope was detected." },
            { "any scope when unknown",
                [](Scenario& s) {
                    // An unknown expected scope turns the comparison off: LocalMachine passes
                    // here, although the case before the previous line of the table refuses it
                    // against CurrentUser.
                    s.expected.scope = InstallScope::Unknown;
                    s.record.scope = InstallScope::LocalMachine;
                },
                {} },
            { "launch mode", [](Scenario& s) { s.record.launchMode = QStringLiteral("background"); },
                "A readiness record for the wrong launch mode was detected." },
            { "launch mode ignoring case and blanks",
                [](Scenario& s) { s.expected.launchMode = QStringLiteral(" NOTIFIER "); }, {} },
            { "install root", [](Scenario& s) { s.record.installRoot = QStringLiteral("/opt/Other"); },
                "A readiness record reported the wrong install root." },
            { "runtime root", [](Scenario& s) { s.record.updaterRoot = QStringLiteral("/var/zv/other"); },
                "A readiness record reported the wrong updater runtime root." },
            { "updater home", [](Scenario& s) { s.record.updaterHome = QStringLiteral("/opt/Zentrova/updater"); },
                "A readiness record reported the wrong updater home." },
            { "process path", [&](Scenario& s) { s.record.processPath = otherCopy; },
                "A readiness record reported the wrong process path." },
            { "paths compare normalized and ignoring case",
                [](Scenario& s) {
                    s.record.installRoot = QStringLiteral("\\OPT\\zentrova\\");
                    // Only the record's spelling changes. The expected path and the process image
                    // keep the real one, so this case tests the comparison alone.
                    s.record.processPath = s.record.processPath.toLower().replace(QLatin1Char('/'), QLatin1Char('\\'));
                    // The added /./ names the same folder, so the paths match only if they are
                    // cleaned before they are compared.
                    s.record.updaterHome = s.record.updaterHome.toUpper() + QStringLiteral("/./");
                },
                {} },
            { "blank expected paths are not compared",
                [&](Scenario& s) {
                    // Blanks alone and a cleared string both count as not given. The record may
                    // then hold an unrelated path, as for the install root, or none, as for the
                    // updater home.
                    s.expected.installRoot = QStringLiteral("  ");
                    s.expected.updaterHome.clear();
                    s.record.installRoot = QStringLiteral("/elsewhere");
                    s.record.updaterHome.clear();
                },
                {} },
            { "installed version", [](Scenario& s) { s.record.installedVersion = QStringLiteral("1.1.0"); },
                "A readiness record reported the wrong installed version." },
            { "component hash", [](Scenario& s) { s.record.binarySha256 = QString(64, QLatin1Char('a')); },
                "A readiness record reported the wrong component hash." },
            { "hash ignoring case", [](Scenario& s) { s.expected.binarySha256 = s.expected.binarySha256.toUpper(); },
                {} },
            { "record session", [](Scenario& s) { s.record.sessionId = 4; },
                "A readiness record reported the wrong Windows session." },
            { "no timestamp", [](Scenario& s) { s.record.readySinceUtc = QDateTime(); },
                "The readiness record did not include a valid timestamp." },
            { "one millisecond before the launch", [](Scenario& s) { s.record.readySinceUtc = kLaunch.addMSecs(-1); },
                "A stale readiness record was detected from an earlier process start." },
            { "exactly at the launch", [](Scenario& s) { s.record.readySinceUtc = kLaunch; }, {} },
            { "no launch time",
                [](Scenario& s) {
                    // An invalid date as the lower bound switches the staleness check off, so a
                    // record from 4 May 2023, three years before the launch, is accepted.
                    s.expected.notBeforeUtc = QDateTime();
                    s.record.readySinceUtc = kLaunch.addYears(-3);
                },
                {} },
            { "executable changed on disk",
                [](Scenario& s) { s.expected.binarySha256 = s.record.binarySha256 = QString(64, QLatin1Char('b')); },
                hashMismatch },
            { "executable missing",
                [&](Scenario& s) {
                    // All three paths move together. Otherwise a path comparison could refuse the
                    // record and the check for the file itself would not be the one that answers.
                    s.expected.processPath = s.record.processPath = s.identity.imagePath = missing;
                    // The hashes are emptied on both sides so that they still agree and the
                    // missing file remains the only difference.
                    s.expected.binarySha256 = s.record.binarySha256 = QString();
                },
                QStringLiteral("The updater component binary is missing: %1").arg(QDir::toNativeSeparators(missing)) },
            { "component version", [](Scenario& s) { s.record.componentVersion = QStringLiteral("9.9.9.9"); },
                "The readiness record reported a mismatched component version." },
            { "no recorded component version", [](Scenario& s) { s.record.componentVersion = QStringLiteral(" "); },
                {} },
            { "process gone with its text",
                [](Scenario& s) {
                    // The text of the identity hook has to come through unchanged. The next case
                    // fails without a text and gets the general one instead.
                    s.identity.ok = false;
                    s.identity.error = QStringLiteral("The readiness process is not running anymore.");
                },
                "The readiness process is not running anymore." },
            { "process query fails silently", [](Scenario& s) { s.identity.ok = false; },
                "The readiness process is no longer available." },
            { "process from another copy", [&](Scenario& s) { s.identity.imagePath = otherCopy; },
                "A stale process from the wrong path was detected." },
            { "process at the path in other letter case",
                [](Scenario& s) {
                    // Only the file name changes, from Vellion to VELLION. Unlike the paths in the
                    // record, the image path of the running process has to match in letter case
                    // too.
                    const QFileInfo image(s.identity.imagePath);
                    s.identity.imagePath = image.path() + QLatin1Char('/') + image.fileName().toUpper();
                },
                "A stale process from the wrong path was detected." },
            { "process in another session", [](Scenario& s) { s.identity.sessionId = -1; },
                "A stale process from the wrong session was detected." },
            { "any session when none is expected",
                [](Scenario& s) {
                    // An expected session of -1 means that none is asked for. Record and process
                    // may then name sessions 8 and 9, which do not even agree with each other.
                    s.expected.sessionId = -1;
                    s.record.sessionId = 8;
                    s.identity.sessionId = 9;
                },
                {} },
        };
        // Each round builds a fresh scenario, so a change made by one case cannot leak into the
        // next.
        for (const auto& c : cases) {
            Scenario scenario = matchingScenario(executable);
            c.mutate(scenario);
            // Preset so that a success which leaves the old text in place is noticed: an accepted
            // record has to clear it.
            QString error = QStringLiteral("stale");
            qint64 queriedPid = 0;
            const bool ok = waitOnce(scenario, &error, &queriedPid);
            // The verdict must be true exactly for the cases without a text. The first mismatch
            // ends the slot, and the case name tells which one it was.
            QVERIFY2(ok == c.error.isEmpty(), c.name);
            QVERIFY2(error == c.error, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), error)));
            // Checked only on success, because a refused record may fail before the process is
            // queried, and queriedPid would then still be 0.
            if (ok)
                QCOMPARE(queriedPid, scenario.record.pid);
        }
    }

    // The sleeps column lists the exact pauses. Together they use up the time-out, with a negative
    // one counted as 0, and the last is shortened when a full poll would go beyond it.
    void timeoutArithmetic_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("pollMs");
        QTest::addColumn<QList<int>>("sleeps");

        QTest::newRow("timeout 0: one attempt") << 0 << 250 << QList<int>();
        QTest::newRow("negative timeout counts as 0") << -5 << 250 << QList<int>();
        // Three polls of 300 use 900 of the 1000 ms, which leaves 100 for the last one.
        QTest::newRow("last step trimmed to the budget") << 1000 << 300 << QList<int>({ 300, 300, 300, 100 });
        // Two raised polls use 100 of the 120 ms. The last sleep is 20, so the lower limit of 50
        // applies to the poll interval and not to the trimmed rest.
        QTest::newRow("poll raised to 50 ms") << 120 << 20 << QList<int>({ 50, 50, 20 });
        QTest::newRow("negative poll raised to 50 ms") << 100 << -1 << QList<int>({ 50, 50 });
        // 40 sleeps of 250 ms make 10000 ms. One attempt comes before the first sleep, hence the
        // 41 in the row name.
        QList<int> forty;
        for (int i = 0; i < 40; ++i)
            forty << 250;
        QTest::newRow("10 s at 250 ms: 41 attempts") << 10000 << 250 << forty;
    }

    // The reader hook fails each time and numbers its text, while the sleep hook only notes the
    // duration. Even the 10 s row therefore finishes at once.
    void timeoutArithmetic()
    {
        QFETCH(int, timeoutMs);
        QFETCH(int, pollMs);
        QFETCH(QList<int>, sleeps);

        QList<int> slept;
        int reads = 0;
        QString error;
        UpdaterComponentExpectation expected;
        expected.component = UpdaterComponent::BackgroundUpdater;
        const bool ok = UpdateCore::waitForUpdaterComponentReadiness(
            expected, timeoutMs, pollMs, &error, [&](int ms) { slept << ms; },
            [&](const QString&, UpdaterComponent, UpdaterComponentReadinessState*, QString* readError) {
                *readError = QStringLiteral("attempt %1").arg(++reads);
                return false;
            },
            [](qint64, QString*, qint64*, QString*) { return true; });
        QVERIFY(!ok);
        QCOMPARE(slept, sleeps);
        // One attempt runs at the start and one after each sleep. For 1000 ms at 300 that is four
        // sleeps and five reads.
        QCOMPARE(reads, sleeps.size() + 1);
        QCOMPARE(error, QStringLiteral("attempt %1").arg(reads)); // the last attempt's text
    }

    // Covers what a series of attempts leaves behind: no text after a late success, the last known
    // text when later attempts say nothing, and a general text when there never was one.
    void lastTextAndSuccessAfterRetries()
    {
        Sandbox sandbox;
        const QString executable = placeHelper(sandbox, QStringLiteral("home/Kestrad"));
        QVERIFY(!executable.isEmpty());
        Scenario s = matchingScenario(executable);
        // Changed on both sides at once, so the scenario still matches.
        s.expected.component = s.record.component = UpdaterComponent::BackgroundUpdater;

        // Three misses, then a good record: success on the fourth attempt after three polls.
        int reads = 0;
        QList<int> slept;
        QString error = QStringLiteral("stale");
        // Shared by the waits below. It reports the expected image and session, so the process is
        // never the reason for a refusal.
        const auto identity = [&](qint64, QString* imagePath, qint64* sessionId, QString*) {
            *imagePath = executable;
            *sessionId = 3;
            return true;
        };
        QVERIFY(UpdateCore::waitForUpdaterComponentReadiness(
            s.expected, 10000, 250, &error, [&](int ms) { slept << ms; },
            [&](const QString&, UpdaterComponent, UpdaterComponentReadinessState* out, QString* readError) {
                // The count rises before the comparison: reads 1 to 3 miss and read 4 delivers the
                // record.
                if (++reads < 4) {
                    *readError = QStringLiteral("The background updater readiness file is not available.");
                    return false;
                }
                *out = s.record;
                return true;
            },
            identity));
        // Neither the preset text nor that of the three misses may survive the success.
        QVERIFY(error.isEmpty());
        QCOMPARE(reads, 4);
        // Only 750 of the 10000 ms are used, so the wait returns as soon as a record is good and
        // does not use up its budget.
        QCOMPARE(slept, QList<int>({ 250, 250, 250 }));

        // A failing attempt keeps its text when later attempts fail silently; with no text at
        // all the time-out text names the component.
        reads = 0;
        const auto silentAfterFirst
            = [&](const QString&, UpdaterComponent, UpdaterComponentReadinessState* out, QString* readError) {
                  // Only the first attempt gives a reason, through a record from a minute before
                  // the launch. The later ones fail without touching the text.
                  if (++reads == 1) {
                      *out = s.record;
                      out->readySinceUtc = kLaunch.addSecs(-60);
                      return true;
                  }
                  Q_UNUSED(readError);
                  return false;
              };
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(
            s.expected, 200, 100, &error, [](int) {}, silentAfterFirst, identity));
        QCOMPARE(error, QStringLiteral("A stale readiness record was detected from an earlier process start."));
        // 200 ms at a poll of 100 gives attempts at 0, 100 and 200 ms.
        QCOMPARE(reads, 3);

        // error still holds the text of the wait before, so each round also shows that an old text
        // is replaced when no attempt supplies one.
        for (const UpdaterComponent component : { UpdaterComponent::BackgroundUpdater, UpdaterComponent::Notifier }) {
            UpdaterComponentExpectation expected;
            expected.component = component;
            QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(
                expected, 100, 50, &error, [](int) {},
                [](const QString&, UpdaterComponent, UpdaterComponentReadinessState*, QString*) { return false; },
                identity));
            QCOMPARE(error,
                QStringLiteral("The %1 did not report a healthy readiness state in time.")
                    .arg(UpdateCore::updaterComponentLabel(component)));
        }
    }

    // A record that the writer stored for a share or drive-letter installation satisfies a wait
    // that expects the installation in the form the caller gave: both sides clean a path by one rule.
    void writtenWindowsRootsPassTheWait_data()
    {
        QTest::addColumn<QString>("installRoot");
        QTest::addColumn<QString>("updaterHome");
        QTest::addColumn<QString>("stored");
        // The two leading slashes mark a share and must survive the cleaning, while doubled or
        // trailing separators elsewhere may go.
        QTest::newRow("share") << QStringLiteral("\\\\server\\share\\Zentrova")
                               << QStringLiteral("//server/share/Zentrova/updater/")
                               << QStringLiteral("//server/share/Zentrova");
        // A step above the drive root has nowhere to go and is dropped, so C:/../Zentrova is
        // stored as C:/Zentrova.
        QTest::newRow("above a drive root") << QStringLiteral("C:/../Zentrova") << QStringLiteral("C:\\..\\..\\updater")
                                            << QStringLiteral("C:/Zentrova");
    }
    // Writes the record with the real writer, reads it back to see the stored form, and then waits
    // with the expectation still in the caller's form.
    void writtenWindowsRootsPassTheWait()
    {
        QFETCH(QString, installRoot);
        QFETCH(QString, updaterHome);
        QFETCH(QString, stored);
        Sandbox sandbox;
        const QString executable = placeHelper(sandbox, QStringLiteral("home/Vellion"));
        QVERIFY(!executable.isEmpty());
        Scenario s = matchingScenario(executable);
        // The record goes to disk this time, so the runtime root has to be a folder inside the
        // sandbox.
        s.expected.updaterRoot = sandbox.path(QStringLiteral("runtime"));
        s.expected.installRoot = installRoot;
        s.expected.updaterHome = updaterHome;
        s.record.updaterRoot = s.expected.updaterRoot;
        s.record.installRoot = installRoot;
        s.record.updaterHome = updaterHome;
        QString error;
        QVERIFY2(UpdateCore::writeUpdaterComponentReadiness(s.record, &error), qPrintable(error));

        UpdaterComponentReadinessState written;
        QVERIFY(UpdateCore::readUpdaterComponentReadiness(s.expected.updaterRoot, s.expected.component, &written));
        QCOMPARE(written.installRoot, stored);
        // The empty reader hook leaves the reading to the default reader, which has to find the
        // file just written. The process stays faked, because pid 4242 belongs to no helper of
        // this test.
        QVERIFY2(UpdateCore::waitForUpdaterComponentReadiness(
                     s.expected, 0, 50, &error, {}, {},
                     [&](qint64, QString* imagePath, qint64* sessionId, QString*) {
                         *imagePath = executable;
                         *sessionId = s.identity.sessionId;
                         return true;
                     }),
            qPrintable(error));
    }

    // The default reader and process query against a real record of a real process.
    void realRecordAndProcess()
    {
        Sandbox sandbox;
        const QString executable = placeHelper(sandbox, QStringLiteral("home/Kestrad"));
        const QString otherCopy = placeHelper(sandbox, QStringLiteral("copy/Kestrad"));
        QVERIFY(!executable.isEmpty() && !otherCopy.isEmpty());
        const QString runtimeRoot = sandbox.path(QStringLiteral("runtime"));

        // Install root, updater home and installed version stay blank, so the real record can
        // leave them blank too.
        UpdaterComponentExpectation expected;
        expected.component = UpdaterComponent::BackgroundUpdater;
        expected.scope = InstallScope::CurrentUser;
        expected.launchMode = QStringLiteral("background");
        expected.updaterRoot = runtimeRoot;
        expected.processPath = executable;
        expected.binarySha256 = HashVerifier::computeSha256(executable);
        expected.sessionId = UpdateCore::currentProcessSessionId();
        // Taken before the helpers start and before a record is written, so that records published
        // later in this test are not older than the launch.
        expected.notBeforeUtc = QDateTime::currentDateTimeUtc();

        QString error;
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error));
        QCOMPARE(error, QStringLiteral("The background updater readiness file is not available."));

        QProcess process;
        QVERIFY(HelperProgram::start(&process, executable, { QStringLiteral("sleep"), QStringLiteral("60000") }));
        // A failing QVERIFY returns from the slot at once, and the guard still ends the helper.
        // Being declared after the process object, it runs before that object is destroyed.
        const auto cleanup = qScopeGuard([&] {
            process.kill();
            process.waitForFinished();
        });
        // A copy of the same program in another folder: the content is equal, so only the image
        // path tells the two processes apart.
        QProcess other;
        QVERIFY(HelperProgram::start(&other, otherCopy, { QStringLiteral("sleep"), QStringLiteral("60000") }));
        const auto cleanupOther = qScopeGuard([&] {
            other.kill();
            other.waitForFinished();
        });

        // Writes a record that differs between calls only in its pid. Hash, session and times are
        // not set here; the record that results from the write has to pass the checks on them.
        const auto publish = [&](qint64 pid) {
            UpdaterComponentReadinessState record;
            record.component = UpdaterComponent::BackgroundUpdater;
            record.scope = InstallScope::CurrentUser;
            record.launchMode = QStringLiteral("background");
            record.updaterRoot = runtimeRoot;
            record.processPath = executable;
            record.pid = pid;
            QString writeError;
            // On a failed write this marks the test as failed but leaves only the lambda, so the
            // slot goes on to the next wait.
            QVERIFY2(UpdateCore::writeUpdaterComponentReadiness(record, &writeError), qPrintable(writeError));
        };

        publish(process.processId());
        QVERIFY2(UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error), qPrintable(error));

        // The record still claims the expected path while its pid belongs to the other copy, so
        // only a look at the process itself can uncover the difference.
        publish(other.processId());
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error));
        QCOMPARE(error, QStringLiteral("A stale process from the wrong path was detected."));

        publish(0);
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error));
        QCOMPARE(error, QStringLiteral("The readiness record reported an invalid process identifier."));

        publish(process.processId());
        // The fault is tied to this one pid. The process is alive and its record is good, so the
        // failed path query is the only reason left for a refusal.
        Platform::Faults::add("process.queryImage", 5, true, QString::number(process.processId()).toStdWString());
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error));
        QCOMPARE(error, QStringLiteral("The readiness process path could not be queried safely."));

        // The record stays as published and only the process ends. Waiting for the end matters,
        // since kill returns before the process is surely gone.
        process.kill();
        QVERIFY(process.waitForFinished());
        QVERIFY(!UpdateCore::waitForUpdaterComponentReadiness(expected, 0, 50, &error));
        QCOMPARE(error, QStringLiteral("The readiness process is not running anymore."));
    }
};

// Runs the tests under a QCoreApplication, without a display. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestComponentReadinessWait)
#include "tst_componentreadinesswait.moc"
