#include "installationrollback.h"

#include "operationerror.h"
#include "updatelogger.h"

#include <platform/errors.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>
#include <platform/nofollowfiles.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using UpdateCore::fail;

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

bool defaultMove(const QString& source, const QString& target)
{
    return Platform::moveFile(wide(native(source)), wide(native(target)), Platform::MoveFlag::ReplaceExisting)
        == Platform::Error::Success;
}

bool defaultRename(const QString& source, const QString& target)
{
    return Platform::renameEntry(wide(source), wide(target)) == Platform::Error::Success;
}

// Hidden and system marks go with a copied entry as CopyFile keeps them.
void copyAttributes(const QString& source, const QString& target)
{
    uint32_t attributes = 0;
    if (Platform::getFileAttributes(wide(source), &attributes) != Platform::Error::Success)
        return;
    const uint32_t kept = attributes & (Platform::FileAttribute::Hidden | Platform::FileAttribute::System);
    if (kept)
        Platform::setFileAttributes(wide(target), kept);
}

bool createFolder(const QString& path)
{
    return Platform::createFolderNoFollow(wide(path)) == Platform::Error::Success;
}

// Copies the backup's entries into the recreated root. Links are recreated as links, never
// followed; a FIFO, socket or device is refused by the copy instead of being read.
bool copyBackupContents(const QString& backupPath, const QString& installRoot, QString* error)
{
    const QDir backup(backupPath);
    const QDir root(installRoot);
    QDirIterator it(backupPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QString target = root.filePath(backup.relativeFilePath(entry));
        const Platform::EntryKind kind = Platform::entryKind(wide(entry));
        if (kind == Platform::EntryKind::Directory) {
            if (!createFolder(target))
                return fail(error, QStringLiteral("Failed to create directory: %1").arg(native(target)));
            copyAttributes(entry, target);
            continue;
        }

        const QString source = QFileInfo(entry).absoluteFilePath();
        if (kind == Platform::EntryKind::Missing)
            return fail(error, QStringLiteral("Source file was not found: %1").arg(native(source)));
        const QString parent = QFileInfo(target).absolutePath();
        if (!createFolder(parent))
            return fail(error, QStringLiteral("Failed to create directory: %1").arg(native(parent)));
        if (Platform::entryKind(wide(target)) != Platform::EntryKind::Missing
            && Platform::deleteFile(wide(target)) != Platform::Error::Success)
            return fail(error, QStringLiteral("Failed to replace file: %1").arg(native(target)));
        const uint32_t copied = Platform::isLink(kind) ? Platform::copyLink(wide(source), wide(target))
                                                       : Platform::copyFile(wide(source), wide(target), false);
        if (copied != Platform::Error::Success)
            return fail(error, QStringLiteral("Failed to copy file from %1 to %2").arg(native(source), native(target)));
        if (!Platform::isLink(kind))
            copyAttributes(source, target);
    }
    return true;
}

// A read-only file is made writable and deleted again, as QDir::removeRecursively does; the attributes change only
// through the folder that holds it.
template<typename Delete, typename ClearReadOnly>
bool deleteClearingReadOnly(Platform::EntryKind kind, Delete remove, ClearReadOnly clearReadOnly)
{
    uint32_t code = remove();
    if (code == Platform::Error::AccessDenied && kind == Platform::EntryKind::File
        && clearReadOnly() == Platform::Error::Success)
        code = remove();
    return code == Platform::Error::Success;
}

