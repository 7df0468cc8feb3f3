/*
 * Installs a product tree and registers it, as one straight sequence in which each step hands its
 * results to later ones. Refusals about the tree, an existing record and the shared folders come
 * before anything is written to the installation folder. The validated root then replaces the
 * requested one, the files are copied, and one InstallationState describes the result to the
 * layout, record, marker and Programs and Features steps. The library calls leave their message in
 * a local text, which is passed on as the caller's error.
 */
#include "productinstaller.h"

#include "sandboxmachine.h"

#include "embeddedpayloads.h"
#include "hashverifier.h"
#include "installationstate.h"
#include "installedexecutable.h"
#include "installmarker.h"
#include "installregistry.h"
#include "installrootidentity.h"
#include "programsandfeatures.h"
#include "runtimelayout.h"
#include "runtimepaths.h"
#include "uninstallerprovisioning.h"

#include <platform/errors.h>
#include <platform/knownfolders.h>
#include <platform/services.h>
#include <platform/sharedfolders.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kMainExecutable = QStringLiteral("Zentrova.exe");
const std::wstring kServiceName = L"ZentrovaKestrad";

// Returns false in every case, so a caller can set the message and leave in one statement. The
// pointer is written unchecked and must not be null.
bool fail(QString* error, const QString& text)
{
    *error = text;
    return false;
}

// Files and folders of the tree, links left out: an installer ships regular files only.
bool copyTree(const QString& source, const QString& target, qint64* bytes, QString* error)
{
    *bytes = 0;
    // Hidden is included so that dot files are copied too. Without the FollowSymlinks flag the
    // iterator does not descend into linked folders.
    QDirIterator entries(source, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        // Tested before isDir(), which follows links: a link to a folder would otherwise be
        // recreated as a real, empty folder.
        if (entry.isSymLink())
            continue;
        // The path relative to the source is kept below the target: with source /tmp/tree and
        // target /opt/app, /tmp/tree/lib/a.dll becomes /opt/app/lib/a.dll.
        const QString destination = QDir(target).filePath(QDir(source).relativeFilePath(entry.filePath()));
        if (entry.isDir()) {
            if (!QDir().mkpath(destination))
                return fail(error, QStringLiteral("Cannot create the folder %1.").arg(destination));
            continue;
        }
        // The parent is made here as well, so the copy does not depend on the iterator naming a
        // folder before its files. QFile::copy never overwrites, so a file already at the
        // destination ends the copy with an error.
        if (!QDir().mkpath(QFileInfo(destination).absolutePath()) || !QFile::copy(entry.filePath(), destination))
            return fail(error, QStringLiteral("Cannot copy %1 to %2.").arg(entry.filePath(), destination));
        *bytes += entry.size();
    }
    return true;
}

// Windows command-line text: the program quoted, then the option.
std::wstring serviceCommandLine(const QString& program)
{
    // The quotes keep a path with spaces in one piece: without them /srv/my root/Kestrad.exe would
    // be split after "my".
    return L"\"" + QDir::toNativeSeparators(program).toStdWString() + L"\" --service";
}

} // namespace

QString ProductInstaller::defaultInstallRoot(UpdateCore::InstallScope scope)
{
    // The base folder and the suffix below are chosen by the same test and belong together, so a
    // new scope needs a branch in both.
    const Platform::KnownFolder base = scope == UpdateCore::InstallScope::LocalMachine
        ? Platform::KnownFolder::ProgramFiles
        : Platform::KnownFolder::LocalAppData;
    const QString folder = QString::fromStdWString(Platform::knownFolder(base));
    return scope == UpdateCore::InstallScope::LocalMachine ? folder + QStringLiteral("/Zentrova")
                                                           : folder + QStringLiteral("/Programs/Zentrova");
}

