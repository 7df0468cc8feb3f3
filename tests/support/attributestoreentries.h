#pragma once

#include <QString>

// The entries of an attribute store database; 0 when there is none.
int attributeStoreEntries(const QString& path);

// The attribute store this process writes under a state root: the machine's as root, the user's otherwise.
QString ownAttributeStore(const QString& stateRoot);
