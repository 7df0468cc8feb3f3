// What a user learns when a program cannot do its job: each failure as a user meets it (a state root
// that is a file, read-only, unreadable or mistyped, a log in the way, a missing product tree, a
// command only root may run, an ordinary user on root's machine, no installation, a manifest the
// endpoint does not have, a held install lock, a full cache), run through the real program, which
// must end with its exit status and say in one line on standard error what failed, why and what to
// do or where to look.

#include "e2esystem.h"
#include "finishedprogram.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "mutexholder.h"
#include "runtimepaths.h"
#include "sandbox.h"
#include "sandboxuser.h"
#include "smallvolume.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/sessions.h>
#include <platform/sharedfolders.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTest>

#include <memory>
#include <pwd.h>
#include <sys/mount.h>

using UpdateCore::InstallScope;

namespace {

// A value that installed() lists is built by prepareInstallation(), and the others by the switch
// in Machine::prepare(). Fresh has no case of its own and falls through to the default there. A
// new scene therefore needs a case in one of the two switches and, if it starts from an
// installation, an entry in installed(). Without them it runs on a plain sandbox and the row tests
// something else.
enum class Scene {
    Fresh, // a fresh machine
    StateRootIsFile, // ZENTROVA_PLATFORM_ROOT names a file
    ReadOnlyStateRoot, // ... a folder on a read-only mount
    UnreadableStateRoot, // ... root's private folder, for an ordinary user
    UpdaterLogIsFolder, // the machine-wide updater log's path is a folder
    PerUserLogIsFolder, // a per-user installation whose updater log's path is a folder
    UninstallLogIsFolder, // the uninstall log's path is a folder
    EndpointCaIsFolder, // the endpoint's CA file in the trust folder is a folder
    Installed, // a per-user installation whose endpoint has no manifest
    CorruptPackage, // ... whose endpoint forces an update with a package that fails its hash
    MissingStateRoot, // ZENTROVA_PLATFORM_ROOT names a folder that does not exist
    InstalledMistypedRoot, // a per-user installation, its programs run with a mistyped state root
    LockHeld, // a per-user installation with an update, whose install lock another process holds
    UndeletableFile, // a per-user installation one of whose files cannot be deleted
    OutOfSpace, // a per-user installation with an update, on a volume too full for it
    CacheFull, // a per-user installation with an update, whose cache is a full volume
    UserLockFolderMissing, // an ordinary user's installation with an update, the machine's mutex folder gone
    BalloonRecordIsFolder, // the session's balloon record is a folder
    UserWithoutFolders, // an ordinary user on root's machine, without folders of their own on it
    UnpreparedMachine, // an ordinary user's folders on a machine without its shared folders
    UserWithoutTrustFolder, // an ordinary user's folders on a machine whose trust folder is missing
};

// Decides which half of Machine is filled: true gives an E2eSystem with its own sandbox, false a
// bare Sandbox. Machine::sandbox(), run() and untouched() later tell the two apart by whether
// system is set.
bool installed(Scene scene)
{
    return scene == Scene::Installed || scene == Scene::CorruptPackage || scene == Scene::InstalledMistypedRoot
        || scene == Scene::LockHeld || scene == Scene::UndeletableFile || scene == Scene::OutOfSpace
        || scene == Scene::CacheFull || scene == Scene::UserLockFolderMissing;
}

// getpwuid() hands back storage it may reuse on the next call, so the name is copied into a
// QString at once. A uid without a passwd entry still gets a usable name: 65534 becomes
// "user65534".
QString userName(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("user%1").arg(uid);
}

// The built programs by the name the rows use. run() takes a path from here unless the machine has
// an installation that holds its own copy. A name missing from both tables yields an empty path,
// so a row for a new program needs an entry here first.
const QHash<QString, QString> kPrograms {
    { QStringLiteral("Kestrad"), QStringLiteral(ZENTROVA_KESTRAD_PROGRAM) },
    { QStringLiteral("Vellion"), QStringLiteral(ZENTROVA_VELLION_PROGRAM) },
    { QStringLiteral("uninstall"), QStringLiteral(ZENTROVA_UNINSTALL_PROGRAM) },
    { QStringLiteral("zv_installer"), QStringLiteral(ZENTROVA_INSTALLER_PROGRAM) },
    { QStringLiteral("zv_endpoint"), QStringLiteral(ZENTROVA_ENDPOINT_PROGRAM) },
    { QStringLiteral("Zentrova"), QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD) },
};

// One machine in the state a row asks for. The names it fills ({root}, {log}, ...) stand for its
// paths in the expected line.
struct Machine {
    // After prepare() exactly one of system and ownSandbox is set. Members are destroyed in
    // reverse order of declaration, so the volume, the lock holder and the user go before the
    // sandbox they were set up in. Keep that order when adding a member that depends on the
    // sandbox.
    std::unique_ptr<E2eSystem> system; // Installed only: it brings its own sandbox
    std::unique_ptr<Sandbox> ownSandbox;
    std::unique_ptr<SandboxUser> user;
    std::unique_ptr<MutexHolder> lockHolder;
    std::unique_ptr<SmallVolume> volume;
    // Extra NAME=value entries for the program under test. They stay empty unless useStateRoot()
    // adds one, and untouched() reads them back to find out whether the state root was a mistyped
    // one.
    QStringList environment;
    // Keys are written without braces: "root" here answers {root} in a row. Inserting a key again
    // replaces its value, which is how a scene overrides a general path with its own.
    QHash<QString, QString> names;
    // The folder to unmount at the end. It is set as soon as the bind mount exists, so the
    // destructor also cleans up when the later step, making it read-only, fails.
    QString mounted;
    bool changesTheInstallation = false; // an uninstall that removed what it could

