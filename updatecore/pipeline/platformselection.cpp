/*
 * Picks the JSON object of an update manifest that fits this machine and completes it with fields
 * from the manifest's root. The platform and architecture names are expanded into a list of
 * spellings, most specific first, and that list is looked up in "platforms", then in the root,
 * before the "builds" array is searched. The plain "windows" entry and at last the root itself
 * serve as fallbacks, so a flat manifest also works. The one piece of shared state is the
 * architecture hook, which a mutex guards.
 */
#include "platformselection.h"

#include "manifestparser.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>

namespace UpdateCore {

namespace {

QMutex s_hookMutex;
CpuArchitectureHook s_cpuArchitectureHook;

QString cpuArchitecture()
{
    CpuArchitectureHook hook;
    {
        // The hook is copied under the lock and called after its release, so a hook that itself
        // calls setCpuArchitectureHook() cannot deadlock on this non-recursive mutex.
        QMutexLocker locker(&s_hookMutex);
        hook = s_cpuArchitectureHook;
    }
    return hook ? hook() : QSysInfo::currentCpuArchitecture();
}

// The manifest's fields and its update policy: what a platform's object may take from the root.
const QList<QString>& sharedManifestKeys()
{
    // Built on the first call and then handed out by reference; the language makes this
    // initialization thread-safe.
    static const QList<QString> keys = [] {
        QList<QString> shared;
        for (const ManifestField& field : manifestFields())
            shared.append(QLatin1String(field.key));
        shared.append(QStringLiteral("update_policy"));
        return shared;
    }();
    return keys;
}

// The order is the lookup order: the canonical name comes first and wins when a manifest holds
// several spellings. An unknown platform stands only for itself.
QList<QString> platformAliases(const QString& platform)
{
    if (platform == QLatin1String("windows"))
        return { QStringLiteral("windows"), QStringLiteral("win"), QStringLiteral("win32") };
    if (platform == QLatin1String("mac"))
        return { QStringLiteral("mac"), QStringLiteral("macos"), QStringLiteral("darwin") };
    return { platform };
}

QList<QString> archAliases(const QString& arch)
{
    if (arch == QLatin1String("x64"))
        return { arch, QStringLiteral("x86_64") };
    if (arch == QLatin1String("arm64"))
        return { arch, QStringLiteral("aarch64") };
    return { arch };
}

// Expects value in lower case and arch in its canonical form: value "x86_64" matches arch "x64",
// but not the other way round.
bool archMatches(const QString& value, const QString& arch)
{
    return value == arch || (arch == QLatin1String("x64") && value == QLatin1String("x86_64"))
        || (arch == QLatin1String("arm64") && value == QLatin1String("aarch64"));
}

bool buildPlatformMatches(const QString& value, const QString& platform)
{
    if (value.isEmpty())
        return false;
    if (platform == QLatin1String("mac") || platform == QLatin1String("windows"))
        return platformAliases(platform).contains(value);
    return value == platform;
}

// Members of primary win and fallback only fills gaps, level by level. With primary {a:1, p:{x:1}}
// and fallback {a:2, p:{x:5, y:6}} the result is {a:1, p:{x:1, y:6}}. Arrays are not merged, and a
// null in primary counts as present.
QJsonObject mergeObjectWithFallback(QJsonObject primary, const QJsonObject& fallback)
{
    for (auto it = fallback.constBegin(); it != fallback.constEnd(); ++it) {
        // Looked up anew in each round, because an insert into primary can invalidate an earlier
        // iterator.
        const auto existing = primary.constFind(it.key());
        if (existing == primary.constEnd())
            primary.insert(it.key(), it.value());
        else if (existing->isObject() && it->isObject())
            primary.insert(it.key(), mergeObjectWithFallback(existing->toObject(), it->toObject()));
    }
    return primary;
}

// Returns the first candidate that is an object and suits arch, or an empty object. A candidate
// without "arch" suits every architecture; otherwise "arch" is either a map with one object per
// architecture or a single name.
QJsonObject pickManifestObject(
    const QJsonObject& container, const QList<QString>& candidates, const QString& arch, QString* selectedKey)
{
    for (const QString& key : candidates) {
        const QJsonValue value = container.value(key);
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        if (!entry.contains(QLatin1String("arch"))) {
            if (selectedKey)
                *selectedKey = key;
            return entry;
        }
        const QJsonValue archValue = entry.value(QLatin1String("arch"));
        if (archValue.isObject()) {
            // For arch "x64", an entry "windows" of {version, arch:{x64:{zip_url}}} gives
            // {zip_url, version} under the key "windows-x64"; the architecture's own members win
            // over the shared ones.
            const QJsonObject archMap = archValue.toObject();
            QJsonObject shared = entry;
            shared.remove(QLatin1String("arch"));
            for (const QString& alias : archAliases(arch)) {
                const QJsonValue archEntry = archMap.value(alias);
                if (!archEntry.isObject())
                    continue;
                if (selectedKey)
                    *selectedKey = key + QLatin1Char('-') + alias;
                return mergeObjectWithFallback(archEntry.toObject(), shared);
            }
            // Without an object for this architecture the shared members alone are not enough, so
            // the next candidate is tried.
            continue;
        }
        // A value that is neither an object nor a string sets no condition, and the entry is
        // taken.
        if (!archValue.isString() || archMatches(archValue.toString().toLower(), arch)) {
            if (selectedKey)
                *selectedKey = key;
            return entry;
        }
    }
    return {};
}

} // namespace

void setCpuArchitectureHook(CpuArchitectureHook hook)
{
    QMutexLocker locker(&s_hookMutex);
    s_cpuArchitectureHook = std::move(hook);
}

QString currentPlatformKey()
{
    return QStringLiteral("windows");
}

// Most names are searched for inside the text, so "arm64-v8a" still gives "arm64", while "x86"
// must be the whole text because it is also part of "x86_64".
QString currentArchKey()
{
    const QString cpu = cpuArchitecture().toLower();
    if (cpu.contains(QLatin1String("arm64")) || cpu.contains(QLatin1String("aarch64")))
        return QStringLiteral("arm64");
    if (cpu.contains(QLatin1String("x86_64")) || cpu.contains(QLatin1String("x64")))
        return QStringLiteral("x64");
    if (cpu.contains(QLatin1String("i386")) || cpu.contains(QLatin1String("i686")) || cpu == QLatin1String("x86"))
        return QStringLiteral("x86");
    return cpu;
}

QByteArray clientArchHeader()
{
    return currentArchKey().toUtf8();
}

// For "windows" and "x64" the list starts windows-x64, windows_x64, win-x64, win_x64, win32-x64,
// win32_x64, repeats these six with x86_64 and ends with the bare windows, win, win32: 15 keys, so
// an architecture's own entry is found before a general one.
QList<QString> platformManifestCandidates(const QString& platform, const QString& arch)
{
    const QList<QString> aliases = platformAliases(platform);
    QList<QString> candidates;
    const auto appendArch = [&](const QString& archName) {
        for (const QString& alias : aliases) {
            candidates.append(alias + QLatin1Char('-') + archName);
            candidates.append(alias + QLatin1Char('_') + archName);
        }
    };
    appendArch(arch);
    if (arch == QLatin1String("x64"))
        appendArch(QStringLiteral("x86_64"));
    else if (arch == QLatin1String("arm64"))
        appendArch(QStringLiteral("aarch64"));
    candidates.append(aliases);
    return candidates;
}

QJsonObject selectManifestObjectForCurrentPlatform(const QJsonObject& root, QString* selectedKey)
{
    const QString platform = currentPlatformKey();
    const QString arch = currentArchKey();
    const QList<QString> candidates = platformManifestCandidates(platform, arch);

    const QJsonValue platforms = root.value(QLatin1String("platforms"));
    if (platforms.isObject()) {
        const QJsonObject picked = pickManifestObject(platforms.toObject(), candidates, arch, selectedKey);
        // An empty object means no match. A key that the pick has already written is overwritten
        // by whichever later step returns.
        if (!picked.isEmpty())
            return picked;
    }

    const QJsonObject topLevel = pickManifestObject(root, candidates, arch, selectedKey);
    if (!topLevel.isEmpty())
        return topLevel;

    const QJsonValue builds = root.value(QLatin1String("builds"));
    if (builds.isArray()) {
        const QJsonArray elements = builds.toArray();
        // The first pass prefers a build made for this architecture over one that names none.
        for (const bool needArch : { true, false }) {
            for (const QJsonValue& element : elements) {
                if (!element.isObject())
                    continue;
                const QJsonObject build = element.toObject();
                const QString buildPlatform = build.value(QLatin1String("platform")).toString().toLower();
                const QString buildArch = build.value(QLatin1String("arch")).toString().toLower();
                if (!buildPlatformMatches(buildPlatform, platform))
                    continue;
                // On x64, a list of a "windows" build without "arch" and a "win" build for
                // "x86_64" gives the second one, as "win-x86_64". Without that second build, the
                // next pass takes the first. A build naming another architecture fails both
                // passes.
                const bool archOk = needArch ? (!buildArch.isEmpty() && archMatches(buildArch, arch))
                                             : (buildArch.isEmpty() || archMatches(buildArch, arch));
                if (!archOk)
                    continue;
                if (selectedKey)
                    *selectedKey = buildArch.isEmpty() ? buildPlatform : buildPlatform + QLatin1Char('-') + buildArch;
                return build;
            }
        }
    }

    // Reached when the steps above took nothing, for instance because this entry's "arch" names
    // another architecture; the entry is returned as it stands.
    if (platforms.isObject()) {
        const QJsonValue generic = platforms.toObject().value(QLatin1String("windows"));
        if (generic.isObject()) {
            if (selectedKey)
                *selectedKey = QStringLiteral("windows");
            return generic.toObject();
        }
    }

    if (selectedKey)
        *selectedKey = platform;
    return root;
}

// Only the listed keys are copied, so root members such as "platforms" or "builds" do not leak
// into the entry. Where both sides hold an object, as with the update policy, the entry's members
// win and the root adds the rest.
QJsonObject mergeSharedManifestFields(const QJsonObject& root, QJsonObject selected)
{
    if (selected.isEmpty())
        return selected;
    for (const QString& key : sharedManifestKeys()) {
        const auto rootValue = root.constFind(key);
        if (rootValue == root.constEnd())
            continue;
        const auto selectedValue = selected.constFind(key);
        if (selectedValue == selected.constEnd())
            selected.insert(key, *rootValue);
        else if (selectedValue->isObject() && rootValue->isObject())
            selected.insert(key, mergeObjectWithFallback(selectedValue->toObject(), rootValue->toObject()));
    }
    return selected;
}

QJsonObject selectMergedManifestObjectForCurrentPlatform(const QJsonObject& root, QString* selectedKey)
{
    return mergeSharedManifestFields(root, selectManifestObjectForCurrentPlatform(root, selectedKey));
}

} // namespace UpdateCore
