/*
 * Checks which manifest URL applies, the built-in one or one set by machine policy, and how the
 * choice is logged and refused. The tests that need a policy make a Sandbox first, write the
 * registry value, and then call manifestUrlSetting(). The resulting setting is handed on to the
 * logging and refusal functions, so its url, source and ignoredPolicyReason are checked both as
 * fields and as text.
 */
#include "sandbox.h"
#include "securitymanager.h"
#include "servicesettings.h"
#include "updatelogger.h"
#include "updaterpolicy.h"

#include <platform/registry.h>

#include <QTest>

class TestServiceSettings : public QObject {
    Q_OBJECT

private slots:
    // The build scrambles the configured URL with the security manager's scheme; the clear text
    // must not be what the program stores.
    void builtInManifestUrlIsStoredScrambled()
    {
        const QString configured = QStringLiteral(ZENTROVA_TEST_MANIFEST_URL);
        QCOMPARE(builtInManifestUrl(), configured);
        // The scrambled form is kept as hex digits, so the expected bytes are turned into hex
        // before they are compared.
        QCOMPARE(builtInManifestUrlScrambled(), Security::SecurityManager::encodeString(configured).toHex());
        QVERIFY(!builtInManifestUrlScrambled().contains(configured.toUtf8()));
        // Hex digits could not show the clear text even if nothing had been scrambled, so the hex
        // is undone before searching for a word of the clear text.
        QVERIFY(!QByteArray::fromHex(builtInManifestUrlScrambled()).contains("zentrova"));
    }

    void policyValueOverridesTheBuiltInUrl_data()
    {
        QTest::addColumn<bool>("createKey");
        QTest::addColumn<QString>("policy");
        QTest::addColumn<bool>("fromPolicy");
        QTest::addColumn<QString>("ignoredBecause");
        // With no key there is nothing to ignore, so the reason stays empty; a value that is
        // present but blank falls back to the same URL with a reason.
        QTest::newRow("no policy key") << false << QString() << false << QString();
        QTest::newRow("empty value") << true << QString() << false << "it is blank";
        QTest::newRow("blank value") << true << "  " << false << "it is blank";
        // The spaces around the URL are deliberate: the setting must hold the trimmed text.
        QTest::newRow("set") << true << " https://127.0.0.1:8443/m.json " << true << QString();
        // The download refuses it, naming it (refusedUrlIsNamedWithItsSource).
        QTest::newRow("plain HTTP") << true << "http://127.0.0.1:8443/m.json" << true << QString();
    }
    void policyValueOverridesTheBuiltInUrl()
    {
        QFETCH(bool, createKey);
        QFETCH(QString, policy);
        QFETCH(bool, fromPolicy);
        QFETCH(QString, ignoredBecause);
        Sandbox sandbox;
        if (createKey) {
            Platform::RegistryKey key;
            // The key and value names are spelled out here, while the later tests use the
            // UpdateCore constants, so this test also pins the names themselves.
            QCOMPARE(Platform::RegistryKey::create(
                         Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key),
                0u);
            QCOMPARE(key.setString(L"ManifestUrl", policy.toStdWString()), 0u);
        }
        const ManifestUrlSetting setting = manifestUrlSetting();
        QCOMPARE(setting.url, fromPolicy ? policy.trimmed() : builtInManifestUrl());
        QCOMPARE(setting.source, fromPolicy ? QStringLiteral("policy") : QStringLiteral("built-in"));
        QCOMPARE(setting.ignoredPolicyReason, ignoredBecause);

        // A run logs the value it ignored and why, then the URL in use and where it came from.
        logManifestUrlSetting(setting);
        const QString log = QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
        // Comparing two booleans checks both directions: the line must be there when a reason is
        // expected and absent otherwise. For the value of two spaces it reads "value= | reason=it
        // is blank", as the value is trimmed first.
        QCOMPARE(log.contains(QStringLiteral("manifest url policy value ignored | value=%1 | reason=%2\r\n")
                                  .arg(policy.trimmed(), ignoredBecause)),
            !ignoredBecause.isEmpty());
        QVERIFY2(log.contains(
                     QStringLiteral("manifest url in use | url=%1 | source=%2\r\n").arg(setting.url, setting.source)),
            qPrintable(log));
    }

    // A URL the download refuses is named with its source (the worker's untrustedUrlIsBlocked runs it).
    void refusedUrlIsNamedWithItsSource()
    {
        ManifestUrlSetting setting;
        setting.url = QStringLiteral("updates.example.com");
        setting.source = QStringLiteral("policy");
        QCOMPARE(manifestUrlRefusal(setting),
            QStringLiteral("Invalid update URL (the policy manifest URL \"updates.example.com\")"));
        // Only the URL changes and the source stays "policy"; an empty result means that the URL
        // is not refused.
        setting.url = builtInManifestUrl();
        QCOMPARE(manifestUrlRefusal(setting), QString());
    }

    void policyValueOfAnotherTypeIsIgnored()
    {
        Sandbox sandbox;
        Platform::RegistryKey key;
        QCOMPARE(
            Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key),
            0u);
        // The number reappears in the expected reason, which shows that the message reports the
        // value found.
        QCOMPARE(key.setDword(UpdateCore::kManifestUrlPolicyValue, 7), 0u);
        QCOMPARE(manifestUrlSetting().url, builtInManifestUrl());
        QCOMPARE(manifestUrlSetting().ignoredPolicyReason, QStringLiteral("it is the number 7, not a string"));
    }

    // Only the machine policy counts: a user cannot redirect the service.
    void userPolicyIsIgnored()
    {
        Sandbox sandbox;
        Platform::RegistryKey key;
        QCOMPARE(
            Platform::RegistryKey::create(Platform::RegistryHive::CurrentUser, UpdateCore::kUpdaterPolicyKey, &key),
            0u);
        // This is an HTTPS URL like the one accepted from the machine policy above, so the hive is
        // what makes the difference.
        QCOMPARE(key.setString(UpdateCore::kManifestUrlPolicyValue, L"https://127.0.0.1:1/evil.json"), 0u);
        QCOMPARE(manifestUrlSetting().url, builtInManifestUrl());
        QCOMPARE(manifestUrlSetting().source, QStringLiteral("built-in"));
    }
};

QTEST_GUILESS_MAIN(TestServiceSettings)
#include "tst_servicesettings.moc"
