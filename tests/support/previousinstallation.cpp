/*
 * Fills a folder with a fixed set of files, folders and links, using Sandbox::writeFile for the
 * contents and Qt and platform calls for the attributes.
 */
#include "previousinstallation.h"

#include "sandbox.h"

#include <platform/fileattributes.h>

#include <QDir>
#include <QFile>

void writePreviousInstallation(const QString& folder)
{
    // The explicit length keeps the zero byte and the text behind it: 11 + 1 + 5 = 17.
    Sandbox::writeFile(folder + QStringLiteral("/Zentrova.exe"), QByteArray("MZ previous\0build", 17));
    Sandbox::writeFile(folder + QStringLiteral("/lib/deep/data.bin"), QByteArray(70000, '\x5a'));
    Sandbox::writeFile(folder + QStringLiteral("/.settings"), "hidden by name");
    Sandbox::writeFile(folder + QStringLiteral("/boot.ini"), "system file");
    Platform::setFileAttributes((folder + QStringLiteral("/boot.ini")).toStdWString(),
        Platform::FileAttribute::Hidden | Platform::FileAttribute::System);
    Sandbox::writeFile(folder + QStringLiteral("/readonly.txt"), "keep me");
    QFile::setPermissions(folder + QStringLiteral("/readonly.txt"), QFile::ReadOwner | QFile::ReadGroup);
    QDir().mkpath(folder + QStringLiteral("/empty/inner"));
    // The targets are relative and resolve from the folder holding the link, so the links still
    // work after the whole folder is moved.
    QFile::link(QStringLiteral("Zentrova.exe"), folder + QStringLiteral("/current.exe"));
    QFile::link(QStringLiteral("lib/deep"), folder + QStringLiteral("/deeplink"));
    QFile::link(QStringLiteral("gone.txt"), folder + QStringLiteral("/dangling"));
}
