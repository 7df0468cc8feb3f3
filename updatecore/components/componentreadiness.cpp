/*
 * Keeps one JSON record per updater component in the "Status" folder of the runtime root, through
 * which a process tells others that it is up. publishProcessReadiness gathers the facts about the
 * running process and hands them to writeUpdaterComponentReadiness, which fills the gaps and
 * replaces the record in one step. Reading and clearing find the record through the same path
 * helper, so writer, reader and remover agree on its name. The reader only parses: whether a
 * record is current or truthful is judged by the readiness wait. The writer and the reader must
 * also agree on the member names and on numbers being stored as text.
 */
#include "componentreadiness.h"

#include "hashverifier.h"
#include "installedexecutable.h"
#include "installregistry.h"
#include "installrootidentity.h"
#include "operationerror.h"
#include "pathtext.h"
#include "runtimepaths.h"

#include <platform/errors.h>
#include <platform/filecontent.h>
#include <platform/fileops.h>
#include <platform/platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace UpdateCore {
namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr uint64_t kMaxRecordBytes = 64 * 1024;

// Tests for non-zero rather than for Notifier itself, so a value outside the enum, such as 2, gets
// the notifier's label, file name and component text alike.
bool isNotifier(UpdaterComponent component)
{
    return static_cast<qint32>(component) != 0;
}

// The rule of the readiness wait, so that a share or drive root is stored as the wait compares it.
QString componentValue(const QJsonObject& object, const QString& key)
{
    // toString() gives an empty text for a member that is missing or not a JSON string. A pid
    // stored as the number 1234 would therefore read as empty and then as 0, which is why the
    // writer stores pid and session as text.
    return object.value(key).toString().trimmed();
}

// Tries the form with milliseconds first and then the plain ISO form. A text that fits neither
// gives an invalid time, which the readiness wait refuses for ready_since_utc.
QDateTime parseUtcTimestamp(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QDateTime();
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(trimmed, Qt::ISODate);
    return parsed;
}

// The conversion to UTC gives the text its "Z" suffix, as in "2024-05-01T10:00:00.250Z", so a
// reader in another time zone gets the same instant. The milliseconds matter because the wait
// compares this time with the earliest start it accepts.
QString timestampText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

// Wording for error messages. The record's own component member says "service" for the background
// updater, so this label must not be used to write or match it.
QString updaterComponentLabel(UpdaterComponent component)
{
    return isNotifier(component) ? QStringLiteral("notifier") : QStringLiteral("background updater");
}

qint64 currentProcessSessionId()
{
    return static_cast<qint64>(Platform::currentSessionId());
}

// An empty root has no record: never a "Status" folder relative to the working folder.
QString updaterReadinessDirectory(const QString& updaterRoot)
{
    const QString root = cleanPathText(updaterRoot);
    return root.isEmpty() ? QString() : QDir(root).filePath(QStringLiteral("Status"));
}

// Each component has a file of its own, so the service and the notifier never overwrite each
// other's record. An empty root gives an empty path, which the reader reports as not available and
// the remover counts as already cleared.
QString updaterReadinessFilePath(const QString& updaterRoot, UpdaterComponent component)
{
    const QString directory = updaterReadinessDirectory(updaterRoot);
    if (directory.isEmpty())
        return QString();
    return QDir(directory).filePath(
        isNotifier(component) ? QStringLiteral("Vellion.ready.json") : QStringLiteral("Kestrad.ready.json"));
}

