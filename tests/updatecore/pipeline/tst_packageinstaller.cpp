#include "helperprogram.h"
#include "installerfileops.h"
#include "packageinstaller.h"
#include "rawtree.h"
#include "sandbox.h"
#include "smallvolume.h"
#include "treelisting.h"
#include "treeremoval.h"
#include "updatejournal.h"
#include "updatelogmessages.h"
#include "zipwriter.h"

#include <platform/faults.h>
#include <platform/fileops.h>
#include <platform/volumes.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTest>

#include <climits>
#include <memory>

#include <unistd.h>

using UpdateCore::PackageInstaller;

namespace {

const QByteArray& helperBytes()
{
    static const QByteArray bytes = Sandbox::readFile(QStringLiteral(ZENTROVA_TEST_HELPER));
    return bytes;
}

// The product as the package ships it: version 2.0.0.
const QByteArray& newExeBytes()
{
    static const QByteArray bytes = HelperProgram::bytesWithFileVersion(QStringLiteral("2.0.0.0"));
    return bytes;
}

class Fixture {
public:
    // With rootVolumeSize, "Program Files" is a small volume of its own that also holds the staging folder.
    explicit Fixture(const QByteArray& rootVolumeSize = {}, const QString& rootName = QStringLiteral("Zentrova"))
    {
        root = sandbox.path("Program Files/" + rootName);
        staging = sandbox.path("runtime/Staging");
        if (!rootVolumeSize.isEmpty()) {
            volume = std::make_unique<SmallVolume>(sandbox.path("Program Files"), rootVolumeSize);
            staging = sandbox.path("Program Files/Staging");
        }
        Sandbox::writeFile(root + "/Zentrova.exe", helperBytes());
        QFile::setPermissions(root + "/Zentrova.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Sandbox::writeFile(root + "/old.dll", "old dll");
        Sandbox::writeFile(root + "/Profiles/default/prefs.json", "my prefs");
        Sandbox::writeFile(root + "/Config/user.json", "my overrides");
        Sandbox::writeFile(root + "/Config/app.json", "old app config");
        Sandbox::writeFile(root + "/Logs/app.log", "old log");

        static const QByteArray packageBytes = [] {
            ZipWriter zip;
            zip.addDirectory("Zentrova-2.0/");
            zip.addFile("Zentrova-2.0/Zentrova.exe", newExeBytes(), 0755);
            zip.addFile("Zentrova-2.0/new.dll", "new dll");
            zip.addFile("Zentrova-2.0/Config/app.json", "new app config");
            zip.addFile("readme-outside-root.txt", "not copied");
            return zip.bytes();
        }();
        package = sandbox.path("download/package.zip");
        Sandbox::writeFile(package, packageBytes);

        context.manifest.appName = "Zentrova";
        context.manifest.version = "2.0.0";
        context.manifest.mainExe = "Zentrova.exe";
        context.manifest.mainExeSha256
            = QString::fromLatin1(QCryptographicHash::hash(newExeBytes(), QCryptographicHash::Sha256).toHex());
        context.packagePath = package;
        setRoot(root);
        context.stagingRoot = staging;
        context.requireExistingInstallation = true;
        context.gracefulCloseTimeoutMs = 1000;
    }

    // The root as the service hands it over: checked once, before the installer runs.
    void setRoot(const QString& path)
    {
        context.installRoot = {};
        UpdateCore::CheckedInstallRoot::check(path, &context.installRoot);
    }

    QStringList stagingEntries() const { return QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    Sandbox sandbox;
    std::unique_ptr<SmallVolume> volume;
    QString root;
    QString staging;
    QString package;
    PackageInstaller::Context context;
};

// A package holding the fixture's files plus what add puts in.
QByteArray packageWith(const std::function<void(ZipWriter&)>& add)
{
    ZipWriter zip;
    zip.addDirectory("Zentrova-2.0/");
    zip.addFile("Zentrova-2.0/Zentrova.exe", newExeBytes(), 0755);
    zip.addFile("Zentrova-2.0/new.dll", "new dll");
    add(zip);
    return zip.bytes();
}

// The bytes the free-space check counts for the fixture: the sizes the archive lists, the user data the
// backup gives back, and the uninstaller size the tests give the installer.
constexpr qint64 kMargin = 64 * 1024 * 1024;
constexpr qint64 kUninstallerBytes = 64 * 1024;
// The room copies take: whole blocks of the volume a folder lies on.
qint64 blockSizeAt(const QString& folder)
{
    uint64_t blockSize = 1;
    Platform::volumeBlockSize(folder.toStdWString(), &blockSize);
    return qint64(blockSize);
}
qint64 inBlocks(qint64 length, qint64 blockSize)
{
    return (length + blockSize - 1) / blockSize * blockSize;
}
// The room the archive's listing says the fixture's package takes unpacked: its top folder, the executable and
// three small files, each in whole blocks.
qint64 fixtureListedBytes(qint64 blockSize)
{
    return blockSize + inBlocks(newExeBytes().size(), blockSize) + 3 * blockSize;
}
// The fixture's user data as copied into the new root: the two folders the package does not bring (Profiles,
// Profiles/default), a block each; its two small files, the caller's own, are linked from the backup.
qint64 fixtureUserDataBytes(qint64 blockSize)
{
    return 2 * blockSize;
}

// One installation while the product runs from the root, which the update closes: whether it still ran when
// the installer returned tells whether the update went as far as closing it.
struct RunWithProduct {
    bool started = false;
    bool installed = false;
    bool productRan = false;
    QString error;
};
RunWithProduct executeWhileProductRuns(const Fixture& fixture)
{
    RunWithProduct run;
    QProcess product;
    run.started = HelperProgram::start(&product, fixture.root + "/Zentrova.exe", { "product", "visible" }, true);
    if (!run.started)
        return run;
    PackageInstaller installer;
    installer.uninstallerBytes = [] { return kUninstallerBytes; };
    run.installed = installer.execute(fixture.context, &run.error);
    run.productRan = product.state() == QProcess::Running;
    product.kill();
    product.waitForFinished(60000);
    return run;
}

QString dataSize(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat);
}

} // namespace

class TestPackageInstaller : public QObject {
    Q_OBJECT

private slots:
    void inPlaceUpdate()
    {
        Fixture fixture;
        const QStringList oldTree = treeOf(fixture.root);
        PackageInstaller installer;
        QStringList stages;
        connect(&installer, &PackageInstaller::statusMessage, this, [&](const QString& s) { stages.append(s); });
        QString error;
        QVERIFY2(installer.execute(fixture.context, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(
            stages, (QStringList { "staging package", "closing running app", "backup created", "files replaced" }));

        const QString backup = installer.lastBackupPath;
        QVERIFY(QFileInfo(backup).fileName().startsWith("Zentrova.backup."));
        QCOMPARE(QFileInfo(backup).fileName().size(), QStringLiteral("Zentrova.backup.").size() + 17);
        QCOMPARE(QFileInfo(backup).absolutePath(), QFileInfo(fixture.root).absolutePath());
        QCOMPARE(treeOf(backup), oldTree);

        QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
        QVERIFY(!QFile::exists(fixture.root + "/old.dll"));
        QVERIFY(!QFile::exists(fixture.root + "/readme-outside-root.txt"));
        QVERIFY(!QFile::exists(fixture.root + "/Logs"));
        QCOMPARE(Sandbox::readFile(fixture.root + "/Config/app.json"), QByteArray("new app config"));
        QCOMPARE(Sandbox::readFile(fixture.root + "/Config/user.json"), QByteArray("my overrides"));
        QCOMPARE(Sandbox::readFile(fixture.root + "/Profiles/default/prefs.json"), QByteArray("my prefs"));
        QVERIFY(fixture.stagingEntries().isEmpty());

        const QStringList log = updateLogMessages();
        QVERIFY(log.contains("hash verified: staged main executable"));
        QVERIFY(log.contains("backup created: " + backup));
        QCOMPARE(log.last(), QStringLiteral("files replaced"));
    }

    void firstInstallation()
    {
        Fixture fixture;
        fixture.context.requireExistingInstallation = false;
        fixture.setRoot(fixture.sandbox.path("Program Files/Fresh"));
        PackageInstaller installer;
        QString error;
        QVERIFY2(installer.execute(fixture.context, &error), qPrintable(error));
        QVERIFY(installer.lastBackupPath.isEmpty());
        QCOMPARE(Sandbox::readFile(fixture.context.installRoot.path() + "/new.dll"), QByteArray("new dll"));

        // A folder holding only a hidden file is not empty.
        Sandbox::writeFile(fixture.sandbox.path("Program Files/Used/.hidden"), "x");
        fixture.setRoot(fixture.sandbox.path("Program Files/Used"));
        QVERIFY(!installer.execute(fixture.context, &error));
        QCOMPARE(error,
            QStringLiteral("The selected install folder already contains files or folders.\n\nChoose a new "
                           "or empty dedicated folder for Zentrova and try again."));
    }

    void failuresBeforeBackupLeaveInstallationUntouched_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        // The gate refuses the root before the installer sees it; the installer refuses a root that
        // was not checked.
        QTest::newRow("unsafe root") << "unsafe root"
                                     << "The install path is not safe for automatic replacement.";
        QTest::newRow("wrong executable") << "wrong executable"
                                          << "The existing installation does not contain the expected Zentrova "
                                             "executable, so a safe in-place update cannot continue.";
        QTest::newRow("unusable installation") << "unusable installation"
                                               << "\n\nA safe in-place update cannot continue.";
        QTest::newRow("bad archive") << "bad archive"
                                     << "ZIP archive validation failed.";
        QTest::newRow("missing executable") << "missing executable"
                                            << "The extracted package does not contain Other.exe.";
        QTest::newRow("hash mismatch") << "hash mismatch"
                                       << "The staged executable failed SHA256 verification.";
        QTest::newRow("no space") << "no space"
                                  << "There is not enough free space in the selected install location.";
        QTest::newRow("application stays")
            << "application stays"
            << "Zentrova did not close before the allowed timeout, and force termination "
               "is disabled by update policy.";
        QTest::newRow("cancelled") << "cancelled"
                                   << "Installation was cancelled.";
        QTest::newRow("version mismatch")
            << "version mismatch"
            << "The staged executable's file version (2.0.0.0) does not match the version the update manifest "
               "names (99.0.0).";
        // Windows keeps a running program's folder in place; so does the stand-in.
        QTest::newRow("application left running") << "application left running"
                                                  << "Failed to create backup before replacing installation files.";
        QTest::newRow("snapshot fails") << "snapshot fails"
                                        << "Failed to create backup before replacing installation files.";
        // The backup "<name>.backup.<stamp>" cannot exist beside a root whose name takes all 255 bytes.
        QTest::newRow("backup name too long") << "backup name too long"
                                              << "The installation folder's name is too long for its backup: the "
                                                 "backup beside %1 would need a name of 280 bytes, and its volume "
                                                 "allows at most 255.";
    }

    void failuresBeforeBackupLeaveInstallationUntouched()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        const bool longName = failure == "backup name too long";
        Fixture fixture({}, longName ? QString(255, QLatin1Char('Z')) : QStringLiteral("Zentrova"));
        PackageInstaller installer;
        std::unique_ptr<QProcess> product;
        if (longName) {
            message = message.arg(QDir::toNativeSeparators(fixture.root));
            product = std::make_unique<QProcess>();
            QVERIFY(
                HelperProgram::start(product.get(), fixture.root + "/Zentrova.exe", { "product", "visible" }, true));
        } else if (failure == "unsafe root") {
            QString checkError;
            fixture.context.installRoot = {};
            QVERIFY(!UpdateCore::CheckedInstallRoot::check(
                QFileInfo(fixture.root).absolutePath(), &fixture.context.installRoot, &checkError)); // "Program Files"
            QCOMPARE(checkError,
                QStringLiteral("The selected folder is a sensitive Windows path and cannot be used for installation."));
        } else if (failure == "wrong executable") {
            fixture.context.manifest.mainExe = "Other.exe";
            fixture.context.runningExecutablePath = fixture.root + "/Zentrova.exe";
        } else if (failure == "unusable installation") {
            fixture.context.manifest.mainExe = "Missing.exe";
        } else if (failure == "bad archive") {
            Sandbox::writeFile(fixture.package, "not a zip at all");
        } else if (failure == "missing executable") {
            fixture.context.manifest.mainExe = "Other.exe";
            Sandbox::writeFile(fixture.root + "/Other.exe", helperBytes());
        } else if (failure == "hash mismatch") {
            fixture.context.manifest.mainExeSha256 = QString(64, QLatin1Char('0'));
        } else if (failure == "no space") {
            Platform::Faults::add("volume.availableBytes", 1024, false, (fixture.sandbox.root() + "*").toStdWString());
        } else if (failure == "application stays") {
            product = std::make_unique<QProcess>();
            QVERIFY(HelperProgram::start(product.get(), fixture.root + "/Zentrova.exe", { "product", "hidden" }, true));
        } else if (failure == "cancelled") {
            fixture.context.cancel = [] { return true; };
        } else if (failure == "version mismatch") {
            fixture.context.manifest.version = "99.0.0";
        } else if (failure == "application left running" || failure == "snapshot fails") {
            installer.busyRenameSleep = [](int) {};
            fixture.context.closeRunningApp = failure == "snapshot fails";
            if (fixture.context.closeRunningApp)
                Platform::Faults::add("process.snapshot", 4, true);
            product = std::make_unique<QProcess>();
            QVERIFY(
                HelperProgram::start(product.get(), fixture.root + "/Zentrova.exe", { "product", "visible" }, true));
        }
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(fixture.stagingEntries().isEmpty());
        QVERIFY(!QDir(QFileInfo(fixture.root).absolutePath()).entryList().join(' ').contains(".backup."));
        if (failure == "version mismatch") {
            QCOMPARE(updateLogMessages().last(),
                QStringLiteral("update failed: staged main executable version mismatch | file_version=2.0.0.0 | "
                               "manifest_version=99.0.0"));
        }
        if (longName) {
            // Refused before anything began: the product was never asked to close, nothing was staged.
            QCOMPARE(error, message);
            QVERIFY(product->state() == QProcess::Running);
            QVERIFY(updateLogMessagesContaining("graceful close requested").isEmpty());
            QVERIFY(updateLogMessagesContaining("staging package").isEmpty());
        }
        if (failure == "application left running" || failure == "snapshot fails") {
            QCOMPARE(
                error, message + "\nThe process cannot access the file because it is being used by another process.");
            QVERIFY(product->state() == QProcess::Running);
            QCOMPARE(updateLogMessages().last(), QStringLiteral("update failed: backup creation failed"));
        }
        if (product) {
            product->kill();
            product->waitForFinished(60000);
        }
        if (failure == "no space") {
            QVERIFY(error.contains("Folder: " + QDir::toNativeSeparators(fixture.root)));
            QVERIFY(error.contains("Available: 1.00 KiB"));
            QVERIFY(error.contains("\nNeeded: ")
                && error.endsWith(" MiB\n\nFree up space or choose another install "
                                  "folder and try again."));
        }
    }