// Empties a folder tree on up to eight threads. Each folder is a job: opened through its parent, listed, its
// other entries deleted through it, its sub-folders queued as jobs of their own; the last of a folder's jobs
// to finish deletes it through its parent, whose descriptor stays open until then. The calling thread works
// too and starts helpers only once two folders wait, so a small tree stays on one thread. An entry that cannot
// go leaves its folders in place; the rest goes on. stop is asked before each entry, one call at a time.
class TreeRemoval {
public:
    TreeRemoval(const std::function<bool()>& stop, const Platform::AttributeForgetBatch& batch)
        : m_stop(stop)
        , m_batch(batch)
        , m_helperLimit(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8) - 1)
    {
    }
    ~TreeRemoval() { joinHelpers(); }
    TreeRemoval(const TreeRemoval&) = delete;
    TreeRemoval& operator=(const TreeRemoval&) = delete;

    // True when everything in the open folder is gone.
    bool empty(Platform::FolderDescriptor&& folder, const QString& path)
    {
        Folder root;
        root.path = path;
        root.descriptor = std::move(folder);
        removeContents(&root);
        release(&root);
        work();
        joinHelpers();
        return !m_rootFailed;
    }

private:
    struct Folder {
        Folder* parent = nullptr; // null for the tree's own folder, which the caller deletes
        std::wstring name; // in the parent
        QString path;
        Platform::FolderDescriptor descriptor;
        std::atomic<int> holds { 1 }; // its own listing plus each queued sub-folder not yet gone
        std::atomic<bool> failed { false };
    };

    bool stopped()
    {
        if (!m_stop)
            return false;
        const std::lock_guard lock(m_stopMutex);
        if (!m_stopped)
            m_stopped = m_stop();
        return m_stopped;
    }

    // A sub-folder's job: entered as itself (a link or another mount refused), emptied, then released.
    void removeFolder(Folder* folder)
    {
        const std::wstring entry = wide(folder->path);
        if (stopped()) {
            folder->failed = true;
        } else {
            if (Platform::openChildFolderWritable(folder->parent->descriptor, folder->name, entry, &folder->descriptor)
                == Platform::Error::Success)
                removeContents(folder);
            else
                folder->failed = true;
        }
        release(folder);
    }

    // Deletes what the open folder holds, relative to it, and queues its sub-folders; goes on after a failure.
    void removeContents(Folder* folder)
    {
        std::vector<Platform::FolderChild> children;
        if (Platform::listFolderChildren(folder->descriptor, &children) != Platform::Error::Success)
            folder->failed = true;
        for (Platform::FolderChild& child : children) {
            const QString path = folder->path + QLatin1Char('/') + QString::fromStdWString(child.name);
            if (child.kind == Platform::EntryKind::Directory && !child.otherMount) {
                auto sub = std::make_unique<Folder>();
                sub->parent = folder;
                sub->name = std::move(child.name);
                sub->path = path;
                folder->holds.fetch_add(1, std::memory_order_relaxed);
                queue(std::move(sub));
                continue;
            }
            // A link goes as itself; a mount point is not entered, only its (refused) deletion tried.
            const std::wstring entry = wide(path);
            if (stopped()
                || !deleteClearingReadOnly(
                    child.kind, [&] { return Platform::deleteFolderChild(folder->descriptor, child.name, entry); },
                    [&] { return Platform::clearChildReadOnly(folder->descriptor, child.name, entry); }))
                folder->failed = true;
        }
    }

    // Drops one hold on the folder; the last deletes it (unless something in it stayed) and releases its parent.
    void release(Folder* folder)
    {
        if (folder->holds.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        folder->descriptor.close();
        Folder* const parent = folder->parent;
        if (!parent) {
            const std::lock_guard lock(m_mutex);
            m_rootFailed = folder->failed;
            m_done = true;
            m_wake.notify_all();
            return;
        }
        const std::wstring entry = wide(folder->path);
        if (folder->failed
            || Platform::deleteFolderChild(parent->descriptor, folder->name, entry) != Platform::Error::Success)
            parent->failed = true;
        delete folder;
        release(parent);
    }

    void queue(std::unique_ptr<Folder> folder)
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(folder.release());
        if (m_idle > 0) {
            m_wake.notify_one();
        } else if (m_jobs.size() >= 2 && static_cast<int>(m_helpers.size()) < m_helperLimit) {
            try {
                m_helpers.emplace_back([this] {
                    const Platform::AttributeForgetBatch::Join joined(m_batch);
                    work();
                });
            } catch (const std::system_error&) {
                // No thread to be had: the threads already working take the job.
            }
        }
    }

    // Takes queued folders, the newest first (depth first keeps few folders open), until the tree is done.
    void work()
    {
        for (;;) {
            Folder* folder = nullptr;
            {
                std::unique_lock lock(m_mutex);
                ++m_idle;
                m_wake.wait(lock, [this] { return m_done || !m_jobs.empty(); });
                --m_idle;
                if (m_jobs.empty())
                    return;
                folder = m_jobs.back();
                m_jobs.pop_back();
            }
            removeFolder(folder);
        }
    }

    void joinHelpers()
    {
        for (std::thread& helper : m_helpers)
            helper.join();
        m_helpers.clear();
    }

    const std::function<bool()>& m_stop;
    const Platform::AttributeForgetBatch& m_batch;
    const int m_helperLimit;
    std::mutex m_stopMutex;
    bool m_stopped = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Folder*> m_jobs;
    int m_idle = 0;
    bool m_done = false;
    bool m_rootFailed = false;
    std::vector<std::thread> m_helpers;
};

} // namespace