    // The body runs before any member is destroyed, so the read-only mount is gone by the time the
    // sandbox around it is. One unmount is enough, because the remount in prepare() changes the
    // existing mount and does not stack a second one.
    ~Machine()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if something still has a file
        // open in it. A plain unmount would fail as busy then and leave the mount behind.
        if (!mounted.isEmpty())
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    }

    // Valid only once system or ownSandbox has been made. Before that it would dereference a null
    // pointer, so prepare() creates the sandbox ahead of everything that asks for a path.
    Sandbox& sandbox() { return system ? system->sandbox : *ownSandbox; }

    // Empty when the machine is ready, else why the row cannot run here.
    QString prepare(Scene scene, bool asUser)
    {
        // asUser is not passed on: for an installation, the scene itself tells E2eSystem whether
        // an ordinary user owns it. In such a row asUser decides no more than whether the test has
        // to be skipped on this host.
        if (installed(scene))
            return prepareInstallation(scene);
        // Comes first because the user and the paths below are taken from the sandbox.
        ownSandbox = std::make_unique<Sandbox>();
        if (asUser) {
            // When asUser is false this stays null, and run() then starts the program as the user
            // the test itself runs as.
            user = std::make_unique<SandboxUser>(sandbox());
            if (!user->isValid())
                return QStringLiteral("the sandbox user could not be made");
        }
        // General values that hold for an undisturbed sandbox. The cases below replace some of
        // them, such as {log} for a per-user log or {root} for another state root, so they have to
        // be filled in before the switch.
        names.insert(QStringLiteral("log"), UpdateCore::UpdateLogger::logFilePath());
        names.insert(QStringLiteral("temp"), qEnvironmentVariable("TEMP"));
        names.insert(QStringLiteral("sessions"), sandbox().root() + QStringLiteral("/sessions"));
        // Without useStateRoot() the state root a message names is the sandbox itself. With it,
        // this value is replaced by the path put into ZENTROVA_PLATFORM_ROOT, so expected text and
        // environment agree.
        names.insert(QStringLiteral("root"), sandbox().root());
        names.insert(QStringLiteral("user"), userName(SandboxUser::kNobody));
        // {profile} exists only on machines with an ordinary user. In a row without one it would
        // stay in the text unexpanded.
        if (user)
            names.insert(QStringLiteral("profile"), user->profile());
        switch (scene) {
        case Scene::MissingStateRoot:
            // Nothing is created, hence the constant true. The word "mistyped" in the path
            // matters: untouched() looks for it in the environment to decide whether this folder
            // must still be absent after the run.
            return useStateRoot(sandbox().path(QStringLiteral("mistyped/root")), true);
        case Scene::BalloonRecordIsFolder:
            // A folder where a file is expected cannot be opened for writing, not even by root,
            // whom permission bits would not stop. The log and CA scenes below use the same trick.
            // mkpath() also makes the parent folders and succeeds if the folder is already there.
            return QDir().mkpath(QString::fromStdWString(Platform::sessionDirectory(0)) + QStringLiteral("/tray.jsonl"))
                ? QString()
                : QStringLiteral("no folder at the balloon record");
        // Needs a row with asUser set, since user is dereferenced without a check.
        case Scene::UserWithoutFolders:
            // As if root had made the machine and the user had never joined it: their profile is
            // root's and empty (the programs start in it), their state folder missing.
            return QDir(user->profile()).removeRecursively() && QDir().mkpath(user->profile())
                    && QDir(sandbox().path(QStringLiteral("users/%1").arg(SandboxUser::kNobody))).removeRecursively()
                ? QString()
                : QStringLiteral("the user's folders could not be removed");
        // The tree must be sound and readable, so that the missing shared folders are what stops
        // the install and not the tree it is given.
        case Scene::UnpreparedMachine: {
            // A product tree the user can read.
            const QString tree = sandbox().path(QStringLiteral("bin/tree"));
            names.insert(QStringLiteral("tree"), tree);
            // The copy is made by the test's own user, so the ordinary user reaches it through the
            // "other" bits: read and execute there let the program be read and run.
            if (!QDir().mkpath(tree)
                || !QFile::copy(QStringLiteral(ZENTROVA_SAMPLE_PRODUCT_OLD), tree + QStringLiteral("/Zentrova.exe"))
                || !QFile::setPermissions(tree + QStringLiteral("/Zentrova.exe"),
                    QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther))
                return QStringLiteral("the product tree could not be copied");
            // Checks the scene's own premise. If the mutex folder were already there, the machine
            // would not be unprepared and the expected refusal could not be tested.
            return QFileInfo::exists(
                       QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes)))
                ? QStringLiteral("the fresh machine already has its shared folders")
                : QString();
        }
        case Scene::UserWithoutTrustFolder:
            return QDir(sandbox().path(QStringLiteral("trust"))).removeRecursively()
                ? QString()
                : QStringLiteral("the trust folder could not be removed");
        case Scene::StateRootIsFile:
            // The file's content does not matter, only that the path exists and is not a folder.
            // writeFile() runs as an argument, so the file is in place before useStateRoot()
            // judges its result.
            return useStateRoot(sandbox().path(QStringLiteral("root-file")),
                Sandbox::writeFile(sandbox().path(QStringLiteral("root-file")), "x"));
        // Permission bits do not stop root, so a folder that root cannot write needs a read-only
        // mount. That takes two calls: the folder is first bound onto itself to become a mount of
        // its own, then that mount is remounted read-only. Linux ignores MS_RDONLY in the call
        // that makes the bind, so the two cannot be merged.
        case Scene::ReadOnlyStateRoot: {
            const QString folder = sandbox().path(QStringLiteral("read-only"));
            const QByteArray native = QFile::encodeName(folder);
            if (!QDir().mkpath(folder)
                || ::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0)
                return QStringLiteral("this host cannot bind-mount a folder (mounting needs root)");
            mounted = folder;
            // The endpoint's data folder lies beside the read-only folder, not in it. It stays
            // writable, so the endpoint fails at the trust folder of the state root, which is what
            // its row expects.
            names.insert(QStringLiteral("data"), sandbox().path(QStringLiteral("endpoint")));
            // MS_BIND together with MS_REMOUNT limits the change to this one mount. Without it the
            // call would aim at the whole file system underneath.
            if (::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return QStringLiteral("this host cannot make a mount read-only");
            return useStateRoot(folder, true);
        }
        // The folder belongs to the user running the test and has no group or other bits, so
        // another user can neither list nor enter it. Its rows must set asUser, because root would
        // get in regardless.
        case Scene::UnreadableStateRoot: {
            const QString folder = sandbox().path(QStringLiteral("private"));
            return useStateRoot(folder,
                QDir().mkpath(folder)
                    && QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // {log} is still the general path from above here, so the folder lands exactly where
        // logFilePath() points.
        case Scene::UpdaterLogIsFolder:
            return QDir().mkpath(names.value(QStringLiteral("log"))) ? QString()
                                                                     : QStringLiteral("no folder at the log");
        // Writes an installation record and an empty install folder without installing any
        // program. The record gives the machine a per-user scope, and with it a log path other
        // than the machine-wide one.
        case Scene::PerUserLogIsFolder: {
            UpdateCore::InstallationState installation;
            installation.found = true;
            installation.scope = InstallScope::CurrentUser;
            installation.installPath = sandbox().path(QStringLiteral("Zentrova"));
            installation.installedVersion = QStringLiteral("1.0.0");
            QString error;
            if (!QDir().mkpath(installation.installPath)
                || !UpdateCore::InstallRegistry::writeInstallationState(installation, &error))
                return error;
            // Replaces the machine-wide {log}, so that the shared logFolder text expands to the
            // per-user path in this scene.
            const QString log
                = UpdateCore::scopedUpdaterRuntimePaths(InstallScope::CurrentUser, QString()).logsDirectory
                + QStringLiteral("/updater.log");
            names.insert(QStringLiteral("log"), log);
            return QDir().mkpath(log) ? QString() : QStringLiteral("no folder at the log");
        }
        // The uninstall log lies in the temp folder, apart from the updater log. {log} is pointed
        // at it so that the row can name the file in its message.
        case Scene::UninstallLogIsFolder: {
            const QString log = names.value(QStringLiteral("temp")) + QStringLiteral("/ZentrovaUninstall.log");
            names.insert(QStringLiteral("log"), log);
            return QDir().mkpath(log) ? QString() : QStringLiteral("no folder at the log");
        }
        // {data} stays an ordinary writable place, which leaves the CA file as the one obstacle
        // the endpoint meets.
        case Scene::EndpointCaIsFolder: {
            const QString ca = sandbox().root() + QStringLiteral("/trust/zentrova-endpoint-ca.pem");
            names.insert(QStringLiteral("ca"), ca);
            names.insert(QStringLiteral("data"), sandbox().path(QStringLiteral("endpoint")));
            return QDir().mkpath(ca) ? QString() : QStringLiteral("no folder at the CA file");
        }
        default:
            break;
        }
        return QString();
    }

    // The order is install, publish, then spoil. The locks, faults, full volume and removed folder
    // come last, so they hit the program under test and not the steps that set the machine up.
    QString prepareInstallation(Scene scene)
    {
        system = std::make_unique<E2eSystem>(InstallScope::CurrentUser, scene == Scene::UserLockFolderMissing);
        QString error;
        if (!system->install(&error))
            return error;
        // Installed must have no manifest, and the other two excluded scenes never get as far as
        // an update. Every remaining installed scene gets one, since its obstacle lies on the way
        // of an update or beside it.
        const bool update
            = scene != Scene::Installed && scene != Scene::InstalledMistypedRoot && scene != Scene::UndeletableFile;
        if (update && !system->publishUpdate(E2eUpdatePolicy(), scene == Scene::CorruptPackage))
            return QStringLiteral("the update could not be published");
        // These replace the general names that prepare() fills for a bare sandbox. {root} is
        // missing on purpose until useStateRoot() sets it, so an installation row that uses {root}
        // needs a scene that calls it.
        names.insert(QStringLiteral("log"), system->runtimeRoot + QStringLiteral("/Logs/updater.log"));
        names.insert(QStringLiteral("install"), system->root);
        names.insert(QStringLiteral("temp"), qEnvironmentVariable("TEMP"));
        names.insert(QStringLiteral("mutexes"),
            QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes)));
        switch (scene) {
        // The installation is real and lies in the sandbox, but its programs are told of another
        // root that does not exist. They must refuse by that name and leave the installation they
        // were started from alone.
        case Scene::InstalledMistypedRoot:
            return useStateRoot(system->sandbox.path(QStringLiteral("mistyped")), true);
        case Scene::LockHeld:
            // Kept in a member because the lock must last through the run; a local object would be
            // destroyed on return. The mutex name is built from the same install path and scope as
            // the installation, so the programs contend for the same lock.
            lockHolder = std::make_unique<MutexHolder>();
            return lockHolder->start(
                       UpdateCore::InstallOperationLock::mutexNameFor(system->root, InstallScope::CurrentUser))
                    == 0
                ? QString()
                : QStringLiteral("the install lock could not be held");
        // The fault names a single file, so the uninstall can remove the rest and must then report
        // readme.txt as left. That is real change to the installation, so the flag tells
        // untouched() not to demand a whole one.
        case Scene::UndeletableFile:
            changesTheInstallation = true;
            Platform::Faults::add(
                "file.delete", 5, false, (system->root + QStringLiteral("/readme.txt")).toStdWString());
            return QString();
        case Scene::OutOfSpace:
            // Every volume of the machine reports one byte free: the installer refuses before it unpacks.
            Platform::Faults::add(
                "volume.availableBytes", 1, false, (system->sandbox.root() + QLatin1Char('*')).toStdWString());
            return QString();
        case Scene::CacheFull:
            // The volume is placed over the cache folder and is far smaller than the package, so
            // the download itself succeeds in starting and then fails to be written. The member
            // keeps it mounted until the machine is destroyed.
            volume = std::make_unique<SmallVolume>(system->runtimeRoot + QStringLiteral("/Cache"), "16k");
            return volume->isMounted() ? QString() : QStringLiteral("this host cannot mount a small volume");
        // Done after the installation is complete. The path is taken from names, so the folder
        // removed is the one the expected message gives as {mutexes}.
        case Scene::UserLockFolderMissing:
            return QDir(names.value(QStringLiteral("mutexes"))).removeRecursively()
                ? QString()
                : QStringLiteral("the mutex folder could not be removed");
        default:
            return QString();
        }
    }

    // Points both the program, through its environment, and the expected text, through {root}, at
    // the same folder. made is the caller's result for creating that folder, passed in so that
    // each case can end in one return.
    QString useStateRoot(const QString& root, bool made)
    {
        names.insert(QStringLiteral("root"), root);
        environment.append(QStringLiteral("ZENTROVA_PLATFORM_ROOT=") + root);
        return made ? QString() : QStringLiteral("the state root could not be prepared");
    }

    // Replaces each known {name} wherever it occurs: with root set to /tmp/x, "{root}/users/0"
    // becomes "/tmp/x/users/0". The hash has no fixed order, so a value must not contain another
    // placeholder. An unknown name stays as it is and makes the comparison fail visibly.
    QString expand(QString text) const
    {
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
        return text;
    }

    // Picks the program's path, then the user, and waits for its end. Of the two ways to run, the
    // first is for the test's own user and the second for an ordinary one; both get the same
    // environment and time limit.
    FinishedProgram run(const QString& name, const QStringList& arguments)
    {
        // An installation's programs run from where it put them, as its user.
        QHash<QString, QString> installedPrograms;
        if (system) {
            installedPrograms = { { QStringLiteral("Kestrad"), system->kestrad },
                { QStringLiteral("Vellion"), system->vellion }, { QStringLiteral("uninstall"), system->uninstaller } };
        }
        // The installed copy wins over the built one. zv_installer, zv_endpoint and Zentrova are
        // not in the installed table and so come from kPrograms even on an installed machine.
        const QString program = installedPrograms.value(name, kPrograms.value(name));
        // An installation's own user comes first, then the user of a bare sandbox. Null means
        // neither exists.
        SandboxUser* runAs = system && system->user ? system->user.get() : user.get();
        if (!runAs)
            return runProgramToEnd(program, arguments, environment, 120000);
        QProcess process;
        // A built program may lie where the ordinary user cannot reach it, so it is copied into
        // the sandbox. An installed one is run in place, because its location is part of what is
        // tested.
        const QString copy = installedPrograms.contains(name) ? program : runAs->copyIntoSandbox(program);
        if (!runAs->start(&process, copy, arguments, environment))
            return FinishedProgram();
        return waitForProgramToEnd(&process, 120000);
    }

    // What a refused program must have left as it was: the mistyped state root not made, and an
    // installation whole.
    QString untouched() const
    {
        // Looks at the root only for mistyped ones. In the other useStateRoot() scenes the path
        // exists from the start, so its existence would prove nothing.
        if (names.contains(QStringLiteral("root")) && environment.join(u' ').contains(QStringLiteral("mistyped"))
            && QFileInfo::exists(names.value(QStringLiteral("root"))))
            return QStringLiteral("the state root was made");
        // A refused update or uninstall must leave the main program, the uninstaller and the
        // recorded version as they were. The version check also catches an update that went
        // through although the row expects it to fail.
        if (system && !changesTheInstallation
            && (!QFileInfo::exists(system->mainExe) || !QFileInfo::exists(system->uninstaller)
                || system->recordedVersion() != E2eSystem::kOldVersion))
            return QStringLiteral("the installation was changed");
        return QString();
    }
};

} // namespace

