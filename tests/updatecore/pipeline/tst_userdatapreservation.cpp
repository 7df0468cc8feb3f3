/*
 * Pins down which files of an old install survive an update and checks the walk that carries them
 * over. The policy table is fixed first, then decisions on single paths, and then the walk runs on
 * real files in a sandbox, from a backup folder into a freshly written package. Its result is
 * judged from three sides: the tree it leaves, the bytes announced beforehand and the log lines.
 * The closing cases cover a backup with nothing in it and failures in the middle of the walk. The
 * reason texts are shared, since both the decisions and the log must give them word for word.
 */
#include "sandbox.h"
#include "treelisting.h"
#include "updatelogmessages.h"
#include "userdatapreservation.h"

#include <platform/faults.h>
#include <platform/fileops.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace UpdateCore;

namespace {

// Compared as whole strings, so a change of wording in the policy code has to be repeated here.
const QString kOutside = QStringLiteral("path is outside the supported mutable-data policy");
const QString kGenerated = QStringLiteral("policy marks this root as generated or unsafe to preserve");
const QString kUserOwned = QStringLiteral("policy preserves this root recursively as user-owned data");
const QString kMixedRoot
    = QStringLiteral("mixed-use root is not preserved by itself; only explicit user-owned children survive");
const QString kChild = QStringLiteral("policy preserves the declared user-owned subtree");
const QString kOverride = QStringLiteral("policy preserves explicit user/local/custom override files");
const QString kNoMatch = QStringLiteral("mixed-use path does not match any declared user-owned preservation rule");

// Returns false when the link's name is taken or its parent folder is missing, as symlink() makes
// no folders. The files beside a link must therefore be written first.
bool makeLink(const QString& target, const QString& link)
{
    // The encoded names are temporaries that live until the end of this expression, so both
    // pointers stay valid during the call.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// Expected messages hold paths in the platform's own separators, while the tests join theirs with
// "/". On Linux this returns the path unchanged.
QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

class TestUserDataPreservation : public QObject {
    Q_OBJECT

private slots:
    // Compares the table by position, so the order of the roots is part of what is fixed. A new
    // root means a new row here, a new total, and a new index for Plugins if it goes in above it.
    void policyTable()
    {
        // Shared by Config, Configs and Settings; Plugins has lists of its own.
        const QStringList configChildren { "User", "Local", "Overrides", "Profiles", "Workspaces" };
        const QStringList configSuffixes { "json", "ini", "yaml", "yml", "xml", "conf", "txt" };
        const QStringList configTokens { "user", "local", "custom", "override" };
        struct Row {
            const char* name;
            const char* description;
            int kind;
        };
        const Row rows[] = {
            { "Profiles", "user-owned profile data", UserOwned },
            { "Workspaces", "user-owned workspace data", UserOwned },
            { "UserData", "user-owned application data", UserOwned },
            { "Exports", "user-created export data", UserOwned },
            { "Logs", "generated log data", Generated },
            { "Cache", "generated cache data", Generated },
            { "Caches", "generated cache data", Generated },
            { "Temp", "temporary generated data", Generated },
            { "Tmp", "temporary generated data", Generated },
            { "CrashDumps", "generated crash dump data", Generated },
            { "Diagnostics", "generated diagnostic data", Generated },
            { "Plugins", "user-managed plugin data", MixedUse },
            { "Config", "user-local configuration overrides", MixedUse },
            { "Configs", "user-local configuration overrides", MixedUse },
            { "Settings", "user-local settings overrides", MixedUse },
        };
        // Held by reference, because the address comparison below would fail on a copy.
        const QList<MutableRootPolicy>& table = mutableInstallPolicies();
        // Must come before the loop: a failed QCOMPARE leaves the function, so table[i] is never
        // read past the end.
        QCOMPARE(table.size(), 15);
        QCOMPARE(&table, &mutableInstallPolicies()); // built once
        for (int i = 0; i < 15; ++i) {
            QCOMPARE(table[i].rootName, QString::fromLatin1(rows[i].name));
            QCOMPARE(table[i].description, QString::fromLatin1(rows[i].description));
            QCOMPARE(table[i].kind, rows[i].kind);
            // Roots kept or dropped as a whole carry no child, suffix or token lists; such lists
            // have a meaning only for mixed use.
            if (rows[i].kind != MixedUse) {
                QVERIFY(table[i].preservedChildren.isEmpty() && table[i].overrideSuffixes.isEmpty()
                    && table[i].overrideNameTokens.isEmpty());
            } else if (i == 11) {
                // Index 11 is Plugins: four user-owned rows (0 to 3) and seven generated ones (4
                // to 10) stand before it. Its suffixes take in lua and dll, but not conf and txt.
                QCOMPARE(table[i].preservedChildren, (QStringList { "User", "Custom", "Extensions" }));
                QCOMPARE(
                    table[i].overrideSuffixes, (QStringList { "json", "ini", "yaml", "yml", "xml", "lua", "dll" }));
                QCOMPARE(table[i].overrideNameTokens, (QStringList { "user", "custom", "extension" }));
            } else {
                // Indexes 12 to 14, the three configuration roots.
                QCOMPARE(table[i].preservedChildren, configChildren);
                QCOMPARE(table[i].overrideSuffixes, configSuffixes);
                QCOMPARE(table[i].overrideNameTokens, configTokens);
            }
        }
    }

    // The values of a row follow the order of the columns, and decisions() fetches them by column
    // name.
    void decisions_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<bool>("preserve");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("category");
        // The rows expect 0 for a user-owned root, 1 for a mixed-use one and 2 for a generated
        // one. Empty paths and unknown roots expect 2 as well, so only the reason and the empty
        // category tell them from generated data.
        QTest::addColumn<int>("kind");
        const QString config = QStringLiteral("user-local configuration overrides");
        const QString plugins = QStringLiteral("user-managed plugin data");
        QTest::newRow("empty") << "" << false << false << "relative path is empty"
                               << "" << 2;
        // A lone dot names the root itself and counts as no path at all.
        QTest::newRow("dot") << "." << true << false << "relative path is empty"
                             << "" << 2;
        QTest::newRow("top file") << "Zentrova.exe" << false << false << kOutside << "" << 2;
        QTest::newRow("unknown folder") << "bin/core.dll" << false << false << kOutside << "" << 2;
        // Backslashes separate steps just as "/" does, and the root's name matches in any case.
        QTest::newRow("profiles deep") << "profiles\\a\\b.dat" << false << true << kUserOwned
                                       << "user-owned profile data" << 0;
        QTest::newRow("profiles itself") << "Profiles" << true << true << kUserOwned << "user-owned profile data" << 0;
        // A refused path still reports the category of its root.
        QTest::newRow("cache any case") << "cAcHe/x.bin" << false << false << kGenerated << "generated cache data" << 2;
        // Unlike Profiles above, a mixed-use root is not kept for its own sake.
        QTest::newRow("config itself") << "Config" << true << false << kMixedRoot << config << 1;
        // "user" matches the declared child "User". Below it the file's name no longer matters:
        // app.json is kept here but refused directly under Config.
        QTest::newRow("config user child") << "Config/user/deep/app.json" << false << true << kChild << config << 1;
        // An override needs both a listed suffix and a token in its name. user.json has both,
        // app.json in the next row has only the suffix, and user.bak only the token.
        QTest::newRow("config user json") << "Config/user.json" << false << true << kOverride << config << 1;
        QTest::newRow("config app json") << "Config/app.json" << false << false << kNoMatch << config << 1;
        QTest::newRow("config user bak") << "Config/user.bak" << false << false << kNoMatch << config << 1;
        QTest::newRow("config sub folder") << "Config/sub" << true << false << kNoMatch << config << 1;
        // Overrides count at any depth, even in a folder that is itself refused, as Config/sub is
        // in the row before. A walk must therefore look inside such folders.
        QTest::newRow("config sub override")
            << "Config/sub/theme.local.ini" << false << true << kOverride << config << 1;
        QTest::newRow("suffix case") << "Settings/My.Custom.JSON" << false << true << kOverride
                                     << "user-local settings overrides" << 1;
        // The same path as the kept file above, now as a folder: the override rule holds for files
        // only.
        QTest::newRow("folder named like override") << "Config/user.json" << true << false << kNoMatch << config << 1;
        // The token may be just a part of the name, and dll is a suffix that only Plugins lists.
        QTest::newRow("plugins custom dll") << "Plugins/custom-tools.dll" << false << true << kOverride << plugins << 1;
        QTest::newRow("plugins core dll") << "Plugins/core.dll" << false << false << kNoMatch << plugins << 1;
        QTest::newRow("plugins extensions") << "Plugins/Extensions/any.bin" << false << true << kChild << plugins << 1;
    }

    void decisions()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        const MutablePathDecision decision = decideMutablePathPreservation(path, isDirectory);
        // QTEST compares with the named column of the current row.
        QTEST(decision.preserve, "preserve");
        QTEST(decision.reason, "reason");
        QTEST(decision.category, "category");
        QTEST(decision.kind, "kind");
    }