bool removeTreeNoFollow(const QString& path, const std::function<bool()>& stop)
{
    if (stop && stop())
        return false;
    const std::wstring entry = wide(path);
    const Platform::EntryKind kind = Platform::entryKind(entry);
    switch (kind) {
    case Platform::EntryKind::Missing:
        return true;
    case Platform::EntryKind::DirectoryLink:
        return Platform::removeDirectory(entry) == Platform::Error::Success;
    case Platform::EntryKind::Directory: {
        Platform::FolderDescriptor folder;
        if (Platform::openFolderAsItselfWritable(entry, &folder) != Platform::Error::Success)
            return false;
        const Platform::AttributeForgetBatch forgetting;
        const bool emptied = TreeRemoval(stop, forgetting).empty(std::move(folder), path);
        return emptied && Platform::removeDirectory(entry) == Platform::Error::Success;
    }
    default:
        // A lone file: the path is all there is to act on, and setFileAttributes never follows a link at it.
        return deleteClearingReadOnly(
            kind, [&] { return Platform::deleteFile(entry); },
            [&] { return Platform::setFileAttributes(entry, Platform::FileAttribute::Normal); });
    }
}

bool rollbackUpdatedInstallation(
    const QString& installRoot, const QString& backupPath, QString* error, const RollbackHooks& hooks)
{
    if (error)
        error->clear();
    if (backupPath.trimmed().isEmpty() || !QDir(backupPath).exists())
        return fail(error, QStringLiteral("The previous installation backup is not available."));

    // A link at the root goes as itself: what it points to is not the installation.
    const Platform::EntryKind rootKind = Platform::entryKind(wide(installRoot));
    if ((rootKind == Platform::EntryKind::Directory || rootKind == Platform::EntryKind::DirectoryLink)
        && !removeTreeNoFollow(installRoot))
        return fail(error, QStringLiteral("Failed to remove the partially updated installation."));

    const auto move = hooks.move ? hooks.move : defaultMove;
    const auto rename = hooks.rename ? hooks.rename : defaultRename;
    const QFileInfo backupInfo(backupPath);
    const QDir backupParent = backupInfo.absoluteDir();
    if (move(backupPath, installRoot)
        || rename(
            backupParent.filePath(backupInfo.fileName()), backupParent.filePath(QFileInfo(installRoot).fileName())))
        return true;

    UpdateCore::UpdateLogger::log(
        QStringLiteral("service rollback warning: backup rename restore failed, attempting copy-based restore"));
    if (!createFolder(installRoot))
        return fail(error,
            QStringLiteral("Failed to recreate the install directory while restoring the previous installation."));
    QString copyError;
    if (!copyBackupContents(backupPath, installRoot, &copyError))
        return fail(error,
            copyError.isEmpty() ? QStringLiteral("Failed to restore the previous installation from the backup copy.")
                                : copyError);
    UpdateCore::UpdateLogger::log(
        QStringLiteral("service rollback restored the previous installation by copying backup contents"));
    return true;
}
