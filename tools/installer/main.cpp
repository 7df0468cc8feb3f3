// zv_installer: installs the sample product as the product's installer would, and reads back
// what is installed, for the demo and the end-to-end tests.
//
//   zv_installer environment STATE_ROOT
//       Prints the shell lines that put a process on the machine of STATE_ROOT (eval them).
//   zv_installer machine [--session N]
//       Makes the machine's shared folders (as root), records session N (default 1) as the user's
//       active console session; gives the machine a MachineGuid.
//   zv_installer install [--scope user|machine] [--tree DIR] [--version V] [--root DIR]
//                        [--kestrad FILE] [--vellion FILE] [--uninstaller FILE]
//       Installs the product tree (default: the sample product 1.0.0) as version V.
//   zv_installer status [--scope user|machine] [--expect installed|removed]
//       Lists what is installed; with --expect, exits 1 unless everything (installed) or nothing
//       (removed) is there.
//   zv_installer path NAME [--scope user|machine]
//       Prints one path: root, main-exe, user-data, uninstaller, updater-home, runtime-root,
//       updater-log, temp, uninstall-log.
//   zv_installer balloons [--session N]
//       Prints the tray balloons shown in session N (default 1), one "title: text" a line.
//
// Every command works on the machine of ZENTROVA_PLATFORM_ROOT.

#include "installationreport.h"
#include "installregistry.h"
#include "productinstaller.h"
#include "sandboxmachine.h"

#include <platform/platform.h>
#include <platform/tray.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

int fail(const QString& text)
{
    std::fprintf(stderr, "zv_installer: %s\n", qUtf8Printable(text));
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

int showStatus(UpdateCore::InstallScope scope, const QString& expectation)
{
    const InstallationReport report = InstallationReport::read(scope);
    for (const QString& line : report.lines())
        print(line);
    if (expectation == QLatin1String("installed") && !report.missing().isEmpty())
        return fail(
            QStringLiteral("Not installed completely; missing: %1.").arg(report.missing().join(QStringLiteral(", "))));
    if (expectation == QLatin1String("removed") && !report.remaining().isEmpty())
        return fail(QStringLiteral("Not removed completely; remaining: %1.")
                        .arg(report.remaining().join(QStringLiteral(", "))));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Installs the sample product as the product's installer would and reads back the installation, on the "
        "machine of ZENTROVA_PLATFORM_ROOT.\n\n"
        "  environment STATE_ROOT  shell lines that put a process on that machine (eval them)\n"
        "  machine                 make the shared folders, record the user's console session (--session)\n"
        "                          and a MachineGuid\n"
        "  install                 install --tree as --version (--scope, --root, --kestrad, --vellion)\n"
        "  status                  what is installed; --expect installed|removed sets the exit code\n"
        "  path NAME               root, main-exe, user-data, uninstaller, updater-home, runtime-root,\n"
        "                          updater-log, temp or uninstall-log\n"
        "  balloons                the tray balloons shown in --session"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("One of the commands above."));
    const QCommandLineOption scopeOption(QStringLiteral("scope"), QStringLiteral("user (default) or machine."),
        QStringLiteral("scope"), QStringLiteral("user"));
    const QCommandLineOption treeOption(QStringLiteral("tree"), QStringLiteral("Product files."),
        QStringLiteral("folder"), QStringLiteral(ZV_DEFAULT_PRODUCT_TREE));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Installed version."),
        QStringLiteral("version"), QStringLiteral("1.0.0"));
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
    parser.addOptions({ scopeOption, treeOption, versionOption, rootOption, kestradOption, vellionOption,
        uninstallerOption, expectOption, sessionOption });
    parser.process(application);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    UpdateCore::InstallScope scope = UpdateCore::InstallScope::CurrentUser;
    if (!parseScope(parser.value(scopeOption), &scope))
        return fail(QStringLiteral("--scope takes user or machine."));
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
    if (Platform::stateRoot().empty())
        return fail(QStringLiteral("ZENTROVA_PLATFORM_ROOT is not set; refusing to touch the real machine state."));
    if (command == QLatin1String("machine"))
        return SandboxMachine::prepare(session, &error) ? 0 : fail(error);
    if (command == QLatin1String("install")) {
        ProductInstaller::Settings settings;
        settings.scope = scope;
        settings.tree = parser.value(treeOption);
        settings.version = parser.value(versionOption);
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
        return showStatus(scope, expectation);
    }
    if (command == QLatin1String("path")) {
        const QString path = installationPath(scope, positional.value(1));
        if (path.isEmpty())
            return fail(QStringLiteral("Unknown path name \"%1\".").arg(positional.value(1)));
        print(path);
        return 0;
    }
    if (command == QLatin1String("balloons"))
        return showBalloons(session);
    return fail(QStringLiteral("Unknown command \"%1\"; see --help.").arg(command));
}
