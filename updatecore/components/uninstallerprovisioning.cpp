/*
 * Puts the uninstaller into an installation root in steps: deploy under a temporary name,
 * validate, move to the final name, then hash. An uninstaller already there is not touched until
 * the new copy has passed validation. The result is filled only on success, and each failure exit
 * first tries to delete the staged copy.
 */
#include "uninstallerprovisioning.h"

#include "embeddedpayloads.h"
#include "hashverifier.h"
#include "installedexecutable.h"
#include "operationerror.h"

#include <platform/fileops.h>
#include <product/productnames.h>

#include <QDateTime>
#include <QDir>
#include <QThread>

namespace UpdateCore {
namespace {

// The number of entries is also the number of move attempts. The last pause runs too, so a
// complete failure waits 200 + 400 + 600 + 800 = 2000 ms.
constexpr unsigned long kMovePausesMs[] = { 200, 400, 600, 800 };

void deleteIfPresent(const QString& path)
{
    Platform::deleteFile(path.toStdWString());
}

} // namespace

bool provisionTrustedUninstaller(const QString& installRoot, UninstallerProvisioningResult* result, QString* error,
    const QString& fallbackSource, const std::function<void(unsigned long)>& sleepHook)
{
    if (result)
        *result = UninstallerProvisioningResult();
    if (error)
        error->clear();

    const QDir root(installRoot);
    const QString finalPath = root.filePath(QString::fromWCharArray(Product::kUninstallerExecutableName));
    // The UTC time down to the millisecond makes the name, as in
    // ".uninstall-staged-20250131120000123.exe". Staging in the root itself keeps the later move
    // within one folder.
    const QString stagedPath
        = root.filePath(QStringLiteral(".uninstall-staged-%1.exe")
                            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"))));
    const QString source = fallbackSource.trimmed().isEmpty()
        ? supportBinaryPath(QString::fromWCharArray(Product::kUninstallerExecutableName))
        : fallbackSource.trimmed();

    QString deployError;
    if (!deploySupportBinary(EmbeddedPayload::Uninstaller, source, stagedPath, &deployError)) {
        deleteIfPresent(stagedPath);
        return fail(error, deployError);
    }

    QString validationError;
    if (!validateInstalledExecutableFile(stagedPath, &validationError)) {
        deleteIfPresent(stagedPath);
        const QString text = QStringLiteral("The staged uninstaller is not a valid Windows executable.");
        return fail(error, validationError.isEmpty() ? text : text + QLatin1Char('\n') + validationError);
    }

    const std::wstring staged = stagedPath.toStdWString();
    const std::wstring target = finalPath.toStdWString();
    for (const unsigned long pause : kMovePausesMs) {
        // Looked up anew in each round, since an earlier round may already have removed the old
        // file.
        if (Platform::entryKind(target) != Platform::EntryKind::Missing) {
            setExecutablePermissions(finalPath);
            Platform::deleteFile(target);
        }
        bool moved = Platform::moveFile(staged, target, Platform::MoveFlag::ReplaceExisting) == 0;
        // A second way to the same end within the round, tried before any pause.
        if (!moved)
            moved = Platform::renameEntry(staged, target) == 0;
        if (moved) {
            setExecutablePermissions(finalPath);
            deleteIfPresent(stagedPath);
            // Hashes the file at its final path, so the reported value describes what was really
            // put in place. Without a hash the file is removed and the call fails.
            const QString hash = HashVerifier::computeSha256(finalPath);
            if (hash.isEmpty()) {
                deleteIfPresent(finalPath);
                return fail(error, QStringLiteral("The uninstaller hash could not be computed safely."));
            }
            if (result) {
                result->uninstallerPath = finalPath;
                result->uninstallerSha256 = hash;
            }
            return true;
        }
        if (sleepHook)
            sleepHook(pause);
        else
            QThread::msleep(pause);
    }
    deleteIfPresent(stagedPath);
    return fail(error, QStringLiteral("The uninstaller could not be prepared correctly."));
}

} // namespace UpdateCore
