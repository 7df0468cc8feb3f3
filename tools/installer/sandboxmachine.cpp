/*
 * Builds and checks the folder tree, session record and registry value that programs under one
 * state root share as their machine. The work is split by effective user id: prepare and joinUser
 * refuse anyone but root, while environmentLines and userHasFolders serve the user who will run
 * programs there. The usual order is prepare, then joinUser for each ordinary user, then
 * environmentLines run by that user. environmentLines takes the root as an argument and switches
 * this very process to it, whereas the other functions work with the root the platform already
 * has. Failures come back as a sentence in error, often with the command to run next.
 */
#include "sandboxmachine.h"

#include <platform/errors.h>
#include <platform/knownfolders.h>
#include <platform/platform.h>
#include <platform/registry.h>
#include <platform/sessions.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SandboxMachine {
namespace {

// The variables a sandboxed process must not inherit: the programs derive them from the state root.
const char* const kInheritedVariables[] = { "ProgramData", "ProgramFiles", "CommonProgramFiles", "SystemRoot",
    "USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "Zentrova_UPDATER_ROOT", "Zentrova_UPDATER_BROKER_HOME",
    "Zentrova_TRACKING_PROJECT", "ZENTROVA_PLATFORM_SESSION", "ZENTROVA_PLATFORM_ELEVATED_COPY" };

// POSIX shell single quoting.
QString quoted(const QString& text)
{
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    QString result = text;
    result.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + result + QLatin1Char('\'');
}

// Uses the effective user, the same id the root checks use. A user without a passwd entry, as can
// happen in a container, gets a name made from the number: 1234 gives user1234.
QString userName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QStringLiteral("user%1").arg(::geteuid());
}

QString stateRootText()
{
    return QString::fromStdWString(Platform::stateRoot());
}

// A call can fail without setting errno. Zero is then reported as a general I/O error, because its
// own text would read like success.
QString errnoCause(int value)
{
    return QString::fromStdWString(Platform::errorCause(Platform::errorFromErrno(value != 0 ? value : EIO)));
}

// The per-user runtime folder: root keeps the machine's own, every other user one of their own in it.
QString runtimeFolder(const QString& root, uid_t uid)
{
    // With the root /srv/m, user 1000 gets /srv/m/run/1000 and root gets /srv/m/run itself.
    return uid == 0 ? root + QStringLiteral("/run") : root + QStringLiteral("/run/%1").arg(uid);
}

// Makes the folder (its parents 0755) and gives it to the user (-1: keeps its owner) with the mode, through
// the opened folder, never through a link.
bool makeOwnedFolder(const QString& folder, uid_t uid, gid_t gid, mode_t mode, QString* error)
{
    // Cleared so that a failure which sets no errno is not explained by a leftover value;
    // errnoCause turns the zero into an I/O error.
    errno = 0;
    if (Platform::makeDirectories(folder.toStdWString())) {
        // O_NOFOLLOW refuses a link in the last part of the path and O_DIRECTORY refuses anything
        // but a folder. Owner and mode are then set through this descriptor, so both reach the
        // folder that was opened even if its name is moved meanwhile.
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The chain stops at the first failure, which leaves errno with that call's cause. fchmod
        // sets the mode exactly, whatever the umask is.
        const bool given = fd >= 0 && ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
        // Saved before close(), which may overwrite errno, and put back below for the message.
        const int cause = errno;
        if (fd >= 0)
            ::close(fd);
        if (given)
            return true;
        errno = cause;
    }
    *error = QStringLiteral("Cannot make %1 for the user: %2.").arg(folder, errnoCause(errno));
    return false;
}

} // namespace

