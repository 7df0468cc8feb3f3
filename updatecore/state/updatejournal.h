#pragma once

#include "installationstate.h"
#include "installscope.h"

#include <platform/fileidentity.h>

#include <QString>
#include <QStringList>

namespace UpdateCore {

// The record of one in-place replacement, kept in the scope's runtime "Status" folder from just
// before the installation root is renamed to its backup until the backup is gone, so that the
// next run knows exactly which backup belongs to which root and what the record said before.
struct UpdateJournal {
    // "replacing": the root may be renamed to the backup and partly replaced; the previous
    // record may have been overwritten. "restored": the previous files are back at the root;
    // the previous record and the removal of the partial tree may still be due. "complete": the
    // update is finalized and on the disk; only the backup is left to remove. "removing": the
    // backup's removal has begun, so it can no longer be put back.
    QString stage;
    QString root;
    QString backup;
    QString staging;
    QString partial; // the partial tree moved aside from the root, or empty
    InstallationState previous; // the record before the update
    // The installation's own "install_id" from its marker, when it had one.
    QString installation;
    // The folders as objects (device and inode, never a link): what is at the root for this stage
    // (the new tree while replacing, the previous one once restored), the backup (the previous
    // root, which keeps its identity through the rename) and the partial tree moved aside. A
    // journal written before identities were recorded has none known.
    Platform::FileIdentity rootIdentity;
    Platform::FileIdentity backupIdentity;
    Platform::FileIdentity partialIdentity;
};

inline const QString kJournalReplacing = QStringLiteral("replacing");
inline const QString kJournalRestored = QStringLiteral("restored");
inline const QString kJournalComplete = QStringLiteral("complete");
inline const QString kJournalRemoving = QStringLiteral("removing");

// The identity of a real folder at a path (a link, a file or nothing gives one not known).
Platform::FileIdentity folderIdentity(const QString& path);

// "update-journal.json" in the "Status" folder of the scope's runtime root.
QString updateJournalPath(InstallScope scope);
bool updateJournalExists(InstallScope scope);

// Writes the journal of journal.previous.scope whole: through a temporary file that is synced and
// then renamed over the journal; never through a link. Creates the Status folder when missing.
bool writeUpdateJournal(const UpdateJournal& journal, QString* error = nullptr);
// Reads the scope's journal; false with a reason when it is missing, not a regular file, too
// large or not a journal (root and backup named, stage known).
bool readUpdateJournal(InstallScope scope, UpdateJournal* journal, QString* error = nullptr);
// The same for a journal file of the scope kept under another name (a leftover's).
bool readUpdateJournalFile(const QString& path, InstallScope scope, UpdateJournal* journal, QString* error = nullptr);
// True when no journal is left.
bool removeUpdateJournal(InstallScope scope);
// Renames whatever is at the journal's name (a file, a link, a FIFO, a folder) to a fresh
// "update-journal.set-aside.<stamp>" beside it, so that it no longer names anything; the new
// path, or empty when it could not be moved.
QString setUpdateJournalAside(InstallScope scope);
// The same for a journal file of the Status folder under another name.
QString setJournalFileAside(const QString& path);

// A finished update whose backup could not be removed: its journal stays as the record of that
// backup, under a fresh "update-journal.leftover.<stamp>" name, so that later runs retry the removal
// while new updates write journals of their own. The new path, or empty when it could not be moved.
inline const QString kLeftoverJournalPrefix = QStringLiteral("update-journal.leftover.");
QString keepUpdateJournalAsLeftover(InstallScope scope);
// The scope's leftover journals, oldest first.
QStringList leftoverJournalPaths(InstallScope scope);

// A new name in a folder, "<prefix><stamp>" with the UTC stamp of the root siblings' rule, taking a
// later stamp while the name is in use: staging folders and the root's siblings.
QString freshStampedPath(const QString& folder, const QString& prefix);

// A new sibling of an installation root, "<root name><infix><stamp>" (the infixes of
// product/layoutrules.h: the backup, the partial tree moved aside).
QString freshRootSibling(const QString& root, const wchar_t* infix);
// Whether a path is such a sibling of the root, by its exact name: the infix, then digits of any
// count (a clock past the year 9999 writes more than the usual 17).
bool isRootSibling(const QString& root, const QString& path, const wchar_t* infix);

} // namespace UpdateCore
