#pragma once

#include <QString>

// The entries of an attribute store database; 0 when there is none.
int attributeStoreEntries(const QString& path);

// The attribute store this process writes under a state root: the machine's as root, the user's otherwise.
QString ownAttributeStore(const QString& stateRoot);

// Adds an entry to an existing attribute store database, as the platform would write it for the object of that
// device (major << 32 | minor), inode and birth time; false when it could not.
bool addAttributeStoreEntry(const QString& path, quint64 device, quint64 inode, qint64 birthSeconds,
    quint32 birthNanoseconds, quint32 attributes);
