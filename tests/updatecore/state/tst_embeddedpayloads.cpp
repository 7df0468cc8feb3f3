/*
 * Checks how programs embedded in an executable are found, written to disk and preferred over a
 * fallback file. The test program carries the payloads itself: an empty one, a missing one and a
 * complete one, and payloadProgram supplies the bytes the complete one must match. Lookup comes
 * first, then extraction and plain copying, and finally deploySupportBinary, which chooses between
 * those two. The tests that write work inside a Sandbox and look at the files on disk as well as
 * the returned flag and the error text.
 */
#include "embeddedpayloads.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace {

using UpdateCore::EmbeddedPayload;

// Reads the file whose path the build passes in as ZV_PAYLOAD_PROGRAM. The extracted uninstaller
// must equal it byte for byte.
QByteArray payloadProgram()
{
    return Sandbox::readFile(QStringLiteral(ZV_PAYLOAD_PROGRAM));
}

} // namespace

class TestEmbeddedPayloads : public QObject {
    Q_OBJECT

private slots:
    // Presence only means that the resource exists: payload 0 counts as present without holding a
    // single byte, and fails later on extraction. The column is a plain number so that the last
    // row can go beyond the known payloads.
    void payloadsOfThisProgram_data()
    {
        QTest::addColumn<quint32>("payload");
        QTest::addColumn<bool>("present");
        QTest::newRow("background updater (empty)") << 0u << true;
        QTest::newRow("notifier (none)") << 1u << false;
        QTest::newRow("uninstaller") << 2u << true;
        QTest::newRow("unknown") << 3u << false;
    }
    void payloadsOfThisProgram()
    {
        QFETCH(quint32, payload);
        QFETCH(bool, present);
        QCOMPARE(UpdateCore::hasEmbeddedPayload(EmbeddedPayload(payload)), present);
    }

