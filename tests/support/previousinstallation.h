#pragma once

#include <QString>

// A previous installation as its backup folder holds it, with the entries a removal or a restore has to take
// as themselves: hidden and system files, a read-only file, empty folders, links to a file, to a folder and
// to nothing.
void writePreviousInstallation(const QString& folder);