// An empty list means failure, and error is written only then. A successful call has a lasting
// side effect: the environment of the calling process itself now points at the state root.
QStringList environmentLines(const QString& stateRoot, QString* error)
{
    // Resolves links and relative parts, so all processes that use these lines see one spelling of
    // the root. For a path that does not exist the result is empty, which the next test catches.
    const QString root = QFileInfo(stateRoot).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        *error = QStringLiteral("The state root %1 is not an existing folder.").arg(stateRoot);
        return {};
    }
    // The new root is set and the inherited variables are dropped before the platform is
    // initialized and asked for folders; otherwise the answers could come from the caller's
    // environment instead of this root.
    qputenv("ZENTROVA_PLATFORM_ROOT", QFile::encodeName(root));
    for (const char* name : kInheritedVariables)
        qunsetenv(name);
    Platform::initializeProcess();
    const QString profile = QString::fromStdWString(Platform::defaultKnownFolder(Platform::KnownFolder::UserProfile));
    const QString temp = QString::fromStdWString(Platform::defaultKnownFolder(Platform::KnownFolder::Temp));
    const QString runtime = runtimeFolder(root, ::geteuid());

    const QList<QPair<QString, QString>> variables {
        { QStringLiteral("ZENTROVA_PLATFORM_ROOT"), root },
        { QStringLiteral("HOME"), profile },
        { QStringLiteral("XDG_DATA_HOME"), profile + QStringLiteral("/.local/share") },
        { QStringLiteral("XDG_CONFIG_HOME"), profile + QStringLiteral("/.config") },
        { QStringLiteral("XDG_STATE_HOME"), profile + QStringLiteral("/.local/state") },
        { QStringLiteral("XDG_CACHE_HOME"), profile + QStringLiteral("/.cache") },
        { QStringLiteral("XDG_RUNTIME_DIR"), runtime },
        { QStringLiteral("TMPDIR"), temp },
    };
    // Only the deepest folders need naming, as mkpath makes their parents: the applications folder
    // brings .local and .local/share with it.
    for (const QString& folder : { profile, temp, profile + QStringLiteral("/.local/share/applications"),
             profile + QStringLiteral("/.config"), runtime }) {
        errno = 0;
        if (!QDir().mkpath(folder)) {
            // mkpath keeps no cause: the nearest folder that exists says whether it could be written.
            QString existing = folder;
            // Climbs to the nearest existing ancestor: if only /srv/m exists, /srv/m/a/b is
            // shortened to /srv/m/a and then /srv/m. The test for a slash ends the loop for a text
            // that has no parent left.
            while (!QFileInfo::exists(existing) && existing.contains(QLatin1Char('/')))
                existing = QFileInfo(existing).path();
            // Making an entry in a folder takes both write and search permission, so lacking
            // either one is reported as access denied.
            const bool denied = ::access(QFile::encodeName(existing).constData(), W_OK | X_OK) != 0;
            *error = QStringLiteral("Cannot create %1: %2.%3")
                         .arg(folder, errnoCause(denied ? EACCES : errno),
                             ::geteuid() == 0 ? QString() : QLatin1Char(' ') + joinAdvice());
            return {};
        }
    }
    // Mode 0700, as programs expect of XDG_RUNTIME_DIR. It is set explicitly because mkpath leaves
    // the mode to the umask.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // No name is both unset and exported, so the order of the two groups does not matter to the
    // shell.
    QStringList lines;
    for (const char* name : kInheritedVariables)
        lines.append(QStringLiteral("unset %1").arg(QString::fromLatin1(name)));
    // Values are quoted because the lines are meant for eval: a root with a space or a quote in it
    // must arrive as one word.
    for (const auto& [name, value] : variables)
        lines.append(QStringLiteral("export %1=%2").arg(name, quoted(value)));
    return lines;
}

// The tests run from existence through kind to permission, and the first that fails supplies the
// cause; an empty cause means success.
bool isReadable(QString* error)
{
    const QString root = QString::fromStdWString(Platform::stateRoot());
    // Without a state root there is no folder to test, so this counts as readable.
    if (root.isEmpty())
        return true;
    const QByteArray native = QFile::encodeName(root);
    // Reads errno when it is called, so it must directly follow the system call that failed.
    const auto systemCause
        = [] { return QString::fromStdWString(Platform::errorCause(Platform::errorFromErrno(errno))); };
    QString cause;
    struct stat info { };
    if (::stat(native.constData(), &info) != 0)
        cause = systemCause();
    else if (!S_ISDIR(info.st_mode))
        cause = QStringLiteral("it is not a folder");
    else if (::access(native.constData(), R_OK | X_OK) != 0)
        cause = systemCause();
    if (cause.isEmpty())
        return true;
    *error = QStringLiteral("The state root %1 (ZENTROVA_PLATFORM_ROOT) cannot be read: %2.").arg(root, cause);
    return false;
}

QString sharedFoldersFailure(uint32_t code)
{
    const QString folders
        = QStringLiteral("%1 and %2")
              .arg(QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes)),
                  QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Pipes)));
    // Root could have made the folders, so root is told to check write access; everyone else is
    // told to have root make them.
    if (::geteuid() == 0)
        return QStringLiteral("Cannot create the machine's shared folders %1 (%2); check that the state root can be "
                              "written.")
            .arg(folders, QString::fromStdWString(Platform::errorCause(code)));
    // The two not-found codes get plain wording; any other code keeps its system cause in the
    // sentence.
    const QString state = code == Platform::Error::PathNotFound || code == Platform::Error::FileNotFound
        ? QStringLiteral("are missing")
        : QStringLiteral("cannot be used (%1)").arg(QString::fromStdWString(Platform::errorCause(code)));
    return QStringLiteral("The machine's shared folders %1 %2, and only root makes them: run \"zv_installer machine\" "
                          "as root, then this command again.")
        .arg(folders, state);
}

QString joinAdvice()
{
    // The root is used twice through %1, and arg() fills in both places. Root and user name are
    // those of this process, so the commands can be run as printed.
    return QStringLiteral("The stand-in machine %1 is root's, and this user has no folders of their own on it: "
                          "run \"zv_installer machine --user %2\" as root, then eval \"$(zv_installer environment "
                          "%1)\" as this user.")
        .arg(stateRootText(), userName());
}

