/*
 * Checks how an installation folder is assigned to a per-user or machine-wide scope, and when a
 * stored installation record may still be relied on. The table-driven rules feed hand-built
 * records straight to the resolver, while the registry tests write records first and then ask the
 * same question through InstallRegistry. Both levels meet in the usability check, because a record
 * whose files are gone drops out and leaves the decision to the folder's location and the process
 * elevation. Each test function creates its Sandbox before it looks up folders or writes records,
 * and that order has to stay.
 */
#include "installregistry.h"
#include "installrootidentity.h"
#include "installscoperesolution.h"
#include "pathtext.h"
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>

#include <QDir>
#include <QFile>
#include <QTest>

using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;
using UpdateCore::InstallScopeResolution;
using UpdateCore::InstallScopeResolutionInput;

namespace {

// "{PF}", "{PD}", "{LAD}", "{HOME}" and "{ROOT}" stand for the sandbox's folders.
QString expand(QString text, const Sandbox& sandbox)
{
    // The data functions run before a test has its Sandbox, so rows carry placeholders and the
    // test body expands them afterwards. Text without a placeholder, such as "D:/Apps/Zentrova",
    // comes back unchanged. An unset variable expands to nothing, which would turn "{PF}/Zentrova"
    // into "/Zentrova".
    text.replace(QStringLiteral("{PF}"), qEnvironmentVariable("ProgramFiles"));
    text.replace(QStringLiteral("{PD}"), qEnvironmentVariable("ProgramData"));
    text.replace(QStringLiteral("{LAD}"), qEnvironmentVariable("LOCALAPPDATA"));
    text.replace(QStringLiteral("{HOME}"), sandbox.home());
    text.replace(QStringLiteral("{ROOT}"), sandbox.root());
    return text;
}

// A real installation: the folder and its main executable (the helper program, which names the
// product in its version resource).
bool makeInstallation(const QString& root)
{
    QDir().mkpath(root);
    const QString executable = root + QStringLiteral("/Zentrova.exe");
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. The result is ignored
    // because usually there is nothing to remove.
    QFile::remove(executable);
    // A failed mkpath above is not reported separately; it shows up here as a failed copy and a
    // false result.
    return QFile::copy(QStringLiteral(ZENTROVA_TEST_HELPER), executable);
}

// Fills in the executable path whether or not the file exists, so a test can store a record for an
// installation that was never put on disk.
InstallationState record(InstallScope scope, const QString& root)
{
    InstallationState state;
    state.scope = scope;
    state.installPath = root;
    state.mainExePath = root + QStringLiteral("/Zentrova.exe");
    state.installedVersion = QStringLiteral("1.0");
    return state;
}

} // namespace

class TestInstallScopeResolution : public QObject {
    Q_OBJECT

private slots:
    void rules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("explicitScope");
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QStringList>("states"); // scope, install path, main executable path
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("reason");
        // True where an explicit scope or a matching record decided; false where the answer was
        // inferred from the folder's location or the elevation.
        QTest::addColumn<bool>("definitive");

