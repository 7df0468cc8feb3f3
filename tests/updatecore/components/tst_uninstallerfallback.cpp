/*
 * Checks uninstaller provisioning in a program built without payloads, where the executable has to
 * come from a file: the given fallback path or, without one, the file next to the program. Each
 * provisioning test works on a root folder in its own Sandbox and lists that folder afterwards,
 * since a failed attempt must leave nothing there.
 */
#include "embeddedpayloads.h"
#include "sandbox.h"
#include "uninstallerprovisioning.h"

#include <QDir>
#include <QTest>

namespace {

// Hidden and system files are included so that a leftover staging file shows up too.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// This program carries no payload: provisioning copies the fallback file.
class TestUninstallerFallback : public QObject {
    Q_OBJECT

private slots:
    void nothingIsEmbedded()
    {
        for (quint32 payload = 0; payload <= 3; ++payload)
            QVERIFY(!UpdateCore::hasEmbeddedPayload(UpdateCore::EmbeddedPayload(payload)));
    }

    void provisionsFromTheFallback()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Programs/Zentrova"));
        UpdateCore::UninstallerProvisioningResult result;
        QString error;
        // The blanks around the path are deliberate: it must be trimmed before the file is opened.
        QVERIFY2(UpdateCore::provisionTrustedUninstaller(
                     root, &result, &error, QStringLiteral("  " ZV_PAYLOAD_PROGRAM "  ")),
            qPrintable(error));
        QCOMPARE(Sandbox::readFile(result.uninstallerPath), Sandbox::readFile(QStringLiteral(ZV_PAYLOAD_PROGRAM)));
        QCOMPARE(filesIn(root), QStringList({ "uninstall.exe" }));
    }

    void invalidOrMissingSources()
    {
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Programs/Zentrova"));
        QVERIFY(QDir().mkpath(root));
        QString error;

        // A file that is not an executable never reaches the final name.
        const QString text = sandbox.path(QStringLiteral("notes.exe"));
        // 4096 bytes of 'z' rule out a refusal for an empty file; what is missing is the
        // executable format.
        QVERIFY(Sandbox::writeFile(text, QByteArray(4096, 'z')));
        QVERIFY(!UpdateCore::provisionTrustedUninstaller(root, nullptr, &error, text));
        QVERIFY2(error.startsWith(QStringLiteral("The staged uninstaller is not a valid Windows executable.\n")),
            qPrintable(error));
        // The fixed first line takes 58 characters with its line break, so more than 60 means that
        // a detail follows it.
        QVERIFY(error.size() > 60);
        QCOMPARE(filesIn(root), QStringList());

        // Without a fallback, the file next to the program is the source.
        QVERIFY(!UpdateCore::provisionTrustedUninstaller(root, nullptr, &error));
        QCOMPARE(error,
            QStringLiteral("Embedded payload is unavailable and fallback file is missing: %1")
                .arg(UpdateCore::supportBinaryPath(QStringLiteral("uninstall.exe"))));
        QCOMPARE(filesIn(root), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestUninstallerFallback)
#include "tst_uninstallerfallback.moc"