// Needed for Scene to be a column type: addColumn<Scene>() and QFETCH pass the value through the
// meta-type system. It has to stand at global scope, after the enum.
Q_DECLARE_METATYPE(Scene)

class UserFailuresTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with the next slot by the _data suffix, calls it first, and then runs the
    // test once per row. Renaming one slot without the other leaves the test without its rows.
    void failureIsSaidInOneLine_data();
    void failureIsSaidInOneLine();
};

// Values are streamed in the order of the columns below, so a row must give all eight. An empty
// end means that start is the entire line. Text in braces is filled in later, when the row's
// machine exists and its paths are known.
void UserFailuresTest::failureIsSaidInOneLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("start"); // the stderr line starts with this
    QTest::addColumn<QString>("end"); // and ends with this (its line end left out)
    QTest::addColumn<QString>("logged"); // a line the updater log then holds, if any

    const QStringList none;
    const QStringList selfTest { QStringLiteral("--self-test") };
    const QString stateFile = QStringLiteral(
        "The state root {root} (ZENTROVA_PLATFORM_ROOT) is not a folder; point the variable at the stand-in machine's "
        "folder.");
    const QString missingRoot = QStringLiteral(
        "The state root {root} (ZENTROVA_PLATFORM_ROOT) does not exist; check the variable, or make a stand-in "
        "machine in an existing folder DIR with eval \"$(zv_installer environment DIR)\".");
    // Begins with a space because it is appended to a finished sentence, as is joinAdvice below.
    const QString uninstallLog = QStringLiteral(" (the uninstall log is {temp}/ZentrovaUninstall.log)");
    const QString joinAdvice = QStringLiteral(
        " The stand-in machine {root} is root's, and this user has no folders of their own on it: run \"zv_installer "
        "machine --user {user}\" as root, then eval \"$(zv_installer environment {root})\" as this user.");
    const QStringList silent { QStringLiteral("/silent") };
    // The 0 is root's uid: the read-only rows need mounting rights and so run as root. The next
    // text has the ordinary user's uid in the same place.
    const QString readOnly
        = QStringLiteral("The state folder {root}/users/0 cannot be created or written: The media is write protected.");
    const QString unreadable
        = QStringLiteral("The state folder {root}/users/65534 cannot be created or written: Access is denied.");
    // One text for two scenes: {log} is the machine-wide log in UpdaterLogIsFolder and the
    // per-user log in PerUserLogIsFolder.
    const QString logFolder
        = QStringLiteral("The updater log {log} cannot be written: An operation is not supported on a directory.");

    QTest::newRow("Kestrad, no installation") << "Kestrad" << none << Scene::Fresh << false << 1
                                              << "Kestrad: installation state not found (the updater log is {log})"
                                              << QString() << "installation state not found";
    // The reason in the middle is left open, since start and end pin only what surrounds it. The
    // logged text stops before the port for the same kind of reason: the port is not known when
    // the table is built.
    QTest::newRow("Kestrad, the endpoint has no manifest")
        << "Kestrad" << none << Scene::Installed << false << 1 << "Kestrad: update failed: manifest download failed - "
        << " (the updater log is {log})"
        << "manifest url in use | url=https://127.0.0.1:";
    // The library's warnings ("Hash mismatch ...") stay off the terminal.
    QTest::newRow("Kestrad, the package fails its hash")
        << "Kestrad" << none << Scene::CorruptPackage << false << 1 << "Kestrad: update failed: "
        << " (the updater log is {log})" << "manifest url in use | url=https://127.0.0.1:";
    // Kestrad and Vellion end with 2 in the rows where their state root, state folder or log is
    // unusable, and with 1 where they could start but the job failed. uninstall, zv_installer and
    // zv_endpoint end with 1 in all their rows. Nothing is expected in a log here.
    QTest::newRow("Kestrad, state root is a file") << "Kestrad" << none << Scene::StateRootIsFile << false << 2
                                                   << "Kestrad: " + stateFile << QString() << QString();
    QTest::newRow("Kestrad, read-only state root") << "Kestrad" << none << Scene::ReadOnlyStateRoot << false << 2
                                                   << "Kestrad: " + readOnly << QString() << QString();
    QTest::newRow("Kestrad, unreadable state root") << "Kestrad" << none << Scene::UnreadableStateRoot << true << 2
                                                    << "Kestrad: " + unreadable << QString() << QString();
    QTest::newRow("Kestrad, updater log is a folder") << "Kestrad" << none << Scene::UpdaterLogIsFolder << false << 2
                                                      << "Kestrad: " + logFolder << QString() << QString();

    QTest::newRow("Vellion self-test, state root is a file") << "Vellion" << selfTest << Scene::StateRootIsFile << false
                                                             << 2 << "Vellion: " + stateFile << QString() << QString();
    QTest::newRow("Vellion self-test, read-only state root")
        << "Vellion" << selfTest << Scene::ReadOnlyStateRoot << false << 2 << "Vellion: " + readOnly << QString()
        << QString();
    QTest::newRow("Vellion self-test, unreadable state root")
        << "Vellion" << selfTest << Scene::UnreadableStateRoot << true << 2 << "Vellion: " + unreadable << QString()
        << QString();
    QTest::newRow("Vellion self-test, per-user log is a folder")
        << "Vellion" << selfTest << Scene::PerUserLogIsFolder << false << 2 << "Vellion: " + logFolder << QString()
        << QString();

    QTest::newRow("uninstall, its log is a folder")
        << "uninstall" << QStringList { QStringLiteral("/silent") } << Scene::UninstallLogIsFolder << false << 1
        << "uninstall: The uninstall log {log} cannot be written: An operation is not supported on a directory. "
           "(0x00000150)"
        << QString() << QString();

    // Filled in two steps: arg() puts the reason in place of %1 while the table is built, and
    // expand() replaces {root} when the row runs. The wording differs from the unreadable text
    // above because status reads the root, while the updater tries to create a folder in it.
    const QString installerState
        = QStringLiteral("zv_installer: The state root {root} (ZENTROVA_PLATFORM_ROOT) cannot be read: %1.");
    QTest::newRow("zv_installer status, state root is a file")
        << "zv_installer" << QStringList { QStringLiteral("status") } << Scene::StateRootIsFile << false << 1
        << "zv_installer: " + stateFile << QString() << QString();
    QTest::newRow("zv_installer machine, state root is a file")
        << "zv_installer" << QStringList { QStringLiteral("machine") } << Scene::StateRootIsFile << false << 1
        << "zv_installer: " + stateFile << QString() << QString();
    QTest::newRow("zv_installer status, unreadable state root")
        << "zv_installer" << QStringList { QStringLiteral("status") } << Scene::UnreadableStateRoot << true << 1
        << installerState.arg(QStringLiteral("Access is denied")) << QString() << QString();
    QTest::newRow("zv_installer path without a name")
        << "zv_installer" << QStringList { QStringLiteral("path") } << Scene::Fresh << false << 1
        << "zv_installer: path needs a name: root, main-exe, user-data, uninstaller, updater-home, runtime-root, "
           "updater-log, temp, uninstall-log."
        << QString() << QString();
    // The path is a literal one on the host and not in the sandbox, so the row relies on it not
    // existing there.
    QTest::newRow("zv_installer install from a missing tree")
        << "zv_installer"
        << QStringList { QStringLiteral("install"), QStringLiteral("--tree"), QStringLiteral("/nonexistent/tree") }
        << Scene::Fresh << false << 1
        << "zv_installer: The product tree /nonexistent/tree does not exist; give --tree the folder that holds "
           "Zentrova.exe."
        << QString() << QString();
    QTest::newRow("zv_installer machine as an ordinary user")
        << "zv_installer" << QStringList { QStringLiteral("machine") } << Scene::Fresh << true << 1
        << "zv_installer: The machine's shared folders, session records and MachineGuid are root's to make: run "
           "\"zv_installer machine\" as root."
        << QString() << QString();
    // {data} in the arguments is expanded like the expected text. The system's reason for the
    // failed write is left open between "{ca}: " and the final full stop.
    QTest::newRow("zv_endpoint, its CA file is a folder")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{data}") }
        << Scene::EndpointCaIsFolder << false << 1 << "zv_endpoint: Cannot write {ca}: "
        << "." << QString();

    // A mistyped state root is never made into a fresh machine: each program names it, and nothing is
    // made or removed.
    QTest::newRow("Kestrad, state root does not exist") << "Kestrad" << none << Scene::MissingStateRoot << false << 2
                                                        << "Kestrad: " + missingRoot << QString() << QString();
    // Covers the ordinary start as well as the self-test below: even without --self-test, Vellion
    // must end by itself here instead of staying in the background.
    QTest::newRow("Vellion, state root does not exist") << "Vellion" << none << Scene::MissingStateRoot << false << 2
                                                        << "Vellion: " + missingRoot << QString() << QString();
    QTest::newRow("Vellion self-test, state root does not exist")
        << "Vellion" << selfTest << Scene::MissingStateRoot << false << 2 << "Vellion: " + missingRoot << QString()
        << QString();
    QTest::newRow("uninstall, state root does not exist") << "uninstall" << silent << Scene::MissingStateRoot << false
                                                          << 1 << "uninstall: " + missingRoot << QString() << QString();
    QTest::newRow("zv_installer install, state root does not exist")
        << "zv_installer" << QStringList { QStringLiteral("install") } << Scene::MissingStateRoot << false << 1
        << "zv_installer: " + missingRoot << QString() << QString();
    // Runs the installed uninstaller, which could remove a real installation. untouched() then
    // checks both halves: the mistyped root was not made, and the program files and version are
    // still there.
    QTest::newRow("an installation's uninstall, mistyped state root")
        << "uninstall" << silent << Scene::InstalledMistypedRoot << false << 1 << "uninstall: " + missingRoot
        << QString() << QString();
    QTest::newRow("an installation's Kestrad, mistyped state root")
        << "Kestrad" << none << Scene::InstalledMistypedRoot << false << 2 << "Kestrad: " + missingRoot << QString()
        << QString();
    QTest::newRow("an installation's Vellion self-test, mistyped state root")
        << "Vellion" << selfTest << Scene::InstalledMistypedRoot << false << 2 << "Vellion: " + missingRoot << QString()
        << QString();

    // A message of several lines reads as one line.
    QTest::newRow("Kestrad, another update holds the install lock")
        << "Kestrad" << none << Scene::LockHeld << false << 1
        << "Kestrad: update skipped: Another installation, update, or uninstall is already in progress for: {install} "
           "Wait for the other operation to finish and try again. (the updater log is {log})"
        << QString() << "install lock conflict | owner=update-service";
    QTest::newRow("silent uninstall, another update holds the install lock")
        << "uninstall" << silent << Scene::LockHeld << false << 1
        << "uninstall: Another installation, update, or uninstall is already in progress for this Zentrova "
           "installation."
            + uninstallLog
        << QString() << QString();
    // What the system says about the file is left open between the brackets. The text before it
    // pins the one file that remains, and the text after it the advice and the log's path.
    QTest::newRow("silent uninstall, a file cannot be deleted")
        << "uninstall" << silent << Scene::UndeletableFile << false << 1
        << "uninstall: Zentrova could not be removed completely. These items are left: {install}/readme.txt ("
        << ") Remove what keeps them, then run uninstall again." + uninstallLog << QString();
    // The line that ended the run, not the run's own multi-line "update failed: ..." that follows the
    // installer's refusal.
    QTest::newRow("Kestrad, the install location is out of space")
        << "Kestrad" << none << Scene::OutOfSpace << false << 1
        << "Kestrad: update failed: install location is out of space (the updater log is {log})" << QString()
        << "update failed: There is not enough free space in the selected install location.\\n\\nFolder: ";
    QTest::newRow("Kestrad, the cache volume is full")
        << "Kestrad" << none << Scene::CacheFull << false << 1
        << "Kestrad: update failed: Failed to download package: Failed to write the downloaded package to the update "
           "cache: There is not enough space on the disk. (the updater log is {log})"
        << QString() << QString();
    // The user comes from the scene, which makes E2eSystem install for one. asUser is still set,
    // so that the row is skipped where such a user is not possible.
    QTest::newRow("Kestrad as an ordinary user, the machine's mutex folder missing")
        << "Kestrad" << none << Scene::UserLockFolderMissing << true << 1
        << "Kestrad: update skipped: Windows could not create the installation lock: its folder {mutexes} is missing, "
           "and only the product's installer running as root makes it. (the updater log is {log})"
        << QString() << QString();
    // Exit status 1 and not 2, because the state itself is usable and only the notification
    // failed. The state reads not-found because this scene has no installation.
    QTest::newRow("Vellion self-test, its balloon record cannot be written")
        << "Vellion" << selfTest << Scene::BalloonRecordIsFolder << false << 1
        << "Vellion: notifier self-test failed | installation_state=not-found | native_notification=failed (the "
           "updater log is {log})"
        << QString() << QString();

    // An ordinary user on root's stand-in machine learns how to join it.
    QTest::newRow("zv_installer environment, an ordinary user on root's machine")
        << "zv_installer" << QStringList { QStringLiteral("environment"), QStringLiteral("{root}") }
        << Scene::UserWithoutFolders << true << 1
        << "zv_installer: Cannot create {root}/Users/{user}/AppData/Local/Temp: Access is denied." + joinAdvice
        << QString() << QString();
    // The same machine as in the row before, but install stops at the state folder where
    // environment stops at the temp folder. Both must end with the same advice.
    QTest::newRow("zv_installer install, an ordinary user on root's machine")
        << "zv_installer" << QStringList { QStringLiteral("install") } << Scene::UserWithoutFolders << true << 1
        << "zv_installer: The state folder {root}/users/65534 cannot be created or written: Access is denied."
            + joinAdvice
        << QString() << QString();
    // --tree names a readable tree, so the run gets past the check of the tree and is refused for
    // the shared folders. The test body adds a check of its own for this scene.
    QTest::newRow("zv_installer install, an ordinary user on an unprepared machine")
        << "zv_installer"
        << QStringList { QStringLiteral("install"), QStringLiteral("--tree"), QStringLiteral("{tree}") }
        << Scene::UnpreparedMachine << true << 1
        << "zv_installer: The machine's shared folders {root}/machine/mutexes and {root}/pipes are missing, and only "
           "root makes them: run \"zv_installer machine\" as root, then this command again."
        << QString() << QString();
    // The data folder is in the user's own profile and can be written, so the trust folder is what
    // fails. Here it is missing and cannot be created; in the next row it exists but its file
    // cannot be written.
    QTest::newRow("zv_endpoint, an ordinary user without the machine's trust folder")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{profile}/endpoint") }
        << Scene::UserWithoutTrustFolder << true << 1
        << "zv_endpoint: Cannot create the trust folder {root}/trust: Access is denied; the machine's trust folder is "
           "root's: run this as root."
        << QString() << QString();
    QTest::newRow("zv_endpoint, an ordinary user on root's machine")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{profile}/endpoint") }
        << Scene::Fresh << true << 1
        << "zv_endpoint: Cannot write {root}/trust/zentrova-endpoint-ca.pem: Permission denied; the machine's trust "
           "folder is root's: run this as root."
        << QString() << QString();
    // The data folder is given beside the missing root, as mistyped/root/../endpoint. The endpoint
    // must complain of the root and not of this path.
    QTest::newRow("zv_endpoint, state root does not exist")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{root}/../endpoint") }
        << Scene::MissingStateRoot << false << 1 << "zv_endpoint: " + missingRoot << QString() << QString();
    QTest::newRow("sample product, state root does not exist")
        << "Zentrova" << none << Scene::MissingStateRoot << false << 2 << "Zentrova: " + missingRoot << QString()
        << QString();
    QTest::newRow("zv_endpoint, read-only state root")
        << "zv_endpoint" << QStringList { QStringLiteral("--data"), QStringLiteral("{data}") }
        << Scene::ReadOnlyStateRoot << false << 1
        << "zv_endpoint: Cannot create the trust folder {root}/trust: The media is write protected; check that this "
           "path of the state root can be written."
        << QString() << QString();

    // {sessions} is a folder of the sandbox root, and the 0 after it is the session's own folder.
    QTest::newRow("sample product, no window table for an ordinary user")
        << "Zentrova" << none << Scene::Fresh << true << 1
        << "Zentrova: cannot declare its window in the window table of session 0 ({sessions}/0): Access is denied."
        << QString() << QString();
}

