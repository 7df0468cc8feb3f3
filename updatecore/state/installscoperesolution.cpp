/*
 * Decides whether an installation folder belongs to the machine or to the current user, and which
 * stored records still describe an installation on disk. Records are read from the registry and
 * filtered by checks on the folder and the main executable; the survivors are then matched to a
 * path by physical identity. A matching record outweighs the folder's location, and the location
 * outweighs the elevation. The resolver class gathers the registry data and hands it to the free
 * functions, which judge only the records they are given.
 */
#include "installscoperesolution.h"

#include "installationrecord.h"
#include "installedexecutable.h"
#include "installrootidentity.h"
#include "operationerror.h"
#include "pathtext.h"

#include <platform/elevation.h>
#include <platform/fileattributes.h>
#include <product/layoutrules.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace UpdateCore {
namespace {

// Equal to the root or below it by whole segments, ignoring case.
bool pathStartsWithPath(const QString& path, const QString& root)
{
    // The separator added to the base keeps the match on whole segments: "c:/program files/tool"
    // lies under "c:/program files", but "c:/program files2" does not.
    const QString candidate = cleanPathText(path).toLower();
    const QString base = cleanPathText(root).toLower();
    if (candidate.isEmpty() || base.isEmpty())
        return false;
    if (candidate == base)
        return true;
    // A drive root keeps its separator when cleaned ("C:/").
    return candidate.startsWith(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
}

// Roots taken from unset variables are empty and match nothing, so a missing variable cannot claim
// a path.
bool liesUnderAny(const QString& path, const QStringList& roots)
{
    for (const QString& root : roots) {
        if (!cleanPathText(root).isEmpty() && pathStartsWithPath(path, root))
            return true;
    }
    return false;
}

QStringList machineRoots()
{
    QStringList roots;
    for (const char* name : Product::kMachineFolderVariables)
        roots.append(qEnvironmentVariable(name));
    return roots;
}

QStringList userRoots()
{
    QStringList roots;
    for (const auto location :
        { QStandardPaths::HomeLocation, QStandardPaths::AppLocalDataLocation, QStandardPaths::AppDataLocation,
            QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::TempLocation })
        roots.append(QStandardPaths::writableLocation(location));
    for (const char* name : Product::kUserFolderVariables)
        roots.append(qEnvironmentVariable(name));
    return roots;
}

// The record describes the installation in that folder: by its root, or failing that by the
// folder of its main executable.
bool stateBelongsToPath(const InstallationState& state, const QString& path)
{
    if (!state.found)
        return false;
    // This resolves both paths on disk, so two different spellings can match when they name the
    // same folder.
    if (!state.installPath.isEmpty() && installRootIdentityMatches(state.installPath, path))
        return true;
    if (state.mainExePath.isEmpty())
        return false;
    const QString folder = absoluteFolderOf(state.mainExePath);
    return !folder.isEmpty() && installRootIdentityMatches(folder, path);
}

// A folder that cannot be listed counts as empty, which makes its record unusable.
bool folderHasEntries(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    std::vector<Platform::FolderEntry> entries;
    return Platform::listFolder(folder.toStdWString(), Platform::ListFilter::Hidden, &entries) == 0 && !entries.empty();
}

// Qt returns an empty canonical path when it cannot resolve one; the cleaned path then stands in.
QString canonicalOr(const QString& canonical, const QString& fallback)
{
    const QString cleaned = cleanPathText(canonical);
    return cleaned.isEmpty() ? fallback : cleaned;
}

} // namespace

// The first rule that applies wins, so their order is the policy. Location and elevation are
// inferences and leave definitive false.
InstallScopeResolution resolveInstallScope(const InstallScopeResolutionInput& input)
{
    InstallScopeResolution resolution;
    if (input.explicitScope != InstallScope::Unknown) {
        resolution.scope = input.explicitScope;
        resolution.reason = QStringLiteral("explicit scope");
        resolution.definitive = true;
        return resolution;
    }

    const QString path = cleanPathText(input.installPath);
    if (!path.isEmpty()) {
        // Records come before location, so a folder under a machine root whose matching record
        // says CurrentUser resolves to CurrentUser. Records of Unknown scope are skipped because
        // they could not settle the question.
        for (const InstallationState& state : input.usableStates) {
            if (state.scope != InstallScope::Unknown && stateBelongsToPath(state, path)) {
                resolution.scope = state.scope;
                resolution.reason = QStringLiteral("matched persisted installation state");
                resolution.definitive = true;
                return resolution;
            }
        }
        // Machine roots are tested before user roots, so a folder that lies under both becomes
        // LocalMachine.
        if (liesUnderAny(path, machineRoots())) {
            resolution.scope = InstallScope::LocalMachine;
            resolution.reason = QStringLiteral("machine-managed install path");
            return resolution;
        }
        if (liesUnderAny(path, userRoots())) {
            resolution.scope = InstallScope::CurrentUser;
            resolution.reason = QStringLiteral("current-user-owned install path");
            return resolution;
        }
    }

    // Reached for a folder outside all the known roots and also for an empty path, so an answer is
    // given even without a folder.
    if (input.elevated) {
        resolution.scope = InstallScope::LocalMachine;
        resolution.reason = QStringLiteral("elevated custom install path");
    } else {
        resolution.scope = InstallScope::CurrentUser;
        resolution.reason = QStringLiteral("non-elevated custom install path");
    }
    return resolution;
}

bool installationStateLooksUsable(const InstallationState& state, QString* reason)
{
    setError(reason, QString());
    const QString root = cleanPathText(state.installPath);
    if (root.isEmpty() || cleanPathText(state.mainExePath).isEmpty()) {
        setError(reason, QStringLiteral("The stored installation paths are incomplete."));
        return false;
    }

    // The root must pass the check before any of its contents are examined. The other overload
    // takes the checked root as proof of this step, which lets a caller that already holds one
    // skip the work.
    CheckedInstallRoot checked;
    QString rootError;
    if (!CheckedInstallRoot::check(root, &checked, &rootError)) {
        setError(reason,
            rootError.isEmpty() ? QStringLiteral("The stored installation root is not safe for modification.")
                                : rootError);
        return false;
    }
    return installationStateLooksUsable(state, checked, reason);
}

// Works on the path held by checkedRoot and does not compare it with state.installPath; the caller
// must pass the root that belongs to this record.
bool installationStateLooksUsable(
    const InstallationState& state, const CheckedInstallRoot& checkedRoot, QString* reason)
{
    setError(reason, QString());
    const QString& root = checkedRoot.path();
    const QString executable = cleanPathText(state.mainExePath);
    if (root.isEmpty() || executable.isEmpty()) {
        setError(reason, QStringLiteral("The stored installation paths are incomplete."));
        return false;
    }

    if (!folderHasEntries(root)) {
        setError(reason, QStringLiteral("The stored installation folder is missing or empty."));
        return false;
    }

    const QString outside = QStringLiteral("The stored main executable is missing or no longer inside the installation "
                                           "folder.");
    const QFileInfo executableInfo(executable);
    // exists and isFile both follow links, so a link to a real file would pass them; isSymLink is
    // what turns it away.
    if (!executableInfo.exists() || !executableInfo.isFile() || executableInfo.isSymLink()) {
        setError(reason, outside);
        return false;
    }

    // Both sides are made canonical so that a linked folder in the middle of the executable's path
    // cannot make a file elsewhere look as if it were inside the root. With the root C:/Apps/Tool,
    // C:/Apps/Tool/app.exe passes and C:/Apps/Tool2/app.exe fails on the added slash.
    const QString canonicalRoot = canonicalOr(QDir(root).canonicalPath().trimmed(), root);
    const QString canonicalExecutable = canonicalOr(executableInfo.canonicalFilePath().trimmed(), executable);
    // Lower case is for the comparison only: the file is validated under its real name.
    const QString rootKey = canonicalRoot.toLower();
    const QString executableKey = canonicalExecutable.toLower();
    if (rootKey.isEmpty() || executableKey.isEmpty()
        || (executableKey != rootKey && !executableKey.startsWith(rootKey + QLatin1Char('/')))) {
        setError(reason, outside);
        return false;
    }

    // Runs last, on the resolved path, so the file that is validated is the one just found to be
    // inside the root.
    if (!validateInstalledExecutableFile(canonicalExecutable, nullptr)) {
        setError(reason, QStringLiteral("The stored main executable is not a trusted Windows executable."));
        return false;
    }
    return true;
}

InstallScope InstallScopeResolver::resolveInstallScopeForPath(
    const QString& path, bool elevated, InstallScope explicitScope, QString* reason)
{
    setError(reason, QString());
    InstallScopeResolutionInput input;
    input.installPath = path;
    // The registry is read and each found record checked on disk at every call, even when an
    // explicit scope will decide the result.
    input.usableStates = readUsableInstallationStates();
    input.elevated = elevated;
    input.explicitScope = explicitScope;
    const InstallScopeResolution resolution = resolveInstallScope(input);
    setError(reason, resolution.reason);
    // Every branch of resolveInstallScope sets a scope today; the fallback keeps the promise of
    // never returning Unknown if a branch is added that does not.
    return resolution.scope == InstallScope::Unknown ? InstallScope::CurrentUser : resolution.scope;
}

InstallScope InstallScopeResolver::detectScopeForInstallPath(const QString& path)
{
    return resolveInstallScopeForPath(path, Platform::isElevated(), InstallScope::Unknown);
}

QList<InstallationState> InstallScopeResolver::readUsableInstallationStates()
{
    QList<InstallationState> usable;
    for (const InstallationState& state : InstallationRecord::readAllInstallationStates()) {
        // The reason is dropped: an unusable record is simply left out, and the result may be
        // empty.
        if (state.found && installationStateLooksUsable(state, nullptr))
            usable.append(state);
    }
    return usable;
}

InstallationState InstallScopeResolver::readInstallationStateForInstallPath(const QString& path)
{
    if (!path.trimmed().isEmpty()) {
        const QString folder = cleanPathText(path);
        // The first match wins, so the order of the usable records decides when two of them name
        // the same folder.
        for (const InstallationState& state : readUsableInstallationStates()) {
            if (stateBelongsToPath(state, folder))
                return state;
        }
    }
    // This record is not compared with the path and has not passed the usability checks, so a
    // caller that needs either must test for it. A blank path comes straight here.
    return InstallationRecord::readInstallationState(InstallScope::Unknown);
}

} // namespace UpdateCore