    // Archives a hostile publisher or server could send. A refused one leaves the installation
    // byte for byte as it was; a link entry is left out of the copy and named in the log.
    // The root is checked once, long before the backup rename: whatever took the checked folder's
    // place by then (another folder, a link to it) is never renamed, and nothing is changed.
    void onlyTheCheckedFolderGoesToTheBackup_data()
    {
        QTest::addColumn<bool>("whileStaging");
        QTest::addColumn<bool>("link");
        QTest::newRow("another folder before the run") << false << false;
        QTest::newRow("a link to the checked folder before the run") << false << true;
        QTest::newRow("another folder while staging") << true << false;
        QTest::newRow("a link to the checked folder while staging") << true << true;
    }

    void onlyTheCheckedFolderGoesToTheBackup()
    {
        QFETCH(bool, whileStaging);
        QFETCH(bool, link);
        Fixture fixture;
        const QString checked = fixture.sandbox.path("Program Files/Checked");
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);
        bool swapped = false;
        const auto swap = [&] {
            swapped = QDir().rename(fixture.root, checked)
                && (link ? QFile::link(checked, fixture.root)
                         : Sandbox::writeFile(fixture.root + "/Zentrova.exe", helperBytes()));
        };
        if (whileStaging)
            fixture.context.staged = swap;
        else
            swap();
        const QStringList placed = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY(swapped);
        QCOMPARE(error,
            QStringLiteral("The install folder %1 is no longer the folder that was checked.")
                .arg(QDir::toNativeSeparators(fixture.root)));
        QCOMPARE(treeOf(checked, TreeDetail::Content), before);
        QCOMPARE(QFileInfo(fixture.root).isSymLink(), link);
        if (!whileStaging)
            QCOMPARE(treeOf(fixture.root, TreeDetail::Content), placed);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(fixture.stagingEntries().isEmpty());
        QVERIFY(!QDir(QFileInfo(fixture.root).absolutePath()).entryList().join(' ').contains(".backup."));
    }

