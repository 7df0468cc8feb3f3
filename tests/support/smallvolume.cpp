/*
 * Mounts a size-limited tmpfs or a bind mount in the constructor and detaches it in the
 * destructor, with m_mounted making sure that only a mount that succeeded is undone.
 */
#include "smallvolume.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>

SmallVolume::SmallVolume(const QString& folder, const QByteArray& size)
    : m_folder(folder)
{
    QDir().mkpath(folder);
    m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, ("size=" + size).constData()) == 0;
}

SmallVolume::~SmallVolume()
{
    // MNT_DETACH removes the mount from the tree at once even while files on it are open, where a
    // plain unmount would fail as busy.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

BindMount::BindMount(const QString& source, const QString& target)
    : m_target(target)
{
    QDir().mkpath(source);
    QDir().mkpath(target);
    m_mounted = ::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr, MS_BIND,
                    nullptr)
        == 0;
}

BindMount::~BindMount()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_target).constData(), MNT_DETACH);
}
