/*
 * Exercises the Start Menu shortcut that belongs to the update notifier: creating it, verifying it
 * and removing it, for each install scope. The scope selects the user's or the common programs
 * folder, and the stored installation record influences which executable the shortcut targets.
 * Tests read the link file back directly or write a deliberately wrong one, so the registry
 * functions are not judged only by each other. Injected faults then stop single steps, to pin down
 * the message reported and what is left on disk.
 */
#include "installregistry.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/faults.h>
#include <platform/fileattributes.h>
#include <platform/knownfolders.h>
#include <platform/shelllink.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

namespace {

// The tests never create this file, so creating and verifying the shortcut must work from the path
// alone.
const QString kNotifier = QStringLiteral("/opt/Zentrova/Updater/Vellion.exe");

// Looked up on each call instead of being cached, so it must be called after the test has created
// its Sandbox.
QString userPrograms()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

QString commonPrograms()
{
    return QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::CommonStartMenuPrograms));
}

QString shortcutIn(const QString& folder)
{
    return folder + QStringLiteral("/Zentrova.lnk");
}

// The older shortcut sits in a subfolder of its own, so cleaning up concerns both the file and the
// folder around it.
QString legacyIn(const QString& folder)
{
    return folder + QStringLiteral("/Zentrova/Zentrova Update Notifier.lnk");
}

// A failed load only prints a warning; the data is returned anyway, and the caller's comparisons
// are what fail the test.
Platform::ShellLinkData loadLink(const QString& path)
{
    Platform::ShellLinkObject link;
    const uint32_t result = link.load(path.toStdWString());
    if (result != 0)
        qWarning("load failed: %u", result);
    return link.data();
}

// Writes a link without going through InstallRegistry, so a test can give it a wrong target or
// identity. A failing QCOMPARE leaves only this helper, and the calling test carries on.
void saveLink(const QString& path, const QString& target, const QString& appUserModelId)
{
    Platform::ShellLinkObject link;
    link.data().target = target.toStdWString();
    link.data().appUserModelId = appUserModelId.toStdWString();
    QCOMPARE(link.save(path.toStdWString()), 0u);
}

} // namespace