    void hostileArchives_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // empty: the update succeeds
        QTest::newRow("control character") << "control character"
                                           << "Unsafe ZIP entry blocked: Zentrova-2.0/a\\001b.txt";
        QTest::newRow("newline") << "newline"
                                 << "Unsafe ZIP entry blocked: Zentrova-2.0/a\\nb.txt";
        QTest::newRow("escape") << "escape"
                                << "Unsafe ZIP entry blocked: Zentrova-2.0/a\\033[2Jb.txt";
        QTest::newRow("delete") << "delete"
                                << "Unsafe ZIP entry blocked: Zentrova-2.0/a\\177b.txt";
        QTest::newRow("link entry") << "link entry"
                                    << "";
        QTest::newRow("link as main executable") << "link as main executable"
                                                 << "The extracted package does not contain Zentrova.exe.";
        QTest::newRow("folder link on the path") << "folder link on the path"
                                                 << "The extracted package does not contain Zentrova.exe.";
        QTest::newRow("tar named .zip") << "tar named .zip"
                                        << "ZIP archive validation failed.";
        // The tool would ask for the passphrase; the extraction fails at once instead of at its time-out.
        QTest::newRow("encrypted entry") << "encrypted entry"
                                         << "The update package holds encrypted entries, which cannot be installed.";
        QTest::newRow("listed size over a small volume")
            << "listed size over a small volume"
            << "There is not enough free space in the selected install location.\n\nFolder: ";
        // Sizes a listing claims are summed without overflow: past what any volume holds, they are refused too.
        QTest::newRow("listed sizes of a pebibyte") << "listed sizes of a pebibyte"
                                                    << "There is not enough free space in the selected install "
                                                       "location.\n\nFolder: ";
        QTest::newRow("listed sizes that would overflow") << "listed sizes that would overflow"
                                                          << "There is not enough free space in the selected install "
                                                             "location.\n\nFolder: ";
    }

    void hostileArchives()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        Fixture fixture;
        // Where a link would lead: a genuine executable that must never be installed from there.
        const QString elsewhere = fixture.sandbox.path("elsewhere");
        QVERIFY(Sandbox::writeFile(elsewhere + "/Zentrova.exe", newExeBytes()));
        QVERIFY(Sandbox::writeFile(elsewhere + "/new.dll", "new dll"));
        std::unique_ptr<SmallVolume> volume;
        QByteArray package;
        if (kind == "control character") {
            package = packageWith([](ZipWriter& zip) {
                zip.addFile("Zentrova-2.0/a\x01"
                            "b.txt",
                    "x");
            });
        } else if (kind == "newline") {
            package = packageWith([](ZipWriter& zip) { zip.addFile("Zentrova-2.0/a\nb.txt", "x"); });
        } else if (kind == "escape") {
            package = packageWith([](ZipWriter& zip) { zip.addFile("Zentrova-2.0/a\x1b[2Jb.txt", "x"); });
        } else if (kind == "delete") {
            package = packageWith([](ZipWriter& zip) {
                zip.addFile("Zentrova-2.0/a\x7f"
                            "b.txt",
                    "x");
            });
        } else if (kind == "link entry") {
            package = packageWith([](ZipWriter& zip) { zip.addSymlink("Zentrova-2.0/docs", "/etc"); });
        } else if (kind == "link as main executable") {
            ZipWriter zip;
            zip.addDirectory("Zentrova-2.0/");
            zip.addSymlink("Zentrova-2.0/Zentrova.exe", QFile::encodeName(elsewhere + "/Zentrova.exe"));
            zip.addFile("Zentrova-2.0/new.dll", "new dll");
            package = zip.bytes();
        } else if (kind == "folder link on the path") {
            ZipWriter zip;
            zip.addSymlink("Zentrova-2.0", QFile::encodeName(elsewhere));
            package = zip.bytes();
        } else if (kind == "tar named .zip") {
            // A real tar archive of a complete package, which the tool would unpack as readily.
            QVERIFY(Sandbox::writeFile(fixture.sandbox.path("tar/Zentrova-2.0/Zentrova.exe"), helperBytes()));
            QCOMPARE(QProcess::execute("/usr/bin/bsdtar",
                         { "-cf", fixture.package, "-C", fixture.sandbox.path("tar"), "Zentrova-2.0" }),
                0);
            package = Sandbox::readFile(fixture.package);
            QVERIFY(package.size() > 1024);
        } else if (kind == "encrypted entry") {
            package = packageWith(
                [](ZipWriter& zip) { zip.addEncryptedFile("Zentrova-2.0/licence.dat", "licensed", "passphrase"); });
        } else if (kind == "listed sizes of a pebibyte") {
            package = packageWith(
                [](ZipWriter& zip) { zip.addFileClaimingSize("Zentrova-2.0/huge.bin", "x", quint64(1) << 50); });
        } else if (kind == "listed sizes that would overflow") {
            package = packageWith([](ZipWriter& zip) {
                zip.addFileClaimingSize("Zentrova-2.0/huge1.bin", "x", quint64(1) << 62);
                zip.addFileClaimingSize("Zentrova-2.0/huge2.bin", "x", quint64(1) << 62);
            });
        } else if (kind == "listed size over a small volume") {
            if (geteuid() != 0)
                QSKIP("mounting a small volume needs root");
            volume = std::make_unique<SmallVolume>(fixture.staging, "16m");
            if (!volume->isMounted())
                QSKIP("this machine does not allow mounting a tmpfs volume");
            // About 100 KiB more in the archive, 24 MiB more once unpacked: more than the volume holds.
            package = packageWith(
                [](ZipWriter& zip) { zip.addDeflatedFile("Zentrova-2.0/data.bin", QByteArray(24 * 1024 * 1024, 0)); });
            QVERIFY(package.size() < helperBytes().size() + 1024 * 1024);
        }
        QVERIFY(Sandbox::writeFile(fixture.package, package));
        const QStringList before = treeOf(fixture.root);
        const QStringList elsewhereBefore = treeOf(elsewhere);

        PackageInstaller installer;
        QString error;
        const bool installed = installer.execute(fixture.context, &error);
        QCOMPARE(treeOf(elsewhere), elsewhereBefore);
        QVERIFY(fixture.stagingEntries().isEmpty());
        if (message.isEmpty()) {
            QVERIFY2(installed, qPrintable(error));
            QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
            QCOMPARE(Platform::entryKind((fixture.root + "/docs").toStdWString()), Platform::EntryKind::Missing);
            QCOMPARE(updateLogMessagesContaining("not copied: "), QStringList { "link not copied: docs" });
            return;
        }
        QVERIFY(!installed);
        QVERIFY2(error.startsWith(message), qPrintable(error));
        if (!message.endsWith("Folder: "))
            QCOMPARE(error, message);
        QCOMPARE(treeOf(fixture.root), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        if (kind.startsWith("listed sizes")) {
            // The sum with the margin stays at its bound, past any volume.
            const QString needed = kind.endsWith("pebibyte") ? QStringLiteral("1.00 PiB") : dataSize(LLONG_MAX);
            QVERIFY2(error.contains("\nNeeded: " + needed + "\n"), qPrintable(error));
            QVERIFY(updateLogMessagesContaining("hash verified: staged main executable").isEmpty());
        }
        if (kind == "listed size over a small volume") {
            // Refused from the listing: unpacking would have failed on the full volume with the
            // extraction's own text instead.
            QVERIFY2(error.contains("Folder: " + QDir::toNativeSeparators(fixture.staging) + "\n"), qPrintable(error));
            QVERIFY(updateLogMessages().contains("update failed: install location is out of space"));
        }
    }

    // A stop that arrives while the package is being unpacked ends the unpacking and leaves the root
    // as it was; one that arrives once the backup exists puts the backup back. The unpacking here
    // never ends by itself, so the stop is certain to find it running.
    void cancellationDuringExtractionAndAfterBackup_data()
    {
        QTest::addColumn<bool>("afterBackup");
        QTest::newRow("during extraction") << false;
        QTest::newRow("after the backup") << true;
    }
    void cancellationDuringExtractionAndAfterBackup()
    {
        QFETCH(bool, afterBackup);
        Fixture fixture;
        const QString unpacking = fixture.sandbox.path("fake/unpacking");
        if (!afterBackup) {
            const QString tool = fixture.sandbox.path("fake/tar.sh");
            // Lists with the real tool; unpacking only says that it started, then waits.
            const QByteArray script = "#!/bin/sh\ncase \"$*\" in\n  *-xf*) : > '" + QFile::encodeName(unpacking)
                + "'; exec sleep 60 ;;\n  *) exec /usr/bin/bsdtar \"$@\" ;;\nesac\n";
            QVERIFY(Sandbox::writeFile(tool, script));
            QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            Platform::setStateSetting("tarTool", tool.toStdWString());
        }
        const QString parent = QFileInfo(fixture.root).absolutePath();
        const auto backupExists
            = [&] { return !QDir(parent).entryList({ QStringLiteral("Zentrova.backup.*") }, QDir::Dirs).isEmpty(); };
        bool cancelSeenDuringUnpacking = false;
        fixture.context.cancel = [&] {
            if (afterBackup)
                return backupExists();
            cancelSeenDuringUnpacking = QFile::exists(unpacking);
            return cancelSeenDuringUnpacking;
        };
        const QStringList before = treeOf(fixture.root);

        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        // The extractor's own report of the stop is the text of a stop during unpacking.
        QCOMPARE(error,
            afterBackup ? QStringLiteral("Installation was cancelled.")
                        : QStringLiteral("Package extraction was cancelled."));
        QCOMPARE(treeOf(fixture.root), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(!backupExists());
        // A stop during unpacking leaves the half-unpacked folder to the next run's clean-up.
        if (afterBackup)
            QVERIFY(fixture.stagingEntries().isEmpty());
        else
            QVERIFY(cancelSeenDuringUnpacking);
    }

    // A stop between the unpacking and the backup leaves the root as it was and the staged tree to the next
    // run's leftover clean-up: deleting a large package first would hold the service's stop.
    void stopBeforeTheBackupLeavesStagingToTheNextRun_data()
    {
        QTest::addColumn<QString>("stopOnceLogged");
        QTest::addColumn<QString>("message");
        QTest::newRow("once staged") << "hash verified: staged main executable"
                                     << "Installation was cancelled.";
        QTest::newRow("during the close") << "graceful close requested" << QString();
    }
    void stopBeforeTheBackupLeavesStagingToTheNextRun()
    {
        QFETCH(QString, stopOnceLogged);
        QFETCH(QString, message);
        Fixture fixture;
        fixture.context.gracefulCloseTimeoutMs = 30000;
        QProcess product;
        QVERIFY(HelperProgram::start(&product, fixture.root + "/Zentrova.exe", { "product", "hidden" }, true));
        fixture.context.cancel = [&] { return !updateLogMessagesContaining(stopOnceLogged).isEmpty(); };
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        if (!message.isEmpty())
            QCOMPARE(error, message);
        QVERIFY(!error.isEmpty());
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(QDir(QFileInfo(fixture.root).absolutePath()).entryList({ "Zentrova.backup.*" }).isEmpty());
        QCOMPARE(fixture.stagingEntries().size(), 1);
        QCOMPARE(product.state(), QProcess::Running);
        product.kill();
        product.waitForFinished(60000);
    }

    // The manifest's main executable is a file name, never a pattern: "*", "?" and "[" name only
    // the file spelled so, and the package's Zentrova.exe, which each would match as a pattern,
    // does not count.
    void mainExecutableNameIsLiteral_data()
    {
        QTest::addColumn<QString>("mainExe");
        QTest::addColumn<bool>("packageHoldsTheName");
        QTest::newRow("star") << "Zentrova*.exe" << false;
        QTest::newRow("question mark") << "Zentrov?.exe" << false;
        QTest::newRow("bracket") << "Zentrov[a].exe" << false;
        QTest::newRow("bracket, that very name in the package") << "Zentrov[a].exe" << true;
    }
    void mainExecutableNameIsLiteral()
    {
        QFETCH(QString, mainExe);
        QFETCH(bool, packageHoldsTheName);
        Fixture fixture;
        fixture.context.manifest.mainExe = mainExe;
        Sandbox::writeFile(fixture.root + "/" + mainExe, helperBytes());
        if (packageHoldsTheName) {
            // Beside it another program named Zentrova.exe, which a pattern would take.
            ZipWriter zip;
            zip.addDirectory("Zentrova-2.0/");
            zip.addFile("Zentrova-2.0/Zentrova.exe", helperBytes(), 0755);
            zip.addFile("Zentrova-2.0/" + mainExe.toUtf8(), newExeBytes(), 0755);
            QVERIFY(Sandbox::writeFile(fixture.package, zip.bytes()));
        }
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        QString error;
        const bool installed = installer.execute(fixture.context, &error);
        if (packageHoldsTheName) {
            QVERIFY2(installed, qPrintable(error));
            QCOMPARE(Sandbox::readFile(fixture.root + "/" + mainExe), newExeBytes());
            QCOMPARE(Sandbox::readFile(fixture.root + "/Zentrova.exe"), helperBytes());
        } else {
            QVERIFY(!installed);
            QCOMPARE(error, QStringLiteral("The extracted package does not contain %1.").arg(mainExe));
            QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
            QVERIFY(installer.lastBackupPath.isEmpty());
        }
        QVERIFY(fixture.stagingEntries().isEmpty());
    }

    // The package's main executable must be the version the manifest names, as versions compare: extra zero
    // parts do not count, anything else does, and an executable without a file version matches nothing.
    void stagedVersionMustMatchTheManifest_data()
    {
        QTest::addColumn<QString>("manifestVersion");
        QTest::addColumn<QString>("exeVersion");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("same, shorter") << "2.0"
                                       << "2.0.0.0" << true;
        QTest::newRow("same, four parts") << "2.0.0.0"
                                          << "2.0.0.0" << true;
        QTest::newRow("revision differs") << "2.0.0"
                                          << "2.0.0.1" << false;
        QTest::newRow("older package") << "2.0.0"
                                       << "1.9.0.0" << false;
        QTest::newRow("invalid manifest version") << "2.0.0-beta"
                                                  << "2.0.0.0" << false;
        QTest::newRow("no version resource") << "2.0.0"
                                             << "" << false;
    }
    void stagedVersionMustMatchTheManifest()
    {
        QFETCH(QString, manifestVersion);
        QFETCH(QString, exeVersion);
        QFETCH(bool, accepted);
        Fixture fixture;
        const QByteArray exe
            = exeVersion.isEmpty() ? QByteArray("no version here") : HelperProgram::bytesWithFileVersion(exeVersion);
        QVERIFY(!exe.isEmpty());
        ZipWriter zip;
        zip.addFile("Zentrova.exe", exe, 0755);
        QVERIFY(Sandbox::writeFile(fixture.package, zip.bytes()));
        fixture.context.manifest.version = manifestVersion;
        fixture.context.manifest.mainExeSha256
            = QString::fromLatin1(QCryptographicHash::hash(exe, QCryptographicHash::Sha256).toHex());
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        QString error;
        QCOMPARE(installer.execute(fixture.context, &error), accepted);
        if (accepted) {
            QCOMPARE(Sandbox::readFile(fixture.root + "/Zentrova.exe"), exe);
            return;
        }
        QCOMPARE(error,
            QStringLiteral("The staged executable's file version (%1) does not match the version the update manifest "
                           "names (%2).")
                .arg(exeVersion.isEmpty() ? QStringLiteral("none") : exeVersion, manifestVersion));
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(fixture.stagingEntries().isEmpty());
    }

    void copyFailureRestoresByRename()
    {
        Fixture fixture;
        const QStringList before = treeOf(fixture.root);
        Platform::Faults::add("file.copy", 32, true, (fixture.root + "/new.dll").toStdWString());
        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY(error.startsWith("Failed to copy file from "));
        QVERIFY(installer.lastBackupPath.isEmpty());
        QCOMPARE(treeOf(fixture.root), before);
        QVERIFY(fixture.stagingEntries().isEmpty());
        const QStringList log = updateLogMessages();
        QCOMPARE(log.mid(log.size() - 3),
            (QStringList { "rollback started", "rollback completed", "update failed: file replacement failed" }));
    }

    // A stop once new files are in the root: the previous installation comes back by two renames
    // at once; the partial tree and the staging folder stay for the next run, named by the journal.
    void stopDuringReplacementRollsBackByRenames()
    {
        Fixture fixture;
        const QStringList before = treeOf(fixture.root);
        fixture.context.previousRecord.found = true;
        fixture.context.previousRecord.scope = UpdateCore::InstallScope::LocalMachine;
        fixture.context.previousRecord.installPath = fixture.root;
        fixture.context.previousRecord.installedVersion = "1.0.0";
        const QString newFile = fixture.root + "/new.dll";
        fixture.context.cancel = [&] { return QFile::exists(newFile); };
        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QCOMPARE(error, UpdateCore::kCancelledOperationError);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QCOMPARE(treeOf(fixture.root), before);

        UpdateCore::UpdateJournal journal;
        QVERIFY(UpdateCore::readUpdateJournal(UpdateCore::InstallScope::LocalMachine, &journal));
        QCOMPARE(journal.stage, UpdateCore::kJournalRestored);
        QVERIFY(QFileInfo(journal.partial).fileName().startsWith("Zentrova.partial."));
        QCOMPARE(Sandbox::readFile(journal.partial + "/new.dll"), QByteArray("new dll"));
        QVERIFY(!QFile::exists(journal.backup));
        QCOMPARE(fixture.stagingEntries().size(), 1);
        const QStringList log = updateLogMessages();
        QCOMPARE(log.filter("rollback "), (QStringList { "rollback started", "rollback completed" }));
    }

    void preservationFailureRestores()
    {
        Fixture fixture;
        const QStringList before = treeOf(fixture.root);
        Platform::Faults::add("file.copy", 32, true, (fixture.root + "/Profiles/default/prefs.json").toStdWString());
        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY2(error.startsWith("Failed to preserve mutable file from "), qPrintable(error));
        QVERIFY(installer.lastBackupPath.isEmpty());
        QCOMPARE(treeOf(fixture.root), before);
        const QStringList log = updateLogMessages();
        QCOMPARE(log.mid(log.size() - 3),
            (QStringList {
                "rollback started", "rollback completed", "update failed: mutable data preservation failed" }));
    }

    void failingRestoreKeepsBackup()
    {
        Fixture fixture;
        const QStringList before = treeOf(fixture.root);
        Platform::Faults::add("file.copy", 32, true, (fixture.root + "/new.dll").toStdWString());
        // The partial installation cannot be removed, so the backup cannot come back.
        Platform::Faults::add("file.delete", 32, false, fixture.root.toStdWString());
        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY2(error.contains("\nRollback failed: Failed to remove the partially replaced installation before "
                                "rollback."),
            qPrintable(error));
        QVERIFY(!installer.lastBackupPath.isEmpty());
        QCOMPARE(treeOf(installer.lastBackupPath), before);
        QCOMPARE(updateLogMessages().last(), QStringLiteral("update failed: file replacement failed"));
    }

    // The free space is what the update still adds on each volume, judged before the product is
    // closed: before unpacking the tree the archive lists (renamed into place on one volume), once
    // unpacked the files a copy places, the user data and the uninstaller. The table reports the
    // free space before and after unpacking, as a volume would once the staged tree took its room.
    void spaceCheckCountsWhatTheUpdateAdds_data()
    {
        const qint64 block = blockSizeAt(QDir::tempPath());
        const qint64 package = fixtureListedBytes(block);
        const qint64 userData = fixtureUserDataBytes(block);
        const qint64 staged = package + kUninstallerBytes + kMargin; // needed before unpacking
        const qint64 bigUserData = 2 * 1024 * 1024;
        const qint64 bigUserDataBytes = inBlocks(bigUserData, block) + block; // with its folder
        QTest::addColumn<qint64>("extraUserData");
        QTest::addColumn<qint64>("freeBefore");
        QTest::addColumn<qint64>("freeAfter");
        QTest::addColumn<qint64>("needed"); // 0: it fits
        QTest::newRow("fits exactly on one volume")
            << qint64(0) << staged + userData << staged + userData - package << qint64(0);
        QTest::newRow("a byte short before unpacking") << qint64(0) << staged - 1 << qint64(1) << staged;
        QTest::newRow("a byte short once unpacked") << qint64(0) << staged + userData << staged + userData - package - 1
                                                    << userData + kUninstallerBytes + kMargin;
        QTest::newRow("user data over the free space")
            << bigUserData << staged << staged - package << bigUserDataBytes + userData + kUninstallerBytes + kMargin;
    }
    void spaceCheckCountsWhatTheUpdateAdds()
    {
        QFETCH(qint64, extraUserData);
        QFETCH(qint64, freeBefore);
        QFETCH(qint64, freeAfter);
        QFETCH(qint64, needed);
        Fixture fixture;
        if (extraUserData > 0) {
            // Another user's file: copied, where the caller's own would be linked from the backup.
            QVERIFY(Sandbox::writeFile(fixture.root + "/UserData/big.bin", QByteArray(extraUserData, 'u')));
            QCOMPARE(::chown(QFile::encodeName(fixture.root + "/UserData/big.bin").constData(), 65534, 65534), 0);
        }
        const std::wstring volume = (fixture.sandbox.root() + "*").toStdWString();
        Platform::Faults::add("volume.availableBytes", uint32_t(freeBefore), true, volume);
        Platform::Faults::add("volume.availableBytes", uint32_t(freeAfter), true, volume);
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);
        const RunWithProduct run = executeWhileProductRuns(fixture);
        QVERIFY(run.started);
        const bool installed = run.installed;
        const bool productRan = run.productRan;
        const QString& error = run.error;
        if (needed == 0) {
            QVERIFY2(installed, qPrintable(error));
            QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
            QVERIFY(!productRan);
            return;
        }
        QVERIFY(!installed);
        QCOMPARE(error,
            QStringLiteral("There is not enough free space in the selected install location.\n\nFolder: %1\n"
                           "Available: %2\nNeeded: %3\n\nFree up space or choose another install folder and try "
                           "again.")
                .arg(QDir::toNativeSeparators(fixture.root), dataSize(freeBefore < needed ? freeBefore : freeAfter),
                    dataSize(needed)));
        // Refused while the product still ran: it was never asked to close.
        QVERIFY(productRan);
        QVERIFY(updateLogMessagesContaining("graceful close requested").isEmpty());
        QCOMPARE(updateLogMessages().last(), QStringLiteral("update failed: install location is out of space"));
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(fixture.stagingEntries().isEmpty());
    }

    // Where staging lies on another volume, or on another mount of the same device (a bind mount, across which
    // no rename moves), the staged tree is copied into the root, so the root's volume must hold it again: before
    // unpacking as the archive lists it, once unpacked as its copies take whole blocks. Two mounts of one device
    // share its free space, so there the staged tree and its copy count together. The free space of the root's
    // volume is given before and after unpacking; mounting needs root.
    void stagedTreeCountsTwiceOnAnotherVolume_data()
    {
        QTest::addColumn<bool>("bindMount");
        QTest::addColumn<QString>("shortOf"); // empty: it fits
        for (const bool bind : { false, true }) {
            const char* kind = bind ? "bind-mounted staging" : "staging on another volume";
            QTest::addRow("%s: fits", kind) << bind << QString();
            QTest::addRow("%s: a byte short before unpacking", kind) << bind << "listing";
            QTest::addRow("%s: a byte short once unpacked", kind) << bind << "copies";
        }
    }
    void stagedTreeCountsTwiceOnAnotherVolume()
    {
        QFETCH(bool, bindMount);
        QFETCH(QString, shortOf);
        if (geteuid() != 0)
            QSKIP("mounting needs root");
        Fixture fixture;
        std::unique_ptr<SmallVolume> volume;
        std::unique_ptr<BindMount> bind;
        if (bindMount)
            bind = std::make_unique<BindMount>(fixture.sandbox.path("elsewhere"), fixture.staging);
        else
            volume = std::make_unique<SmallVolume>(fixture.staging, "100m");
        if (bindMount ? !bind->isMounted() : !volume->isMounted())
            QSKIP("this machine does not allow mounting");
        const qint64 block = blockSizeAt(fixture.root);
        // Before unpacking: the listed tree's copy in the root, and on a shared device the staged tree too.
        const qint64 listed = fixtureListedBytes(block);
        const qint64 neededBeforeUnpacking = listed * (bindMount ? 2 : 1) + kUninstallerBytes + kMargin;
        // Once unpacked, what is copied below the package root (the readme outside it never is): each file in
        // blocks, and the one folder, Config, made new.
        const qint64 copied = inBlocks(newExeBytes().size(), block) + 3 * block;
        const qint64 neededOnceUnpacked = copied + fixtureUserDataBytes(block) + kUninstallerBytes + kMargin;
        const qint64 freeBefore = neededBeforeUnpacking - (shortOf == "listing" ? 1 : 0);
        const qint64 freeAfter = neededOnceUnpacked - (shortOf == "copies" ? 1 : 0);
        const std::wstring rootVolume = (fixture.root + "*").toStdWString();
        Platform::Faults::add("volume.availableBytes", uint32_t(freeBefore), true, rootVolume);
        Platform::Faults::add("volume.availableBytes", uint32_t(freeAfter), true, rootVolume);
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        installer.uninstallerBytes = [] { return kUninstallerBytes; };
        QString error;
        const bool installed = installer.execute(fixture.context, &error);
        if (shortOf.isEmpty()) {
            QVERIFY2(installed, qPrintable(error));
            QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
            return;
        }
        QVERIFY(!installed);
        const qint64 free = shortOf == "listing" ? freeBefore : freeAfter;
        const qint64 needed = shortOf == "listing" ? neededBeforeUnpacking : neededOnceUnpacked;
        QVERIFY2(error.contains(QStringLiteral("Folder: %1\nAvailable: %2\nNeeded: %3\n")
                                    .arg(QDir::toNativeSeparators(fixture.root), dataSize(free), dataSize(needed))),
            qPrintable(error));
        // Refused from the listing, nothing was unpacked, so the staged executable was never checked.
        QCOMPARE(updateLogMessagesContaining("hash verified: staged main executable").isEmpty(), shortOf == "listing");
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
    }

    // Room is counted as the disk takes it: many small files each in a whole block, a sparse file by the blocks
    // it holds (its copy keeps its holes), and each folder the copy makes a block. On a small volume holding
    // the root and staging, whose free space is given as exactly that or a byte less.
    void userDataIsCountedInBlocks_data()
    {
        QTest::addColumn<bool>("fits");
        QTest::newRow("fits") << true;
        QTest::newRow("a byte short") << false;
    }
    void userDataIsCountedInBlocks()
    {
        QFETCH(bool, fits);
        if (geteuid() != 0)
            QSKIP("mounting a small volume needs root");
        Fixture fixture("256m");
        if (!fixture.volume->isMounted())
            QSKIP("this machine does not allow mounting a tmpfs volume");
        constexpr int kFolders = 20;
        constexpr int kFiles = 2000;
        for (int i = 0; i < kFiles; ++i) {
            QVERIFY(Sandbox::writeFile(
                fixture.root + QStringLiteral("/UserData/d%1/f%2.dat").arg(i % kFolders).arg(i), QByteArray(100, 'u')));
        }
        constexpr qint64 kSparseLength = 64 * 1024 * 1024;
        const QByteArray data(4096, 's');
        QVERIFY(RawTree::writeSparseFile(fixture.root, "UserData/sparse.bin", kSparseLength, kSparseLength / 2, data));
        // Another user's files are copied, not linked from the backup (which would take no room).
        QDirIterator files(fixture.root + "/UserData", QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext())
            QCOMPARE(::chown(QFile::encodeName(files.next()).constData(), 65534, 65534), 0);
        const qint64 block = blockSizeAt(fixture.root);
        QCOMPARE(RawTree::allocatedBytes(fixture.root, "UserData/sparse.bin"), block);
        // Files: the small ones, the sparse one's single block (the fixture's two are linked); folders: the
        // fixture's two, UserData and its sub-folders.
        const qint64 userData = (kFiles + 1) * block + (2 + 1 + kFolders) * block;
        const qint64 needed = userData + kUninstallerBytes + kMargin;
        // Before unpacking the volume has room for the staged tree; once it is unpacked, what is given.
        const std::wstring rootVolume = (fixture.root + "*").toStdWString();
        Platform::Faults::add("volume.availableBytes", 0xffffffffu, true, rootVolume);
        Platform::Faults::add("volume.availableBytes", uint32_t(fits ? needed : needed - 1), false, rootVolume);
        const RunWithProduct run = executeWhileProductRuns(fixture);
        QVERIFY(run.started);
        const bool installed = run.installed;
        const bool productRan = run.productRan;
        const QString& error = run.error;
        if (!fits) {
            QVERIFY(!installed);
            QVERIFY2(error.contains(
                         QStringLiteral("\nAvailable: %1\nNeeded: %2\n").arg(dataSize(needed - 1), dataSize(needed))),
                qPrintable(error));
            QVERIFY(productRan);
            return;
        }
        QVERIFY2(installed, qPrintable(error));
        QCOMPARE(Sandbox::readFile(fixture.root + "/UserData/d7/f1987.dat"), QByteArray(100, 'u'));
        // Still sparse: the copy holds the one block of data, at its place.
        QCOMPARE(RawTree::allocatedBytes(fixture.root, "UserData/sparse.bin"), block);
        QFile sparse(fixture.root + "/UserData/sparse.bin");
        QVERIFY(sparse.open(QIODevice::ReadOnly));
        QCOMPARE(sparse.size(), kSparseLength);
        QVERIFY(sparse.seek(kSparseLength / 2 - 1));
        QCOMPARE(sparse.read(data.size() + 2), QByteArray(1, '\0') + data + QByteArray(1, '\0'));
    }

    // Whatever the file system holds, the user data comes over byte for byte: a path that passes the
    // system's limit only in the backup (whose name is longer), a tree deeper than the path limit, names that
    // are not valid UTF-8 or hold a newline, tab, backslash or colon; and the backup then goes whole. An entry
    // that cannot be copied fails the update with its name, and the previous installation comes back.
    void userDataAtTheLimitsComesThrough_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("path past the limit only in the backup") << "long path";
        QTest::newRow("tree deeper than the path limit") << "deep tree";
        QTest::newRow("names that are not valid UTF-8") << "raw names";
        QTest::newRow("an entry past the path limit that cannot be copied") << "copy fails";
    }
    void userDataAtTheLimitsComesThrough()
    {
        QFETCH(QString, shape);
        Fixture fixture;
        QByteArray failing;
        if (shape == "long path") {
            // 4,080 bytes in the installation, 4,105 in the backup: past the 4,096 the system resolves.
            QByteArray relative = "UserData/" + RawTree::deepPath(19, QByteArray(200, 'a')) + '/';
            const qsizetype rootLength = QFile::encodeName(fixture.root).size() + 1;
            relative += QByteArray(4080 - rootLength - relative.size(), 'f');
            QCOMPARE(rootLength + relative.size(), 4080);
            QVERIFY(RawTree::writeFile(fixture.root, relative, "far away"));
        } else if (shape == "deep tree" || shape == "copy fails") {
            for (int depth = 1; depth <= 500; ++depth)
                QVERIFY(RawTree::writeFile(fixture.root,
                    "Profiles/" + RawTree::deepPath(depth, "level-345678") + "/file.txt", QByteArray::number(depth)));
            failing = "Profiles/" + RawTree::deepPath(400, "level-345678") + "/file.txt";
        } else {
            for (const QByteArray& path : { QByteArray("UserData/caf\xe9.txt"), QByteArray("UserData/\xff\xfe/inner"),
                     QByteArray("Profiles/d\xe9j\xe0/x\xc0\xaf.txt"), QByteArray("Config/user\xe9.json"),
                     QByteArray("UserData/line\nbreak"), QByteArray("UserData/tab\there"),
                     QByteArray("UserData/back\\slash"), QByteArray("UserData/co:lon") })
                QVERIFY(RawTree::writeFile(fixture.root, path, "bytes of " + path));
        }
        const auto userData = [&] {
            QList<QByteArray> kept;
            for (const QByteArray& entry : RawTree::listing(fixture.root)) {
                if (entry.startsWith("UserData/") || entry.startsWith("Profiles/") || entry.startsWith("Config/user"))
                    kept.append(entry);
            }
            return kept;
        };
        const QList<QByteArray> before = userData();
        const QList<QByteArray> wholeBefore = RawTree::listing(fixture.root);
        if (!failing.isEmpty()) {
            Platform::Faults::add(
                "file.copy", 32, true, QString::fromUtf8(fixture.root.toUtf8() + '/' + failing).toStdWString());
        }

        PackageInstaller installer;
        QString error;
        const bool installed = installer.execute(fixture.context, &error);
        if (!failing.isEmpty()) {
            QVERIFY(!installed);
            QVERIFY2(error.startsWith("Failed to preserve mutable file from ")
                    && error.contains(
                        " to " + QDir::toNativeSeparators(fixture.root + '/' + QString::fromUtf8(failing)) + ":"),
                qPrintable(error.left(200)));
            QCOMPARE(RawTree::listing(fixture.root), wholeBefore);
            QVERIFY(installer.lastBackupPath.isEmpty());
            QCOMPARE(updateLogMessages().last(), QStringLiteral("update failed: mutable data preservation failed"));
            return;
        }
        QVERIFY2(installed, qPrintable(error));
        QCOMPARE(userData(), before);
        QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
        QVERIFY(UpdateCore::removeTreeNoFollow(installer.lastBackupPath));
        QCOMPARE(Platform::entryKind(installer.lastBackupPath.toStdWString()), Platform::EntryKind::Missing);
    }

    // A program that holds the installation for a moment (an uninstaller refused the lock, a scanner)
    // makes the backup or the restore rename wait; one that holds it past the bound fails the update
    // with the previous installation in place. The holder runs from the folder until the slept time
    // reaches busyForMs (-1: never); the sleep hook counts the time instead of sleeping. The restore
    // waits even once a stop is pending: the previous installation coming back whole by a rename
    // matters more than a prompt stop.
    void busyRenamesAreTriedAgain_data()
    {
        QTest::addColumn<bool>("restore");
        QTest::addColumn<int>("busyForMs");
        QTest::addColumn<bool>("stopPending"); // from the restore's first wait on
        QTest::newRow("backup busy for a second") << false << 1000 << false;
        QTest::newRow("backup busy past the bound") << false << -1 << false;
        QTest::newRow("restore busy for a second") << true << 1000 << false;
        QTest::newRow("restore busy past the bound") << true << -1 << false;
        QTest::newRow("restore busy for a second, a stop pending") << true << 1000 << true;
    }
    void busyRenamesAreTriedAgain()
    {
        QFETCH(bool, restore);
        QFETCH(int, busyForMs);
        QFETCH(bool, stopPending);
        Fixture fixture;
        QVERIFY(HelperProgram::copyTo(fixture.root + "/uninstall.exe"));
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);
        QProcess holder;
        PackageInstaller installer;
        if (restore) {
            // The replacement fails once the backup exists; the holder then runs from the backup.
            Platform::Faults::add("file.copy", 32, true, (fixture.root + "/new.dll").toStdWString());
            connect(&installer, &PackageInstaller::statusMessage, this, [&](const QString& stage) {
                if (stage == "backup created")
                    QVERIFY(HelperProgram::start(
                        &holder, installer.lastBackupPath + "/uninstall.exe", { "product", "hidden" }, true));
            });
        } else {
            QVERIFY(HelperProgram::start(&holder, fixture.root + "/uninstall.exe", { "product", "hidden" }, true));
        }
        int slept = 0;
        installer.busyRenameSleep = [&](int ms) {
            slept += ms;
            if (busyForMs >= 0 && slept >= busyForMs && holder.state() != QProcess::NotRunning) {
                holder.kill();
                holder.waitForFinished(60000);
            }
        };
        if (stopPending)
            fixture.context.cancel = [&] { return slept > 0; };
        QString error;
        const bool installed = installer.execute(fixture.context, &error);
        holder.kill();
        holder.waitForFinished(60000);
        QCOMPARE(slept, busyForMs >= 0 ? busyForMs : UpdateCore::InstallerFileOps::kBusyRenameTimeoutMs);
        const QStringList log = updateLogMessages();
        if (!restore) {
            QCOMPARE(installed, busyForMs >= 0);
            if (installed) {
                QCOMPARE(Sandbox::readFile(fixture.root + "/new.dll"), QByteArray("new dll"));
                return;
            }
            QCOMPARE(error,
                QStringLiteral("Failed to create backup before replacing installation files.\nThe process cannot "
                               "access the file because it is being used by another process."));
            QCOMPARE(log.last(), QStringLiteral("update failed: backup creation failed"));
            QVERIFY(fixture.stagingEntries().isEmpty());
        } else {
            QVERIFY(!installed);
            QVERIFY2(error.startsWith("Failed to copy file from "), qPrintable(error));
            // Past the bound the backup comes back by copy, and stays.
            const bool byCopy = busyForMs < 0;
            QCOMPARE(
                log.contains("rollback warning: backup rename restore failed, attempting copy-based restore"), byCopy);
            QCOMPARE(
                QDir(QFileInfo(fixture.root).absolutePath()).entryList({ "Zentrova.backup.*" }).size(), byCopy ? 1 : 0);
            QCOMPARE(log.last(), QStringLiteral("update failed: file replacement failed"));
        }
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
    }

    // A stop while the backup rename waits ends the wait: nothing was changed, and the staged tree is
    // left to the next run as for any stop before the backup.
    void stopWhileTheBackupRenameWaits()
    {
        Fixture fixture;
        QVERIFY(HelperProgram::copyTo(fixture.root + "/uninstall.exe"));
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);
        QProcess holder;
        QVERIFY(HelperProgram::start(&holder, fixture.root + "/uninstall.exe", { "product", "hidden" }, true));
        PackageInstaller installer;
        int slept = 0;
        installer.busyRenameSleep = [&](int ms) { slept += ms; };
        fixture.context.cancel = [&] { return slept >= 500; };
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        holder.kill();
        holder.waitForFinished(60000);
        QCOMPARE(error, UpdateCore::kCancelledOperationError);
        QCOMPARE(slept, 500);
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QCOMPARE(fixture.stagingEntries().size(), 1);
    }

    // A volume mounted at the installation folder cannot be renamed to a backup: the update names
    // the mount point at once instead of waiting.
    void mountPointAtTheRootIsNamed()
    {
        if (geteuid() != 0)
            QSKIP("mounting a volume needs root");
        Fixture fixture;
        const QString files = fixture.root + ".files";
        QVERIFY(QDir().rename(fixture.root, files));
        SmallVolume volume(fixture.root, "256m");
        if (!volume.isMounted())
            QSKIP("this machine does not allow mounting a tmpfs volume");
        QCOMPARE(QProcess::execute("/bin/cp", { "-a", files + "/.", fixture.root }), 0);
        fixture.setRoot(fixture.root);
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);
        PackageInstaller installer;
        int slept = 0;
        installer.busyRenameSleep = [&](int ms) { slept += ms; };
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QCOMPARE(error,
            QStringLiteral("Failed to create backup before replacing installation files.\nThe installation folder %1 "
                           "is the mount point of another volume, which cannot be moved to a backup.")
                .arg(QDir::toNativeSeparators(fixture.root)));
        QCOMPARE(slept, 0);
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
    }

    // A write that finds the disk full says so, in the unpacking, the placement copy and the user-data
    // copy; the previous installation stays or comes back. The table reports ample space, so the writes
    // reach the small volume: the staging folder's, or the one that holds the installation and its
    // backup (staging then lies on another volume, so the placement copies).
    void fullDiskIsNamed_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("message"); // its start; the cause ends it
        QTest::newRow("unpacking") << "unpacking"
                                   << "Windows needs more free space to prepare the files required for setup.";
        QTest::newRow("placement copy") << "placement copy"
                                        << "Failed to copy file from ";
        QTest::newRow("user data copy") << "user data copy"
                                        << "Failed to preserve mutable file from ";
    }
    void fullDiskIsNamed()
    {
        QFETCH(QString, where);
        QFETCH(QString, message);
        if (geteuid() != 0)
            QSKIP("mounting a small volume needs root");
        Fixture fixture;
        const bool userData = where == "user data copy";
        const QString parent = QFileInfo(fixture.root).absolutePath();
        std::unique_ptr<SmallVolume> volume;
        if (where == "unpacking") {
            volume = std::make_unique<SmallVolume>(fixture.staging, QByteArray::number(newExeBytes().size() / 2));
        } else {
            const QString files = parent + ".files";
            QVERIFY(QDir().rename(parent, files));
            const auto pages = [](qint64 bytes) { return (bytes + 4095) / 4096 * 4096; };
            const qint64 big = 1024 * 1024;
            // The old installation (five small files besides the executable), then the new one's two small
            // files and executable; the user data's big file is what does not fit.
            const qint64 old = pages(helperBytes().size()) + 5 * 4096 + (userData ? big : 0);
            const qint64 size = userData ? old + pages(newExeBytes().size()) + 2 * 4096 + big / 2
                                         : old + 2 * 4096 + newExeBytes().size() / 2;
            volume = std::make_unique<SmallVolume>(parent, QByteArray::number(size));
            if (volume->isMounted())
                QCOMPARE(QProcess::execute("/bin/cp", { "-a", files + "/.", parent }), 0);
            if (userData) {
                // Another user's file, which the user data step copies (the caller's own would be linked).
                QVERIFY(Sandbox::writeFile(fixture.root + "/UserData/big.bin", QByteArray(big, 'u')));
                QCOMPARE(::chown(QFile::encodeName(fixture.root + "/UserData/big.bin").constData(), 65534, 65534), 0);
            }
            fixture.setRoot(fixture.root);
        }
        if (!volume->isMounted())
            QSKIP("this machine does not allow mounting a tmpfs volume");
        Platform::Faults::add(
            "volume.availableBytes", 0xffffffffu, false, (fixture.sandbox.root() + "*").toStdWString());
        const QStringList before = treeOf(fixture.root, TreeDetail::Content);

        PackageInstaller installer;
        QString error;
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY2(error.startsWith(message), qPrintable(error));
        QVERIFY2(error.endsWith(where == "unpacking" ? "\n\nPlease free up space on the system drive and try again."
                                                     : ": There is not enough space on the disk."),
            qPrintable(error));
        if (userData)
            QVERIFY2(error.contains(QDir::toNativeSeparators(fixture.root + "/UserData/big.bin")), qPrintable(error));
        QCOMPARE(treeOf(fixture.root, TreeDetail::Content), before);
        QVERIFY(installer.lastBackupPath.isEmpty());
        QVERIFY(fixture.stagingEntries().isEmpty());
    }

    void hostileAppNameStagesInsideBase()
    {
        Fixture fixture;
        fixture.context.manifest.appName = "../../escape";
        fixture.context.manifest.version = "..\\..\\up";
        PackageInstaller installer;
        QString error;
        // Refused once staged, as a version that is no version; the staging folder stayed inside the base.
        QVERIFY(!installer.execute(fixture.context, &error));
        QVERIFY2(error.startsWith("The staged executable's file version (2.0.0.0) does not match"), qPrintable(error));
        const QString line = updateLogMessages().filter("staging package: ").value(0);
        const QString folder = line.mid(QStringLiteral("staging package: ").size());
        QCOMPARE(QFileInfo(folder).absolutePath(), fixture.staging);
        QVERIFY(!QFileInfo(folder).fileName().contains('/'));
        QVERIFY(QDir(fixture.sandbox.root()).entryList().filter("escape").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPackageInstaller)
#include "tst_packageinstaller.moc"
