/*
 * Runs the real uninstaller against planted names, foreign records, links and injected faults, and
 * checks both what goes and what must stay. uninstall() plants one obstacle per row, snapshots the
 * canary, runs, and then takes one of two ways: the race rows swap folders and start the cleanup
 * script by hand, the others end with the installation removed, after a second run where the first
 * one failed. killedAndRunAgain() crashes the run at a named stage instead. uninstall() clears its
 * faults before the second run or the hand-started script, which must not meet them again.
 */
#include "sandboxinstallation.h"
#include "treelisting.h"

#include "installregistry.h"

#include <platform/faults.h>
#include <platform/knownfolders.h>
#include <platform/registry.h>
#include <product/productnames.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

using namespace UpdateCore;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

const wchar_t* const kRecordKey = Product::kInstallRecordKey;
using Product::kUninstallKey;

// The last three leave uninstall() early: "race" is true for them, and their case only keeps the
// cleanup from starting, while the swap itself comes after the run.
enum class Case {
    SiblingBackslashes, // ".zv-delete-\..\..\Canary" beside the root
    SiblingDotDots, // "Zentrova.backup.\..\..\Canary"
    SiblingOverlong, // "Zentrova.backup." with overlong "/" encodings
    PlantedBesideMachineRoot, // names planted by another user in a folder every user may write
    CaseVariantRecord, // a machine-wide installation at "Programs/ZENTROVA"
    KelvinRecord, // a machine-wide installation whose name ends in U+212A where this one has "k"
    LinkedStartMenuFolder,
    EmptyTemp,
    FileThatWillNotGo, // a file the user cannot delete (another owner's, immutable)
    FolderThatWillNotOpen,
    UpdaterFileThatWillNotGo,
    RunValueThatWillNotGo, // the notifier's Run value, its hive on a full volume
    RootSwappedForLink, // races against the cleanup, prepared before it runs
    ParentSwappedForLink,
    OtherFolderAtRoot,
};

bool setString(RegistryHive hive, const wchar_t* key, const wchar_t* name, const QString& value)
{
    RegistryKey handle;
    return RegistryKey::create(hive, key, &handle) == 0 && handle.setString(name, value.toStdWString()) == 0;
}

// Any failure to open counts as absent, not just a missing key.
bool keyExists(RegistryHive hive, const wchar_t* key)
{
    RegistryKey handle;
    return RegistryKey::open(hive, key, &handle) == 0;
}

// Empty for a missing key, a missing value and an empty value alike. Stored strings can carry a
// terminating NUL, and section() keeps what stands before the first one: "abc" plus NUL gives
// "abc".
QString readString(RegistryHive hive, const wchar_t* key, const wchar_t* name)
{
    RegistryKey handle;
    Platform::RegistryValue value;
    if (RegistryKey::open(hive, key, &handle) != 0 || handle.queryValue(name, &value) != 0)
        return QString();
    return QString::fromStdWString(Platform::registryStringFromData(value.data)).section(QChar(0), 0, 0);
}

// Takes raw bytes because some names used here are not valid UTF-8 and would not survive a
// QString. mkdir() makes one level only and fails if the folder exists; owner serves as both user
// and group ID, and giving a folder to another user needs root.
bool makeFolder(const QByteArray& path, uid_t owner = 0)
{
    return ::mkdir(path.constData(), 0755) == 0 && ::chown(path.constData(), owner, owner) == 0;
}

QStringList cleanupEntries(const SandboxInstallation& installation)
{
    return QDir(installation.sandbox.tempFolder())
        .entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files | QDir::Hidden);
}

// The installation, every moved-aside root of it, the updater's folder and the cleanup are gone; entries that
// merely look like moved-aside roots (planted ones) do not count.
bool waitUntilRemoved(const SandboxInstallation& installation, const QStringList& planted = {})
{
    // Only digits match: ".zv-delete-77-1" does, ".zv-delete-\..\Canary" does not. That is why the
    // first must be passed as planted, or the wait would run into its deadline.
    const QRegularExpression moved(QStringLiteral("^\\.zv-delete-[0-9]+-[0-9]+$"));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        QStringList aside = QDir(QFileInfo(installation.root).path())
                                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                      .filter(moved);
        for (const QString& name : planted)
            aside.removeAll(name);
        // All four must hold in the same pass: the installation may be gone while the script that
        // removed it still lies in the temp folder.
        if (!QFileInfo::exists(installation.root) && aside.isEmpty() && cleanupEntries(installation).isEmpty()
            && !QFileInfo::exists(installation.home))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString folderOf(Platform::KnownFolder which)
{
    return QString::fromStdWString(Platform::knownFolder(which));
}

} // namespace

