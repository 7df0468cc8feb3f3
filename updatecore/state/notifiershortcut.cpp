/*
 * Creates, checks and deletes the Start Menu link that ties the product's AppUserModelID to an
 * executable. The write and check paths resolve the Programs folder and the link target through
 * the same helpers, so a link just written is judged by the rule that produced it. That target
 * depends on the installation record and on what exists on disk at the moment of the call, so a
 * link that passed before can fail once the main executable appears or goes. Removal works from
 * folders alone and reads no record. No state is kept between calls.
 */
#include "notifiershortcut.h"

#include "installationrecord.h"
#include "operationerror.h"
#include "pathtext.h"

#include <platform/errors.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/knownfolders.h>
#include <platform/shelllink.h>
#include <product/productnames.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace UpdateCore {
namespace {

const QString kShortcutFileName = QString::fromWCharArray(Product::kShortcutFileName);
const QString kLegacyFolderName = QString::fromWCharArray(Product::kLegacyShortcutFolder);
const QString kLegacyShortcutFileName = QString::fromWCharArray(Product::kLegacyShortcutFileName);
const QString kAppUserModelId = QStringLiteral("Zentrova.Zentrova.Vellion");
const QString kMainExecutableName = QString::fromWCharArray(Product::kMainExecutableName);

// The result goes through cleanPathText, so an unavailable location comes out as an empty string,
// which the callers test for.
QString userProgramsFolder()
{
    return cleanPathText(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation));
}

QString commonProgramsFolder()
{
    return cleanPathText(
        QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::CommonStartMenuPrograms)));
}

// Any scope other than LocalMachine, an unknown one included, resolves to the user's folder.
// Removal does not use this helper, because it may have to visit both folders.
QString programsFolderPathForScope(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? commonProgramsFolder() : userProgramsFolder();
}

// Passes an empty folder on as an empty path. Without that check QDir would treat the empty folder
// as the current directory and the link name would resolve there.
QString notifierToastShortcutPathForScope(InstallScope scope)
{
    const QString folder = programsFolderPathForScope(scope);
    return folder.isEmpty() ? QString() : QDir(folder).filePath(kShortcutFileName);
}

QString legacyFolderPath(const QString& programsFolder)
{
    return QDir(programsFolder).filePath(kLegacyFolderName);
}

QString legacyShortcutPath(const QString& programsFolder)
{
    return QDir(legacyFolderPath(programsFolder)).filePath(kLegacyShortcutFileName);
}

// The recorded main executable once it exists, else the notifier itself.
QString preferredNotifierToastTarget(InstallScope scope, const QString& notifierPath)
{
    // The record is read for exactly this scope on each call, so the answer follows the current
    // record and disk contents.
    const InstallationState state = InstallationRecord::readInstallationStateExact(scope);
    QString candidate = cleanPathText(state.mainExePath);
    // The install folder is consulted only when no executable is recorded. With an empty
    // mainExePath and installPath "C:/App", the candidate is the main executable's name below
    // "C:/App". A recorded path that no longer exists is not retried this way; it falls through to
    // the notifier.
    if (candidate.isEmpty() && !state.installPath.trimmed().isEmpty())
        candidate = cleanPathText(QDir(state.installPath).filePath(kMainExecutableName));
    return !candidate.isEmpty() && QFileInfo::exists(candidate) ? candidate : cleanPathText(notifierPath);
}

// Any kind of entry other than Missing counts, so a directory at the path is reported as existing
// too.
bool fileExists(const QString& path)
{
    return Platform::entryKind(path.toStdWString()) != Platform::EntryKind::Missing;
}

} // namespace

// Builds the link in memory, stores the AppUserModelID in it, saves it and then hides the file.
// Each step returns at its first failure with its own message, and steps already done are not
// undone.
bool NotifierShortcut::ensureNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error)
{
    const QString folder = programsFolderPathForScope(scope);
    if (folder.isEmpty()) {
        setError(error, QStringLiteral("Start Menu programs folder was not found."));
        return false;
    }
    const QString shortcutPath = notifierToastShortcutPathForScope(scope);
    const QString target = preferredNotifierToastTarget(scope, notifierPath);
    // The result is ignored: a missing older link is the normal case, and one that cannot be
    // deleted must not stop the new link from being written. This happens before the new link is
    // built, so the old one is gone even if a later step fails.
    Platform::deleteFile(legacyShortcutPath(folder).toStdWString());

    Platform::ShellLinkObject link;
    if (Platform::ShellLinkObject::create(&link) != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to create shell link for notifier shortcut."));
        return false;
    }
    // Target and icon use native separators because they are stored in the link as text. The icon
    // is the first one in the target executable, so it changes along with the target.
    link.data().target = QDir::toNativeSeparators(target).toStdWString();
    link.data().workingDirectory = QFileInfo(target).absolutePath().toStdWString();
    link.data().description = Product::kProductName;
    link.data().iconLocation = link.data().target;
    link.data().iconIndex = 0;
    if (link.openPropertyStore() != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to query IPropertyStore for notifier shortcut."));
        return false;
    }
    std::wstring appUserModelId;
    if (Platform::ShellLinkObject::prepareStringValue(kAppUserModelId.toStdWString(), &appUserModelId)
        != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to prepare notifier AppUserModelID."));
        return false;
    }
    // The id has to be in the property store before save, since saving is what carries it to the
    // file. Verification fails for a link without it.
    if (link.setAppUserModelId(appUserModelId) != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to store notifier AppUserModelID."));
        return false;
    }
    if (link.openPersistFile() != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to save notifier shortcut."));
        return false;
    }
    const std::wstring nativeShortcut = QDir::toNativeSeparators(shortcutPath).toStdWString();
    bool saved = link.save(nativeShortcut) == Platform::Error::Success;
    if (saved) {
        // The attributes are read first so that adding Hidden keeps the ones the file already has.
        // When they cannot be read, Normal is the base value. Failing to hide the file counts as a
        // failed write, although the link itself is then already on disk.
        uint32_t attributes = 0;
        if (Platform::getFileAttributes(nativeShortcut, &attributes) != Platform::Error::Success)
            attributes = Platform::FileAttribute::Normal;
        saved = Platform::setFileAttributes(nativeShortcut, attributes | Platform::FileAttribute::Hidden)
            == Platform::Error::Success;
    }
    if (!saved) {
        setError(error, QStringLiteral("Failed to write notifier shortcut to Start Menu."));
        return false;
    }
    return true;
}

