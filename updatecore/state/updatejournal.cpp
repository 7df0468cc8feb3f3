/*
 * Keeps a scope's update journal as a JSON file: built from an UpdateJournal, written whole, read
 * back with checks, and deleted or renamed when it has served. Writer and reader share their key
 * names, so a field added to one needs the other as well. The scope decides which file is used,
 * and a journal that names a different scope is refused. Renamed journals and the root's siblings
 * take their names from one stamp generator. No lock is taken here, so callers must keep two runs
 * off the same scope's journal.
 */
#include "updatejournal.h"

#include "installregistry.h"
#include "operationerror.h"
#include "runtimepaths.h"

#include <platform/filecontent.h>
#include <platform/fileops.h>
#include <product/layoutrules.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

namespace UpdateCore {
namespace {

// The most the reader will take, 64 KiB; a larger file is refused before any parsing.
constexpr uint64_t kMaxJournalBytes = 65536;

QString timeText(const QDateTime& time)
{
    // Converting to UTC makes the text name the same instant in whatever zone it is read. An
    // invalid time becomes empty text, which recordFrom turns back into an invalid time; fractions
    // of a second are dropped.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

QJsonObject recordObject(const InstallationState& record)
{
    return QJsonObject {
        { QStringLiteral("install_path"), record.installPath },
        { QStringLiteral("installed_version"), record.installedVersion },
        { QStringLiteral("last_successful_update"), timeText(record.lastSuccessfulUpdate) },
        { QStringLiteral("last_update_check"), timeText(record.lastUpdateCheck) },
        { QStringLiteral("main_exe_path"), record.mainExePath },
        { QStringLiteral("product"), record.product },
        { QStringLiteral("scope"), InstallRegistry::scopeToString(record.scope) },
        { QStringLiteral("update_channel"), record.updateChannel },
        { QStringLiteral("updater_home"), record.updaterHome },
        { QStringLiteral("updater_installed"), record.updaterInstalled },
    };
}

InstallationState recordFrom(const QJsonObject& object)
{
    InstallationState record;
    // Not stored in the file: a record in a journal stands for one that existed, so the mark is
    // set here.
    record.found = true;
    record.installPath = object.value(QStringLiteral("install_path")).toString();
    record.installedVersion = object.value(QStringLiteral("installed_version")).toString();
    record.lastSuccessfulUpdate
        = QDateTime::fromString(object.value(QStringLiteral("last_successful_update")).toString(), Qt::ISODate);
    record.lastUpdateCheck
        = QDateTime::fromString(object.value(QStringLiteral("last_update_check")).toString(), Qt::ISODate);
    record.mainExePath = object.value(QStringLiteral("main_exe_path")).toString();
    // The struct's own default stays when this key is missing or not a string; the other texts
    // become empty.
    record.product = object.value(QStringLiteral("product")).toString(record.product);
    record.scope = InstallRegistry::parseScopeString(object.value(QStringLiteral("scope")).toString());
    record.updateChannel = object.value(QStringLiteral("update_channel")).toString();
    record.updaterHome = object.value(QStringLiteral("updater_home")).toString();
    record.updaterInstalled = object.value(QStringLiteral("updater_installed")).toBool();
    return record;
}

QJsonValue identityValue(const Platform::FileIdentity& identity)
{
    // Written as null, which identityFrom reads as an object without numbers and so as not known
    // again.
    if (!identity.known)
        return QJsonValue();
    // As text: JSON numbers cannot carry every 64-bit value.
    return QJsonObject {
        { QStringLiteral("device"), QString::number(identity.device) },
        { QStringLiteral("inode"), QString::number(identity.inode) },
    };
}

Platform::FileIdentity identityFrom(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    bool deviceRead = false;
    bool inodeRead = false;
    Platform::FileIdentity identity;
    identity.device = object.value(QStringLiteral("device")).toString().toULongLong(&deviceRead);
    identity.inode = object.value(QStringLiteral("inode")).toString().toULongLong(&inodeRead);
    identity.known = deviceRead && inodeRead;
    // Both numbers must parse. With device "17" and no inode, the 17 is dropped too, so no half
    // identity can be compared by mistake.
    if (!identity.known)
        identity = {};
    return identity;
}

} // namespace

Platform::FileIdentity folderIdentity(const QString& path)
{
    Platform::FileHandle handle;
    Platform::FileObjectInfo info;
    // Kind and identity come from the same open handle, not from a second look at the path, so
    // they describe one object even if the path is changed meanwhile.
    if (path.isEmpty() || Platform::openFileObject(path.toStdWString(), true, &handle) != 0
        || Platform::queryHandleInformation(handle, &info) != 0 || !info.isDirectory || info.isReparsePoint)
        return {};
    return { info.device, info.inode, true };
}

QString updateJournalPath(InstallScope scope)
{
    // The home override is left empty because only the Status folder is used, and that does not
    // depend on the updater home.
    return QDir(scopedUpdaterRuntimePaths(scope, QString()).statusDirectory)
        .filePath(QStringLiteral("update-journal.json"));
}

bool updateJournalExists(InstallScope scope)
{
    // Anything but Missing counts, so a folder or link at the name is reported too, although the
    // reader will refuse it.
    return Platform::entryKind(updateJournalPath(scope).toStdWString()) != Platform::EntryKind::Missing;
}

bool writeUpdateJournal(const UpdateJournal& journal, QString* error)
{
    // previous.scope picks the file as well as the "scope" value, so it must be set before
    // writing.
    const QString path = updateJournalPath(journal.previous.scope);
    const QString folder = QFileInfo(path).absolutePath();
    // The result is not needed: the check after it decides, and it also catches something other
    // than a folder at that name.
    QDir().mkpath(folder);
    if (Platform::entryKind(folder.toStdWString()) != Platform::EntryKind::Directory)
        return fail(error, QStringLiteral("The update journal folder is not available: %1").arg(folder));
    const QJsonObject object {
        { QStringLiteral("backup"), journal.backup },
        { QStringLiteral("backup_identity"), identityValue(journal.backupIdentity) },
        { QStringLiteral("installation"), journal.installation },
        { QStringLiteral("partial"), journal.partial },
        { QStringLiteral("partial_identity"), identityValue(journal.partialIdentity) },
        { QStringLiteral("previous"), recordObject(journal.previous) },
        { QStringLiteral("root"), journal.root },
        { QStringLiteral("root_identity"), identityValue(journal.rootIdentity) },
        { QStringLiteral("scope"), InstallRegistry::scopeToString(journal.previous.scope) },
        { QStringLiteral("stage"), journal.stage },
        { QStringLiteral("staging"), journal.staging },
    };
    QByteArray document = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // JSON escapes line breaks inside strings, so this changes only the ends of the indented
    // lines.
    document.replace("\n", "\r\n");
    if (const uint32_t code = Platform::replaceFileContent(path.toStdWString(), document.toStdString()))
        return fail(error, withSpaceCause(QStringLiteral("Failed to write the update journal: %1").arg(path), code));
    return true;
}

bool readUpdateJournal(InstallScope scope, UpdateJournal* journal, QString* error)
{
    return readUpdateJournalFile(updateJournalPath(scope), scope, journal, error);
}

bool readUpdateJournalFile(const QString& path, InstallScope scope, UpdateJournal* journal, QString* error)
{
    *journal = UpdateJournal();
    std::string bytes;
    // Refuse applies to a link at the journal's own name. On failure the caller is left with the
    // empty journal set above.
    if (Platform::readFileContent(path.toStdWString(), kMaxJournalBytes, &bytes, Platform::FinalLink::Refuse) != 0)
        return fail(error, QStringLiteral("The update journal cannot be read: %1").arg(path));
    // Text that is not JSON, or whose top level is not an object, gives an empty object; its empty
    // stage is then rejected below.
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(bytes)).object();
    journal->stage = object.value(QStringLiteral("stage")).toString();
    journal->root = object.value(QStringLiteral("root")).toString();
    journal->backup = object.value(QStringLiteral("backup")).toString();
    journal->staging = object.value(QStringLiteral("staging")).toString();
    journal->partial = object.value(QStringLiteral("partial")).toString();
    journal->previous = recordFrom(object.value(QStringLiteral("previous")).toObject());
    journal->installation = object.value(QStringLiteral("installation")).toString();
    journal->rootIdentity = identityFrom(object.value(QStringLiteral("root_identity")));
    journal->backupIdentity = identityFrom(object.value(QStringLiteral("backup_identity")));
    journal->partialIdentity = identityFrom(object.value(QStringLiteral("partial_identity")));
    // A journal of another scope's file put here names another installation (one written before
    // the scope was recorded names none).
    const QString scopeText = object.value(QStringLiteral("scope")).toString();
    const bool ownScope = scopeText.isEmpty() || InstallRegistry::parseScopeString(scopeText) == scope;
    // The requested scope replaces whatever the stored record said, so writing this journal again
    // goes to this scope's file.
    journal->previous.scope = scope;
    // Stages are matched exactly. An unknown one is refused, since it would not tell whether the
    // backup may still be put back.
    const bool knownStage = journal->stage == kJournalReplacing || journal->stage == kJournalRestored
        || journal->stage == kJournalComplete || journal->stage == kJournalRemoving;
    // Staging, partial tree, installation and identities may be absent; root and backup may not.
    // The fields are already filled when this fails, so they count only with a true result.
    if (!knownStage || !ownScope || journal->root.isEmpty() || journal->backup.isEmpty())
        return fail(error, QStringLiteral("The update journal is not valid: %1").arg(path));
    return true;
}

bool removeUpdateJournal(InstallScope scope)
{
    const std::wstring path = updateJournalPath(scope).toStdWString();
    // A failed delete is excused when nothing is there, so removing twice succeeds both times.
    return Platform::deleteFile(path) == 0 || Platform::entryKind(path) == Platform::EntryKind::Missing;
}

QString setUpdateJournalAside(InstallScope scope)
{
    return setJournalFileAside(updateJournalPath(scope));
}

QString setJournalFileAside(const QString& path)
{
    // The new name lies in the same folder, so the rename does not have to cross file systems.
    const QString aside = freshStampedPath(QFileInfo(path).absolutePath(), QStringLiteral("update-journal.set-aside."));
    return Platform::renameEntry(path.toStdWString(), aside.toStdWString()) == 0 ? aside : QString();
}

QString keepUpdateJournalAsLeftover(InstallScope scope)
{
    const QString path = updateJournalPath(scope);
    // leftoverJournalPaths finds these files by this prefix alone, so both must use the same one;
    // journals set aside have another and are not retried.
    const QString leftover = freshStampedPath(QFileInfo(path).absolutePath(), kLeftoverJournalPrefix);
    return Platform::renameEntry(path.toStdWString(), leftover.toStdWString()) == 0 ? leftover : QString();
}

QStringList leftoverJournalPaths(InstallScope scope)
{
    const QDir status(QFileInfo(updateJournalPath(scope)).absolutePath());
    QStringList paths;
    // Stamps of equal width sort by name in order of age. Hidden and System also bring in entries
    // such as FIFOs and broken links, which are then left for the reader to refuse.
    for (const QString& name : status.entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name))
        if (name.startsWith(kLeftoverJournalPrefix))
            paths.append(status.filePath(name));
    return paths;
}