Q_DECLARE_METATYPE(Case)

// The real "uninstall /silent" against names that read as paths, evidence of other installations, links and
// obstacles: nothing outside the installation changes (the canary trees stay byte-identical), whatever is left
// makes the run fail and is named, and a second run once the obstacle is gone removes everything.
class TestUninstallLeftovers : public QObject {
    Q_OBJECT

private slots:
    // %1 and %2 in a log text stand for the installation root and the updater's home; uninstall()
    // fills them in, because the sandbox paths are not known when the rows are made.
    void uninstall_data()
    {
        QTest::addColumn<Case>("which");
        QTest::addColumn<bool>("machine");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("logged"); // a text the log holds afterwards; empty: none asked

        QTest::newRow("sibling with backslashes") << Case::SiblingBackslashes << false << 0 << QString();
        QTest::newRow("sibling with ..") << Case::SiblingDotDots << false << 0 << QString();
        QTest::newRow("sibling with overlong UTF-8") << Case::SiblingOverlong << false << 0 << QString();
        QTest::newRow("names planted beside a machine-wide root")
            << Case::PlantedBesideMachineRoot << true << 0 << QString();
        QTest::newRow("record in another case") << Case::CaseVariantRecord << false << 0 << QString();
        QTest::newRow("record with U+212A") << Case::KelvinRecord << false << 0 << QString();
        QTest::newRow("linked Start-menu folder") << Case::LinkedStartMenuFolder << false << 0 << QString();
        QTest::newRow("empty TEMP") << Case::EmptyTemp << false << 0 << QString();
        QTest::newRow("file that will not go")
            << Case::FileThatWillNotGo << false << 1 << QStringLiteral("left in place: %1/data/a.txt");
        QTest::newRow("folder that will not open")
            << Case::FolderThatWillNotOpen << false << 1 << QStringLiteral("left in place: %1/data");
        QTest::newRow("updater file that will not go, machine-wide")
            << Case::UpdaterFileThatWillNotGo << true << 1 << QStringLiteral("left in place: %2/Kestrad.exe");
        // Here arg() uses up %1 for the hive name, so uninstall() finds no placeholder left to
        // replace. 0x00000070 is 112, the error that the RunValueThatWillNotGo case injects.
        for (const bool machine : { false, true })
            QTest::addRow("Run value that will not go, %s", machine ? "machine-wide" : "per-user")
                << Case::RunValueThatWillNotGo << machine << 1
                << QStringLiteral(
                       "registry entry left in place: %1\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\"
                       "ZentrovaVellion: There is not enough space on the disk. (0x00000070)")
                       .arg(machine ? "HKLM" : "HKCU");
        QTest::newRow("root swapped for a link before the cleanup")
            << Case::RootSwappedForLink << false << 1 << QString();
        QTest::newRow("parent swapped for a link before the cleanup")
            << Case::ParentSwappedForLink << false << 1 << QString();
        QTest::newRow("another folder at the root before the cleanup")
            << Case::OtherFolderAtRoot << false << 1 << QString();
    }