        const QString matched = QStringLiteral("matched persisted installation state");
        const QString machine = QStringLiteral("machine-managed install path");
        const QString user = QStringLiteral("current-user-owned install path");
        const QString elevated = QStringLiteral("elevated custom install path");
        const QString plain = QStringLiteral("non-elevated custom install path");
        // The record names the same folder with scope 1, yet the requested scope 2 is returned, so
        // an explicit scope outranks stored state.
        QTest::newRow("explicit wins") << "{HOME}/Apps/Zentrova" << 2 << false
                                       << QStringList { "1", "{HOME}/Apps/Zentrova", "" } << 2 << "explicit scope"
                                       << true;
        // Location and elevation would both give 2 here, so the expected 1 can only come from the
        // record. It has to match despite backslashes, capitals and a trailing separator.
        QTest::newRow("record in other spelling")
            << "{PF}/Zentrova" << 0 << true << QStringList { "1", "{PF}\\ZENTROVA\\", "" } << 1 << matched << true;
        // The recorded install path points elsewhere, but the folder of the recorded executable is
        // {PF}/Zentrova, and that is enough for the record to belong.
        QTest::newRow("record by its executable's folder")
            << "{PF}/Zentrova" << 0 << true << QStringList { "1", "D:/Elsewhere", "{PF}/Zentrova/Zentrova.exe" } << 1
            << matched << true;
        // Both records belong to the folder and disagree, 2 before 1, so list order settles it.
        // The location would also give 2; the reason and the definitive flag show that the record
        // decided.
        QTest::newRow("first belonging record in list order")
            << "{PF}/Zentrova" << 0 << false << QStringList { "2", "{PF}/Zentrova", "", "1", "{PF}/Zentrova", "" } << 2
            << matched << true;
        // The first record matches the folder but has scope 0, and the second has a scope but
        // another folder. Neither can decide, so the ProgramFiles rule does.
        QTest::newRow("record without scope passed over")
            << "{PF}/Zentrova" << 0 << false << QStringList { "0", "{PF}/Zentrova", "", "1", "{PF}/Other", "" } << 2
            << machine << false;
        QTest::newRow("under ProgramFiles") << "{PF}/Zentrova" << 0 << false << QStringList {} << 2 << machine << false;
        QTest::newRow("ProgramData itself") << "{PD}" << 0 << false << QStringList {} << 2 << machine << false;
        // "{PF}X" shares its leading characters with the ProgramFiles folder but is a different
        // folder. A bare prefix comparison would wrongly answer 2 here.
        QTest::newRow("name only begins like ProgramFiles")
            << "{PF}X/Zentrova" << 0 << false << QStringList {} << 1 << plain << false;
        // The caller is elevated, which would give 2 for a custom folder, so the expected 1 shows
        // that location is considered before elevation.
        QTest::newRow("under LOCALAPPDATA in capitals")
            << "{LAD}/PROGRAMS/Zentrova" << 0 << true << QStringList {} << 1 << user << false;
        QTest::newRow("custom folder, elevated")
            << "D:/Apps/Zentrova" << 0 << true << QStringList {} << 2 << elevated << false;
        QTest::newRow("custom folder") << "D:/Apps/Zentrova" << 0 << false << QStringList {} << 1 << plain << false;
        // An empty path must not match the record in the list; it is handled like a custom folder,
        // and elevation alone picks the scope.
        QTest::newRow("empty path, elevated")
            << "" << 0 << true << QStringList { "1", "{PF}/Zentrova", "" } << 2 << elevated << false;
        QTest::newRow("empty path") << " " << 0 << false << QStringList {} << 1 << plain << false;
    }
    void rules()
    {
        QFETCH(QString, path);
        QFETCH(int, explicitScope);
        QFETCH(bool, elevated);
        QFETCH(QStringList, states);
        QFETCH(int, scope);
        QFETCH(QString, reason);
        QFETCH(bool, definitive);
        Sandbox sandbox;
        QDir().mkpath(expand(QStringLiteral("{PF}/Zentrova"), sandbox));

        InstallScopeResolutionInput input;
        input.installPath = expand(path, sandbox);
        input.elevated = elevated;
        input.explicitScope = static_cast<InstallScope>(explicitScope);
        // Each record takes three consecutive entries. Six entries give records at i = 0 and i =
        // 3, an empty list gives none, and an incomplete group at the end would be dropped without
        // a message.
        for (qsizetype i = 0; i + 2 < states.size(); i += 3) {
            InstallationState state;
            state.found = true;
            state.scope = static_cast<InstallScope>(states[i].toInt());
            state.installPath = expand(states[i + 1], sandbox);
            state.mainExePath = expand(states[i + 2], sandbox);
            input.usableStates.append(state);
        }
        // Elevation comes from the input rather than the process, so these rows give the same
        // answer whoever runs the test.
        const InstallScopeResolution resolution = UpdateCore::resolveInstallScope(input);
        QCOMPARE(static_cast<int>(resolution.scope), scope);
        QCOMPARE(resolution.reason, reason);
        QCOMPARE(resolution.definitive, definitive);
    }

    // Stores a per-user record for a folder under ProgramFiles, so record and location point to
    // different scopes and the result tells which of them decided.
    void resolutionReadsUsableRecords()
    {
        Sandbox sandbox;
        const QString root = qEnvironmentVariable("ProgramFiles") + QStringLiteral("/Zentrova");
        QVERIFY(makeInstallation(root));
        QVERIFY(InstallRegistry::writeInstallationState(record(InstallScope::CurrentUser, root)));

        // Starts with leftover text to prove that the call replaces the reason rather than leaving
        // the caller's value in place.
        QString reason = QStringLiteral("stale");
        QCOMPARE(InstallRegistry::resolveInstallScopeForPath(
                     root + QStringLiteral("/"), false, InstallScope::Unknown, &reason),
            InstallScope::CurrentUser);
        QCOMPARE(reason, QStringLiteral("matched persisted installation state"));

        // A record whose executable is gone is stale and no longer decides.
        QVERIFY(QFile::remove(root + QStringLiteral("/Zentrova.exe")));
        // Keeps the folder from being empty, so the missing executable is what disqualifies the
        // record, not an empty installation folder.
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/readme.txt"), "x"));
        QCOMPARE(InstallRegistry::resolveInstallScopeForPath(root, false, InstallScope::Unknown, &reason),
            InstallScope::LocalMachine);
        QCOMPARE(reason, QStringLiteral("machine-managed install path"));
        // This variant takes no elevation or explicit scope from the caller, but has to reach the
        // same answer by location.
        QCOMPARE(InstallRegistry::detectScopeForInstallPath(root), InstallScope::LocalMachine);
    }

    void detectionUsesTheProcessElevation()
    {
        Sandbox sandbox;
        if (::geteuid() != 0)
            QSKIP("the elevated branch needs root");
        // The folder lies under none of the known locations and no record has been written, so the
        // elevation of the running process is all that is left to decide.
        QCOMPARE(
            InstallRegistry::detectScopeForInstallPath(QStringLiteral("D:/Apps/Zentrova")), InstallScope::LocalMachine);
        // Makes the process count as not elevated while it still runs as root. The same path then
        // has to flip from machine-wide to per-user.
        Platform::Faults::add("elevation.notElevated", 5, true);
        QCOMPARE(
            InstallRegistry::detectScopeForInstallPath(QStringLiteral("D:/Apps/Zentrova")), InstallScope::CurrentUser);
    }

    // Writes one record per scope but puts files on disk only for the machine-wide one, which
    // separates usable records from records that merely exist.
    void usableRecordsAndLookupByPath()
    {
        Sandbox sandbox;
        const QString machineRoot = sandbox.path(QStringLiteral("Apps/Machine"));
        const QString userRoot = sandbox.path(QStringLiteral("Apps/User"));
        QVERIFY(makeInstallation(machineRoot));
        QVERIFY(InstallRegistry::writeInstallationState(record(InstallScope::LocalMachine, machineRoot)));
        QVERIFY(InstallRegistry::writeInstallationState(record(InstallScope::CurrentUser, userRoot))); // no files

        const QList<InstallationState> usable = InstallRegistry::readUsableInstallationStates();
        // The per-user record was written successfully, yet it is filtered out because its folder
        // does not exist.
        QCOMPARE(usable.size(), 1);
        QCOMPARE(usable[0].scope, InstallScope::LocalMachine);
        QCOMPARE(InstallRegistry::readInstallationStateForInstallPath(machineRoot + QStringLiteral("/")).scope,
            InstallScope::LocalMachine);
        // No usable record for the folder: the per-user record comes first, usable or not.
        const InstallationState other = InstallRegistry::readInstallationStateForInstallPath(userRoot);
        // The lookup can hand back a record that fails the usability check, so a caller must not
        // take a returned record as proof of a working installation.
        QCOMPARE(other.scope, InstallScope::CurrentUser);
        QCOMPARE(other.installPath, userRoot);
        // An empty path selects the same per-user fallback, even though the machine-wide record is
        // the usable one.
        QCOMPARE(InstallRegistry::readInstallationStateForInstallPath(QString()).scope, InstallScope::CurrentUser);
    }

    // The expected messages pin the order of the checks: both paths present, then the root itself,
    // then its contents, then the executable's place, and last its file type. The "missing root"
    // row, for example, also lacks an executable but must report the folder.
    void usability_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason"); // "<root>": the root check's own message; empty: usable
        const QString incomplete = QStringLiteral("The stored installation paths are incomplete.");
        const QString empty = QStringLiteral("The stored installation folder is missing or empty.");
        const QString outside
            = QStringLiteral("The stored main executable is missing or no longer inside the installation folder.");
        QTest::newRow("usable") << "usable"
                                << "";
        QTest::newRow("root with capital letters") << "capitals"
                                                   << "";
        QTest::newRow("no executable path") << "no executable path" << incomplete;
        QTest::newRow("blank root path") << "blank root" << incomplete;
        QTest::newRow("network share") << "network"
                                       << "<root>";
        QTest::newRow("drive root") << "drive root"
                                    << "<root>";
        QTest::newRow("missing root") << "missing root" << empty;
        QTest::newRow("empty root") << "empty root" << empty;
        QTest::newRow("only system-attributed entries") << "only system" << empty;
        QTest::newRow("root through a folder link") << "linked root"
                                                    << "<root>";
        QTest::newRow("hidden entry counts") << "only hidden" << outside;
        QTest::newRow("missing executable") << "missing executable" << outside;
        QTest::newRow("executable is a folder") << "executable folder" << outside;
        QTest::newRow("executable in a sibling folder") << "sibling" << outside;
        QTest::newRow("executable is a link") << "link" << outside;
        QTest::newRow("not an executable") << "text file"
                                           << "The stored main executable is not a trusted Windows "
                                              "executable.";
    }
    // Starts from one default root and executable path, then lets the setup name change the paths
    // or create files. A name that matches no branch creates nothing, which is exactly what
    // "missing root" relies on, so a misspelled setup would quietly behave like that row.
    void usability()
    {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        Sandbox sandbox;
        QString root = sandbox.path(QStringLiteral("Apps/App"));
        QString executable = root + QStringLiteral("/Zentrova.exe");
        if (setup == QLatin1String("capitals")) {
            root = sandbox.path(QStringLiteral("Apps/ZentrovaApp"));
            // The executable path was built from the earlier root, so it has to be rebuilt once
            // the root changes.
            executable = root + QStringLiteral("/Zentrova.exe");
        }
        if (setup == QLatin1String("usable") || setup == QLatin1String("capitals") || setup == QLatin1String("sibling"))
            QVERIFY(makeInstallation(setup == QLatin1String("sibling") ? root + QStringLiteral("2") : root));
        if (setup == QLatin1String("sibling")) {
            // The root needs an entry of its own, or the empty-folder message would come first.
            // The executable is real but lies in "App2", whose path begins with the text of "App",
            // so containment has to respect folder boundaries.
            QVERIFY(Sandbox::writeFile(root + QStringLiteral("/data.bin"), "x"));
            executable = root + QStringLiteral("2/Zentrova.exe");
        }
        if (setup == QLatin1String("no executable path"))
            executable = QStringLiteral(" ");
        if (setup == QLatin1String("blank root"))
            root = QStringLiteral("  ");
        if (setup == QLatin1String("network"))
            root = QStringLiteral("\\\\server\\share\\App");
        if (setup == QLatin1String("drive root")) {
            root = QStringLiteral("/");
            executable = QStringLiteral("/Zentrova.exe");
        }
        if (setup == QLatin1String("empty root"))
            QDir().mkpath(root);
        if (setup == QLatin1String("only system")) {
            QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), "x"));
            // The file has the right name and place, but an entry with the System attribute does
            // not count as content, so the folder is reported as empty.
            QCOMPARE(Platform::setFileAttributes(
                         (root + QStringLiteral("/Zentrova.exe")).toStdWString(), Platform::FileAttribute::System),
                0u);
        }
        if (setup == QLatin1String("linked root")) {
            // The link leads to a complete installation, so the link itself is the only reason
            // left to refuse the root.
            QVERIFY(makeInstallation(sandbox.path(QStringLiteral("Real"))));
            QDir().mkpath(sandbox.path(QStringLiteral("Apps")));
            QVERIFY(QFile::link(sandbox.path(QStringLiteral("Real")), root));
        }
        if (setup == QLatin1String("only hidden"))
            QVERIFY(Sandbox::writeFile(root + QStringLiteral("/.hidden"), "x"));
        if (setup == QLatin1String("missing executable"))
            QVERIFY(Sandbox::writeFile(root + QStringLiteral("/other.exe"), "x"));
        if (setup == QLatin1String("executable folder"))
            QDir().mkpath(executable);
        if (setup == QLatin1String("link")) {
            // A real executable sits behind the link, so the refusal concerns the link and not a
            // missing or broken target.
            QVERIFY(makeInstallation(sandbox.path(QStringLiteral("Elsewhere"))));
            QDir().mkpath(root);
            QVERIFY(QFile::link(sandbox.path(QStringLiteral("Elsewhere/Zentrova.exe")), executable));
        }
        if (setup == QLatin1String("text file"))
            QVERIFY(Sandbox::writeFile(executable, QByteArray(4096, 'x')));

        if (reason == QLatin1String("<root>")) {
            // Replaces the "<root>" marker with the message that the root check produces. It must
            // run after the setup steps, because the linked root has to exist before it can be
            // refused.
            QVERIFY(!UpdateCore::validateInstallRootForMutation(UpdateCore::cleanPathText(root), nullptr, &reason));
            QVERIFY(!reason.isEmpty());
        }
        InstallationState state;
        state.found = true;
        state.installPath = root;
        state.mainExePath = executable;
        QString actual = QStringLiteral("stale");
        // An empty expected reason doubles as the expectation of success. In that case the
        // leftover "stale" text must also have been cleared.
        QCOMPARE(UpdateCore::installationStateLooksUsable(state, &actual), reason.isEmpty());
        QCOMPARE(actual, reason);
    }
};

// Supplies main() with a core application and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestInstallScopeResolution)
#include "tst_installscoperesolution.moc"
