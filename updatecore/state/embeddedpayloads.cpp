/*
 * Puts the updater's executables on disk, either from resources inside the running program or from
 * a file used as fallback. deploySupportBinary() picks the source by asking hasEmbeddedPayload()
 * and hands over to extractEmbeddedPayload() or copySupportBinary(). Both create the target
 * folder, write through a QSaveFile that replaces the target on commit, and then set the
 * executable permissions. supportBinaryBytes() looks at the sources in the same order, but writes
 * nothing.
 */
#include "embeddedpayloads.h"

#include "operationerror.h"
#include "regularfileread.h"

#include <platform/resources.h>
#include <product/productnames.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace UpdateCore {
namespace {

constexpr quint32 kFirstPayloadResource = 2201;
// One MiB, the most that copySupportBinary() asks for in one read, so memory use does not grow
// with the size of the binary.
constexpr qint64 kCopyChunkBytes = 1 << 20;

// An enum class value can hold a number outside its list through a cast, and that number would be
// added to the resource id. The bound relies on Uninstaller being the highest value, so a payload
// added after it is refused until the bound moves too.
bool isKnownPayload(EmbeddedPayload payload)
{
    return static_cast<quint32>(payload) <= static_cast<quint32>(EmbeddedPayload::Uninstaller);
}

QString payloadFileName(EmbeddedPayload payload)
{
    switch (payload) {
    case EmbeddedPayload::BackgroundUpdater:
        return QString::fromWCharArray(Product::kServiceExecutableName);
    case EmbeddedPayload::Notifier:
        return QString::fromWCharArray(Product::kNotifierExecutableName);
    // Leaves the switch so that the last return covers every remaining value. An unlisted value
    // would also get the uninstaller's name, which is why extractEmbeddedPayload() tests
    // isKnownPayload() first.
    case EmbeddedPayload::Uninstaller:
        break;
    }
    return QString::fromWCharArray(Product::kUninstallerExecutableName);
}

// A link at the target is refused rather than written through.
bool isLinkPath(const QString& path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

bool setExecutablePermissions(const QString& path)
{
    if (isLinkPath(path))
        return false;
    return QFile::setPermissions(path,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

bool hasEmbeddedPayload(EmbeddedPayload payload)
{
    // Passing no output asks only whether the resource can be found. One that is found but empty
    // still counts as carried, so deploySupportBinary() then reports the extraction error and does
    // not turn to the fallback.
    return isKnownPayload(payload)
        && Platform::findResource(kFirstPayloadResource + static_cast<quint32>(payload), nullptr) == 0;
}

bool extractEmbeddedPayload(EmbeddedPayload payload, const QString& target, QString* error)
{
    if (error)
        error->clear();
    if (!isKnownPayload(payload))
        return fail(error, QStringLiteral("Unknown embedded updater payload requested."));
    const QString name = payloadFileName(payload);
    Platform::ResourceBytes bytes;
    if (Platform::findResource(kFirstPayloadResource + static_cast<quint32>(payload), &bytes) != 0)
        return fail(error, QStringLiteral("Embedded payload not found in installer: %1").arg(name));
    if (bytes.size == 0)
        return fail(error, QStringLiteral("Embedded payload is empty: %1").arg(name));
    if (!bytes.data)
        return fail(error, QStringLiteral("Failed to access embedded payload bytes: %1").arg(name));

    const QString folder = QFileInfo(target).absolutePath();
    // QSaveFile puts its temporary file in the target's folder, so the folder has to exist before
    // open().
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("Failed to create updater directory: %1").arg(folder));

    QSaveFile file(target);
    if (isLinkPath(target) || !file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("Failed to open updater target for writing: %1").arg(target));
    const qint64 size = static_cast<qint64>(bytes.size);
    if (file.write(reinterpret_cast<const char*>(bytes.data), size) != size) {
        file.cancelWriting();
        return fail(error, QStringLiteral("Failed to write embedded payload to disk: %1").arg(target));
    }
    if (!file.commit())
        return fail(error, QStringLiteral("Failed to finalize embedded payload on disk: %1").arg(target));
    // Comes after commit(), because only then does the target name lead to the new file.
    setExecutablePermissions(target);
    return true;
}

bool copySupportBinary(const QString& source, const QString& target, QString* error)
{
    if (error)
        error->clear();
    if (!QFileInfo::exists(source))
        return fail(error, QStringLiteral("Support binary is missing: %1").arg(source));

    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("Failed to create target directory for support binary: %1").arg(folder));

    // Written beside the target and moved over it only when complete, so a failed copy never
    // costs the previous binary.
    const QString copyFailed = QStringLiteral("Failed to copy support binary to %1").arg(target);
    // QSaveFile will not open over an existing file that is not writable, so a read-only older
    // binary first gets its owner write permission back.
    if (QFileInfo(target).exists())
        setExecutablePermissions(target);
    QFile input;
    QSaveFile output(target);
    // The output is opened last, so a refused link or an unreadable source ends the copy before a
    // temporary file is created.
    if (isLinkPath(target) || openRegularFileForReading(source, &input) != 0 || !output.open(QIODevice::WriteOnly))
        return fail(error, copyFailed);
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(kCopyChunkBytes);
        // atEnd() has just said that more data follows, so an empty chunk means a failed read and
        // not the end. A source of 2.5 MiB passes through as chunks of 1, 1 and 0.5 MiB.
        if (chunk.isEmpty() || output.write(chunk) != chunk.size()) {
            output.cancelWriting();
            return fail(error, copyFailed);
        }
    }
    // The read error is tested before commit(), so a source that broke off does not replace the
    // target.
    if (input.error() != QFileDevice::NoError || !output.commit())
        return fail(error, copyFailed);
    setExecutablePermissions(target);
    return true;
}

QString supportBinaryPath(const QString& fileName)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(fileName);
}

bool deploySupportBinary(EmbeddedPayload payload, const QString& fallbackSource, const QString& target, QString* error)
{
    if (error)
        error->clear();
    // The choice is made once: if extraction fails, its error is returned and the fallback is not
    // tried.
    if (hasEmbeddedPayload(payload))
        return extractEmbeddedPayload(payload, target, error);
    if (QFileInfo::exists(fallbackSource))
        return copySupportBinary(fallbackSource, target, error);
    return fail(
        error, QStringLiteral("Embedded payload is unavailable and fallback file is missing: %1").arg(fallbackSource));
}

qint64 supportBinaryBytes(EmbeddedPayload payload, const QString& fallbackSource)
{
    Platform::ResourceBytes bytes;
    if (isKnownPayload(payload)
        && Platform::findResource(kFirstPayloadResource + static_cast<quint32>(payload), &bytes) == 0)
        return static_cast<qint64>(bytes.size);
    const QFileInfo fallback(fallbackSource);
    // Only a file counts here; a folder at the fallback path gives 0.
    return fallback.isFile() ? fallback.size() : 0;
}

} // namespace UpdateCore