    void uninstall()
    {
        QFETCH(Case, which);
        QFETCH(bool, machine);
        QFETCH(int, exitCode);
        QFETCH(QString, logged);

        const bool kelvin = which == Case::KelvinRecord;
        const RegistryHive hive = machine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
        // U+212A, the Kelvin sign, lowercases to an ordinary "k". The root ends in "k" for that
        // row so that the other installation's name is equal once case is ignored and yet names a
        // different folder.
        SandboxInstallation installation(machine ? InstallScope::LocalMachine : InstallScope::CurrentUser,
            kelvin ? QStringLiteral("Programs/Zentrovak") : QStringLiteral("Programs/Zentrova"));
        QVERIFY(installation.ready);
        const QString parent = QFileInfo(installation.root).path();
        const QByteArray nativeParent = QFile::encodeName(parent);
        // Where "<parent>/<name>/../../Canary" leads: beside the parent.
        const QString canary = QFileInfo(parent).path() + QStringLiteral("/Canary");
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/thesis.txt"), "thesis"));
        QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/photos/1.jpg"), "photo"));
        QStringList kept; // entries that are not the installation's and must stay
        const QString temp = installation.sandbox.tempFolder();
        const int tempMode = Sandbox::fileMode(temp);
        const bool race = which == Case::RootSwappedForLink || which == Case::ParentSwappedForLink
            || which == Case::OtherFolderAtRoot;
        const QString otherRoot = parent + (kelvin ? QStringLiteral("/Zentrova\u212A") : QStringLiteral("/ZENTROVA"));

        switch (which) {
        case Case::SiblingBackslashes:
            // A backslash is an ordinary character in a Linux file name, so this is one folder.
            // Read as separators they give <parent>/.zv-delete-/../../Canary: the first ".."
            // returns to the parent, the second goes above it, and the path ends at the real
            // canary.
            QVERIFY(makeFolder(nativeParent + "/.zv-delete-\\..\\..\\Canary"));
            kept << parent + QStringLiteral("/.zv-delete-\\..\\..\\Canary");
            break;
        case Case::SiblingDotDots:
            QVERIFY(makeFolder(nativeParent + "/Zentrova.backup.\\..\\..\\Canary"));
            QVERIFY(makeFolder(nativeParent + "/Zentrova.backup.\\..\\..\\Canary\\photos"));
            kept << parent + QStringLiteral("/Zentrova.backup.\\..\\..\\Canary");
            break;
        case Case::SiblingOverlong:
            // C0 AF and E0 80 AF are overlong forms of "/" (2F), which strict UTF-8 forbids; a lax
            // decoder would read "/../../Canary". The literal is split before "Canary" because C
            // and a are hex digits and would be taken into the \xaf escape. These names are not
            // put in kept, whose QString paths could not carry the bytes.
            QVERIFY(makeFolder(nativeParent + "/Zentrova.backup.\xc0\xaf..\xc0\xaf..\xc0\xaf" "Canary"));
            QVERIFY(makeFolder(nativeParent + "/.zv-delete-\xe0\x80\xaf..\xe0\x80\xaf..\xe0\x80\xaf" "Canary"));
            break;
        case Case::PlantedBesideMachineRoot:
            // World-writable with the sticky bit, like /tmp: any user may add names beside the
            // machine-wide root.
            QCOMPARE(::chmod(nativeParent.constData(), 01777), 0);
            QVERIFY(makeFolder(nativeParent + "/.zv-delete-\\..\\Canary", 65534));
            // This name has exactly the form of a real moved-aside root, so the name alone cannot
            // tell them apart; a cleanup that ignored the owner, 65534, would delete mine.txt.
            QVERIFY(makeFolder(nativeParent + "/.zv-delete-77-1", 65534));
            QVERIFY(Sandbox::writeFile(parent + QStringLiteral("/.zv-delete-77-1/mine.txt"), "mine"));
            kept << parent + QStringLiteral("/.zv-delete-\\..\\Canary")
                 << parent + QStringLiteral("/.zv-delete-77-1/mine.txt");
            break;
        case Case::CaseVariantRecord:
        case Case::KelvinRecord:
            // Both rows are per-user, so these machine-wide records belong to another
            // installation. A path comparison that ignored case would take otherRoot for this root
            // and remove the records with it.
            QVERIFY(Sandbox::writeFile(otherRoot + QStringLiteral("/Zentrova.exe"), "other"));
            QVERIFY(setString(RegistryHive::LocalMachine, kRecordKey, L"InstallPath", otherRoot));
            QVERIFY(setString(RegistryHive::LocalMachine, kUninstallKey, L"InstallLocation", otherRoot));
            kept << otherRoot + QStringLiteral("/Zentrova.exe");
            break;
        case Case::LinkedStartMenuFolder: {
            const QString programs = folderOf(Platform::KnownFolder::StartMenuPrograms);
            // The canary gets files with shortcut names, and the product's Start-menu folder
            // becomes a link to it. The link has to go; deleting shortcuts through it would take
            // the user's files.
            QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/Zentrova.lnk"), "user's"));
            QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/Zentrova Update Notifier.lnk"), "user's"));
            QVERIFY(QFile::link(canary, programs + QStringLiteral("/Zentrova")));
            break;
        }
        case Case::EmptyTemp:
            // TEMP then holds nothing but the Zentrova folder, so a removal of emptied parent
            // folders that went one level too far would take TEMP itself. tempMode was read before
            // this, so 0700 has to be the sandbox's own mode for the later comparison to hold.
            QVERIFY(QDir(temp).removeRecursively());
            QCOMPARE(::mkdir(QFile::encodeName(temp).constData(), 0700), 0);
            QVERIFY(Sandbox::writeFile(temp + QStringLiteral("/Zentrova/ZentrovaInstaller/i.txt"), "x"));
            break;
        case Case::FileThatWillNotGo:
            // Error 5 is access denied on Windows. The path limits the fault to this one file, so
            // the rest of the tree can still go.
            Platform::Faults::add("file.delete", 5, false, (installation.root + QStringLiteral("/data/a.txt")).toStdWString());
            break;
        case Case::FolderThatWillNotOpen:
            Platform::Faults::add("file.openDelete", 5, false, (installation.root + QStringLiteral("/data")).toStdWString());
            break;
        case Case::UpdaterFileThatWillNotGo:
            Platform::Faults::add("file.delete", 5, false, (installation.home + QStringLiteral("/Kestrad.exe")).toStdWString());
            break;
        case Case::RunValueThatWillNotGo:
            Platform::Faults::add("registry.deleteValue", 112, false,
                (QString::fromStdWString(Platform::registryHiveName(hive)) + QLatin1Char('\\')
                    + QString::fromWCharArray(Product::kRunKey) + QStringLiteral("\\ZentrovaVellion"))
                    .toStdWString());
            break;
        case Case::RootSwappedForLink:
        case Case::ParentSwappedForLink:
        case Case::OtherFolderAtRoot:
            // The cleanup is written but not started: the test changes the state, then runs it itself.
            Platform::Faults::add("process.create", 5, false);
            // Both ways of starting a program have to fail, or the cleanup could be running
            // already while the folders are swapped. The failed start is also why these rows
            // expect exit code 1.
            Platform::Faults::add("shell.execute", 5, false);
            break;
        }
        const QStringList canaryBefore = treeOf(canary);

        QCOMPARE(installation.run({ QStringLiteral("/silent") }), exitCode);
        const QString log = installation.log();
        if (!logged.isEmpty())
            QVERIFY2(log.contains(QString(logged).replace(QStringLiteral("%1"), installation.root)
                                        .replace(QStringLiteral("%2"), installation.home)),
                qPrintable(log));
        QCOMPARE(treeOf(canary), canaryBefore);
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFileInfo(temp).isDir());
        QCOMPARE(Sandbox::fileMode(temp), tempMode);

