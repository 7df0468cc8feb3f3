/*
 * Moves the process environment into a temporary folder and back. The constructor makes the
 * folder, points the platform root at it, derives the HOME, XDG and temp variables from the
 * platform's answers and then installs the test CA. The changes made here go through setVariable
 * and unsetVariable, which record the old value in m_saved, and the destructor plays that list
 * back. The environment belongs to the whole process, so sandboxes that overlap must end in the
 * reverse order of their making.
 */
#include "sandbox.h"

#include "machinetruststore.h"
#include "testcertificates.h"
#include "updatelogger.h"

#include <platform/knownfolders.h>
#include <platform/platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Cleared first so that values inherited from the caller do not stand beside the new root.
// Clearing also records the old values, so whatever is put there later is undone by the
// destructor.
const char* const kOwnedVariables[] = {
    "ProgramData", "ProgramFiles", "CommonProgramFiles", "SystemRoot", "USERPROFILE", "LOCALAPPDATA", "APPDATA",
    "TEMP", "TMP", "Zentrova_UPDATER_ROOT", "Zentrova_UPDATER_BROKER_HOME", "Zentrova_TRACKING_PROJECT",
    "ZENTROVA_PLATFORM_SESSION", "ZENTROVA_PLATFORM_ELEVATED_COPY",
};

QString fromWide(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

// Qt's TLS backend belongs to the application object: loaded before one exists it is never tied
// to it (Qt warns). A test of a program's entry creates the application later; that program
// installs the trust store itself.
void installTrustStoreOfApplication()
{
    if (QCoreApplication::instance())
        UpdateCore::installMachineTrustStore();
}

} // namespace

Sandbox::Sandbox()
{
    QByteArray pattern("/tmp/zv-XXXXXX");
    // mkdtemp writes the chosen name over the X's in this buffer. On failure m_root stays empty,
    // isValid() is false and the environment has not been touched.
    if (!::mkdtemp(pattern.data()))
        return;
    m_root = QFileInfo(QString::fromLocal8Bit(pattern)).canonicalFilePath();

    setVariable("ZENTROVA_PLATFORM_ROOT", QFile::encodeName(m_root));
    for (const char* name : kOwnedVariables)
        unsetVariable(name);
    Platform::initializeProcess(); // reads the new root before the mapping is asked for
    // A program's run met in an earlier test may have pointed the log at its own layout.
    UpdateCore::UpdateLogger::setLogsDirectory(QString());

    const QString profile = fromWide(Platform::defaultKnownFolder(Platform::KnownFolder::UserProfile));
    const QString temp = fromWide(Platform::defaultKnownFolder(Platform::KnownFolder::Temp));
    setVariable("HOME", QFile::encodeName(profile));
    setVariable("XDG_DATA_HOME", QFile::encodeName(profile + QStringLiteral("/.local/share")));
    setVariable("XDG_CONFIG_HOME", QFile::encodeName(profile + QStringLiteral("/.config")));
    setVariable("XDG_STATE_HOME", QFile::encodeName(profile + QStringLiteral("/.local/state")));
    setVariable("XDG_CACHE_HOME", QFile::encodeName(profile + QStringLiteral("/.cache")));
    setVariable("XDG_RUNTIME_DIR", QFile::encodeName(m_root + QStringLiteral("/run")));
    setVariable("TMPDIR", QFile::encodeName(temp));
    Platform::initializeProcess(); // fills the Windows environment from the mapping

    for (const QString& folder : {profile, temp, profile + QStringLiteral("/.local/share/applications"),
                                  profile + QStringLiteral("/.config"), m_root + QStringLiteral("/run")})
        QDir().mkpath(folder);
    // The XDG specification asks for mode 0700 on the runtime folder.
    QFile::setPermissions(m_root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The test CA joins the machine trust store as an administrator's certificate would.
    TestCertificates::installCaIntoTrustFolder();
    installTrustStoreOfApplication();
}

Sandbox::~Sandbox()
{
    // Backwards, so that a variable saved twice ends at its oldest value: with A saved first and B
    // second, B is put back and then A.
    for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
        if (it->second.startsWith('\0'))
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
    // Runs after the loop so that it sees the restored environment, and before the folder is
    // removed.
    Platform::initializeProcess();
    UpdateCore::UpdateLogger::setLogsDirectory(QString());
    installTrustStoreOfApplication();
    // An empty path makes QDir mean the working directory, so the check on m_root keeps a failed
    // sandbox from deleting that. Any non-empty ZENTROVA_KEEP_SANDBOX leaves the folder in place.
    if (!m_root.isEmpty() && qEnvironmentVariableIsEmpty("ZENTROVA_KEEP_SANDBOX"))
        QDir(m_root).removeRecursively();
}

QString Sandbox::path(const QString& relative) const
{
    // The cleaning is purely textual and the path need not exist: a//b/../c gives a/c below the
    // root.
    return QDir::cleanPath(m_root + QLatin1Char('/') + relative);
}

QString Sandbox::home() const
{
    // Read from the environment on each call, so a later change of HOME shows here.
    return qEnvironmentVariable("HOME");
}

QString Sandbox::tempFolder() const
{
    return qEnvironmentVariable("TEMP");
}

bool Sandbox::writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

QByteArray Sandbox::readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int Sandbox::fileMode(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits.
    return int(info.st_mode & 07777);
}

void Sandbox::setVariable(const char* name, const QByteArray& value)
{
    // A lone zero byte marks a variable that was not set, since no environment value can contain
    // one. A variable set to empty text is saved as empty and comes back set.
    m_saved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(1, '\0')});
    qputenv(name, value);
}

void Sandbox::unsetVariable(const char* name)
{
    m_saved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(1, '\0')});
    qunsetenv(name);
}