// The order matters: the root is checked before anything is touched, the record is completed, the
// folder is checked and created, and the file is replaced last. A failure at any step leaves
// through fail() with the reason in error.
bool writeUpdaterComponentReadiness(const UpdaterComponentReadinessState& state, QString* error)
{
    if (error)
        error->clear();
    QString reason;
    if (!validateInstallRootForMutation(state.updaterRoot, nullptr, &reason))
        return fail(error,
            reason.isEmpty() ? QStringLiteral("The updater runtime root is not safe for readiness writes.") : reason);

    // Works on a copy, so the normalized paths and the values filled in below reach the file but
    // not the caller's state.
    UpdaterComponentReadinessState record = state;
    record.installRoot = cleanPathText(record.installRoot);
    record.updaterRoot = cleanPathText(record.updaterRoot);
    record.updaterHome = cleanPathText(record.updaterHome);
    record.processPath = cleanPathText(record.processPath);
    record.componentVersion = record.componentVersion.trimmed();
    record.installedVersion = record.installedVersion.trimmed();
    // Hashing reads the whole executable, so it is done only when the caller brought no hash. The
    // path was normalized above, and that normalized path is the one hashed.
    if (record.binarySha256.trimmed().isEmpty())
        record.binarySha256 = HashVerifier::computeSha256(record.processPath);
    if (record.componentVersion.isEmpty())
        record.componentVersion = componentFileVersion(record.processPath);
    // Must come before the heartbeat, which falls back to this value. With both missing, the two
    // members carry the same instant.
    if (!record.readySinceUtc.isValid())
        record.readySinceUtc = QDateTime::currentDateTimeUtc();
    if (!record.heartbeatUtc.isValid())
        record.heartbeatUtc = record.readySinceUtc;
    // Any negative session counts as not determined and is replaced by this process's session;
    // session 0 is a real value and is kept.
    if (record.sessionId < 0)
        record.sessionId = currentProcessSessionId();

    // The Status folder passes the same gate as its root (a link or a file there is no folder of ours:
    // records written or deleted through it would land elsewhere), then is created.
    const QString statusFolder = updaterReadinessDirectory(record.updaterRoot);
    // mkpath also succeeds when the folder already exists, so the first write and later ones take
    // the same way.
    if (!validateInstallRootForMutation(statusFolder) || !QDir().mkpath(statusFolder))
        return fail(error, QStringLiteral("Failed to create the updater readiness directory."));

    QJsonObject object;
    // Stored in lower case for a uniform record; the wait compares hashes without regard to case.
    object.insert(QStringLiteral("binary_sha256"), record.binarySha256.toLower());
    object.insert(QStringLiteral("component"),
        isNotifier(record.component) ? QStringLiteral("notifier") : QStringLiteral("service"));
    object.insert(QStringLiteral("component_version"), record.componentVersion);
    object.insert(QStringLiteral("heartbeat_utc"), timestampText(record.heartbeatUtc));
    object.insert(QStringLiteral("install_root"), record.installRoot);
    object.insert(QStringLiteral("installed_version"), record.installedVersion);
    object.insert(QStringLiteral("launch_mode"), record.launchMode);
    // Stored as text because the reader takes members through toString(), which would turn a JSON
    // number into an empty text.
    object.insert(QStringLiteral("pid"), QString::number(record.pid));
    object.insert(QStringLiteral("process_path"), record.processPath);
    object.insert(QStringLiteral("ready_since_utc"), timestampText(record.readySinceUtc));
    object.insert(QStringLiteral("scope"), InstallRegistry::scopeToString(record.scope));
    object.insert(QStringLiteral("session_id"), QString::number(record.sessionId));
    object.insert(QStringLiteral("updater_home"), record.updaterHome);
    object.insert(QStringLiteral("updater_root"), record.updaterRoot);

    // Written with CR LF as a text-mode file on Windows is; Qt's text mode does not translate here.
    QByteArray document = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // JSON escapes a line feed inside a string value, so the only raw ones are the line ends of
    // the indented layout and the replacement cannot change a value.
    document.replace("\n", "\r\n");

    // The atomic save would write through a link planted at the record's name; the link goes
    // instead (as itself), and the record takes its place.
    const QString path = updaterReadinessFilePath(record.updaterRoot, record.component);
    // Only a link is removed here. An ordinary earlier record stays until the commit replaces it,
    // so a failure before that does not lose it.
    if (Platform::isLink(Platform::entryKind(path.toStdWString())) && Platform::deleteFile(path.toStdWString()) != 0)
        return fail(error, QStringLiteral("Failed to open the updater readiness file for writing."));
    // QSaveFile collects the data in a temporary file and puts it in place on commit, so a reader
    // polling meanwhile sees the old record or the new one, not half of one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(error, QStringLiteral("Failed to open the updater readiness file for writing."));
    // A short write counts as a failure. Cancelling discards the temporary file, so the earlier
    // record survives.
    if (file.write(document) != document.size()) {
        file.cancelWriting();
        return fail(error, QStringLiteral("Failed to persist the updater readiness file."));
    }
    if (!file.commit())
        return fail(error, QStringLiteral("Failed to persist the updater readiness file."));
    return true;
}

