#include "treeremoval.h"

#include <platform/errors.h>
#include <platform/fileattributes.h>
#include <platform/fileops.h>
#include <platform/foldertree.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace UpdateCore {
namespace {

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

// A read-only file is made writable and deleted again, as QDir::removeRecursively does; the attributes change only
// through the folder that holds it.
template<typename Delete, typename ClearReadOnly>
uint32_t deleteClearingReadOnly(Platform::EntryKind kind, Delete remove, ClearReadOnly clearReadOnly)
{
    uint32_t code = remove();
    if (code == Platform::Error::AccessDenied && kind == Platform::EntryKind::File
        && clearReadOnly() == Platform::Error::Success)
        code = remove();
    return code;
}

void noteFailure(TreeRemovalFailure* failure, const QString& entry, uint32_t code)
{
    if (failure && failure->entry.isEmpty()) {
        failure->entry = entry;
        failure->code = code;
    }
}

// Empties a folder tree on up to eight threads. Each folder is a job: opened through its parent, listed, its
// other entries deleted through it, its sub-folders queued as jobs of their own; the last of a folder's jobs
// to finish deletes it through its parent, whose descriptor stays open until then. The calling thread works
// too and starts helpers only once two folders wait, so a small tree stays on one thread. An entry that cannot
// go leaves its folders in place; the rest goes on. stop is asked before each entry, one call at a time.
class TreeRemoval {
public:
    TreeRemoval(const std::function<bool()>& stop, const Platform::AttributeForgetBatch& batch,
        TreeRemovalFailure* failure, const std::string& spared)
        : m_stop(stop)
        , m_batch(batch)
        , m_failure(failure)
        , m_spared(spared)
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
        std::string name; // in the parent, its exact bytes
        QString path;
        Platform::FolderDescriptor descriptor;
        std::atomic<int> holds { 1 }; // its own listing plus each queued sub-folder not yet gone
        std::atomic<bool> failed { false };
    };

    // Only the first entry that stayed is named: the one that kept its folders.
    void stayed(Folder* folder, const QString& entry, uint32_t code)
    {
        folder->failed = true;
        const std::lock_guard lock(m_failureMutex);
        noteFailure(m_failure, entry, code);
    }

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
            const uint32_t opened = Platform::openChildFolderWritable(
                folder->parent->descriptor, folder->name, entry, &folder->descriptor);
            if (opened == Platform::Error::Success)
                removeContents(folder);
            else
                stayed(folder, folder->path, opened);
        }
        release(folder);
    }

    // Deletes what the open folder holds, relative to it, and queues its sub-folders; goes on after a failure.
    void removeContents(Folder* folder)
    {
        // Names are acted on as the bytes listed, never decoded and encoded again: one that is not valid
        // UTF-8 still names exactly its entry.
        std::vector<Platform::RawFolderChild> children;
        if (const uint32_t listed = Platform::listFolderChildrenRaw(folder->descriptor, &children))
            stayed(folder, folder->path, listed);
        for (Platform::RawFolderChild& child : children) {
            if (!folder->parent && !m_spared.empty() && child.name == m_spared)
                continue;
            const QString path = folder->path + QLatin1Char('/') + QString::fromUtf8(child.name);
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
            if (stopped()) {
                folder->failed = true;
                continue;
            }
            if (const uint32_t code = deleteClearingReadOnly(
                    child.kind, [&] { return Platform::deleteFolderChild(folder->descriptor, child.name, entry); },
                    [&] { return Platform::clearChildReadOnly(folder->descriptor, child.name, entry); }))
                stayed(folder, path, code);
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
        if (folder->failed)
            parent->failed = true;
        else if (const uint32_t code = Platform::deleteFolderChild(parent->descriptor, folder->name, entry))
            stayed(parent, folder->path, code);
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
    TreeRemovalFailure* const m_failure;
    const std::string& m_spared; // an entry of the tree's own folder left to the caller
    std::mutex m_failureMutex;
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

bool removeTreeNoFollow(
    const QString& path, const std::function<bool()>& stop, TreeRemovalFailure* failure, const std::string& lastEntry)
{
    if (failure)
        *failure = {};
    if (stop && stop())
        return false;
    const std::wstring entry = wide(path);
    const Platform::EntryKind kind = Platform::entryKind(entry);
    uint32_t code = Platform::Error::Success;
    switch (kind) {
    case Platform::EntryKind::Missing:
        return true;
    case Platform::EntryKind::DirectoryLink:
        code = Platform::removeDirectory(entry);
        break;
    case Platform::EntryKind::Directory: {
        Platform::FolderDescriptor folder;
        code = Platform::openFolderAsItselfWritable(entry, &folder);
        if (code != Platform::Error::Success)
            break;
        const Platform::AttributeForgetBatch forgetting;
        if (!TreeRemoval(stop, forgetting, failure, lastEntry).empty(std::move(folder), path))
            return false;
        if (!lastEntry.empty()
            && !removeTreeNoFollow(path + QLatin1Char('/') + QString::fromUtf8(lastEntry), stop, failure))
            return false;
        code = Platform::removeDirectory(entry);
        break;
    }
    default:
        // A lone file: the path is all there is to act on, and setFileAttributes never follows a link at it.
        code = deleteClearingReadOnly(
            kind, [&] { return Platform::deleteFile(entry); },
            [&] { return Platform::setFileAttributes(entry, Platform::FileAttribute::Normal); });
    }
    if (code == Platform::Error::Success)
        return true;
    noteFailure(failure, path, code);
    return false;
}

} // namespace UpdateCore
