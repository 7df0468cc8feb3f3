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
    QString result = text;
    result.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + result + QLatin1Char('\'');
}

QString userName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QStringLiteral("user%1").arg(::geteuid());
}

} // namespace

QStringList environmentLines(const QString& stateRoot, QString* error)
{
    const QString root = QFileInfo(stateRoot).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        *error = QStringLiteral("The state root %1 is not an existing folder.").arg(stateRoot);
        return {};
    }
    qputenv("ZENTROVA_PLATFORM_ROOT", QFile::encodeName(root));
    for (const char* name : kInheritedVariables)
        qunsetenv(name);
    Platform::initializeProcess();
    const QString profile = QString::fromStdWString(Platform::defaultKnownFolder(Platform::KnownFolder::UserProfile));
    const QString temp = QString::fromStdWString(Platform::defaultKnownFolder(Platform::KnownFolder::Temp));

    const QList<QPair<QString, QString>> variables {
        { QStringLiteral("ZENTROVA_PLATFORM_ROOT"), root },
        { QStringLiteral("HOME"), profile },
        { QStringLiteral("XDG_DATA_HOME"), profile + QStringLiteral("/.local/share") },
        { QStringLiteral("XDG_CONFIG_HOME"), profile + QStringLiteral("/.config") },
        { QStringLiteral("XDG_STATE_HOME"), profile + QStringLiteral("/.local/state") },
        { QStringLiteral("XDG_CACHE_HOME"), profile + QStringLiteral("/.cache") },
        { QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run") },
        { QStringLiteral("TMPDIR"), temp },
    };
    for (const QString& folder : { profile, temp, profile + QStringLiteral("/.local/share/applications"),
             profile + QStringLiteral("/.config"), root + QStringLiteral("/run") }) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("Cannot create %1.").arg(folder);
            return {};
        }
    }
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QStringList lines;
    for (const char* name : kInheritedVariables)
        lines.append(QStringLiteral("unset %1").arg(QString::fromLatin1(name)));
    for (const auto& [name, value] : variables)
        lines.append(QStringLiteral("export %1=%2").arg(name, quoted(value)));
    return lines;
}

bool isReadable(QString* error)
{
    const QString root = QString::fromStdWString(Platform::stateRoot());
    if (root.isEmpty())
        return true;
    const QByteArray native = QFile::encodeName(root);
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
    const QString cause = QString::fromStdWString(Platform::errorCause(code));
    const QString what
        = QStringLiteral("Cannot create the machine's shared folders %1 and %2 (%3)")
              .arg(QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Mutexes)),
                  QString::fromStdWString(Platform::sharedFolderPath(Platform::SharedFolder::Pipes)), cause);
    return ::geteuid() == 0 ? what + QStringLiteral("; check that the state root can be written.")
                            : what + QStringLiteral("; only root makes them: run \"zv_installer machine\" as root.");
}

bool prepare(unsigned sessionId, QString* error)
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
    session.userName = userName().toStdWString();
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
