#pragma once

#include <QString>

// The entries of an attribute store database; 0 when there is none.
int attributeStoreEntries(const QString& path);