bool publishProcessReadiness(const InstallationState& installation, const ScopedUpdaterRuntimePaths& layout,
    UpdaterComponent component, const QString& launchMode, UpdaterComponentReadinessState* published, QString* error)
{
    if (!installation.found)
        return fail(error, QStringLiteral("The installation was not found."));

    const QString processPath = QCoreApplication::applicationFilePath();
    // Taken once and used for both times, so a fresh record has a heartbeat equal to its start.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UpdaterComponentReadinessState record;
    record.component = component;
    record.scope = installation.scope;
    record.launchMode = launchMode;
    record.installRoot = installation.installPath;
    record.updaterRoot = layout.runtimeRoot;
    record.updaterHome = installation.updaterHome; // as recorded, even when the layout has a default home
    record.processPath = processPath;
    record.binarySha256 = HashVerifier::computeSha256(processPath);
    record.installedVersion = installation.installedVersion;
    record.componentVersion = componentFileVersion(processPath);
    record.pid = QCoreApplication::applicationPid();
    record.sessionId = currentProcessSessionId();
    record.readySinceUtc = now;
    record.heartbeatUtc = now;
    // Handed out before the write, so the caller has the record even when writing fails. It holds
    // the values as gathered here, without the writer's normalization.
    if (published)
        *published = record;
    return writeUpdaterComponentReadiness(record, error);
}

bool readUpdaterComponentReadiness(
    const QString& updaterRoot, UpdaterComponent component, UpdaterComponentReadinessState* out, QString* error)
{
    // Reset before anything can fail, so a caller that reuses one variable while polling never
    // sees values of an earlier read.
    if (out)
        *out = UpdaterComponentReadinessState();
    if (error)
        error->clear();

    // Only the record itself is read: never a FIFO or device that would hold the reader, never through a link.
    const QString path = updaterReadinessFilePath(updaterRoot, component);
    std::string content;
    const uint32_t read = path.isEmpty()
        ? Platform::Error::PathNotFound
        : Platform::readFileContent(path.toStdWString(), kMaxRecordBytes, &content, Platform::FinalLink::Refuse);
    // An empty or oversized record was there and is judged by its content: invalid.
    if (read != Platform::Error::Success && read != Platform::Error::HandleEof
        && read != Platform::Error::InsufficientBuffer)
        return fail(
            error, QStringLiteral("The %1 readiness file is not available.").arg(updaterComponentLabel(component)));
    // Broken JSON, an empty text and a top-level array all end up as "not an object" and share the
    // same error.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(content));
    if (!document.isObject())
        return fail(error, QStringLiteral("The %1 readiness file is invalid.").arg(updaterComponentLabel(component)));

    const QJsonObject object = document.object();
    UpdaterComponentReadinessState record;
    // Anything but "notifier" reads as the background updater, a missing member included. The
    // result does not depend on the component asked for, so a notifier file without this member
    // fails the wait's component check.
    record.component
        = componentValue(object, QStringLiteral("component")).compare(QLatin1String("notifier"), Qt::CaseInsensitive)
            == 0
        ? UpdaterComponent::Notifier
        : UpdaterComponent::BackgroundUpdater;
    record.scope = InstallRegistry::parseScopeString(componentValue(object, QStringLiteral("scope")));
    record.launchMode = componentValue(object, QStringLiteral("launch_mode"));
    record.installRoot = componentValue(object, QStringLiteral("install_root"));
    record.updaterRoot = componentValue(object, QStringLiteral("updater_root"));
    record.updaterHome = componentValue(object, QStringLiteral("updater_home"));
    record.processPath = componentValue(object, QStringLiteral("process_path"));
    record.binarySha256 = componentValue(object, QStringLiteral("binary_sha256"));
    record.installedVersion = componentValue(object, QStringLiteral("installed_version"));
    record.componentVersion = componentValue(object, QStringLiteral("component_version"));
    // Text that is no number gives 0. The wait's process query refuses a pid of 0, while a missing
    // session becomes session 0 and not the -1 of a default record.
    record.pid = componentValue(object, QStringLiteral("pid")).toLongLong();
    record.sessionId = componentValue(object, QStringLiteral("session_id")).toLongLong();
    record.readySinceUtc = parseUtcTimestamp(componentValue(object, QStringLiteral("ready_since_utc")));
    record.heartbeatUtc = parseUtcTimestamp(componentValue(object, QStringLiteral("heartbeat_utc")));
    if (out)
        *out = record;
    return true;
}

// Meant to be repeatable: an empty root or an absent record is success, so a caller need not check
// first. Only a record that is there and cannot be removed is an error.
bool clearUpdaterComponentReadiness(const QString& updaterRoot, UpdaterComponent component, QString* error)
{
    if (error)
        error->clear();
    const QString path = updaterReadinessFilePath(updaterRoot, component);
    if (path.trimmed().isEmpty() || !QFileInfo::exists(path))
        return true;
    // A record is never deleted through a Status folder that is a link: that would delete in its target.
    if (Platform::entryKind(updaterReadinessDirectory(updaterRoot).toStdWString()) != Platform::EntryKind::Directory
        || !QFile::remove(path))
        return fail(
            error, QStringLiteral("Failed to clear the %1 readiness file.").arg(updaterComponentLabel(component)));
    return true;
}

} // namespace UpdateCore
