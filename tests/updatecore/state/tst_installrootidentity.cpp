/*
 * Checks how a requested install folder is turned into the physical folder it stands for, and
 * which folders are refused as install targets. A path passes through several stages, and the
 * tests follow them: text checks without file access, a walk up to the nearest existing ancestor,
 * a look at that ancestor for links and files, and finally the rules against drive roots and
 * system folders. resolveInstallRootIdentity reports the identity, validateInstallRootForMutation
 * adds the refusals, and the matching and path functions reduce a folder to text that can be
 * compared. Folders are created inside a Sandbox, and failing system calls are imitated with
 * Platform::Faults.
 */
#include "installrootidentity.h"
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/platform.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

using UpdateCore::InstallRootIdentity;
using UpdateCore::installRootIdentityMatches;
using UpdateCore::installRootIdentityPath;
using UpdateCore::resolveInstallRootIdentity;
using UpdateCore::validateInstallRootForMutation;

namespace {

// These messages are compared word for word, so a change of wording in the code under test has to
// be repeated here.
const QString kSpecialMessage
    = QStringLiteral("Network, device, and special Windows install paths are not supported for safe installation.");
const QString kDriveRootMessage = QStringLiteral("Choose a dedicated install folder instead of a drive root.");
const QString kSensitiveMessage
    = QStringLiteral("The selected folder is a sensitive Windows path and cannot be used for installation.");
// Also expected when a parent of the root is a file and when the root is a link that leads
// nowhere.
const QString kFileMessage = QStringLiteral("The selected install path points to a file instead of a folder.");

QString aliasMessage(const QString& requested, const QString& physical)
{
    // Both paths are filled in by one arg() call, so a "%2" that happened to occur in the first
    // path would not be replaced by the second.
    return QStringLiteral("The selected install path resolves through an alias, junction, symlink, or substituted "
                          "drive.\n\nRequested: %1\nPhysical: %2")
        .arg(QDir::toNativeSeparators(requested), QDir::toNativeSeparators(physical));
}

// On Unix-like hosts this creates a symbolic link, which stands in for a junction or a substituted
// drive. The target need not exist, which danglingLinkRootIsRefused relies on.
bool makeLink(const QString& target, const QString& link)
{
    return QFile::link(target, link);
}

} // namespace

