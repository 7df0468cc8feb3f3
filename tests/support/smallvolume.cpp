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
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}
