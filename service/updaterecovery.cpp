#include "updaterecovery.h"

#include "installedexecutable.h"
#include "installmarker.h"
#include "installoperationlock.h"
#include "installregistry.h"
#include "installrootidentity.h"
#include "operationerror.h"
#include "programsandfeatures.h"
#include "semanticversion.h"
#include "treeremoval.h"
#include "updatejournal.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/faults.h>
#include <platform/fileops.h>
#include <product/layoutrules.h>
#include <product/productnames.h>

#include <QDir>
#include <QFileInfo>

using namespace UpdateCore;

namespace {

bool exists(const QString& path)
{
    return Platform::entryKind(path.toStdWString()) != Platform::EntryKind::Missing;
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString identityText(const Platform::FileIdentity& identity)
{
    return identity.known ? QStringLiteral("%1:%2").arg(identity.device).arg(identity.inode) : QStringLiteral("none");
}

// Why the folder at a path is not the object the journal recorded, or empty when it is.
QString identityMismatch(const QString& what, const QString& path, const Platform::FileIdentity& recorded)
{
    if (!recorded.known)
        return QStringLiteral("the journal records no identity for the %1 %2").arg(what, native(path));
    const Platform::FileIdentity actual = folderIdentity(path);
    if (actual == recorded)
        return QString();
    if (!actual.known)
        return QStringLiteral("the %1 %2 is %3, not the folder %4 the journal records")
            .arg(what, native(path),
                exists(path) ? QStringLiteral("not a folder (a link or another entry)") : QStringLiteral("missing"),
                identityText(recorded));
    return QStringLiteral("the %1 %2 is the folder %3, not %4 as the journal records")
        .arg(what, native(path), identityText(actual), identityText(recorded));
}

// The scope's record describes an intact installation at the root: its main executable, inside
// the root, is a valid product executable of the recorded version.
bool rootHoldsRecordedInstallation(InstallScope scope, const QString& root, QString* why)
{
    const InstallationState record = InstallRegistry::readInstallationStateExact(scope);
    if (!record.found || installRootIdentityPath(record.installPath) != root)
        return fail(why, QStringLiteral("no installation at the root is recorded"));
    const QString mainExe = record.mainExePath;
    if (installRootIdentityPath(QFileInfo(mainExe).absolutePath()) != root)
        return fail(why, QStringLiteral("the recorded main executable is not in the root"));
    QString invalid;
    if (!validateInstalledExecutableFile(mainExe, &invalid))
        return fail(why, invalid);
    if (!SemanticVersion::equal(componentFileVersion(mainExe), record.installedVersion))
        return fail(
            why, QStringLiteral("the main executable is not of the recorded version %1").arg(record.installedVersion));
    return true;
}

// Whether the journal belongs to the scope's installation; the reason when it does not. The
// journal's root is checked (root receives it) and becomes its identity path.
QString ownershipMismatch(InstallScope scope, UpdateJournal& journal, CheckedInstallRoot* root)
{
    QString rootError;
    if (!CheckedInstallRoot::check(journal.root, root, &rootError))
        return QStringLiteral("its root %1 is not safe to change: %2").arg(native(journal.root), rootError);
    journal.root = root->path();
    // A journal names only the root's own siblings; the reason names the folder that is not one.
    QString outside;
    if (!isRootSibling(journal.root, journal.backup, Product::kBackupSiblingInfix))
        outside = journal.backup;
    else if (!journal.partial.isEmpty() && !isRootSibling(journal.root, journal.partial, Product::kPartialSiblingInfix))
        outside = journal.partial;
    if (!outside.isEmpty())
        return QStringLiteral("it names folders that are not the root's own backup or partial tree: %1")
            .arg(native(outside));
    if (installRootIdentityPath(journal.previous.installPath) != journal.root)
        return QStringLiteral("its previous record names another root: %1").arg(native(journal.previous.installPath));
    const InstallationState record = InstallRegistry::readInstallationStateExact(scope);
    if (record.found) {
        const QString recorded = installRootIdentityPath(record.installPath);
        if (recorded != journal.root)
            return QStringLiteral("its root %1 is not the installation root %2 recorded for this scope")
                .arg(native(journal.root), native(recorded));
    } else {
        // A rollback that failed clears the record: the backup's own marker then names the root.
        QString installId;
        QString markedRoot;
        if (journal.installation.isEmpty() || !readInstallMarkerIdentity(journal.backup, &installId, &markedRoot)
            || installId != journal.installation || installRootIdentityPath(markedRoot) != journal.root)
            return QStringLiteral("no installation is recorded for this scope and the backup's marker does not name "
                                  "the root %1")
                .arg(native(journal.root));
    }
    return QString();
}

// Why the folder a journal names as its backup is not that installation's backup, or empty when it
// is: as recovery requires of a backup, it carries the install marker of the installation the
// journal records, and that marker names the root (the backup was the root).
QString installationMarkMismatch(const UpdateJournal& journal, const QString& root)
{
    QString installId;
    QString markedRoot;
    if (!readInstallMarkerIdentity(journal.backup, &installId, &markedRoot))
        return QStringLiteral("the folder %1 carries no install marker").arg(native(journal.backup));
    if (journal.installation.isEmpty() || installId != journal.installation)
        return QStringLiteral("the folder %1 carries the marker of installation %2, not of the installation %3 the "
                              "journal records")
            .arg(native(journal.backup), installId,
                journal.installation.isEmpty() ? QStringLiteral("(none)") : journal.installation);
    if (installRootIdentityPath(markedRoot) != root)
        return QStringLiteral("the marker of the folder %1 names another installation root: %2")
            .arg(native(journal.backup), native(markedRoot));
    return QString();
}

// A folder an interrupted update of the installation may have left beside its root, or empty.
QString updateSiblingOf(const QString& root)
{
    const QFileInfo rootInfo(root);
    const QDir parent(rootInfo.absolutePath());
    for (const QString& name :
        parent.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = parent.filePath(name);
        for (const wchar_t* infix : Product::kRootSiblingInfixes)
            if (isRootSibling(root, path, infix))
                return path;
    }
    return QString();
}

// A journal that cannot be read says nothing: without an update's folder beside the root it is
// set aside and the run goes on; with one, nothing may change until someone looks.
bool setAsideUnreadableJournal(InstallScope scope, const QString& readError, QString* error)
{
    const InstallationState record = InstallRegistry::readInstallationStateExact(scope);
    const QString sibling = record.found ? updateSiblingOf(installRootIdentityPath(record.installPath)) : QString();
    if (!sibling.isEmpty())
        return fail(error,
            QStringLiteral("%1 A folder an interrupted update may have left is beside the installation, so nothing is "
                           "changed: %2")
                .arg(readError, native(sibling)));
    const QString aside = setUpdateJournalAside(scope);
    if (aside.isEmpty())
        return fail(error, QStringLiteral("%1 It could not be set aside.").arg(readError));
    UpdateLogger::log(QStringLiteral("update journal set aside | scope=%1 | reason=%2 | set_aside=%3")
                          .arg(InstallRegistry::scopeToString(scope), readError, native(aside)));
    return true;
}

// Whether the scope's installation would be given up by a run that went on: a record describes a
// root that is not intact, so the run would clear it as stale. The reason when so.
QString recordedInstallationBroken(InstallScope scope)
{
    const InstallationState record = InstallRegistry::readInstallationStateExact(scope);
    QString broken;
    if (record.found && !rootHoldsRecordedInstallation(scope, installRootIdentityPath(record.installPath), &broken))
        return broken;
    return QString();
}

// A journal whose objects are not what it recorded is not carried out: everything stays in place.
// It is set aside so that later runs go on, unless an installation is broken while a folder the
// journal names is still there: the run then stops, and the log says why, as going on would clear
// the record of an installation that may sit in that folder. For the journal's own installation
// the root it names must be intact.
bool refuseJournal(
    InstallScope scope, const UpdateJournal& journal, bool ownInstallation, const QString& reason, QString* error)
{
    const bool namedFolderLeft = exists(journal.backup) || (!journal.partial.isEmpty() && exists(journal.partial));
    QString broken;
    if (namedFolderLeft) {
        if (ownInstallation)
            rootHoldsRecordedInstallation(scope, journal.root, &broken);
        else
            broken = recordedInstallationBroken(scope);
    }
    if (!broken.isEmpty())
        return fail(error,
            QStringLiteral("The update journal is refused: %1; the installation is not intact (%2), so nothing is "
                           "changed.")
                .arg(reason, broken));
    const QString aside = setUpdateJournalAside(scope);
    UpdateLogger::log(QStringLiteral("interrupted update journal refused | scope=%1 | reason=%2 | set_aside=%3")
                          .arg(InstallRegistry::scopeToString(scope), reason, native(aside)));
    return !aside.isEmpty() || fail(error, QStringLiteral("The refused update journal could not be set aside."));
}

// The previous record and its Programs and Features entry go back; the entry's size is kept.
bool writePreviousRecord(const UpdateJournal& journal, QString* error)
{
    const InstallationState& previous = journal.previous;
    QString text;
    if (!InstallRegistry::writeInstallationState(previous, &text))
        return fail(error, QStringLiteral("Failed to restore the previous installation record: %1").arg(text));
    if (!refreshProgramsAndFeatures(previous, previous.installedVersion,
            QDir(journal.root).filePath(QStringLiteral("uninstall.exe")), previous.mainExePath, 0, &text))
        UpdateLogger::log(
            QStringLiteral("update warning: failed to restore Programs & Features metadata - %1").arg(text));
    return true;
}

// What one recovery step came to: done, failed (the run stops) or refused (nothing was changed).
struct Step {
    bool ok = true;
    QString refusal;
};

Step refused(const QString& reason)
{
    return { false, reason };
}

Step failed(QString* error, const QString& text)
{
    fail(error, text);
    return { false, QString() };
}

// The previous files are at the root: record, partial tree and journal are settled.
Step finishRestore(UpdateJournal& journal, const std::function<bool()>& stop, QString* error)
{
    if (const QString mismatch
        = identityMismatch(QStringLiteral("installation root"), journal.root, journal.rootIdentity);
        !mismatch.isEmpty())
        return refused(mismatch);
    const bool partialLeft = !journal.partial.isEmpty() && exists(journal.partial);
    if (partialLeft) {
        if (const QString mismatch
            = identityMismatch(QStringLiteral("partial tree"), journal.partial, journal.partialIdentity);
            !mismatch.isEmpty())
            return refused(mismatch);
    }
    if (!writePreviousRecord(journal, error))
        return { false, QString() };
    Platform::Faults::crashPoint(L"recovery-record-written");
    if (partialLeft && !removeTreeNoFollow(journal.partial, stop))
        return failed(error,
            QStringLiteral("Failed to remove the partially updated installation: %1").arg(native(journal.partial)));
    if (!removeUpdateJournal(journal.previous.scope))
        return failed(error, QStringLiteral("Failed to remove the update journal."));
    UpdateLogger::log(
        QStringLiteral("interrupted update restored from backup | backup=%1").arg(native(journal.backup)));
    return {};
}

// The backup is still beside the root: whatever the update made at the root moves aside, the
// backup goes back.
Step putBackupBack(
    UpdateJournal& journal, const CheckedInstallRoot& checkedRoot, const RollbackHooks& hooks, QString* error)
{
    const QString& root = journal.root;
    if (const QString mismatch = identityMismatch(QStringLiteral("backup"), journal.backup, journal.backupIdentity);
        !mismatch.isEmpty())
        return refused(mismatch);
    if (exists(root)) {
        if (!journal.partial.isEmpty() && exists(journal.partial)) {
            // The partial tree went aside in an earlier recovery, whose copy of the backup into a new
            // root did not finish: that copy goes as it is.
            if (const QString mismatch
                = identityMismatch(QStringLiteral("partial tree"), journal.partial, journal.partialIdentity);
                !mismatch.isEmpty())
                return refused(mismatch);
            if (!folderIdentity(root).known)
                return refused(QStringLiteral("the installation root %1 is not a folder").arg(native(root)));
            if (!removeTreeNoFollow(root))
                return failed(error, QStringLiteral("Failed to remove the partially updated installation."));
        } else {
            // The update's own new root, or the empty folder it made before the journal could name it.
            const Platform::FileIdentity current = folderIdentity(root);
            const bool emptyFolder = current.known
                && QDir(root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            if (!emptyFolder) {
                if (const QString mismatch
                    = identityMismatch(QStringLiteral("installation root"), root, journal.rootIdentity);
                    !mismatch.isEmpty())
                    return refused(mismatch);
            }
            journal.partial = freshRootSibling(root, Product::kPartialSiblingInfix);
            journal.partialIdentity = current;
            if (!writeUpdateJournal(journal, error))
                return { false, QString() };
            if (Platform::renameEntry(root.toStdWString(), journal.partial.toStdWString()) != 0)
                return failed(error, QStringLiteral("Failed to move the partially updated installation aside."));
            Platform::Faults::crashPoint(L"recovery-root-moved");
        }
    }
    QString rollbackError;
    if (!rollbackUpdatedInstallation(checkedRoot, journal.backup, &rollbackError, hooks)) {
        // The root goes back to what it was, so nothing changed but the journal's partial name.
        if (!exists(root) && !journal.partial.isEmpty())
            Platform::renameEntry(journal.partial.toStdWString(), root.toStdWString());
        return failed(error, rollbackError);
    }
    Platform::Faults::crashPoint(L"recovery-backup-restored");
    journal.stage = kJournalRestored;
    journal.rootIdentity = folderIdentity(root);
    if (!writeUpdateJournal(journal, error))
        return { false, QString() };
    return {};
}

Step recoverReplacing(UpdateJournal& journal, const CheckedInstallRoot& checkedRoot, const RollbackHooks& hooks,
    const std::function<bool()>& stop, QString* error)
{
    const InstallScope scope = journal.previous.scope;
    if (!exists(journal.backup)) {
        // The rename never happened, or the backup went back by a rename: the previous root, as
        // itself, is at the root.
        if (const QString mismatch
            = identityMismatch(QStringLiteral("installation root"), journal.root, journal.backupIdentity);
            !mismatch.isEmpty())
            return refused(mismatch);
        if (!journal.partial.isEmpty() && exists(journal.partial)) {
            // An earlier recovery put the backup back and ended before it said so.
            journal.rootIdentity = journal.backupIdentity;
            return finishRestore(journal, stop, error);
        }
        // A record already raised to the new version goes back with the previous files.
        const InstallationState current = InstallRegistry::readInstallationStateExact(scope);
        if (current.found && current.installedVersion != journal.previous.installedVersion
            && !writePreviousRecord(journal, error))
            return { false, QString() };
        if (!removeUpdateJournal(scope))
            return failed(error, QStringLiteral("Failed to remove the update journal."));
        return {};
    }
    const Step back = putBackupBack(journal, checkedRoot, hooks, error);
    return back.ok ? finishRestore(journal, stop, error) : back;
}

// The backup of a finished update is all that is left of it: the journal, at "removing" (a partly
// removed backup can no longer be put back), becomes the record of that backup, which the run
// removes under its own lock (removeLeftoverBackups), so that a backup that will not go never stops
// a run and a later update can write a journal of its own.
Step keepFinishedBackupForRemoval(UpdateJournal& journal, QString* error)
{
    const InstallScope scope = journal.previous.scope;
    if (!exists(journal.backup)) {
        if (!removeUpdateJournal(scope))
            return failed(error, QStringLiteral("Failed to remove the update journal."));
        UpdateLogger::log(QStringLiteral("interrupted update completed | backup=%1").arg(native(journal.backup)));
        return {};
    }
    if (const QString mismatch = identityMismatch(QStringLiteral("backup"), journal.backup, journal.backupIdentity);
        !mismatch.isEmpty())
        return refused(mismatch);
    if (journal.stage != kJournalRemoving) {
        journal.stage = kJournalRemoving;
        if (!writeUpdateJournal(journal, error))
            return { false, QString() };
    }
    if (keepUpdateJournalAsLeftover(scope).isEmpty())
        return failed(error, QStringLiteral("The update journal could not be kept as the record of its backup."));
    return {};
}

// A finished update loses its backup only once the root is proven to be what the update made;
// a root that is not is replaced by the backup while the backup is whole.
Step recoverFinished(UpdateJournal& journal, const CheckedInstallRoot& checkedRoot, const RollbackHooks& hooks,
    const std::function<bool()>& stop, QString* error)
{
    const InstallScope scope = journal.previous.scope;
    const bool rootPresent = exists(journal.root);
    if (rootPresent) {
        if (const QString mismatch
            = identityMismatch(QStringLiteral("installation root"), journal.root, journal.rootIdentity);
            !mismatch.isEmpty())
            return refused(mismatch);
    }
    QString why = QStringLiteral("the root is missing");
    if (rootPresent && rootHoldsRecordedInstallation(scope, journal.root, &why))
        return keepFinishedBackupForRemoval(journal, error);
    if (journal.stage == kJournalRemoving)
        return failed(error,
            QStringLiteral("The installation root is not the update's result (%1) and its backup is partly removed, so "
                           "nothing is changed.")
                .arg(why));
    UpdateLogger::log(
        QStringLiteral("interrupted update: installation root is not the update's result | reason=%1").arg(why));
    const Step back = putBackupBack(journal, checkedRoot, hooks, error);
    return back.ok ? finishRestore(journal, stop, error) : back;
}

} // namespace

bool recoverInterruptedUpdate(
    InstallScope scope, bool* recovered, QString* error, const RollbackHooks& hooks, const std::function<bool()>& stop)
{
    if (recovered)
        *recovered = false;
    if (error)
        error->clear();
    if (!updateJournalExists(scope))
        return true;
    if (recovered)
        *recovered = true;

    UpdateJournal journal;
    QString readError;
    if (!readUpdateJournal(scope, &journal, &readError))
        return setAsideUnreadableJournal(scope, readError, error);
    CheckedInstallRoot root;
    if (const QString foreign = ownershipMismatch(scope, journal, &root); !foreign.isEmpty())
        return refuseJournal(scope, journal, false, foreign, error);

    InstallOperationLock lock;
    if (!lock.acquire(root, scope, QStringLiteral("update-service"), error))
        return false;

    // A backup that carries a marker of another installation is not this update's backup.
    QString installId;
    QString markedRoot;
    if (!journal.installation.isEmpty() && journal.stage != kJournalRemoving && journal.stage != kJournalRestored
        && exists(journal.backup)
        && (!readInstallMarkerIdentity(journal.backup, &installId, &markedRoot) || installId != journal.installation))
        return refuseJournal(scope, journal, true,
            QStringLiteral("the backup %1 does not carry the marker of installation %2")
                .arg(native(journal.backup), journal.installation),
            error);

    Step step;
    if (journal.stage == kJournalReplacing)
        step = recoverReplacing(journal, root, hooks, stop, error);
    else if (journal.stage == kJournalRestored)
        step = finishRestore(journal, stop, error);
    else
        step = recoverFinished(journal, root, hooks, stop, error);
    if (step.ok)
        return true;
    return step.refusal.isEmpty() ? false : refuseJournal(scope, journal, true, step.refusal, error);
}

void logBackupCleanupFailure(const QString& backup, const TreeRemovalFailure& failure)
{
    if (failure.entry.isEmpty()) {
        UpdateLogger::log(QStringLiteral("update warning: backup cleanup failed - %1").arg(native(backup)));
        return;
    }
    UpdateLogger::log(QStringLiteral("update warning: backup cleanup failed - %1 | entry=%2 | error=%3")
                          .arg(native(backup), native(failure.entry),
                              QString::fromStdWString(Platform::systemMessage(failure.code))));
}

bool removeUpdateBackupTree(const QString& backup, const std::function<bool()>& stop, TreeRemovalFailure* failure)
{
    const QString markerFolder = QString::fromWCharArray(Product::kInstallMarkerRelativePath).section(u'/', 0, 0);
    return removeTreeNoFollow(backup, stop, failure, markerFolder.toStdString());
}

void removeLeftoverBackups(InstallScope scope, const CheckedInstallRoot& root, const std::function<bool()>& stop)
{
    for (const QString& path : leftoverJournalPaths(scope)) {
        if (stop && stop())
            return;
        UpdateJournal journal;
        QString refusal;
        if (readUpdateJournalFile(path, scope, &journal, &refusal)) {
            // Another root's record waits for a run of that root.
            if (installRootIdentityPath(journal.root) != root.path())
                continue;
            if (!isRootSibling(root.path(), journal.backup, Product::kBackupSiblingInfix))
                refusal = QStringLiteral("it names a folder that is not the root's own backup: %1")
                              .arg(native(journal.backup));
            else if (exists(journal.backup))
                refusal = identityMismatch(QStringLiteral("backup"), journal.backup, journal.backupIdentity);
            if (refusal.isEmpty() && exists(journal.backup))
                refusal = installationMarkMismatch(journal, root.path());
        }
        if (!refusal.isEmpty()) {
            UpdateLogger::log(
                QStringLiteral("update journal set aside | scope=%1 | reason=%2 | set_aside=%3")
                    .arg(InstallRegistry::scopeToString(scope), refusal, native(setJournalFileAside(path))));
            continue;
        }
        TreeRemovalFailure failure;
        if (!removeUpdateBackupTree(journal.backup, stop, &failure)) {
            // A stop is the run's to log.
            if (failure.entry.isEmpty() && stop && stop())
                return;
            logBackupCleanupFailure(journal.backup, failure);
            continue;
        }
        Platform::deleteFile(path.toStdWString());
        UpdateLogger::log(QStringLiteral("interrupted update completed | backup=%1").arg(native(journal.backup)));
    }
}