    void walkCarriesUserDataOver()
    {
        Sandbox sandbox;
        const QString backup = sandbox.path("Zentrova.backup.1"), install = sandbox.path("Zentrova");
        // Mixes kept and refused files under the same roots, so that neither copying a root whole
        // nor dropping it whole gives the expected tree. "exports" and "CACHE" differ in case from
        // the table.
        const QList<QPair<QString, QByteArray>> oldFiles = {
            { "Zentrova.exe", "old exe" },
            { "readme.txt", "old readme" },
            { "bin/core.dll", "old core" },
            { "Profiles/default/prefs.json", "my prefs" },
            { "Profiles/default/nested/deep/notes.txt", "my notes" },
            { "Profiles/shipped.json", "old shipped" },
            { "Profiles/.hidden", "hidden data" },
            { "Workspaces/w1/project.dat", "project" },
            { "UserData/db.sqlite", "db" },
            { "exports/report.csv", "report" },
            { "Logs/app.log", "log" },
            { "CACHE/blob.bin", "cache" },
            { "CrashDumps/1.dmp", "dump" },
            { "Config/User/a.json", "user a" },
            { "Config/User/deeper/b.bin", "user b" },
            { "Config/user.json", "user json" },
            { "Config/app.json", "old app json" },
            { "Config/user.bak", "bak" },
            { "Config/sub/theme.local.ini", "theme" },
            { "Config/sub/plain.ini", "plain" },
            { "Plugins/custom-tools.dll", "custom dll" },
            { "Plugins/core.dll", "old plugin core" },
            { "Plugins/Extensions/ext/x.lua", "ext" },
            { "Settings/Local/s.ini", "local" },
        };
        for (const auto& [path, content] : oldFiles)
            QVERIFY(Sandbox::writeFile(backup + "/" + path, content));
        // Lies outside the backup and is reachable only through the two links below. A walk that
        // followed them would bring "secret" into the install.
        QVERIFY(Sandbox::writeFile(sandbox.path("secret/key.txt"), "secret"));
        QVERIFY(makeLink(sandbox.path("secret/key.txt"), backup + "/Profiles/default/key.txt"));
        QVERIFY(makeLink(sandbox.path("secret"), backup + "/UserData/linked"));
        // Neither file nor folder: opening a pipe for reading blocks until a writer comes, so a
        // walk that treated it as a file would hang. It has no place in the expected tree.
        QVERIFY(::mkfifo(QFile::encodeName(backup + "/Profiles/pipe").constData(), 0644) == 0);

        // The new package.
        QVERIFY(Sandbox::writeFile(install + "/Zentrova.exe", "new exe"));
        // Present in both trees with different content: the package's copy must win, although
        // Profiles is user-owned.
        QVERIFY(Sandbox::writeFile(install + "/Profiles/shipped.json", "new shipped"));
        QVERIFY(Sandbox::writeFile(install + "/Config/app.json", "new app json"));
        // Both snapshots are taken before any call under test. One shows later that the backup was
        // only read, the other tells packaged entries from those the walk added.
        const QStringList backupBefore = treeOf(backup, TreeDetail::Content);
        const QStringList packageTree = treeOf(install, TreeDetail::Content);

        // What the walk will copy is known beforehand, without a write or a log line.
        const qsizetype logLines = updateLogMessages().size();
        // The block size is handed in, so the expected sum does not depend on the disk the test
        // runs on.
        constexpr quint64 kBlock = 4096;
        quint64 counted = 0;
        QString countError;
        QVERIFY(preservedUserDataBytes(backup, install, kBlock, &counted, &countError));
        QCOMPARE(treeOf(install, TreeDetail::Content), packageTree);
        QCOMPARE(updateLogMessages().size(), logLines);

        // Starts non-empty to show that success clears an old message.
        QString error = QStringLiteral("stale");
        QVERIFY(applyMutableInstallPolicyFromBackup(backup, install, &error));
        QVERIFY(error.isEmpty());
        // Folders end in "/", files read "path=content", and capitals sort before small letters,
        // which puts "exports" last. Refused roots leave no empty folder behind, while Config/sub
        // exists for theme.local.ini alone and lacks plain.ini.
        QCOMPARE(treeOf(install, TreeDetail::Content),
            (QStringList { "Config/", "Config/User/", "Config/User/a.json=user a", "Config/User/deeper/",
                "Config/User/deeper/b.bin=user b", "Config/app.json=new app json", "Config/sub/",
                "Config/sub/theme.local.ini=theme", "Config/user.json=user json", "Plugins/", "Plugins/Extensions/",
                "Plugins/Extensions/ext/", "Plugins/Extensions/ext/x.lua=ext", "Plugins/custom-tools.dll=custom dll",
                "Profiles/", "Profiles/.hidden=hidden data", "Profiles/default/", "Profiles/default/nested/",
                "Profiles/default/nested/deep/", "Profiles/default/nested/deep/notes.txt=my notes",
                "Profiles/default/prefs.json=my prefs", "Profiles/shipped.json=new shipped", "Settings/",
                "Settings/Local/", "Settings/Local/s.ini=local", "UserData/", "UserData/db.sqlite=db", "Workspaces/",
                "Workspaces/w1/", "Workspaces/w1/project.dat=project", "Zentrova.exe=new exe", "exports/",
                "exports/report.csv=report" }));
        QCOMPARE(treeOf(backup, TreeDetail::Content), backupBefore); // only read
        // Each folder made takes a whole block; the files, the caller's own, are linked from the backup and take
        // none (files that are copied are counted in the installer's tests).
        quint64 made = 0;
        // Config and Profiles came with the package and cost nothing. Fifteen folders are new,
        // from Config/User to exports, so the sum is 15 * 4096 = 61440 bytes.
        for (const QString& entry : treeOf(install, TreeDetail::Content)) {
            if (!packageTree.contains(entry) && entry.endsWith('/'))
                made += kBlock;
        }
        QCOMPARE(counted, made);

        const QStringList log = updateLogMessages();
        // Builds the complete log line, since the list's contains() and count() match whole
        // strings. Both values go into one arg() call, so a "%1" inside a path would not be
        // replaced again.
        auto skipped = [&](const QString& relative, const QString& reason) {
            return QStringLiteral("mutable-data policy skipped %1 | reason=%2")
                .arg(native(backup + "/" + relative), reason);
        };
        // A refused root is logged once, in its spelling on disk, and its contents are not
        // reported one by one.
        QCOMPARE(log.count(skipped("Logs", kGenerated)), 1);
        QCOMPARE(log.count(skipped("CACHE", kGenerated)), 1);
        QVERIFY(!log.contains(skipped("Logs/app.log", kGenerated)));
        QVERIFY(log.contains(skipped("bin", kOutside)));
        QVERIFY(!log.contains(skipped("bin/core.dll", kOutside)));
        QVERIFY(!log.contains(skipped("Zentrova.exe", kOutside))); // top-level files go silently
        QVERIFY(!log.contains(skipped("readme.txt", kOutside)));
        // Being skipped itself does not end the walk of a mixed-use root: its children get
        // decisions and log lines of their own.
        QVERIFY(log.contains(skipped("Config", kMixedRoot)));
        QVERIFY(log.contains(skipped("Config/app.json", kNoMatch)));
        QVERIFY(log.contains(skipped("Plugins/core.dll", kNoMatch)));
        QVERIFY(log.contains(QStringLiteral("mutable-data policy skipped symlinked path: %1")
                                 .arg(native(backup + "/Profiles/default/key.txt"))));
        QVERIFY(log.contains(
            QStringLiteral("mutable-data policy skipped symlinked path: %1").arg(native(backup + "/UserData/linked"))));
        // Lines about packaged and preserved entries name the path in the install, whereas the
        // skipped ones above name the path in the backup.
        QVERIFY(log.contains(QStringLiteral("mutable-data policy skipped packaged path: %1 | category=%2")
                                 .arg(native(install + "/Profiles/shipped.json"), "user-owned profile data")));
        QVERIFY(log.contains(QStringLiteral("mutable-data policy preserved directory: %1 | category=%2")
                                 .arg(native(install + "/Profiles/default/nested"), "user-owned profile data")));
        QVERIFY(log.contains(QStringLiteral("mutable-data policy preserved file: %1 | category=%2")
                                 .arg(native(install + "/Config/user.json"), "user-local configuration overrides")));
    }

