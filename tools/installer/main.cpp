// zv_installer: installs the sample product as the product's installer would, and reads back
// what is installed, for the demo and the end-to-end tests.
//
//   zv_installer environment STATE_ROOT
//       Prints the shell lines that put a process on the machine of STATE_ROOT (eval them).
//   zv_installer machine [--session N] [--user NAME]
//       Makes the machine's shared folders (as root), records session N (default 1) as the user's
//       active console session; gives the machine a MachineGuid. With --user, the ordinary user NAME
//       joins the machine: their folders on it, and session N is theirs.
//   zv_installer install [--scope user|machine] [--tree DIR] [--version V] [--root DIR]
//                        [--kestrad FILE] [--vellion FILE] [--uninstaller FILE]
//       Installs the product tree (default: the sample product 1.0.0) as version V (default: the
//       version of the tree's Zentrova.exe, which V must match); per user unless --scope machine.
//   zv_installer status [--scope user|machine] [--expect installed|removed]
//       Lists what is installed; with --expect, exits 1 unless everything (installed) or nothing
//       (removed) is there. Without --scope: the only scope with an installation record, else both.
//   zv_installer path NAME [--scope user|machine]
//       Prints one path: root, main-exe, user-data, uninstaller, updater-home, runtime-root,
//       updater-log, temp, uninstall-log. Without --scope: the only scope with an installation record.
//   zv_installer balloons [--session N]
//       Prints the tray balloons shown in session N (default 1), one "title: text" a line.
//
// Every command but environment works on the machine of ZENTROVA_PLATFORM_ROOT and refuses to run
// without it unless given --real-machine.

#include "installationreport.h"
#include "installedexecutable.h"
#include "installregistry.h"
#include "productinstaller.h"
#include "sandboxmachine.h"
#include "semanticversion.h"

#include "../common/standinmachine.h"

#include <platform/platform.h>
#include <platform/text.h>
#include <platform/tray.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

int fail(const QString& text)
{
    std::fprintf(stderr, "zv_installer: %s\n", Platform::toUtf8(Platform::singleLine(text.toStdWString())).c_str());
    return 1;
}

bool parseScope(const QString& text, UpdateCore::InstallScope* scope)
{
    if (text == QLatin1String("user"))
        *scope = UpdateCore::InstallScope::CurrentUser;
    else if (text == QLatin1String("machine"))
        *scope = UpdateCore::InstallScope::LocalMachine;
    else
        return false;
    return true;
}