    void extractWritesTheExecutable()
    {
        Sandbox sandbox;
        // Lies two folders below home, so extraction has to create whatever part of that path is
        // missing.
        const QString target = sandbox.path(QStringLiteral("home/updater/nested/uninstall.exe"));
        QString error = QStringLiteral("stale");
        QVERIFY(UpdateCore::extractEmbeddedPayload(EmbeddedPayload::Uninstaller, target, &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(Sandbox::readFile(target), payloadProgram());
        QCOMPARE(Sandbox::fileMode(target), 0755);

        // A read-only earlier copy is replaced.
        QVERIFY(Sandbox::writeFile(target, "old"));
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner));
        QVERIFY(UpdateCore::extractEmbeddedPayload(EmbeddedPayload::Uninstaller, target, &error));
        QCOMPARE(Sandbox::readFile(target), payloadProgram());
        QCOMPARE(Sandbox::fileMode(target), 0755);
        // Hidden files are listed too, so a temporary file left next to the target would fail the
        // comparison.
        QCOMPARE(
            QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden), QStringList({ "uninstall.exe" }));
    }

    void extractFailures_data()
    {
        QTest::addColumn<quint32>("payload");
        QTest::addColumn<QString>("expected");
        // Value 7 stands for no payload, so its message has no file name to give. Values 1 and 0
        // are both known, and their messages tell an absent resource from an empty one.
        QTest::newRow("unknown") << 7u << "Unknown embedded updater payload requested.";
        QTest::newRow("missing") << 1u << "Embedded payload not found in installer: Vellion.exe";
        QTest::newRow("empty") << 0u << "Embedded payload is empty: Kestrad.exe";
    }
    void extractFailures()
    {
        QFETCH(quint32, payload);
        QFETCH(QString, expected);
        Sandbox sandbox;
        const QString target = sandbox.path(QStringLiteral("home/target.exe"));
        QString error;
        QVERIFY(!UpdateCore::extractEmbeddedPayload(EmbeddedPayload(payload), target, &error));
        QCOMPARE(error, expected);
        // A refused payload must not leave even an empty file at the target.
        QVERIFY(!QFileInfo::exists(target));
        // Repeats the failure without an error pointer, which is optional on the failing path too.
        QVERIFY(!UpdateCore::extractEmbeddedPayload(EmbeddedPayload(payload), target));
    }

    void extractRefusesWhatItCannotWrite()
    {
        Sandbox sandbox;
        QString error;

        // An ordinary file sits where the target's parent folder would have to be, so creating
        // that folder fails. The message names the folder, not the target below it.
        const QString blocker = sandbox.path(QStringLiteral("home/blocker"));
        QVERIFY(Sandbox::writeFile(blocker, "file"));
        const QString underFile = blocker + QStringLiteral("/uninstall.exe");
        QVERIFY(!UpdateCore::extractEmbeddedPayload(EmbeddedPayload::Uninstaller, underFile, &error));
        QCOMPARE(error, QStringLiteral("Failed to create updater directory: %1").arg(blocker));

        // A link at the target is never written through.
        const QString victim = sandbox.path(QStringLiteral("home/victim.txt"));
        QVERIFY(Sandbox::writeFile(victim, "keep"));
        // Mode 0600 differs from the 0755 that extraction gives its target. A change of mode
        // through the link would therefore show up, even if the content stayed the same.
        QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString link = sandbox.path(QStringLiteral("home/link.exe"));
        QVERIFY(QFile::link(victim, link));
        QVERIFY(!UpdateCore::extractEmbeddedPayload(EmbeddedPayload::Uninstaller, link, &error));
        QCOMPARE(error, QStringLiteral("Failed to open updater target for writing: %1").arg(link));
        QCOMPARE(Sandbox::readFile(victim), QByteArray("keep"));
        QCOMPARE(Sandbox::fileMode(victim), 0600);
        QVERIFY(QFileInfo(link).isSymLink());
    }

    void copyReplacesTheTarget()
    {
        Sandbox sandbox;
        const QString source = sandbox.path(QStringLiteral("home/source.exe"));
        QVERIFY(Sandbox::writeFile(source, "new binary"));
        // These flags give the source mode 0606, and the old target gets 0400 below. The result
        // must be 0755, so the mode is taken from neither file.
        QVERIFY(QFile::setPermissions(source,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther));
        const QString target = sandbox.path(QStringLiteral("home/home/Vellion.exe"));
        QVERIFY(Sandbox::writeFile(target, "old binary"));
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner));

        QString error = QStringLiteral("stale");
        QVERIFY(UpdateCore::copySupportBinary(source, target, &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(Sandbox::readFile(target), QByteArray("new binary"));
        QCOMPARE(Sandbox::fileMode(target), 0755);
    }

    // A copy that fails midway keeps the previous binary.
    void failedCopyKeepsTheTarget()
    {
        Sandbox sandbox;
        // A folder exists, so it gets past the check for a missing source, but it can't be read as
        // a file. That moves the failure into the copy step, after the target has already been
        // found in place.
        const QString source = sandbox.path(QStringLiteral("home/a-folder"));
        QVERIFY(QDir().mkpath(source));
        const QString target = sandbox.path(QStringLiteral("home/Vellion.exe"));
        QVERIFY(Sandbox::writeFile(target, "old binary"));

        QString error;
        QVERIFY(!UpdateCore::copySupportBinary(source, target, &error));
        QCOMPARE(error, QStringLiteral("Failed to copy support binary to %1").arg(target));
        QCOMPARE(Sandbox::readFile(target), QByteArray("old binary"));
        // No partial or temporary file may remain beside the old binary. The source folder doesn't
        // appear in the list because only files are asked for.
        QCOMPARE(QDir(sandbox.path(QStringLiteral("home"))).entryList(QDir::Files | QDir::Hidden),
            QStringList({ "Vellion.exe" }));
    }

    void copyFailures()
    {
        Sandbox sandbox;
        const QString missing = sandbox.path(QStringLiteral("home/missing.exe"));
        const QString target = sandbox.path(QStringLiteral("home/out/Vellion.exe"));
        QString error;
        QVERIFY(!UpdateCore::copySupportBinary(missing, target, &error));
        QCOMPARE(error, QStringLiteral("Support binary is missing: %1").arg(missing));
        QVERIFY(!UpdateCore::copySupportBinary(missing, target));
        // The source is checked before anything is created, so a missing one leaves no target
        // folder behind.
        QVERIFY(!QFileInfo::exists(sandbox.path(QStringLiteral("home/out"))));

        const QString source = sandbox.path(QStringLiteral("home/source.exe"));
        QVERIFY(Sandbox::writeFile(source, "binary"));
        const QString blocker = sandbox.path(QStringLiteral("home/blocker"));
        QVERIFY(Sandbox::writeFile(blocker, "file"));
        // With a source that exists, the next step is the one to fail: the parent folder can't be
        // made where a file already stands.
        QVERIFY(!UpdateCore::copySupportBinary(source, blocker + QStringLiteral("/Vellion.exe"), &error));
        QCOMPARE(error, QStringLiteral("Failed to create target directory for support binary: %1").arg(blocker));

        // The same rule as for extraction, that a link at the target is refused and its
        // destination left alone, but reported with the message of the copy step.
        const QString victim = sandbox.path(QStringLiteral("home/victim.txt"));
        QVERIFY(Sandbox::writeFile(victim, "keep"));
        const QString link = sandbox.path(QStringLiteral("home/link.exe"));
        QVERIFY(QFile::link(victim, link));
        QVERIFY(!UpdateCore::copySupportBinary(source, link, &error));
        QCOMPARE(error, QStringLiteral("Failed to copy support binary to %1").arg(link));
        QCOMPARE(Sandbox::readFile(victim), QByteArray("keep"));
    }

    void deployPrefersTheEmbeddedPayload()
    {
        Sandbox sandbox;
        const QString fallback = sandbox.path(QStringLiteral("home/fallback.exe"));
        QVERIFY(Sandbox::writeFile(fallback, "fallback binary"));
        const QString target = sandbox.path(QStringLiteral("home/out/uninstall.exe"));
        QString error;

        // Both sources are available here, so the content of the target shows which one was taken.
        QVERIFY(UpdateCore::deploySupportBinary(EmbeddedPayload::Uninstaller, fallback, target, &error));
        QCOMPARE(Sandbox::readFile(target), payloadProgram());

        // Without the resource, the fallback is copied.
        const QString notifier = sandbox.path(QStringLiteral("home/out/Vellion.exe"));
        QVERIFY(UpdateCore::deploySupportBinary(EmbeddedPayload::Notifier, fallback, notifier, &error));
        QCOMPARE(Sandbox::readFile(notifier), QByteArray("fallback binary"));

        const QString missing = sandbox.path(QStringLiteral("home/none.exe"));
        // This program has no notifier resource and the fallback path doesn't exist, so nothing is
        // left to deploy. The message names the fallback, the only one of the two that has a path.
        QVERIFY(!UpdateCore::deploySupportBinary(EmbeddedPayload::Notifier, missing, notifier, &error));
        QCOMPARE(
            error, QStringLiteral("Embedded payload is unavailable and fallback file is missing: %1").arg(missing));

        // The resource is used even when it cannot be: the empty one is not replaced by the fallback.
        QVERIFY(!UpdateCore::deploySupportBinary(EmbeddedPayload::BackgroundUpdater, fallback, notifier, &error));
        QCOMPARE(error, QStringLiteral("Embedded payload is empty: Kestrad.exe"));
    }

    // The result is the program's own folder plus the given name, so a QCoreApplication must exist
    // by the time it is compared.
    void supportBinaryIsNextToTheProgram()
    {
        QCOMPARE(UpdateCore::supportBinaryPath(QStringLiteral("uninstall.exe")),
            QCoreApplication::applicationDirPath() + QStringLiteral("/uninstall.exe"));
    }
};

// The QCoreApplication made by this main function is what applicationDirPath relies on above.
QTEST_GUILESS_MAIN(TestEmbeddedPayloads)
#include "tst_embeddedpayloads.moc"