class TestNotifierShortcut : public QObject {
    Q_OBJECT

private slots:
    void createAndVerify_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("common");
        // An unknown scope is created in the user's folder, just like the current-user scope.
        // Removal treats it differently and covers the common folder too.
        QTest::newRow("unknown") << 0 << false;
        QTest::newRow("current-user") << 1 << false;
        QTest::newRow("local-machine") << 2 << true;
    }
    void createAndVerify()
    {
        QFETCH(int, scope);
        QFETCH(bool, common);
        Sandbox sandbox;
        const auto installScope = static_cast<InstallScope>(scope);
        const QString folder = common ? commonPrograms() : userPrograms();
        // Plants an older shortcut in the chosen folder, because creating the new one is also
        // expected to delete the old one.
        QVERIFY(Sandbox::writeFile(legacyIn(folder), "old"));

        QString error = QStringLiteral("earlier");
        QVERIFY(InstallRegistry::ensureNotifierToastShortcut(installScope, kNotifier, &error));
        // Success leaves the caller's error text untouched, so the return value, not an empty
        // string, tells whether creation worked.
        QCOMPARE(error, QStringLiteral("earlier"));
        QVERIFY(!QFile::exists(legacyIn(folder)));
        QVERIFY(QDir(folder + QStringLiteral("/Zentrova")).exists()); // the legacy folder is left

        const QString path = shortcutIn(folder);
        const Platform::ShellLinkData link = loadLink(path);
        // No installation record exists in this test, so the shortcut falls back to the notifier
        // itself as its target.
        QCOMPARE(QString::fromStdWString(link.target), QDir::toNativeSeparators(kNotifier));
        QCOMPARE(QString::fromStdWString(link.workingDirectory), QStringLiteral("/opt/Zentrova/Updater"));
        QCOMPARE(QString::fromStdWString(link.description), QStringLiteral("Zentrova"));
        QCOMPARE(QString::fromStdWString(link.iconLocation), QDir::toNativeSeparators(kNotifier));
        QCOMPARE(link.iconIndex, 0);
        QVERIFY(link.arguments.empty());
        QCOMPARE(QString::fromStdWString(link.appUserModelId), QStringLiteral("Zentrova.Zentrova.Vellion"));
        uint32_t attributes = 0;
        QCOMPARE(Platform::getFileAttributes(path.toStdWString(), &attributes), 0u);
        // Tests the single bit, since other attributes may be set alongside Hidden.
        QVERIFY(attributes & Platform::FileAttribute::Hidden);
        // The shortcut must appear in one programs folder only; a second copy in the other scope's
        // folder would be a failure.
        QVERIFY(!QFile::exists(shortcutIn(common ? userPrograms() : commonPrograms())));

        QVERIFY(InstallRegistry::verifyNotifierToastShortcut(installScope, kNotifier, &error));
        QCOMPARE(error, QString()); // the verify clears it
    }

    // Shows that the target depends on what is on disk: the notifier while the recorded folder has
    // no main executable, and Zentrova.exe once it does.
    void targetFollowsTheInstallation()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        InstallationState state;
        state.scope = InstallScope::CurrentUser;
        // The record names only the folder and leaves the main executable path unset, so the
        // target has to be worked out from the install path.
        state.installPath = root;
        QVERIFY(InstallRegistry::writeInstallationState(state));

        QVERIFY(InstallRegistry::ensureNotifierToastShortcut(InstallScope::CurrentUser, kNotifier));
        QString error;
        QVERIFY(InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));

        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), "MZ"));
        // The shortcut has not changed since it passed; only Zentrova.exe has appeared.
        // Verification works out the expected target anew each time, so a shortcut written before
        // the main executable arrived must be written again.
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("The notifier Start Menu shortcut points to the wrong executable."));

        QVERIFY(InstallRegistry::ensureNotifierToastShortcut(InstallScope::CurrentUser, kNotifier));
        QCOMPARE(QString::fromStdWString(loadLink(shortcutIn(userPrograms())).target),
            QDir::toNativeSeparators(root + QStringLiteral("/Zentrova.exe")));
        QVERIFY(InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        // The machine-wide record is another scope's: its shortcut still targets the notifier.
        QVERIFY(InstallRegistry::ensureNotifierToastShortcut(InstallScope::LocalMachine, kNotifier));
        QCOMPARE(QString::fromStdWString(loadLink(shortcutIn(commonPrograms())).target),
            QDir::toNativeSeparators(kNotifier));
    }

    void verifyReadsTargetAndIdentity()
    {
        Sandbox sandbox;
        const QString path = shortcutIn(userPrograms());
        QString error;
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("The notifier Start Menu shortcut is missing."));

        // Letter case and separators of the target do not matter.
        saveLink(path, QStringLiteral("/OPT/zentrova//Updater/./VELLION.EXE"),
            QStringLiteral(" zentrova.zentrova.vellion "));
        // After case, the doubled slash and the "./" part are evened out, the target equals
        // kNotifier. The identity likewise matches without regard to case or surrounding blanks.
        QVERIFY(InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));

        // The target is checked first, then the identity.
        saveLink(path, QStringLiteral("/opt/Other.exe"), QString());
        // Target and identity are both wrong in this link, so the message reveals which check runs
        // first.
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("The notifier Start Menu shortcut points to the wrong executable."));
        saveLink(path, kNotifier, QString());
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("The notifier Start Menu shortcut is missing the expected AppUserModelID."));

        // The file exists, so this gets past the check for a missing shortcut and fails at loading
        // instead.
        QVERIFY(Sandbox::writeFile(path, "not a link"));
        QVERIFY(!InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("Failed to load the notifier shortcut."));
    }

    // The verify column chooses which function meets the fault. The same operation can appear for
    // both with different messages, such as "shellLink.create", which fails as creating in one and
    // as reading in the other.
    void stepFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<QString>("message");
        QTest::newRow("create") << "shellLink.create" << false << "Failed to create shell link for notifier shortcut.";
        QTest::newRow("property store") << "shellLink.propertyStore" << false
                                        << "Failed to query IPropertyStore for notifier shortcut.";
        QTest::newRow("prepare id") << "shellLink.prepareValue" << false
                                    << "Failed to prepare notifier AppUserModelID.";
        QTest::newRow("store id") << "shellLink.storeValue" << false << "Failed to store notifier AppUserModelID.";
        QTest::newRow("persist file") << "shellLink.persistFile" << false << "Failed to save notifier shortcut.";
        QTest::newRow("save") << "shellLink.save" << false << "Failed to write notifier shortcut to Start Menu.";
        // Hiding the file is part of writing it: if the attribute cannot be set, the whole
        // creation fails with the same message as a failed save.
        QTest::newRow("hide") << "file.setAttributes" << false << "Failed to write notifier shortcut to Start Menu.";
        QTest::newRow("read") << "shellLink.create" << true << "Failed to read the notifier shortcut.";
        QTest::newRow("open") << "shellLink.persistFile" << true << "Failed to open the notifier shortcut.";
        QTest::newRow("load") << "shellLink.load" << true << "Failed to load the notifier shortcut.";
        QTest::newRow("target") << "shellLink.getPath" << true << "Failed to resolve the notifier shortcut target.";
        // Verification has no message of its own for this step; without the property store the
        // identity cannot be read, so it counts as missing.
        QTest::newRow("no property store")
            << "shellLink.propertyStore" << true
            << "The notifier Start Menu shortcut is missing the expected AppUserModelID.";
    }
    void stepFailures()
    {
        QFETCH(QString, operation);
        QFETCH(bool, verify);
        QFETCH(QString, message);
        Sandbox sandbox;
        // The shortcut must be written before the fault is armed. Otherwise creation would hit the
        // fault, or verification would stop at the missing file before reaching the step under
        // test.
        if (verify)
            QVERIFY(InstallRegistry::ensureNotifierToastShortcut(InstallScope::CurrentUser, kNotifier));
        Platform::Faults::add(operation.toStdString(), 5, true);
        QString error;
        QVERIFY(verify ? !InstallRegistry::verifyNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error)
                       : !InstallRegistry::ensureNotifierToastShortcut(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, message);
    }

    // Removal reaches further than creation: unknown and local-machine clear the user's folder as
    // well as the common one, while current-user leaves the common folder alone.
    void removal_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("commonRemoved");
        QTest::newRow("unknown") << 0 << true;
        QTest::newRow("current-user") << 1 << false;
        QTest::newRow("local-machine") << 2 << true;
    }
    void removal()
    {
        QFETCH(int, scope);
        QFETCH(bool, commonRemoved);
        Sandbox sandbox;
        for (const QString& folder : { userPrograms(), commonPrograms() }) {
            // Plain text is enough here, since removal goes by path and does not need a loadable
            // link.
            QVERIFY(Sandbox::writeFile(shortcutIn(folder), "x"));
            QVERIFY(Sandbox::writeFile(legacyIn(folder), "x"));
        }
        QString error = QStringLiteral("earlier");
        QVERIFY(InstallRegistry::removeNotifierToastShortcut(static_cast<InstallScope>(scope), &error));
        QCOMPARE(error, QStringLiteral("earlier"));
        QVERIFY(!QFile::exists(shortcutIn(userPrograms())));
        QVERIFY(!QFile::exists(legacyIn(userPrograms())));
        // Once the old shortcut is gone its folder is empty and must be removed too, whereas
        // creating a shortcut leaves that folder in place.
        QVERIFY(!QDir(userPrograms() + QStringLiteral("/Zentrova")).exists());
        // Both sides are stated as "removed", so for current-user the common files must still be
        // there, not merely be ignored.
        QCOMPARE(!QFile::exists(shortcutIn(commonPrograms())), commonRemoved);
        QCOMPARE(!QFile::exists(legacyIn(commonPrograms())), commonRemoved);
        // Nothing left to remove: still success.
        QVERIFY(InstallRegistry::removeNotifierToastShortcut(static_cast<InstallScope>(scope), &error));
    }

    // One failed delete must make the whole call fail without stopping the work in the other
    // programs folder.
    void removalFailureVisitsEveryFolder()
    {
        Sandbox sandbox;
        for (const QString& folder : { userPrograms(), commonPrograms() }) {
            QVERIFY(Sandbox::writeFile(shortcutIn(folder), "x"));
            QVERIFY(Sandbox::writeFile(legacyIn(folder), "x"));
        }
        // An unrelated file in the old shortcut's folder must survive, so the folder may be
        // removed only when it is empty.
        QVERIFY(Sandbox::writeFile(commonPrograms() + QStringLiteral("/Zentrova/keep.txt"), "x"));
        // Naming the path confines the fault to the user's shortcut; the common one goes through
        // the same operation and is still deleted.
        Platform::Faults::add("file.delete", 5, false, shortcutIn(userPrograms()).toStdWString());
        QString error;
        QVERIFY(!InstallRegistry::removeNotifierToastShortcut(InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to remove the notifier Start Menu shortcut."));
        QVERIFY(QFile::exists(shortcutIn(userPrograms())));
        QVERIFY(QFile::exists(legacyIn(userPrograms()))); // skipped after the failed delete
        QVERIFY(!QFile::exists(shortcutIn(commonPrograms())));
        QVERIFY(!QFile::exists(legacyIn(commonPrograms())));
        QVERIFY(QFile::exists(commonPrograms() + QStringLiteral("/Zentrova/keep.txt"))); // not empty: kept
    }

    // An ordinary user writes, hides and verifies their own shortcut, again and again, and
    // nothing shared is written for it.
    void ordinaryUser()
    {
        // Comes before any setup, so a machine that cannot provide a second user skips the test
        // instead of failing it.
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        const QString notifier = user.localAppData() + QStringLiteral("/Zentrova/Vellion.exe");
        const QString shortcut = user.profile() + QStringLiteral("/.local/share/applications/Zentrova.lnk");
        // The second run starts with a shortcut that is already there, hidden and owned by the
        // user, and has to succeed over it just the same.
        for (int run = 0; run < 2; ++run) {
            QByteArray output;
            // The helper does the work as the other user; a non-zero exit code fails the test and
            // shows the helper's output.
            QVERIFY2(user.runHelper({ QStringLiteral("user-shortcut"), notifier }, &output) == 0, output.constData());
            uint32_t attributes = 0;
            QCOMPARE(Platform::getFileAttributes(shortcut.toStdWString(), &attributes), 0u);
            QVERIFY(attributes & Platform::FileAttribute::Hidden);
            // The owner must be the ordinary user, which shows that the file was not written with
            // the test process's own identity.
            QCOMPARE(QFileInfo(shortcut).ownerId(), user.uid());
        }
        // The Hidden bit was read back above although neither of these database files exists, so
        // hiding one's own shortcut must not depend on them or create them.
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("machine/fileattributes.db"))));
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("users/%1/fileattributes.db").arg(user.uid()))));
    }
};

QTEST_GUILESS_MAIN(TestNotifierShortcut)
#include "tst_notifiershortcut.moc"