void UserFailuresTest::failureIsSaidInOneLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(Scene, scene);
    QFETCH(bool, asUser);
    QFETCH(int, exitCode);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, logged);
    // Asked before a machine is made, so a host that cannot run programs as another user skips the
    // row at once.
    if (asUser)
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
    // A local object, so its destructor also runs when a failed check returns early. Mounts, the
    // held lock and the sandbox therefore do not leak into the next row.
    Machine machine;
    if (const QString reason = machine.prepare(scene, asUser); !reason.isEmpty()) {
        // A host that refuses bind mounts skips the read-only rows. Any other reason fails the
        // test, including a small volume that cannot be mounted, so a broken setup does not pass
        // for a skipped row.
        if (scene == Scene::ReadOnlyStateRoot)
            QSKIP(qPrintable(reason));
        QFAIL(qPrintable(reason));
    }
    // Possible only after prepare(), which fills the names.
    for (QString& argument : arguments)
        argument = machine.expand(argument);

    const FinishedProgram run = machine.run(program, arguments);
    const QString said = QString::fromUtf8(run.standardError);
    // One line break, and that at the very end, rules out silence, a second line and a line left
    // unfinished: "a\nb\n" has two breaks, and "a" has none. The message prints the whole output,
    // so a failure shows what was said.
    QVERIFY2(said.count(QLatin1Char('\n')) == 1 && said.endsWith(QLatin1Char('\n')), qPrintable(said));
    const QString line = said.chopped(1);
    // Without an end the line must match in full. With one, the text between start and end is
    // free, for reasons that vary by host or run.
    if (end.isEmpty())
        QCOMPARE(line, machine.expand(start));
    else
        QVERIFY2(line.startsWith(machine.expand(start)) && line.endsWith(machine.expand(end)), qPrintable(line));
    // Compared after the text, so that when a program fails in another way than expected, the
    // report shows its message first and not just a number.
    QCOMPARE(run.exitCode, exitCode);
    const QString left = machine.untouched();
    QVERIFY2(left.isEmpty(), qPrintable(left));
    // The refused install must not have begun to lay out its folders in the user's local data.
    // user is set here because the scene's row asks for an ordinary user.
    if (scene == Scene::UnpreparedMachine)
        QVERIFY(!QFileInfo::exists(machine.user->localAppData() + QStringLiteral("/Programs")));
    // Looks for a part of the log and not a whole line. logged is not expanded, so it must not
    // contain placeholders. Where a row writes \\n, the log must hold a backslash and an n, which
    // keeps a message of several lines in one record.
    if (!logged.isEmpty())
        QVERIFY2(Sandbox::readFile(machine.names.value(QStringLiteral("log"))).contains(logged.toUtf8()),
            Sandbox::readFile(machine.names.value(QStringLiteral("log"))).constData());
}

// Makes a main() with a QCoreApplication and no GUI, so no display is needed. The .moc include
// after it is required because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(UserFailuresTest)
#include "tst_e2euserfailures.moc"