bool userHasFolders(QString* error)
{
    if (::geteuid() == 0)
        return true;
    std::wstring problem;
    QString cause;
    // An unusable platform state is reported first; the profile folder is looked at only when the
    // state is usable.
    if (!Platform::stateIsUsable(&problem)) {
        cause = QString::fromStdWString(problem);
    } else {
        const QString profile = QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::LocalAppData));
        if (::access(QFile::encodeName(profile).constData(), W_OK | X_OK) != 0)
            cause = QStringLiteral("Cannot write the user's folder %1: %2.").arg(profile, errnoCause(errno));
    }
    if (cause.isEmpty())
        return true;
    *error = cause + QLatin1Char(' ') + joinAdvice();
    return false;
}

bool joinUser(const QString& name, unsigned sessionId, QString* error)
{
    if (::geteuid() != 0) {
        *error = QStringLiteral("Only root gives a user folders on the machine: run \"zv_installer machine --user "
                                "%1\" as root.")
                     .arg(name);
        return false;
    }
    // getpwnam returns storage that a later lookup may overwrite, so the ids are copied out below
    // before other calls are made.
    const passwd* entry = ::getpwnam(QFile::encodeName(name).constData());
    // Tests the number, not the name, so another account name with uid 0 is refused as well.
    if (!entry || entry->pw_uid == 0) {
        *error
            = QStringLiteral("There is no ordinary user \"%1\" on this host; give --user the name of one.").arg(name);
        return false;
    }
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const QString root = stateRootText();
    const QString profile
        = QString::fromStdWString(Platform::defaultKnownFolder(Platform::KnownFolder::Users)) + QLatin1Char('/') + name;
    // Every user passes through the machine's folders; only root writes them.
    for (const QString& shared :
        { root, root + QStringLiteral("/Users"), root + QStringLiteral("/users"), root + QStringLiteral("/run") }) {
        // The ids of -1 leave the owner alone, and 0755 lets other users pass through without
        // writing.
        if (!makeOwnedFolder(shared, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755, error))
            return false;
    }
    // Every level is listed, parents first, because folders made on the way to a deeper one would
    // stay root's: naming only .local/share/applications would leave .local out of the user's
    // hands. The last entry is named by number, for example users/1000.
    const QStringList owned { profile, profile + QStringLiteral("/AppData"), profile + QStringLiteral("/AppData/Local"),
        profile + QStringLiteral("/AppData/Roaming"), profile + QStringLiteral("/Desktop"),
        profile + QStringLiteral("/.local"), profile + QStringLiteral("/.local/share"),
        profile + QStringLiteral("/.local/share/applications"), profile + QStringLiteral("/.local/state"),
        profile + QStringLiteral("/.config"), profile + QStringLiteral("/.cache"),
        root + QStringLiteral("/users/%1").arg(uid) };
    for (const QString& folder : owned) {
        if (!makeOwnedFolder(folder, uid, gid, 0755, error))
            return false;
    }
    // Their session's folder (balloons, windows, message boxes) is theirs; temporary and runtime
    // folders are private to them.
    return makeOwnedFolder(QString::fromStdWString(Platform::sessionDirectory(sessionId)), uid, gid, 0755, error)
        && makeOwnedFolder(profile + QStringLiteral("/AppData/Local/Temp"), uid, gid, 0700, error)
        && makeOwnedFolder(runtimeFolder(root, uid), uid, gid, 0700, error);
}

bool prepare(unsigned sessionId, const QString& sessionUser, QString* error)
{
    // An ordinary user can make none of it: the shared folders, the session records and HKLM are root's.
    if (::geteuid() != 0) {
        *error = QStringLiteral("The machine's shared folders, session records and MachineGuid are root's to make: "
                                "run \"zv_installer machine\" as root.");
        return false;
    }
    if (const uint32_t code = Platform::createSharedFolders(); code != 0) {
        *error = sharedFoldersFailure(code);
        return false;
    }
    Platform::SessionInfo session;
    session.sessionId = sessionId;
    session.state = Platform::SessionState::Active;
    // With no name given this becomes the effective user, which is root here because everyone else
    // was turned away above.
    session.userName = (sessionUser.isEmpty() ? userName() : sessionUser).toStdWString();
    session.stationName = L"Console";
    if (const uint32_t code = Platform::writeSession(session); code != 0) {
        *error = QStringLiteral("Cannot record session %1 in %2: %3.")
                     .arg(QString::number(sessionId), QString::fromStdWString(Platform::sessionDirectory(sessionId)),
                         QString::fromStdWString(Platform::errorCause(code)));
        return false;
    }

    const wchar_t key[] = L"SOFTWARE\\Microsoft\\Cryptography";
    Platform::RegistryKey cryptography;
    std::wstring existing;
    uint32_t code = Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, key, &cryptography);
    // A failed read is not an error in itself; it only means that a new value is written. A value
    // that can be read is kept, so running this again does not change the machine's identity.
    if (code == 0 && cryptography.readString(L"MachineGuid", &existing) != 0)
        code
            = cryptography.setString(L"MachineGuid", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdWString());
    if (code != 0) {
        *error = QStringLiteral("Cannot give the machine its MachineGuid (HKLM\\%1): %2.")
                     .arg(QString::fromWCharArray(key), QString::fromStdWString(Platform::errorCause(code)));
        return false;
    }
    return true;
}

} // namespace SandboxMachine