    // Having nothing to preserve is a success, whether the backup is missing or just empty.
    void missingOrEmptyBackup()
    {
        Sandbox sandbox;
        QString error;
        QVERIFY(applyMutableInstallPolicyFromBackup(sandbox.path("none"), sandbox.path("install"), &error));
        QVERIFY(QDir().mkpath(sandbox.path("empty")));
        QVERIFY(applyMutableInstallPolicyFromBackup(sandbox.path("empty"), sandbox.path("install"), &error));
        // Holds after both calls: the install folder is not made unless something goes into it.
        QVERIFY(!QFileInfo::exists(sandbox.path("install")));
    }

    // Each failure must return false with a message naming the paths concerned.
    void failuresStopTheWalk()
    {
        Sandbox sandbox;
        const QString backup = sandbox.path("b"), install = sandbox.path("i");
        QVERIFY(Sandbox::writeFile(backup + "/Profiles/a.dat", "a"));
        QVERIFY(QDir().mkpath(install));
        QString error;

        // Bound to the target path in the install. The message expected below ends in the system's
        // text for error 32.
        Platform::Faults::add("file.copy", 32, true, (install + "/Profiles/a.dat").toStdWString());
        QVERIFY(!applyMutableInstallPolicyFromBackup(backup, install, &error));
        QCOMPARE(error,
            QStringLiteral("Failed to preserve mutable file from %1 to %2: The process cannot access the file because "
                           "it is being used by another process.")
                .arg(native(backup + "/Profiles/a.dat"), native(install + "/Profiles/a.dat")));

        // A file where the preserved folder must go.
        QVERIFY(QDir(install + "/Profiles").removeRecursively());
        // With a plain file under this name the folder cannot be made. The walk stops there,
        // before it reaches a.dat, so the message names the folder and not the file.
        QVERIFY(Sandbox::writeFile(install + "/Profiles", "not a folder"));
        QVERIFY(!applyMutableInstallPolicyFromBackup(backup, install, &error));
        QCOMPARE(error,
            QStringLiteral("Failed to create preserved mutable directory: %1").arg(native(install + "/Profiles")));
    }
};

// Runs without a display. The .moc include after it is needed because the Q_OBJECT class is
// defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestUserDataPreservation)
#include "tst_userdatapreservation.moc"
