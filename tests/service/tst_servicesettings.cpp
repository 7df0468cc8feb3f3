#include "sandbox.h"
#include "securitymanager.h"
#include "servicesettings.h"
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
        QCOMPARE(builtInManifestUrlScrambled(), Security::SecurityManager::encodeString(configured).toHex());
        QVERIFY(!builtInManifestUrlScrambled().contains(configured.toUtf8()));
        QVERIFY(!QByteArray::fromHex(builtInManifestUrlScrambled()).contains("zentrova"));
    }

    void policyValueOverridesTheBuiltInUrl_data()
    {
        QTest::addColumn<bool>("createKey");
        QTest::addColumn<QString>("policy");
        QTest::addColumn<bool>("fromPolicy");
        QTest::newRow("no policy key") << false << QString() << false;
        QTest::newRow("empty value") << true << QString() << false;
        QTest::newRow("blank value") << true << "  " << false;
        QTest::newRow("set") << true << " https://127.0.0.1:8443/m.json " << true;
    }
    void policyValueOverridesTheBuiltInUrl()
    {
        QFETCH(bool, createKey);
        QFETCH(QString, policy);
        QFETCH(bool, fromPolicy);
        Sandbox sandbox;
        if (createKey) {
            Platform::RegistryKey key;
            QCOMPARE(Platform::RegistryKey::create(
                         Platform::RegistryHive::LocalMachine, L"SOFTWARE\\Policies\\Zentrova\\Updater", &key),
                0u);
            QCOMPARE(key.setString(L"ManifestUrl", policy.toStdWString()), 0u);
        }
        QCOMPARE(manifestUrlSetting(), fromPolicy ? policy.trimmed() : builtInManifestUrl());
    }

    void policyValueOfAnotherTypeIsIgnored()
    {
        Sandbox sandbox;
        Platform::RegistryKey key;
        QCOMPARE(
            Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key),
            0u);
        QCOMPARE(key.setDword(UpdateCore::kManifestUrlPolicyValue, 7), 0u);
        QCOMPARE(manifestUrlSetting(), builtInManifestUrl());
    }

    // Only the machine policy counts: a user cannot redirect the service.
    void userPolicyIsIgnored()
    {
        Sandbox sandbox;
        Platform::RegistryKey key;
        QCOMPARE(
            Platform::RegistryKey::create(Platform::RegistryHive::CurrentUser, UpdateCore::kUpdaterPolicyKey, &key),
            0u);
        QCOMPARE(key.setString(UpdateCore::kManifestUrlPolicyValue, L"https://127.0.0.1:1/evil.json"), 0u);
        QCOMPARE(manifestUrlSetting(), builtInManifestUrl());
    }
};

QTEST_GUILESS_MAIN(TestServiceSettings)
#include "tst_servicesettings.moc"
