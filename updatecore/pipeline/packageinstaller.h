#pragma once

#include "checkedinstallroot.h"
#include "installationstate.h"
#include "installerfileops.h"
#include "manifestparser.h"

#include <QObject>
#include <QString>

#include <functional>

namespace UpdateCore {

// Applies a downloaded, verified package to an installation folder in place: stages and checks
// it, closes the running application, renames the installation to a sibling backup, copies the
// new files in, carries user data over and puts the backup back on any later failure.
class PackageInstaller : public QObject {
    Q_OBJECT

public:
    struct Context {
        AppManifest manifest;
        QString packagePath;
        // The installation folder, checked by the caller (an unchecked one is refused); an update
        // renames only the folder that was checked to its backup.
        CheckedInstallRoot installRoot;
        QString runningExecutablePath;
        QString stagingRoot; // empty: the runtime "Staging" folder
        bool requireExistingInstallation = false;
        bool closeRunningApp = true;
        bool allowForceTerminate = false;
        int gracefulCloseTimeoutMs = 30000;
        std::function<bool()> cancel;
        // Called once the package is unpacked and checked: from then on nothing reads it.
        std::function<void()> staged;
        // The installation record before the update; when found, the update journal is kept in
        // its scope's "Status" folder from before the backup rename until the backup is back.
        InstallationState previousRecord;
    };

    explicit PackageInstaller(QObject* parent = nullptr);

    bool execute(const Context& context, QString* error = nullptr);

    // The backup folder the last execute() created and left in place, or empty.
    QString lastBackupPath;

    // The size of the uninstaller the caller writes into the root after the update; empty means
    // the one this program provisions.
    std::function<qint64()> uninstallerBytes;
    // How long the backup rename and the restore rename are tried again while the folder is in use,
    // and how the tries wait (empty: a real sleep).
    int busyRenameTimeoutMs = InstallerFileOps::kBusyRenameTimeoutMs;
    std::function<void(int ms)> busyRenameSleep;

    // checkUnpackedSize, when set, judges the sizes the archive lists before anything is unpacked, in whole
    // blocks of blockSize (ZipExtractor::checkUnpackedSize).
    bool extractToStaging(const QString& zipPath, const QString& stagingFolder, const std::function<bool()>& cancel,
        QString* error, const std::function<bool(qint64 unpackedBytes, QString* error)>& checkUnpackedSize = {},
        quint64 blockSize = 1);
    // The folder of the package that holds the main executable, or empty; foundName receives the
    // executable's name as it is on disk.
    QString locatePackageRoot(const QString& stagingFolder, const QString& exeName, QString* foundName = nullptr) const;

signals:
    void statusMessage(const QString& message);
    void extractProgress(int percent);
    void extractingFile(const QString& fileName);

private:
    struct Replacement;

    // The stages of execute(), in the order of the run.
    bool checkInstallRoot(const Context& context, QString* root, QString* error) const;
    bool stagePackage(const Context& context, const QString& root, QString* staging, QString* packageRoot,
        InstallerFileOps::WholeFolders* wholeFolders, QString* error);
    bool closeRunningApplication(const Context& context, const QString& root, const QString& staging, QString* error);
    bool backUpInstallation(const Context& context, Replacement& run, QString* error);
    bool replaceFiles(const Context& context, Replacement& run, QString* error);
    bool keepUserData(Replacement& run, QString* error);
    // The rollback of a failed or stopped replacement.
    bool restoreBackup(Replacement& run);
    bool restoreBackupAfterStop(Replacement& run);
    qint64 uninstallerSize() const;
    InstallerFileOps::BusyRetry busyRetry() const;
};

} // namespace UpdateCore
