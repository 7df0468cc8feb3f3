/*
 * Prepares folders owned by another uid inside a sandbox and starts programs under that uid. The
 * constructor makes the folders, hands them over and copies the test helper into the sandbox;
 * m_valid turns true only at its end, and start refuses to work without it. run and runHelper both
 * go through start, which builds the user's environment and puts the helper's as-user command in
 * front of the program. The sandbox is held by reference and must outlive this object.
 */
#include "sandboxuser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

// Mode 0755: everyone may read and pass through, only the owner may write.
constexpr QFile::Permissions kShared = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// The Windows and updater variables a user's process fills in from its own mapping.
const char* const kDerivedVariables[] = { "ProgramData", "ProgramFiles", "CommonProgramFiles", "SystemRoot",
    "USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "Zentrova_UPDATER_ROOT", "Zentrova_UPDATER_BROKER_HOME" };

QString userName(uid_t uid)
{
    // getpwuid returns static storage that a later call may overwrite, so the name is copied at
    // once. A uid without an entry, say 70000, becomes user70000.
    if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QStringLiteral("user%1").arg(uid); // the platform's own fallback
}

} // namespace

QString SandboxUser::unavailableReason()
{
    return ::geteuid() == 0 ? QString()
                            : QStringLiteral("the ordinary-user tests need a suite run as root to lower the uid");
}

SandboxUser::SandboxUser(const Sandbox& sandbox, uid_t uid)
    : m_sandbox(sandbox)
    , m_uid(uid)
{
    if (!sandbox.isValid() || !unavailableReason().isEmpty())
        return;
    const QString root = sandbox.root();
    m_profile = root + QStringLiteral("/Users/") + userName(uid);
    // The machine stays root's, but every user may pass through it.
    QFile::setPermissions(root, kShared);
    // own changes just the folder it is given, not the parents mkpath makes on the way, so .local,
    // .local/share and .local/share/applications each need an entry. m_profile must be set by now,
    // as localAppData() builds on it.
    const QStringList owned { m_profile, localAppData(), m_profile + QStringLiteral("/AppData/Roaming"),
        m_profile + QStringLiteral("/Desktop"), m_profile + QStringLiteral("/.local"),
        m_profile + QStringLiteral("/.local/share"), m_profile + QStringLiteral("/.local/share/applications"),
        m_profile + QStringLiteral("/.local/state"), m_profile + QStringLiteral("/.config"),
        m_profile + QStringLiteral("/.cache"), root + QStringLiteral("/users/%1").arg(uid),
        root + QStringLiteral("/run/%1").arg(uid) };
    for (const QString& folder : owned) {
        if (!QDir().mkpath(folder) || !own(folder))
            return;
    }
    // These parents are not handed over: the user can pass through to their own folder but not
    // create one beside it. Sandbox made run with mode 0700, which would shut the user out.
    for (const QString& shared : { root + QStringLiteral("/Users"), root + QStringLiteral("/users"),
             root + QStringLiteral("/run") })
        QFile::setPermissions(shared, kShared);
    // The user's own runtime folder is private again, mode 0700.
    QFile::setPermissions(root + QStringLiteral("/run/%1").arg(uid),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_helper = copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER));
    m_valid = !m_helper.isEmpty();
}

bool SandboxUser::own(const QString& path) const
{
    // The uid's number serves as the group as well; the kernel does not need a group entry for it.
    return ::lchown(QFile::encodeName(path).constData(), m_uid, m_uid) == 0;
}

QString SandboxUser::copyIntoSandbox(const QString& program) const
{
    const QString folder = m_sandbox.root() + QStringLiteral("/bin");
    const QString copy = folder + QLatin1Char('/') + QFileInfo(program).fileName();
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kShared))
        return QString();
    // QFile::copy does not overwrite, so an earlier copy has to go first. Two programs with the
    // same file name therefore replace each other.
    QFile::remove(copy);
    if (!QFile::copy(program, copy) || !QFile::setPermissions(copy, kShared))
        return QString();
    return copy;
}

QProcessEnvironment SandboxUser::environment(const QStringList& extra) const
{
    // Starts from the test's environment, so ZENTROVA_PLATFORM_ROOT is passed on and the user
    // shares the same machine. The derived variables are removed because they hold the folders of
    // the test's own user.
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const char* name : kDerivedVariables)
        variables.remove(QString::fromLatin1(name));
    variables.insert(QStringLiteral("HOME"), m_profile);
    variables.insert(QStringLiteral("XDG_DATA_HOME"), m_profile + QStringLiteral("/.local/share"));
    variables.insert(QStringLiteral("XDG_CONFIG_HOME"), m_profile + QStringLiteral("/.config"));
    variables.insert(QStringLiteral("XDG_STATE_HOME"), m_profile + QStringLiteral("/.local/state"));
    variables.insert(QStringLiteral("XDG_CACHE_HOME"), m_profile + QStringLiteral("/.cache"));
    variables.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_sandbox.root() + QStringLiteral("/run/%1").arg(m_uid));
    variables.insert(QStringLiteral("TMPDIR"), tempFolder());
    // Applied last, so an entry can override the values above. The split is at the first equals
    // sign: A=b=c sets A to b=c.
    for (const QString& entry : extra) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        variables.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return variables;
}

bool SandboxUser::start(
    QProcess* process, const QString& program, const QStringList& arguments, const QStringList& environment) const
{
    if (!m_valid)
        return false;
    process->setProcessEnvironment(this->environment(environment));
    process->setWorkingDirectory(m_profile);
    // For /bin/ls with -l and the default uid, the helper receives: as-user 65534 exec /bin/ls -l.
    // A true result means that the helper started, and says nothing yet about the program.
    process->start(m_helper,
        QStringList { QStringLiteral("as-user"), QString::number(m_uid), QStringLiteral("exec"), program } + arguments);
    return process->waitForStarted(60000);
}

int SandboxUser::run(const QString& program, const QStringList& arguments, QByteArray* output,
    const QStringList& environment, int timeoutMs) const
{
    QProcess process;
    // Without an output pointer the child's streams go straight to the test's own. With one,
    // standard error is kept apart and does not mix into the result.
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    if (output)
        process.setReadChannel(QProcess::StandardOutput);
    // A child that failed to start or ran too long is killed and waited for here, and output keeps
    // its old content.
    if (!start(&process, program, arguments, environment) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int SandboxUser::runHelper(const QStringList& arguments, QByteArray* output, int timeoutMs) const
{
    if (arguments.isEmpty())
        return -1;
    // The helper runs twice over: first to change the user, then as the program started under that
    // user, with the given command.
    return run(m_helper, arguments, output, {}, timeoutMs);
}
