/*
 * Checks uninstaller provisioning in a program that carries the payload itself: replacing an old
 * file, retrying while it is locked, and cleaning up after a failure. Locks are simulated by
 * faults registered for the final path, and the pause callback records the requested delays
 * instead of sleeping, so the retry schedule can be compared exactly and costs no time. After each
 * run the folder is listed to show that no staging file stayed behind.
 */
#include "hashverifier.h"
#include "sandbox.h"
#include "uninstallerprovisioning.h"

#include <platform/faults.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray payloadProgram()
{
    return Sandbox::readFile(QStringLiteral(ZV_PAYLOAD_PROGRAM));
}

// Lists hidden and system files as well, so a staging file cannot go unnoticed.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// This program carries a real executable without version section as its uninstaller (2203).
class TestUninstallerProvisioning : public QObject {
    Q_OBJECT

private slots:
    void provisionsTheEmbeddedUninstaller()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Programs/Zentrova"));
        QVERIFY(Sandbox::writeFile(root + QStringLiteral("/uninstall.exe"), "old uninstaller"));
        // The old file is made read-only because this must not stop the replacement.
        QVERIFY(QFile::setPermissions(root + QStringLiteral("/uninstall.exe"), QFileDevice::ReadOwner));
        // The fallback is never read while the program carries the uninstaller.
        const QString fallback = sandbox.path(QStringLiteral("fallback.exe"));
        QVERIFY(Sandbox::writeFile(fallback, "not a program"));

        UpdateCore::UninstallerProvisioningResult result;
        // Both outputs start with old text: success has to overwrite the hash and clear the error,
        // not just leave them alone.
        result.uninstallerSha256 = QStringLiteral("stale");
        QString error = QStringLiteral("stale");
        QList<unsigned long> pauses;
        QVERIFY2(UpdateCore::provisionTrustedUninstaller(
                     root, &result, &error, fallback, [&](unsigned long ms) { pauses << ms; }),
            qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(result.uninstallerPath, root + QStringLiteral("/uninstall.exe"));
        QCOMPARE(Sandbox::readFile(result.uninstallerPath), payloadProgram());
        QCOMPARE(result.uninstallerSha256, HashVerifier::computeSha256(QStringLiteral(ZV_PAYLOAD_PROGRAM)));
        QCOMPARE(result.uninstallerSha256.size(), 64);
        // The old file was readable by its owner only, so mode 0755 shows that the new file does
        // not inherit those permissions.
        QCOMPARE(Sandbox::fileMode(result.uninstallerPath), 0755);
        QCOMPARE(filesIn(root), QStringList({ "uninstall.exe" }));
        // A pause comes only after a failed attempt, and here the first one succeeds.
        QVERIFY(pauses.isEmpty());
    }

    void lockedUninstallerIsRetriedThenReported()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Programs/Zentrova"));
        const QString finalPath = root + QStringLiteral("/uninstall.exe");
        QVERIFY(Sandbox::writeFile(finalPath, "running uninstaller"));
        // Deleting, moving and renaming are all made to fail for the final path, so no way of
        // replacing the file is left. The faults stay in force through all attempts.
        for (const char* operation : { "file.delete", "file.move", "file.rename" })
            Platform::Faults::add(operation, 32, false, finalPath.toStdWString());

        UpdateCore::UninstallerProvisioningResult result;
        QString error;
        QList<unsigned long> pauses;
        QVERIFY(!UpdateCore::provisionTrustedUninstaller(
            root, &result, &error, QString(), [&](unsigned long ms) { pauses << ms; }));
        QCOMPARE(error, QStringLiteral("The uninstaller could not be prepared correctly."));
        // Each pause is 200 ms longer than the one before, 2000 ms in total, and then the attempt
        // is reported as failed.
        QCOMPARE(pauses, QList<unsigned long>({ 200, 400, 600, 800 }));
        // The result stays empty on failure, so a caller cannot take the old file for a
        // provisioned one.
        QVERIFY(result.uninstallerPath.isEmpty());
        QVERIFY(result.uninstallerSha256.isEmpty());
        // The staged copy is removed again and the old uninstaller keeps its content.
        QCOMPARE(filesIn(root), QStringList({ "uninstall.exe" }));
        QCOMPARE(Sandbox::readFile(finalPath), QByteArray("running uninstaller"));
    }

    void briefLockIsOvercome()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Programs/Zentrova"));
        const QString finalPath = root + QStringLiteral("/uninstall.exe");
        QVERIFY(Sandbox::writeFile(finalPath, "old"));
        // Unlike the lasting lock above, these faults go away once hit, so the second attempt
        // finds the file free.
        for (const char* operation : { "file.delete", "file.move" })
            Platform::Faults::add(operation, 32, true, finalPath.toStdWString());

        UpdateCore::UninstallerProvisioningResult result;
        QList<unsigned long> pauses;
        // The error pointer may be null.
        QVERIFY(UpdateCore::provisionTrustedUninstaller(
            root, &result, nullptr, QString(), [&](unsigned long ms) { pauses << ms; }));
        // One failed attempt costs exactly the first pause of the schedule.
        QCOMPARE(pauses, QList<unsigned long>({ 200 }));
        QCOMPARE(Sandbox::readFile(finalPath), payloadProgram());
        QCOMPARE(filesIn(root), QStringList({ "uninstall.exe" }));
    }

    void stagingFailureLeavesNothing()
    {
        Sandbox sandbox;
        // A plain file stands where a parent folder is needed, so the root cannot be created and
        // the work stops before anything is staged.
        const QString blocker = sandbox.path(QStringLiteral("Programs/file"));
        QVERIFY(Sandbox::writeFile(blocker, "a file where the root should be"));
        QString error;
        QVERIFY(!UpdateCore::provisionTrustedUninstaller(blocker + QStringLiteral("/Zentrova"), nullptr, &error));
        QCOMPARE(
            error, QStringLiteral("Failed to create updater directory: %1").arg(blocker + QStringLiteral("/Zentrova")));
        // The blocking file is still there and nothing has been added next to it.
        QCOMPARE(filesIn(sandbox.path(QStringLiteral("Programs"))), QStringList({ "file" }));
    }
};

QTEST_GUILESS_MAIN(TestUninstallerProvisioning)
#include "tst_uninstallerprovisioning.moc"