// Both progress and error must be set: calling an empty std::function throws, and error is written
// unchecked.
bool ProductInstaller::install(
    const Settings& settings, const std::function<void(const QString&)>& progress, QString* error)
{
    using UpdateCore::InstallRegistry;
    const UpdateCore::InstallScope scope = settings.scope;
    const QString scopeText = InstallRegistry::scopeToString(scope);
    // A relative root is resolved against the current directory here, so later steps do not depend
    // on it.
    const QString requestedRoot
        = settings.installRoot.isEmpty() ? defaultInstallRoot(scope) : QDir(settings.installRoot).absolutePath();
    // Checked before any folder is made, so a wrong tree leaves nothing behind.
    if (!QFileInfo(QDir(settings.tree).filePath(kMainExecutable)).isFile())
        return fail(error,
            QStringLiteral("The product tree %1 holds no %2; give --tree a folder with the product at its top.")
                .arg(settings.tree, kMainExecutable));
    // Only the requested scope is read, so an installation in the other scope does not stop this
    // one here.
    if (InstallRegistry::readInstallationStateExact(scope).found)
        return fail(error,
            QStringLiteral(
                "Zentrova is already installed for the scope %1; uninstall it first, or use a fresh state root.")
                .arg(scopeText));

    // The machine's folders every user creates entries in (the install lock's among them); only an
    // installer running as root can make them. Without them no update could ever take the install
    // lock, so an installation made now would only look installed: refused before anything is made.
    if (const uint32_t code = Platform::createSharedFolders(); code != 0)
        return fail(error, SandboxMachine::sharedFoldersFailure(code));

    // The root must be a dedicated folder that may be changed: new or empty, and safe.
    QString text;
    // mkpath also succeeds for a folder that already exists; whether it is empty is tested after
    // the validation.
    if (!QDir().mkpath(requestedRoot))
        return fail(error,
            QStringLiteral("Cannot create the installation folder %1; give --root a folder this user can create.")
                .arg(requestedRoot));
    UpdateCore::InstallRootIdentity identity;
    if (!UpdateCore::validateInstallRootForMutation(requestedRoot, &identity, &text))
        return fail(error, text);
    // From here on the validated identity path is used in place of the requested one, so files,
    // record and marker all name the same folder.
    const QString root = identity.identityPath;
    // Hidden and System make dot files, sockets and dangling links count as content. The copy
    // relies on this emptiness, as it cannot replace files.
    if (!QDir(root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return fail(error,
            QStringLiteral("The installation folder %1 is not empty; give --root a new or empty folder.").arg(root));

    qint64 bytes = 0;
    if (!copyTree(settings.tree, root, &bytes, error))
        return false;
    const QString mainExe = QDir(root).filePath(kMainExecutable);
    if (!UpdateCore::validateInstalledExecutableFile(mainExe, &text))
        return fail(error, text);
    progress(QStringLiteral("product files %1 installed in %2").arg(settings.version, root));

    // Filled once and then shared, so the steps below cannot disagree about paths or version.
    UpdateCore::InstallationState state;
    state.found = true;
    state.scope = scope;
    state.installPath = root;
    state.installedVersion = settings.version;
    state.mainExePath = mainExe;
    state.updateChannel = QStringLiteral("stable");
    state.updaterInstalled = true;
    // Must be set before the runtime layout is made and before the two program paths below are
    // built from it.
    state.updaterHome = UpdateCore::scopedUpdaterRuntimePaths(scope, QString()).updaterHome;

    if (!UpdateCore::ensureUpdaterRuntimeLayout(state, &text))
        return fail(error, text);
    const QString kestrad = QDir(state.updaterHome).filePath(QStringLiteral("Kestrad.exe"));
    const QString vellion = QDir(state.updaterHome).filePath(QStringLiteral("Vellion.exe"));
    if (!UpdateCore::copySupportBinary(settings.kestrad, kestrad, &text)
        || !UpdateCore::copySupportBinary(settings.vellion, vellion, &text))
        return fail(error, text);
    progress(QStringLiteral("updater programs installed in %1").arg(state.updaterHome));

    // The path and hash found here go into the marker, and the path also into the Programs and
    // Features entry, so this step has to precede both.
    UpdateCore::UninstallerProvisioningResult uninstaller;
    if (!UpdateCore::provisionTrustedUninstaller(root, &uninstaller, &text, settings.uninstaller))
        return fail(error, text);
    progress(QStringLiteral("uninstaller provisioned: %1").arg(uninstaller.uninstallerPath));

    // Written only once the product, the updater programs and the uninstaller are in place, so a
    // failure in any of those leaves no record.
    if (!InstallRegistry::writeInstallationState(state, &text))
        return fail(error, text);
    progress(QStringLiteral("installation record written (%1)").arg(scopeText));

    // The hash is taken from the installed copy, not from the source tree, so it describes the
    // file that will run.
    if (!UpdateCore::writeInstallMarker(state, HashVerifier::computeSha256(mainExe), uninstaller.uninstallerPath,
            uninstaller.uninstallerSha256, &text))
        return fail(error, text);
    progress(QStringLiteral("install marker written"));

    // The size is rounded up to whole KiB: 1 byte gives 1, 1024 bytes give 1 and 1025 give 2. It
    // counts the product tree alone, without the updater programs or the uninstaller.
    if (!UpdateCore::refreshProgramsAndFeatures(
            state, settings.version, uninstaller.uninstallerPath, mainExe, (bytes + 1023) / 1024, &text))
        return fail(error, text);
    progress(QStringLiteral("Programs and Features entry registered"));

    // Each registration is followed by its own check, and success is reported only when both
    // agree.
    if (!InstallRegistry::registerNotifierAutoStart(scope, vellion, &text)
        || !InstallRegistry::verifyNotifierAutoStart(scope, vellion, &text))
        return fail(error, text);
    // Only a per-user installation starts Kestrad.exe from a Run value; machine-wide the service
    // below starts the same program.
    if (scope == UpdateCore::InstallScope::CurrentUser
        && (!InstallRegistry::registerUpdaterBackgroundAutoStart(scope, kestrad, &text)
            || !InstallRegistry::verifyUpdaterBackgroundAutoStart(scope, kestrad, &text)))
        return fail(error, text);
    progress(QStringLiteral("autostart Run values registered"));

    if (!InstallRegistry::ensureNotifierToastShortcut(scope, vellion, &text)
        || !InstallRegistry::verifyNotifierToastShortcut(scope, vellion, &text))
        return fail(error, text);
    progress(QStringLiteral("notifier Start-menu shortcut created"));

    if (scope == UpdateCore::InstallScope::LocalMachine) {
        Platform::Services::ServiceConfig service;
        service.name = kServiceName;
        service.displayName = L"Zentrova Update Service";
        service.commandLine = serviceCommandLine(kestrad);
        service.startType = Platform::Services::StartType::Auto;
        // A code of 0 means success. This is the last step, so the executable it names is already
        // in place.
        if (const uint32_t code = Platform::Services::createService(service); code != 0)
            return fail(error,
                QStringLiteral("Cannot register the service ZentrovaKestrad: %1.")
                    .arg(QString::fromStdWString(Platform::errorCause(code))));
        progress(QStringLiteral("service ZentrovaKestrad registered"));
    }
    return true;
}