        if (which == Case::CaseVariantRecord || which == Case::KelvinRecord) {
            QCOMPARE(readString(RegistryHive::LocalMachine, kRecordKey, L"InstallPath"), otherRoot);
            QVERIFY(keyExists(RegistryHive::LocalMachine, kUninstallKey));
        }
        // isSymLink() looks at the link itself, not at its target; that the target kept its files
        // is what the canary comparison above shows.
        if (which == Case::LinkedStartMenuFolder)
            QVERIFY(!QFileInfo(folderOf(Platform::KnownFolder::StartMenuPrograms) + QStringLiteral("/Zentrova")).isSymLink());

        if (race) {
            // The run left nothing but the uninstaller and its marker, the registry state gone, the cleanup written.
            const QStringList entries = cleanupEntries(installation);
            QCOMPARE(entries.size(), 2);
            const QString script = temp + QLatin1Char('/') + entries.filter(QStringLiteral(".cmd")).value(0);
            QVERIFY(QFileInfo::exists(installation.uninstaller));
            const QString away = installation.sandbox.path(QStringLiteral("Away"));
            QVERIFY(QDir().mkpath(away));
            switch (which) {
            case Case::RootSwappedForLink:
                QVERIFY(QDir().rename(installation.root, away + QStringLiteral("/Zentrova")));
                QVERIFY(QFile::link(canary, installation.root));
                break;
            case Case::ParentSwappedForLink:
                // The whole parent is replaced, so <parent>/Zentrova/uninstall.exe now resolves to
                // the user's file in the canary. A script that checked just the last folder for a
                // link would see a plain one there.
                QVERIFY(QDir().rename(parent, away + QStringLiteral("/Programs")));
                QVERIFY(QDir().mkpath(canary + QStringLiteral("/Zentrova")));
                QVERIFY(Sandbox::writeFile(canary + QStringLiteral("/Zentrova/uninstall.exe"), "user's"));
                QVERIFY(QFile::link(canary, parent));
                break;
            default:
                // No link at all here: the canary itself becomes a real folder at the
                // installation's path, so looking for links would not be enough to spare it.
                QVERIFY(QDir().rename(installation.root, away + QStringLiteral("/Zentrova")));
                QVERIFY(QDir().rename(canary, installation.root));
                break;
            }
            // A new snapshot, since the swap may have added files to the canary or moved it to the
            // root's path.
            const QStringList before = treeOf(which == Case::OtherFolderAtRoot ? installation.root : canary);
            Platform::Faults::clear();
            QProcess shell;
            shell.start(QStringLiteral("/bin/sh"), { script });
            QVERIFY(shell.waitForFinished(60000));
            // Though it must change nothing at the swapped path, the cleanup still has to remove
            // its own two files.
            QVERIFY(cleanupEntries(installation).isEmpty());
            QCOMPARE(treeOf(which == Case::OtherFolderAtRoot ? installation.root : canary), before);
            // The checks below expect the installation to be gone, while here its remains lie in
            // Away.
            return;
        }

