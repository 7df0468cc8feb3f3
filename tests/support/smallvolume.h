#pragma once

#include <QByteArray>
#include <QString>

// A small tmpfs volume mounted at a folder for the life of the object (root only; the folder is
// created when missing). size is tmpfs's "size=" text ("16m", or bytes).
class SmallVolume {
public:
    SmallVolume(const QString& folder, const QByteArray& size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool isMounted() const { return m_mounted; }

private:
    QString m_folder;
    bool m_mounted = false;
};

// A bind mount of one folder at another for the life of the object (root only; the target is created when
// missing): the same device reached through a second mount, across which a rename is refused.
class BindMount {
public:
    BindMount(const QString& source, const QString& target);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool isMounted() const { return m_mounted; }

private:
    QString m_target;
    bool m_mounted = false;
};
