#pragma once

#include <QString>
#include <QStringList>

enum class TreeDetail { Sha256, Content };

// Everything below a folder, sorted, for comparing trees before and after an operation:
// "relative/" for folders, "relative->target" for links, "relative|" for other entries that are not
// files (never opened: a FIFO would block), and "relative=" with the file's SHA-256 or its content.
QStringList treeOf(const QString& root, TreeDetail detail = TreeDetail::Sha256);