int showBalloons(unsigned session)
{
    for (const Platform::Tray::TrayRecord& record : Platform::Tray::readTrayRecords(session)) {
        const bool balloon = (record.fields & Platform::Tray::Field::Info) != 0;
        if (balloon && (!record.title.empty() || !record.text.empty())) {
            print(QStringLiteral("%1: %2").arg(QString::fromStdWString(record.title),
                QString::fromStdWString(record.text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        }
    }
    return 0;
}

QString scopeText(UpdateCore::InstallScope scope)
{
    return scope == UpdateCore::InstallScope::LocalMachine ? QStringLiteral("machine") : QStringLiteral("user");
}

const QList<UpdateCore::InstallScope> kScopes { UpdateCore::InstallScope::CurrentUser,
    UpdateCore::InstallScope::LocalMachine };

// The scopes a reading command looks at: the one asked for, else the only one with an
// installation record (said on standard error), else every scope.
QList<UpdateCore::InstallScope> scopesToRead(const std::optional<UpdateCore::InstallScope>& asked)
{
    if (asked)
        return { *asked };
    QList<UpdateCore::InstallScope> recorded;
    for (const UpdateCore::InstallScope scope : kScopes) {
        if (installationRecorded(scope))
            recorded.append(scope);
    }
    if (recorded.size() != 1)
        return kScopes;
    std::fprintf(stderr, "zv_installer: reading scope %s, the only one with an installation record (--scope sets it)\n",
        qUtf8Printable(scopeText(recorded.constFirst())));
    return recorded;
}

int showStatus(const QList<UpdateCore::InstallScope>& scopes, const QString& expectation)
{
    QStringList missing;
    QStringList remaining;
    for (const UpdateCore::InstallScope scope : scopes) {
        const InstallationReport report = InstallationReport::read(scope);
        // With both scopes each line says which one it belongs to.
        const QString prefix = scopes.size() > 1 ? QStringLiteral("%1 ").arg(scopeText(scope)) : QString();
        for (const QString& line : report.lines())
            print(prefix + line);
        for (const QString& item : report.missing())
            missing.append(prefix + item);
        for (const QString& item : report.remaining())
            remaining.append(prefix + item);
    }
    if (expectation == QLatin1String("installed") && !missing.isEmpty())
        return fail(QStringLiteral("Not installed completely; missing: %1.").arg(missing.join(QStringLiteral(", "))));
    if (expectation == QLatin1String("removed") && !remaining.isEmpty())
        return fail(QStringLiteral("Not removed completely; remaining: %1.").arg(remaining.join(QStringLiteral(", "))));
    return 0;
}

// The version a product tree holds: its Zentrova.exe's file version without the trailing zero
// parts past the third ("1.0.0.0" is 1.0.0); empty when it carries none.
QString productTreeVersion(const QString& tree)
{
    QString version = UpdateCore::componentFileVersion(tree + QStringLiteral("/Zentrova.exe"));
    while (version.count(QLatin1Char('.')) > 2 && version.endsWith(QStringLiteral(".0")))
        version.chop(2);
    return version;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Installs the sample product as the product's installer would and reads back the installation, on the "
        "machine of ZENTROVA_PLATFORM_ROOT.\n\n"
        "  environment STATE_ROOT  shell lines that put a process on that machine (eval them)\n"
        "  machine                 make the shared folders, record the user's console session (--session)\n"
        "                          and a MachineGuid; --user NAME also gives that user their folders\n"
        "  install                 install --tree as --version (--scope, --root, --kestrad, --vellion)\n"
        "  status                  what is installed; --expect installed|removed sets the exit code\n"
        "  path NAME               root, main-exe, user-data, uninstaller, updater-home, runtime-root,\n"
        "                          updater-log, temp or uninstall-log\n"
        "  balloons                the tray balloons shown in --session"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("One of the commands above."));
    const QCommandLineOption scopeOption(QStringLiteral("scope"),
        QStringLiteral("user or machine; install defaults to user, status and path to the scope that is installed."),
        QStringLiteral("scope"));
    const QCommandLineOption treeOption(QStringLiteral("tree"),
        QStringLiteral("Product files (default: sample 1.0.0)."), QStringLiteral("folder"),
        QStringLiteral(ZV_DEFAULT_PRODUCT_TREE));
    const QCommandLineOption versionOption(QStringLiteral("version"),
        QStringLiteral("Installed version; must match the tree's Zentrova.exe (default: its version)."),
        QStringLiteral("version"));
    const QCommandLineOption rootOption(
        QStringLiteral("root"), QStringLiteral("Installation folder."), QStringLiteral("folder"));
    const QCommandLineOption kestradOption(QStringLiteral("kestrad"), QStringLiteral("The update service program."),
        QStringLiteral("file"), QStringLiteral(ZV_DEFAULT_KESTRAD));
    const QCommandLineOption vellionOption(QStringLiteral("vellion"), QStringLiteral("The notifier program."),
        QStringLiteral("file"), QStringLiteral(ZV_DEFAULT_VELLION));
    const QCommandLineOption uninstallerOption(QStringLiteral("uninstaller"),
        QStringLiteral("The uninstaller, when this program carries none."), QStringLiteral("file"),
        QStringLiteral(ZV_DEFAULT_UNINSTALLER));
    const QCommandLineOption expectOption(
        QStringLiteral("expect"), QStringLiteral("installed or removed."), QStringLiteral("state"));
    const QCommandLineOption sessionOption(
        QStringLiteral("session"), QStringLiteral("Windows session id."), QStringLiteral("id"), QStringLiteral("1"));
    const QCommandLineOption userOption(QStringLiteral("user"),
        QStringLiteral("machine: also give this ordinary user their folders on the machine and the session."),
        QStringLiteral("name"));
    const QCommandLineOption realMachineOption(QStringLiteral("real-machine"),
        QStringLiteral("Work without ZENTROVA_PLATFORM_ROOT, on this machine's own state."));
    parser.addOptions({ scopeOption, treeOption, versionOption, rootOption, kestradOption, vellionOption,
        uninstallerOption, expectOption, sessionOption, userOption, realMachineOption });
    parser.process(application);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    std::optional<UpdateCore::InstallScope> askedScope;
    if (parser.isSet(scopeOption)) {
        UpdateCore::InstallScope scope = UpdateCore::InstallScope::Unknown;
        if (!parseScope(parser.value(scopeOption), &scope))
            return fail(QStringLiteral("--scope takes user or machine, not \"%1\".").arg(parser.value(scopeOption)));
        askedScope = scope;
    }
    bool ok = false;
    const unsigned session = parser.value(sessionOption).toUInt(&ok);
    if (!ok)
        return fail(QStringLiteral("--session needs a number."));
    QString error;

    if (command == QLatin1String("environment")) {
        if (positional.size() != 2)
            return fail(QStringLiteral("environment needs the state root."));
        const QStringList lines = SandboxMachine::environmentLines(positional.at(1), &error);
        if (lines.isEmpty())
            return fail(error);
        for (const QString& line : lines)
            print(line);
        return 0;
    }
    if (!StandInMachine::isSet() && !parser.isSet(realMachineOption))
        return fail(QString::fromStdString(StandInMachine::refusal("this would change")));
    Platform::initializeProcess();
    // Only environment makes a machine: a mistyped state root is named, not made.
    if (std::wstring problem; !Platform::stateRootExists(&problem))
        return fail(QString::fromStdWString(problem));
    const bool reads = command == QLatin1String("status") || command == QLatin1String("path")
        || command == QLatin1String("balloons");
    // A machine that cannot be read would only read as empty: "absent" everywhere, or no balloons.
    if (reads && !SandboxMachine::isReadable(&error))
        return fail(error);
    if (command == QLatin1String("machine")) {
        const QString user = parser.value(userOption);
        if (!SandboxMachine::prepare(session, user, &error)
            || (!user.isEmpty() && !SandboxMachine::joinUser(user, session, &error)))
            return fail(error);
        return 0;
    }
    if (command == QLatin1String("install")) {
        ProductInstaller::Settings settings;
        settings.scope = askedScope.value_or(UpdateCore::InstallScope::CurrentUser);
        if (settings.scope == UpdateCore::InstallScope::LocalMachine && ::geteuid() != 0)
            return fail(QStringLiteral("A machine-wide installation writes the machine's registry and folders, "
                                       "which only root may: run zv_installer install --scope machine as root."));
        // An ordinary user without folders of their own on root's machine can install nowhere on it.
        if (!SandboxMachine::userHasFolders(&error))
            return fail(error);
        settings.tree = QDir(parser.value(treeOption)).absolutePath();
        if (!QFileInfo(settings.tree).isDir())
            return fail(QStringLiteral("The product tree %1 %2; give --tree the folder that holds Zentrova.exe.")
                            .arg(settings.tree,
                                QFileInfo::exists(settings.tree) ? QStringLiteral("is not a folder")
                                                                 : QStringLiteral("does not exist")));
        const QString treeVersion = productTreeVersion(settings.tree);
        settings.version = parser.isSet(versionOption) ? parser.value(versionOption) : treeVersion;
        if (settings.version.isEmpty())
            return fail(QStringLiteral("The Zentrova.exe of the product tree %1 carries no version; give --version.")
                            .arg(settings.tree));
        if (!UpdateCore::SemanticVersion::isValid(settings.version))
            return fail(
                QStringLiteral("--version takes a dotted version such as 1.0.0, not \"%1\".").arg(settings.version));
        bool comparable = false;
        if (!treeVersion.isEmpty()
            && (UpdateCore::SemanticVersion::compare(treeVersion, settings.version, &comparable) != 0 || !comparable))
            return fail(QStringLiteral("The product tree %1 holds Zentrova.exe %2, not %3: give --tree a tree of "
                                       "version %3, or leave --version out to install %2.")
                            .arg(settings.tree, treeVersion, settings.version));
        print(
            QStringLiteral("installing the product tree %1 as version %2 for scope %3%4")
                .arg(settings.tree, settings.version, scopeText(settings.scope),
                    askedScope ? QString() : QStringLiteral(" (the default; --scope machine installs machine-wide)")));
        settings.installRoot = parser.value(rootOption);
        settings.kestrad = parser.value(kestradOption);
        settings.vellion = parser.value(vellionOption);
        settings.uninstaller = parser.value(uninstallerOption);
        if (!ProductInstaller::install(
                settings, [](const QString& line) { print(line); }, &error))
            return fail(error);
        return 0;
    }
    if (command == QLatin1String("status")) {
        const QString expectation = parser.value(expectOption);
        if (!expectation.isEmpty() && expectation != QLatin1String("installed")
            && expectation != QLatin1String("removed"))
            return fail(QStringLiteral("--expect takes installed or removed."));
        return showStatus(scopesToRead(askedScope), expectation);
    }
    if (command == QLatin1String("path")) {
        const QString names = kPathNames.join(QStringLiteral(", "));
        if (positional.size() < 2)
            return fail(QStringLiteral("path needs a name: %1.").arg(names));
        if (!kPathNames.contains(positional.at(1)))
            return fail(QStringLiteral("Unknown path name \"%1\"; the names are %2.").arg(positional.at(1), names));
        const QList<UpdateCore::InstallScope> scopes = scopesToRead(askedScope);
        if (scopes.size() != 1)
            return fail(QStringLiteral("%1; give --scope user or --scope machine.")
                            .arg(installationRecorded(UpdateCore::InstallScope::CurrentUser)
                                    ? QStringLiteral("Both scopes hold an installation record")
                                    : QStringLiteral("No installation is recorded")));
        print(installationPath(scopes.constFirst(), positional.at(1)));
        return 0;
    }
    if (command == QLatin1String("balloons"))
        return showBalloons(session);
    return fail(QStringLiteral("Unknown command \"%1\"; see --help.").arg(command));
}