// Checks from the cheapest test to the most detailed: folder, file, loadable link, target, then
// id. The first mismatch decides the message, so a link with both a wrong target and a wrong id is
// reported for its target.
bool NotifierShortcut::verifyNotifierToastShortcut(InstallScope scope, const QString& notifierPath, QString* error)
{
    setError(error, QString());
    if (programsFolderPathForScope(scope).isEmpty()) {
        setError(error, QStringLiteral("Start Menu programs folder was not found."));
        return false;
    }
    const QString shortcutPath = notifierToastShortcutPathForScope(scope);
    if (!QFileInfo::exists(shortcutPath)) {
        setError(error, QStringLiteral("The notifier Start Menu shortcut is missing."));
        return false;
    }
    Platform::ShellLinkObject link;
    if (Platform::ShellLinkObject::create(&link) != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to read the notifier shortcut."));
        return false;
    }
    if (link.openPersistFile() != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to open the notifier shortcut."));
        return false;
    }
    if (link.load(QDir::toNativeSeparators(shortcutPath).toStdWString()) != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to load the notifier shortcut."));
        return false;
    }
    std::wstring linkTarget;
    if (link.getPath(&linkTarget) != Platform::Error::Success) {
        setError(error, QStringLiteral("Failed to resolve the notifier shortcut target."));
        return false;
    }
    // A property store that cannot be opened is not an error of its own. The id stays empty and
    // the comparison below reports it as missing.
    QString appUserModelId;
    if (link.openPropertyStore() == Platform::Error::Success)
        appUserModelId = QString::fromStdWString(link.data().appUserModelId).trimmed();

    const QString expectedTarget = preferredNotifierToastTarget(scope, notifierPath);
    // Both sides are cleaned and compared without regard to case, so a stored "C:\App\Main.exe"
    // matches an expected "c:/app/main.exe".
    if (cleanPathText(QString::fromStdWString(linkTarget)).compare(expectedTarget, Qt::CaseInsensitive) != 0) {
        setError(error, QStringLiteral("The notifier Start Menu shortcut points to the wrong executable."));
        return false;
    }
    if (appUserModelId.compare(kAppUserModelId, Qt::CaseInsensitive) != 0) {
        setError(error, QStringLiteral("The notifier Start Menu shortcut is missing the expected AppUserModelID."));
        return false;
    }
    return true;
}

bool NotifierShortcut::removeNotifierToastShortcut(InstallScope scope, QString* error)
{
    QStringList folders;
    const QString user = userProgramsFolder();
    const QString common = commonProgramsFolder();
    if (!user.isEmpty())
        folders.append(user);
    // CurrentUser yields the user folder alone. LocalMachine yields the common folder followed by
    // the user folder, and any other scope yields the user folder followed by the common one. The
    // contains test keeps a folder from being handled twice when both locations are the same.
    if (!common.isEmpty() && scope != InstallScope::CurrentUser && !folders.contains(common, Qt::CaseInsensitive)) {
        if (scope == InstallScope::LocalMachine)
            folders.prepend(common);
        else
            folders.append(common);
    }

    // Every folder is processed even after a failure, so one locked link does not keep the others
    // in place. With no folders at all the result is success.
    bool ok = true;
    for (const QString& folder : folders) {
        const QString shortcut = QDir(folder).filePath(kShortcutFileName);
        const QString legacy = legacyShortcutPath(folder);
        // A shortcut that cannot be deleted leaves its legacy companion for the next attempt.
        bool folderOk = true;
        if (fileExists(shortcut) && Platform::deleteFile(shortcut.toStdWString()) != Platform::Error::Success)
            folderOk = false;
        else if (fileExists(legacy))
            folderOk = Platform::deleteFile(legacy.toStdWString()) == Platform::Error::Success;
        // The outcome is not checked, so a legacy folder that is absent or cannot be removed does
        // not turn the removal into a failure.
        Platform::removeDirectory(legacyFolderPath(folder).toStdWString());
        ok = ok && folderOk;
    }
    if (!ok)
        setError(error, QStringLiteral("Failed to remove the notifier Start Menu shortcut."));
    return ok;
}

} // namespace UpdateCore