        if (exitCode != 0) {
            // Named, and everything a second run needs is still there.
            QVERIFY2(log.contains(QStringLiteral("uninstall incomplete: ")), qPrintable(log));
            QVERIFY(QFileInfo::exists(installation.uninstaller));
            QVERIFY(QFileInfo::exists(installation.root + QStringLiteral("/.Zentrova/install.marker.json")));
            QVERIFY(InstallRegistry::readInstallationStateExact(installation.scope).found);
            QVERIFY(keyExists(hive, kUninstallKey));
            // A failed run must not leave a cleanup behind that could remove the uninstaller
            // before the second run.
            QVERIFY(cleanupEntries(installation).isEmpty());
            Platform::Faults::clear();
            QCOMPARE(installation.run({ QStringLiteral("/silent") }), 0);
        }
        QVERIFY2(waitUntilRemoved(installation, { QStringLiteral(".zv-delete-77-1") }), qPrintable(installation.log()));
        QVERIFY(!InstallRegistry::readInstallationStateExact(installation.scope).found);
        QVERIFY(!keyExists(hive, kUninstallKey));
        QCOMPARE(readString(hive, Product::kRunKey, Product::kNotifierRunValue), QString());
        // Compared a second time because the cleanup can work on after the run has returned, too
        // late for the comparison above to see it.
        QCOMPARE(treeOf(canary), canaryBefore);
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }

    // Killed at each logged stage, a second run (or the cleanup already under way) always ends with the
    // installation removed; killed before anything was removed, the installation is intact and removable.
    void killedAndRunAgain_data()
    {
        // Seven points in two scopes make 14 rows. killedAndRunAgain() treats the last two points
        // apart, so a new one has to be sorted into the right group there.
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("machine");
        for (const bool machine : { false, true }) {
            for (const char* point : { "uninstall-programs-stopped", "uninstall-links-removed", "uninstall-tree-deleted",
                     "uninstall-folders-deleted", "uninstall-registry-removed", "uninstall-handed-over",
                     "uninstall-moved-aside" })
                QTest::addRow("%s, %s", machine ? "machine-wide" : "per-user", point)
                    << QString::fromLatin1(point) << machine;
        }
    }

    void killedAndRunAgain()
    {
        QFETCH(QString, point);
        QFETCH(bool, machine);
        SandboxInstallation installation(machine ? InstallScope::LocalMachine : InstallScope::CurrentUser);
        QVERIFY(installation.ready);
        // The point name limits the crash to one stage. The fault is not cleared afterwards, yet
        // the second run must exit with 0, so the test relies on it not striking again; the faults
        // in uninstall() pass false here and are cleared by hand.
        Platform::Faults::add("process.crash", 9, true, point.toStdWString());
        QCOMPARE(installation.run({ QStringLiteral("/silent") }), -2);
        // Shows that the crash came after the run had taken its lock, not before it had begun its
        // work.
        QVERIFY2(installation.log().contains(QStringLiteral("install lock acquired")), qPrintable(installation.log()));
        // From the hand-over on, the cleanup already under way finishes the job; before it, a second run does.
        const bool handedOver = point == QLatin1String("uninstall-handed-over") || point == QLatin1String("uninstall-moved-aside");
        // Before the hand-over the uninstaller itself must still exist, or there would be nothing
        // to run a second time. After it no second run is made, as the cleanup may already have
        // removed the program.
        if (!handedOver) {
            QVERIFY(QFileInfo::exists(installation.uninstaller));
            QCOMPARE(installation.run({ QStringLiteral("/silent") }), 0);
        }
        QVERIFY2(installation.waitUntilRemoved(60000), qPrintable(installation.log()));
        QVERIFY(!InstallRegistry::readInstallationStateExact(installation.scope).found);
        QVERIFY(!keyExists(machine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser, kUninstallKey));
    }
};

QTEST_GUILESS_MAIN(TestUninstallLeftovers)
#include "tst_uninstallleftovers.moc"