// Most slots take their rows from the _data slot of the same name. Paths in the rows are relative
// or use markers, because the rows are built before the test body has created its Sandbox.
class TestInstallRootIdentity : public QObject {
    Q_OBJECT

private slots:
    // Slashes count in either direction, and blanks around the path are removed before the check.
    // A single leading separator followed by "?" or "." is refused like the double form.
    void emptyAndSpecialPathsRefusedBeforeFileAccess_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << ""
                               << "The install path is empty.";
        QTest::newRow("blank") << "  \t "
                               << "The install path is empty.";
        QTest::newRow("share") << "\\\\server\\share\\App" << kSpecialMessage;
        QTest::newRow("share forward") << "//server/share/App" << kSpecialMessage;
        QTest::newRow("long path") << "\\\\?\\C:\\App" << kSpecialMessage;
        QTest::newRow("device") << "\\\\.\\C:\\App" << kSpecialMessage;
        QTest::newRow("object manager") << "\\?\\C:\\App" << kSpecialMessage;
        QTest::newRow("device forward lower") << "/./c:/app" << kSpecialMessage;
        // The word is refused as a folder anywhere in the path and in any case, even though the
        // path starts inside an ordinary folder.
        QTest::newRow("globalroot any case") << "SANDBOX/x/GlObAlRoOt/y" << kSpecialMessage;
        QTest::newRow("blank around share") << "  \\\\server\\share  " << kSpecialMessage;
    }
    void emptyAndSpecialPathsRefusedBeforeFileAccess()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        Sandbox sandbox;
        // The sandbox folder is known only now, so the placeholder from the row is filled in here.
        path.replace(QLatin1String("SANDBOX"), sandbox.root());
        // Any file access would now fail with another message.
        Platform::Faults::add("file.openObject", 5, false, L"*");

        InstallRootIdentity identity;
        // The two marks show what a refusal does to the outputs: the identity stays as the caller
        // left it, while the stale error text is replaced.
        identity.requestedPath = QStringLiteral("untouched");
        QString error = QStringLiteral("stale");
        QVERIFY(!resolveInstallRootIdentity(path, &identity, &error));
        QCOMPARE(error, message);
        QCOMPARE(identity.requestedPath, QStringLiteral("untouched"));
    }

    // The existing column is created on disk and the requested one is passed in. The missing rest
    // of the path is appended to the physical path of the nearest folder that exists.
    void missingRootResolvesThroughNearestAncestor_data()
    {
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("ancestor");
        QTest::addColumn<QString>("physical");
        QTest::newRow("one level") << "Program Files"
                                   << "Program Files/Zentrova"
                                   << "Program Files"
                                   << "Program Files/Zentrova";
        QTest::newRow("two levels") << "Apps"
                                    << "Apps/New/Zentrova"
                                    << "Apps"
                                    << "Apps/New/Zentrova";
        // The text is cleaned before the disk is searched, so "x\.." cancels out although x does
        // not exist, and the result is Apps/New/Zentrova.
        QTest::newRow("backslashes and dots") << "Apps"
                                              << "Apps\\x\\..\\New\\.\\Zentrova\\"
                                              << "Apps"
                                              << "Apps/New/Zentrova";
        // A root that exists is its own nearest ancestor, so nothing has to be appended, and
        // targetExists is true only in this row.
        QTest::newRow("existing root") << "Apps/Zentrova"
                                       << "Apps/Zentrova"
                                       << "Apps/Zentrova"
                                       << "Apps/Zentrova";
    }
    void missingRootResolvesThroughNearestAncestor()
    {
        QFETCH(QString, existing);
        QFETCH(QString, requested);
        QFETCH(QString, ancestor);
        QFETCH(QString, physical);
        Sandbox sandbox;
        QVERIFY(QDir().mkpath(sandbox.path(existing)));

        // The leading blanks show the difference between two fields: requestedPath is trimmed but
        // otherwise as typed, while normalizedPath is also cleaned.
        const QString input = QStringLiteral("  ") + sandbox.root() + QLatin1Char('/') + requested;
        InstallRootIdentity identity;
        QString error;
        QVERIFY2(validateInstallRootForMutation(input, &identity, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(identity.requestedPath, input.trimmed());
        QCOMPARE(identity.normalizedPath, sandbox.path(physical));
        QCOMPARE(identity.existingAncestorPath, sandbox.path(ancestor));
        // No link is involved, so the ancestor and its physical path have to be equal. Any
        // difference between them would be reported as an alias.
        QCOMPARE(identity.existingAncestorPhysicalPath, sandbox.path(ancestor));
        QCOMPARE(identity.physicalPath, sandbox.path(physical));
        QCOMPARE(identity.identityPath, identity.physicalPath);
        QCOMPARE(identity.targetExists, existing == requested);
        QVERIFY(!identity.reparsePointSeen);
    }

    void relativeRootIsMadeAbsolute()
    {
        Sandbox sandbox;
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("work"))));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(sandbox.path(QStringLiteral("work"))));
        InstallRootIdentity identity;
        const bool resolved = resolveInstallRootIdentity(QStringLiteral("Zentrova"), &identity);
        // The current directory belongs to the whole process. It is restored before the result is
        // checked because a failing QVERIFY returns at once and would leave later tests in a
        // folder of this sandbox.
        QDir::setCurrent(previous);
        QVERIFY(resolved);
        QCOMPARE(identity.physicalPath, sandbox.path(QStringLiteral("work/Zentrova")));
    }

    // The message names the nearest existing ancestor, not the requested root. For
    // link/New/Zentrova only "link" exists, so the alias is reported as link to real/Apps. For
    // link/Zentrova the whole path exists through the link and is reported in full.
    void linksAreRefusedAsAliases_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("aliasRequested");
        QTest::addColumn<QString>("aliasPhysical");
        // "link" points at "real/Apps" (a junction, or a substituted drive's root).
        QTest::newRow("root is a link") << "link"
                                        << "link"
                                        << "real/Apps";
        QTest::newRow("missing root under a link") << "link/New/Zentrova"
                                                   << "link"
                                                   << "real/Apps";
        QTest::newRow("existing root under a link") << "link/Zentrova"
                                                    << "link/Zentrova"
                                                    << "real/Apps/Zentrova";
    }
    void linksAreRefusedAsAliases()
    {
        QFETCH(QString, requested);
        QFETCH(QString, aliasRequested);
        QFETCH(QString, aliasPhysical);
        Sandbox sandbox;
        QVERIFY(QDir().mkpath(sandbox.path(QStringLiteral("real/Apps/Zentrova"))));
        QVERIFY(makeLink(sandbox.path(QStringLiteral("real/Apps")), sandbox.path(QStringLiteral("link"))));

        QString error;
        // The identity pointer may be null when the caller needs only the verdict and the message.
        QVERIFY(!validateInstallRootForMutation(sandbox.path(requested), nullptr, &error));
        QCOMPARE(error, aliasMessage(sandbox.path(aliasRequested), sandbox.path(aliasPhysical)));
        // A path through a link does not match its physical folder, even in the rows where both
        // lead to the same place.
        QVERIFY(!installRootIdentityMatches(sandbox.path(requested), sandbox.path(aliasPhysical)));
    }

    // The target "gone" is never created. The link itself still occupies the name, so the root
    // must not be treated as merely missing and handed to the nearest ancestor.
    void danglingLinkRootIsRefused()
    {
        Sandbox sandbox;
        QVERIFY(makeLink(sandbox.path(QStringLiteral("gone")), sandbox.path(QStringLiteral("Zentrova"))));
        QString error;
        QVERIFY(!validateInstallRootForMutation(sandbox.path(QStringLiteral("Zentrova")), nullptr, &error));
        QCOMPARE(error, kFileMessage);
    }

    // In the second row the walk upwards stops at "blocker", the nearest thing that exists. Since
    // it is a file, no folder can be created below it, and the message is the same as for a root
    // that is a file.
    void filesInTheWay_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::newRow("root is a file") << "blocker";
        QTest::newRow("parent is a file") << "blocker/Zentrova";
    }
    void filesInTheWay()
    {
        QFETCH(QString, requested);
        Sandbox sandbox;
        QVERIFY(Sandbox::writeFile(sandbox.path(QStringLiteral("blocker")), "x"));
        QString error;
        QVERIFY(!validateInstallRootForMutation(sandbox.path(requested), nullptr, &error));
        QCOMPARE(error, kFileMessage);
    }

    // When the walk upwards runs out of parents without finding one that exists, the error names
    // the complete requested root in native form.
    void missingDriveHasNoExistingParent()
    {
        Sandbox sandbox;
        QString error;
        QVERIFY(!resolveInstallRootIdentity(QStringLiteral("Q:\\Apps\\Zentrova"), nullptr, &error));
        QCOMPARE(error,
            QStringLiteral("Windows could not resolve an existing parent for %1.")
                .arg(QDir::toNativeSeparators(QStringLiteral("Q:/Apps/Zentrova"))));
    }

    // Each row makes one step of the lookup fail. The three messages differ so that a report shows
    // which step it was.
    void identityQueryFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("message");
        QTest::newRow("open") << "file.openObject"
                              << "Windows could not open %1 safely.";
        QTest::newRow("inspect") << "file.openReparsePoint"
                                 << "Windows could not inspect %1 safely.";
        QTest::newRow("final path") << "file.finalPath"
                                    << "Windows could not resolve the physical path for %1.";
    }
    void identityQueryFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, message);
        Sandbox sandbox;
        const QString apps = sandbox.path(QStringLiteral("Apps"));
        QVERIFY(QDir().mkpath(apps));
        // The fault is set on Apps because Zentrova does not exist and the lookup therefore works
        // on its parent. For the same reason the message names Apps and not the requested root.
        Platform::Faults::add(operation.toStdString(), 5, true, apps.toStdWString());
        QString error;
        QVERIFY(!resolveInstallRootIdentity(apps + QStringLiteral("/Zentrova"), nullptr, &error));
        QCOMPARE(error, message.arg(QDir::toNativeSeparators(apps)));
        // The fault was consumed: the next call resolves.
        QVERIFY(resolveInstallRootIdentity(apps + QStringLiteral("/Zentrova"), nullptr, &error));
    }

    // The root column uses markers that the test body resolves: "$NAME" is an environment
    // variable, "@name" a standard or state folder, and a leading "^" asks for upper case.
    // Anything else is used as it stands.
    void driveRootsAndSensitiveFoldersRefused_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("message");
        QTest::newRow("host root") << "/" << kDriveRootMessage;
        // Cleaning turns /tmp/.. into /, so this is refused as a drive root and not as a folder
        // below /tmp.
        QTest::newRow("host root via dots") << "/tmp/.." << kDriveRootMessage;
        QTest::newRow("ProgramFiles") << "$ProgramFiles" << kSensitiveMessage;
        QTest::newRow("ProgramFiles other case") << "^$ProgramFiles" << kSensitiveMessage;
        QTest::newRow("ProgramFiles(x86)") << "$ProgramFiles(x86)" << kSensitiveMessage;
        QTest::newRow("CommonProgramFiles") << "$CommonProgramFiles" << kSensitiveMessage;
        QTest::newRow("ProgramData trailing separator") << "$ProgramData/" << kSensitiveMessage;
        QTest::newRow("SystemRoot") << "$SystemRoot" << kSensitiveMessage;
        QTest::newRow("USERPROFILE") << "$USERPROFILE" << kSensitiveMessage;
        QTest::newRow("home") << "@home" << kSensitiveMessage;
        QTest::newRow("desktop") << "@desktop" << kSensitiveMessage;
        QTest::newRow("temp") << "@temp" << kSensitiveMessage;
        QTest::newRow("LOCALAPPDATA") << "$LOCALAPPDATA" << kSensitiveMessage;
        QTest::newRow("APPDATA") << "$APPDATA" << kSensitiveMessage;
        QTest::newRow("TEMP") << "$TEMP" << kSensitiveMessage;
        // These folders belong to the host and not to the sandbox, so they are only named in the
        // refusal check and never created.
        for (const char* host :
            { "/etc", "/usr", "/var", "/opt", "/home", "/boot", "/root", "/srv", "/tmp", "/var/tmp", "/lost+found" })
            QTest::newRow(host) << host << kSensitiveMessage;
        QTest::newRow("host folder other case") << "/ETC" << kSensitiveMessage;
        QTest::newRow("host folder trailing separator") << "/usr/" << kSensitiveMessage;
        QTest::newRow("state root") << "@state" << kSensitiveMessage;
        QTest::newRow("machine state") << "@machine" << kSensitiveMessage;
        QTest::newRow("user state") << "@user" << kSensitiveMessage;
        QTest::newRow("pipes") << "@state/pipes" << kSensitiveMessage;
    }
    void driveRootsAndSensitiveFoldersRefused()
    {
        QFETCH(QString, root);
        QFETCH(QString, message);
        Sandbox sandbox;
        // The sandbox leaves these two alone; they must not outlive it.
        const auto unsetX86 = qScopeGuard([] {
            qunsetenv("ProgramFiles(x86)");
            qunsetenv("CommonProgramFiles(x86)");
        });
        // The row for ProgramFiles(x86) resolves this variable, so it needs a value inside the
        // sandbox. Without one the root would be empty and the check below would stop the test.
        qputenv("ProgramFiles(x86)", QFile::encodeName(sandbox.path(QStringLiteral("Program Files (x86)"))));
        qputenv("CommonProgramFiles(x86)", QFile::encodeName(sandbox.path(QStringLiteral("Common x86"))));
        // The "^" comes off first because the "$" marker is recognised only at the start of the
        // text.
        const bool upper = root.startsWith(QLatin1Char('^'));
        if (upper)
            root.remove(0, 1);
        if (root.startsWith(QLatin1Char('$'))) {
            // The slash is no part of the variable name, so "$ProgramData/" is looked up as
            // ProgramData and the slash is put back afterwards.
            const bool trailing = root.endsWith(QLatin1Char('/'));
            root = qEnvironmentVariable(root.mid(1).remove(QLatin1Char('/')).toLatin1().constData());
            if (trailing)
                root += QLatin1Char('/');
        } else if (root == QLatin1String("@home")) {
            root = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
        } else if (root == QLatin1String("@desktop")) {
            root = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        } else if (root == QLatin1String("@temp")) {
            root = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        } else if (root.startsWith(QLatin1String("@state"))) {
            // "@state" has six characters, so mid(6) adds nothing for the marker alone and
            // "/pipes" for "@state/pipes".
            root = QString::fromStdWString(Platform::stateRoot()) + root.mid(6);
        } else if (root == QLatin1String("@machine")) {
            root = QString::fromStdWString(Platform::machineStateDirectory());
        } else if (root == QLatin1String("@user")) {
            root = QString::fromStdWString(Platform::userStateDirectory());
        }
        // A path that does not start with the sandbox folder lies on the host, and the test must
        // not create folders there.
        const bool hostFolder = !root.startsWith(sandbox.path(QString()));
        QVERIFY(!root.isEmpty());
        if (root != QLatin1String("/") && !root.startsWith(QLatin1String("/tmp/..")) && !hostFolder)
            QVERIFY(QDir().mkpath(root));
        // The case changes only after the folder has been created, so the folder keeps its real
        // name and the refusal must come from a comparison that ignores case.
        if (upper)
            root = root.toUpper();

        QString error;
        QVERIFY(!validateInstallRootForMutation(root, nullptr, &error));
        QCOMPARE(error, message);

        // The refusal covers the folder itself and not what lies below it, so a Zentrova folder
        // inside is accepted. For "/usr/" the joined text has a double slash, which cleanPath
        // reduces to /usr/Zentrova before the comparison.
        if (root != QLatin1String("/") && !upper && !root.startsWith(QLatin1String("/tmp/.."))) {
            InstallRootIdentity child;
            QVERIFY2(
                validateInstallRootForMutation(root + QStringLiteral("/Zentrova"), &child, &error), qPrintable(error));
            QCOMPARE(child.identityPath, QDir::cleanPath(root + QStringLiteral("/Zentrova")));
        }
    }

    // A drive root is refused whether it ends in a backslash, a slash or nothing. Only the refusal
    // is checked here, not its message.
    void missingDriveRootsAreRefused()
    {
        Sandbox sandbox;
        for (const QString& root : { QStringLiteral("C:\\"), QStringLiteral("D:/"), QStringLiteral("E:") })
            QVERIFY2(!validateInstallRootForMutation(root), qPrintable(root));
    }

    // Two spellings of one folder must match and give the same path, otherwise two processes could
    // lock the same install root under different keys.
    void identityMatchingAndLockKey()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Program Files/Zentrova"));
        QVERIFY(QDir().mkpath(root));
        // Going up and back down again, with backslashes and a trailing separator, cleans to
        // exactly the original root.
        QString alternate = root + QStringLiteral("/../Zentrova/");
        alternate.replace(QLatin1Char('/'), QLatin1Char('\\'));
        QVERIFY(installRootIdentityMatches(root, alternate));
        QCOMPARE(installRootIdentityPath(alternate), root);

        // A case variant names no existing folder on this host, yet both fall back to path text.
        QVERIFY(installRootIdentityMatches(
            QStringLiteral("C:\\Program Files\\Zentrova"), QStringLiteral("c:/program files/zentrova/")));
        // Whole paths are compared, so a folder whose name merely begins with the other one does
        // not match.
        QVERIFY(!installRootIdentityMatches(QStringLiteral("C:/Apps"), QStringLiteral("C:/Apps2")));
        // A refused root keys the lock by its absolute cleaned text.
        QCOMPARE(
            installRootIdentityPath(QStringLiteral("\\\\server\\share\\App\\")), QStringLiteral("//server/share/App"));
        // Trailing separators are removed elsewhere, but the root has to keep its only slash, or
        // the path would be empty.
        QCOMPARE(installRootIdentityPath(QStringLiteral("/")), QStringLiteral("/"));
    }
};

// Supplies main() without a graphical application. The moc output follows the class because it
// needs the full definition above.
QTEST_GUILESS_MAIN(TestInstallRootIdentity)
#include "tst_installrootidentity.moc"
