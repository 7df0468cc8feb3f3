#include "updaterecovery.h"

#include "installoperationlock.h"
#include "installregistry.h"
#include "installrootidentity.h"
#include "operationerror.h"
#include "programsandfeatures.h"
#include "updatejournal.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/fileops.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using namespace UpdateCore;

namespace {

bool exists(const QString& path)
{
    return Platform::entryKind(path.toStdWString()) != Platform::EntryKind::Missing;
}

// A journal names only the root's own siblings "<root name>.<kind>.<stamp>": whoever could
// change the file still cannot point the recovery at another tree.
bool isSiblingOfRoot(const QString& root, const QString& path, const QString& kind)
{
    const QFileInfo rootInfo(root);
    const QFileInfo info(path);
    const QRegularExpression name(
        QLatin1Char('^') + QRegularExpression::escape(rootInfo.fileName() + kind) + QStringLiteral("\\d{17}$"));
    return info.absolutePath() == rootInfo.absolutePath() && name.match(info.fileName()).hasMatch();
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

// The previous files are at the root: record, partial tree and journal are settled.
bool finishRestore(UpdateJournal& journal, const std::function<bool()>& stop, QString* error)
{
    if (!writePreviousRecord(journal, error))
        return false;
    Platform::Faults::crashPoint(L"recovery-record-written");
    if (!journal.partial.isEmpty() && !removeTreeNoFollow(journal.partial, stop))
        return fail(error,
            QStringLiteral("Failed to remove the partially updated installation: %1")
                .arg(QDir::toNativeSeparators(journal.partial)));
    if (!removeUpdateJournal(journal.previous.scope))
        return fail(error, QStringLiteral("Failed to remove the update journal."));
    UpdateLogger::log(QStringLiteral("interrupted update restored from backup | backup=%1")
                          .arg(QDir::toNativeSeparators(journal.backup)));
    return true;
}

// The backup is still beside the root: whatever is at the root moves aside, the backup goes back.
bool putBackupBack(UpdateJournal& journal, const RollbackHooks& hooks, QString* error)
{
    const QString& root = journal.root;
    if (exists(root)) {
        // A partial tree named by an earlier, interrupted recovery is already aside: what is at
        // the root now is a copy restore that did not finish, which goes as it is.
        if (!journal.partial.isEmpty() && exists(journal.partial)) {
            if (!removeTreeNoFollow(root))
                return fail(error, QStringLiteral("Failed to remove the partially updated installation."));
        } else {
            const QFileInfo rootInfo(root);
            journal.partial
                = freshStampedPath(rootInfo.absolutePath(), rootInfo.fileName() + QStringLiteral(".partial."));
            if (!writeUpdateJournal(journal, error))
                return false;
            if (Platform::renameEntry(root.toStdWString(), journal.partial.toStdWString()) != 0)
                return fail(error, QStringLiteral("Failed to move the partially updated installation aside."));
            Platform::Faults::crashPoint(L"recovery-root-moved");
        }
    }
    QString rollbackError;
    if (!rollbackUpdatedInstallation(root, journal.backup, &rollbackError, hooks)) {
        // The root goes back to what it was, so nothing changed but the journal's partial name.
        if (!exists(root) && !journal.partial.isEmpty())
            Platform::renameEntry(journal.partial.toStdWString(), root.toStdWString());
        return fail(error, rollbackError);
    }
    Platform::Faults::crashPoint(L"recovery-backup-restored");
    journal.stage = kJournalRestored;
    return writeUpdateJournal(journal, error);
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
    if (!readUpdateJournal(scope, &journal, error))
        return false;
    InstallRootIdentity identity;
    QString rootError;
    if (!validateInstallRootForMutation(journal.root, &identity, &rootError))
        return fail(error, rootError);
    journal.root = identity.identityPath;
    if (!isSiblingOfRoot(journal.root, journal.backup, QStringLiteral(".backup."))
        || (!journal.partial.isEmpty() && !isSiblingOfRoot(journal.root, journal.partial, QStringLiteral(".partial."))))
        return fail(error, QStringLiteral("The update journal names folders that do not belong to the installation."));

    InstallOperationLock lock;
    if (!lock.acquire(journal.root, scope, QStringLiteral("update-service"), error))
        return false;

    if (journal.stage == kJournalComplete) {
        if (!removeTreeNoFollow(journal.backup, stop))
            return fail(error,
                QStringLiteral("Failed to remove the update backup: %1").arg(QDir::toNativeSeparators(journal.backup)));
        if (!removeUpdateJournal(scope))
            return fail(error, QStringLiteral("Failed to remove the update journal."));
        UpdateLogger::log(
            QStringLiteral("interrupted update completed | backup=%1").arg(QDir::toNativeSeparators(journal.backup)));
        return true;
    }

    const bool partialAside = !journal.partial.isEmpty() && exists(journal.partial);
    if (journal.stage == kJournalReplacing && !exists(journal.backup) && partialAside) {
        // An earlier recovery put the backup back and ended before it said so.
        if (!exists(journal.root))
            return fail(error, QStringLiteral("The backup named by the update journal is missing."));
        return finishRestore(journal, stop, error);
    }
    if (journal.stage == kJournalReplacing && !exists(journal.backup)) {
        // The rename never happened, or a rollback put the backup back: the previous files are at
        // the root. A record already raised to the new version goes back with them.
        const InstallationState current = InstallRegistry::readInstallationStateExact(scope);
        if (current.found && current.installedVersion != journal.previous.installedVersion
            && !writePreviousRecord(journal, error))
            return false;
        return removeUpdateJournal(scope) || fail(error, QStringLiteral("Failed to remove the update journal."));
    }

    if (journal.stage == kJournalReplacing && !putBackupBack(journal, hooks, error))
        return false;
    return finishRestore(journal, stop, error);
}
