#include "userdatapreservation.h"

#include "installerfileops.h"
#include "operationerror.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/fileops.h>

#include <QDir>
#include <QFileInfo>

namespace UpdateCore {
namespace {

constexpr QDir::Filters kFullEntryFilter = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

const QString kReasonEmpty = QStringLiteral("relative path is empty");
const QString kReasonOutside = QStringLiteral("path is outside the supported mutable-data policy");
const QString kReasonGenerated = QStringLiteral("policy marks this root as generated or unsafe to preserve");
const QString kReasonUserOwned = QStringLiteral("policy preserves this root recursively as user-owned data");
const QString kReasonMixedRoot
    = QStringLiteral("mixed-use root is not preserved by itself; only explicit user-owned children survive");
const QString kReasonChild = QStringLiteral("policy preserves the declared user-owned subtree");
const QString kReasonOverride = QStringLiteral("policy preserves explicit user/local/custom override files");
const QString kReasonNoMatch
    = QStringLiteral("mixed-use path does not match any declared user-owned preservation rule");

const MutableRootPolicy* policyFor(const QString& rootName)
{
    for (const MutableRootPolicy& policy : mutableInstallPolicies()) {
        if (policy.rootName.compare(rootName, Qt::CaseInsensitive) == 0)
            return &policy;
    }
    return nullptr;
}

bool containsIgnoringCase(const QStringList& list, const QString& text)
{
    return list.contains(text, Qt::CaseInsensitive);
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// With countedBytes set nothing is written or logged: the walk adds up the files it would copy
// into a root holding what installRoot holds.
bool applyMutablePolicyRecursive(const QString& backupRoot, const QString& installRoot, const QString& path,
    QString* error, qint64* countedBytes = nullptr)
{
    const bool copying = countedBytes == nullptr;
    const QString relative = QDir(backupRoot).relativeFilePath(path);
    const Platform::EntryKind kind = Platform::entryKind(path.toStdWString());
    const bool isDirectory = kind == Platform::EntryKind::Directory;
    const MutablePathDecision decision = decideMutablePathPreservation(relative, isDirectory);

    if (Platform::isLink(kind)) {
        if (copying)
            UpdateLogger::log(QStringLiteral("mutable-data policy skipped symlinked path: %1").arg(native(path)));
        return true;
    }
    const bool topLevel = InstallerFileOps::splitPath(relative).size() == 1;
    if (!decision.preserve) {
        if (copying && (isDirectory || !topLevel || decision.reason != kReasonOutside))
            UpdateLogger::log(
                QStringLiteral("mutable-data policy skipped %1 | reason=%2").arg(native(path), decision.reason));
        if (!isDirectory)
            return true;
        const QStringList segments = InstallerFileOps::splitPath(relative);
        const MutableRootPolicy* policy = segments.isEmpty() ? nullptr : policyFor(segments.front());
        if ((policy && policy->kind == Generated) || (!policy && topLevel))
            return true;
    }

    const QString destination = QDir(installRoot).filePath(relative);
    if (isDirectory) {
        if (decision.preserve && copying) {
            if (!QDir().mkpath(destination)) {
                setError(
                    error, QStringLiteral("Failed to create preserved mutable directory: %1").arg(native(destination)));
                return false;
            }
            UpdateLogger::log(QStringLiteral("mutable-data policy preserved directory: %1 | category=%2")
                                  .arg(native(destination), decision.category));
        }
        const QFileInfoList entries = QDir(path).entryInfoList(kFullEntryFilter, QDir::NoSort);
        for (const QFileInfo& entry : entries) {
            if (!applyMutablePolicyRecursive(backupRoot, installRoot, entry.absoluteFilePath(), error, countedBytes))
                return false;
        }
        return true;
    }

    // FIFOs, sockets and devices are never opened: only regular files are user data here.
    if (kind != Platform::EntryKind::File)
        return true;
    if (Platform::entryKind(destination.toStdWString()) != Platform::EntryKind::Missing) {
        if (copying)
            UpdateLogger::log(QStringLiteral("mutable-data policy skipped packaged path: %1 | category=%2")
                                  .arg(native(destination), decision.category));
        return true;
    }
    if (!copying) {
        *countedBytes += QFileInfo(path).size();
        return true;
    }
    const QString parent = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(parent)) {
        setError(
            error, QStringLiteral("Failed to create directory while preserving mutable data: %1").arg(native(parent)));
        return false;
    }
    if (Platform::entryKind(destination.toStdWString()) != Platform::EntryKind::Missing
        && !InstallerFileOps::removeFileForce(destination)) {
        setError(error, QStringLiteral("Failed to replace preserved mutable file: %1").arg(native(destination)));
        return false;
    }
    if (const uint32_t copied = Platform::copyFile(path.toStdWString(), destination.toStdWString(), true)) {
        setError(error,
            InstallerFileOps::withSystemCause(
                QStringLiteral("Failed to preserve mutable file from %1 to %2").arg(native(path), native(destination)),
                copied));
        return false;
    }
    UpdateLogger::log(QStringLiteral("mutable-data policy preserved file: %1 | category=%2")
                          .arg(native(destination), decision.category));
    return true;
}

} // namespace

const QList<MutableRootPolicy>& mutableInstallPolicies()
{
    static const QList<MutableRootPolicy> policies = [] {
        const QStringList configChildren { "User", "Local", "Overrides", "Profiles", "Workspaces" };
        const QStringList configSuffixes { "json", "ini", "yaml", "yml", "xml", "conf", "txt" };
        const QStringList configTokens { "user", "local", "custom", "override" };
        const QString configDescription = QStringLiteral("user-local configuration overrides");
        return QList<MutableRootPolicy> {
            { "Profiles", "user-owned profile data", UserOwned, {}, {}, {} },
            { "Workspaces", "user-owned workspace data", UserOwned, {}, {}, {} },
            { "UserData", "user-owned application data", UserOwned, {}, {}, {} },
            { "Exports", "user-created export data", UserOwned, {}, {}, {} },
            { "Logs", "generated log data", Generated, {}, {}, {} },
            { "Cache", "generated cache data", Generated, {}, {}, {} },
            { "Caches", "generated cache data", Generated, {}, {}, {} },
            { "Temp", "temporary generated data", Generated, {}, {}, {} },
            { "Tmp", "temporary generated data", Generated, {}, {}, {} },
            { "CrashDumps", "generated crash dump data", Generated, {}, {}, {} },
            { "Diagnostics", "generated diagnostic data", Generated, {}, {}, {} },
            { "Plugins", "user-managed plugin data", MixedUse, { "User", "Custom", "Extensions" },
                { "json", "ini", "yaml", "yml", "xml", "lua", "dll" }, { "user", "custom", "extension" } },
            { "Config", configDescription, MixedUse, configChildren, configSuffixes, configTokens },
            { "Configs", configDescription, MixedUse, configChildren, configSuffixes, configTokens },
            { "Settings", "user-local settings overrides", MixedUse, configChildren, configSuffixes, configTokens },
        };
    }();
    return policies;
}

MutablePathDecision decideMutablePathPreservation(const QString& relativePath, bool isDirectory)
{
    MutablePathDecision decision;
    const QStringList segments = InstallerFileOps::splitPath(relativePath);
    if (segments.isEmpty()) {
        decision.reason = kReasonEmpty;
        return decision;
    }
    const MutableRootPolicy* policy = policyFor(segments.front());
    if (!policy) {
        decision.reason = kReasonOutside;
        return decision;
    }
    decision.category = policy->description;
    decision.kind = policy->kind;
    if (policy->kind == Generated) {
        decision.reason = kReasonGenerated;
        return decision;
    }
    if (policy->kind == UserOwned) {
        decision.preserve = true;
        decision.reason = kReasonUserOwned;
        return decision;
    }
    if (segments.size() == 1) {
        decision.reason = kReasonMixedRoot;
        return decision;
    }
    if (containsIgnoringCase(policy->preservedChildren, segments.at(1))) {
        decision.preserve = true;
        decision.reason = kReasonChild;
        return decision;
    }
    decision.reason = kReasonNoMatch;
    if (isDirectory)
        return decision;
    const QFileInfo file(segments.back());
    const QString suffix = file.suffix().toLower();
    const QString baseName = file.completeBaseName().toLower();
    if (!containsIgnoringCase(policy->overrideSuffixes, suffix))
        return decision;
    for (const QString& token : policy->overrideNameTokens) {
        if (!token.isEmpty() && baseName.contains(token.toLower())) {
            decision.preserve = true;
            decision.reason = kReasonOverride;
            break;
        }
    }
    return decision;
}

qint64 preservedUserDataBytes(const QString& installRoot, const QString& packageRoot)
{
    qint64 bytes = 0;
    const QFileInfoList entries = QDir(installRoot).entryInfoList(kFullEntryFilter, QDir::NoSort);
    for (const QFileInfo& entry : entries)
        applyMutablePolicyRecursive(installRoot, packageRoot, entry.absoluteFilePath(), nullptr, &bytes);
    return bytes;
}

bool applyMutableInstallPolicyFromBackup(const QString& backupRoot, const QString& installRoot, QString* error)
{
    if (error)
        error->clear();
    const QFileInfoList entries = QDir(backupRoot).entryInfoList(kFullEntryFilter, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (!applyMutablePolicyRecursive(backupRoot, installRoot, entry.absoluteFilePath(), error))
            return false;
    }
    return true;
}

} // namespace UpdateCore