QString freshStampedPath(const QString& folder, const QString& prefix)
{
    for (;;) {
        const QString path = QDir(folder).filePath(
            prefix + QDateTime::currentDateTimeUtc().toString(QLatin1String(Product::kSiblingStampFormat)));
        // The name is only tested, not reserved, so it should be used at once.
        if (Platform::entryKind(path.toStdWString()) == Platform::EntryKind::Missing)
            return path;
        // The usual 17 digits reach down to the millisecond, so after this pause the next round
        // gets a new stamp.
        QThread::msleep(1);
    }
}

QString freshRootSibling(const QString& root, const wchar_t* infix)
{
    // For root "/opt/App" the folder is "/opt" and the name starts with "App". The root must have
    // no trailing slash, or fileName() would be empty.
    const QFileInfo rootInfo(root);
    return freshStampedPath(rootInfo.absolutePath(), rootInfo.fileName() + QString::fromWCharArray(infix));
}

bool isRootSibling(const QString& root, const QString& path, const wchar_t* infix)
{
    const QFileInfo rootInfo(root);
    const QFileInfo info(path);
    // Escaping makes a dot in the root's name match only a dot: for "App1.2", a name starting
    // "App1x2" is not a sibling.
    const QRegularExpression name(QLatin1Char('^')
        + QRegularExpression::escape(rootInfo.fileName() + QString::fromWCharArray(infix)) + QStringLiteral("[0-9]+$"));
    // Only the path texts are compared and the entry need not exist, so a sibling already removed
    // still matches.
    return info.absolutePath() == rootInfo.absolutePath() && name.match(info.fileName()).hasMatch();
}

} // namespace UpdateCore
