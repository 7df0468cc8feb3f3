/*
 * Checks how InstallRegistry writes, verifies and removes autostart values under the Run key for
 * the different install scopes. The tests drive InstallRegistry and then look at the registry
 * through runValue and putRunValue, which use Platform::RegistryKey directly, so the class under
 * test doesn't judge its own work. Failures come from Platform::Faults entries that name an
 * operation and one key or value path. Slots ending in _data fill a table, and Qt Test runs the
 * slot of the same name once for each row. Every test builds its own Sandbox before it touches the
 * registry, so no state passes from one test to the next.
 */
#include "installregistry.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/faults.h>
#include <platform/registry.h>

#include <QDir>
#include <QTest>

using Platform::RegistryHive;
using Platform::RegistryKey;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

// Lets a std::function be a column of a test table. QTest::addColumn and QFETCH work through Qt's
// metatype system, and errorTextConventions keeps its operations in such a column.
Q_DECLARE_METATYPE(std::function<bool(QString*)>)

namespace {

// Leaves out the hive: the helpers take it as a separate argument, and the fault paths put HKCU or
// HKLM in front themselves.
const std::wstring kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const QString kNotifier = QStringLiteral("C:/Program Files/Zentrova/Vellion.exe");
// Has no blank in its path, unlike kNotifier, yet backgroundValue still expects it in quotes.
// Quoting therefore must not depend on the path's content.
const QString kService = QStringLiteral("C:/Users/Ann/AppData/Local/Zentrova/Kestrad.exe");

// Turns a missing key, a missing value and a failed read into the same marker text, so one
// QCOMPARE can check presence and content together.
QString runValue(RegistryHive hive, const wchar_t* name)
{
    RegistryKey key;
    std::wstring text;
    if (RegistryKey::open(hive, kRun, &key) != 0 || key.readString(name, &text) != 0)
        return QStringLiteral("<missing>");
    return QString::fromStdWString(text);
}

// Creates the Run key if it isn't there yet. A failing QCOMPARE returns from this helper only: the
// test is marked as failed, but its remaining lines still run.
void putRunValue(RegistryHive hive, const wchar_t* name, const QString& text)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(hive, kRun, &key), 0u);
    QCOMPARE(key.setString(name, text.toStdWString()), 0u);
}

// Builds the form in which a path is expected in the registry. Where the native separator is a
// backslash, C:/A B/x.exe becomes "C:\A B\x.exe" with the quotes included; arguments follow after
// the closing quote.
QString quoted(const QString& path)
{
    return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"');
}

} // namespace

class TestAutostartRunValues : public QObject {
    Q_OBJECT

private slots:
    void notifierRoundTrip_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<bool>("machineHive");
        // Scope 0 writes to the user's hive just as scope 1 does. In this test the two differ on
        // removal, where scope 0 also cleans the machine hive.
        QTest::newRow("unknown") << 0 << false;
        QTest::newRow("current-user") << 1 << false;
        QTest::newRow("local-machine") << 2 << true;
    }
    // Takes one value through registering, verifying, tampering and removing. The steps can't be
    // reordered freely, because each starts from the registry content the previous one left.
    void notifierRoundTrip()
    {
        QFETCH(int, scope);
        QFETCH(bool, machineHive);
        Sandbox sandbox;
        const auto installScope = static_cast<InstallScope>(scope);
        const RegistryHive hive = machineHive ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
        const RegistryHive other = machineHive ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
        // Plants an old value in the opposite hive. Registering must remove it there for every
        // row, even for scope 1, whose unregister call leaves the machine hive alone.
        putRunValue(other, L"ZentrovaVellion", QStringLiteral("\"old\""));

        QVERIFY(InstallRegistry::registerNotifierAutoStart(installScope, kNotifier));
        QCOMPARE(runValue(hive, L"ZentrovaVellion"), quoted(kNotifier));
        QCOMPARE(runValue(other, L"ZentrovaVellion"), QStringLiteral("<missing>"));
        QString error;
        QVERIFY(InstallRegistry::verifyNotifierAutoStart(installScope, kNotifier, &error));
        QCOMPARE(error, QString());

        // Letter case and blanks around the value do not matter; the quotes do.
        putRunValue(hive, L"ZentrovaVellion", QStringLiteral("  ") + quoted(kNotifier).toUpper() + QStringLiteral(" "));
        QVERIFY(InstallRegistry::verifyNotifierAutoStart(installScope, kNotifier, &error));
        putRunValue(hive, L"ZentrovaVellion", QDir::toNativeSeparators(kNotifier));
        QVERIFY(!InstallRegistry::verifyNotifierAutoStart(installScope, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("Notifier autorun is not registered with the expected executable path."));

        // Puts the correct value back first, so the next refusal can only come from the other
        // hive. What that second value holds is irrelevant: a plain x is enough to fail.
        putRunValue(hive, L"ZentrovaVellion", quoted(kNotifier));
        putRunValue(other, L"ZentrovaVellion", QStringLiteral("x"));
        QVERIFY(!InstallRegistry::verifyNotifierAutoStart(installScope, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("Notifier autorun still exists in the wrong registry hive."));

        // Scope 1 leaves the machine hive alone; the others clean both.
        QVERIFY(InstallRegistry::unregisterNotifierAutoStart(installScope, &error));
        QCOMPARE(runValue(hive, L"ZentrovaVellion"), QStringLiteral("<missing>"));
        QCOMPARE(runValue(other, L"ZentrovaVellion"), scope == 1 ? QStringLiteral("x") : QStringLiteral("<missing>"));
        QVERIFY(InstallRegistry::unregisterNotifierAutoStart(installScope, &error)); // nothing left: success
    }

    // The background value lives in the current user's hive only. CurrentUser scope must write it,
    // while LocalMachine scope writes nothing and treats a per-user value as a leftover.
    void backgroundValue()
    {
        Sandbox sandbox;
        QVERIFY(InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::CurrentUser, kService));
        QCOMPARE(runValue(RegistryHive::CurrentUser, L"ZentrovaUpdateBackground"),
            quoted(kService) + QStringLiteral(" --background"));
        QString error;
        QVERIFY(InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::CurrentUser, kService, &error));
        // The registry doesn't change between these two refusals. The first fails because the
        // stored command names another program, the second because machine scope expects no
        // per-user value.
        QVERIFY(!InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::CurrentUser, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("Background updater autorun is not registered with the expected command line."));
        QVERIFY(!InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::LocalMachine, kService, &error));
        QCOMPARE(
            error, QStringLiteral("Current-user background updater autorun should not be registered for this scope."));

        // Other scopes remove a leftover per-user value, and succeed even when that fails.
        Platform::Faults::add("registry.deleteValue", 5, true, L"HKCU\\" + kRun + L"\\ZentrovaUpdateBackground");
        // The fault makes one delete fail, and this call still returns true with the value left
        // behind. The fault is then used up, so the same call two lines below really removes it.
        QVERIFY(InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::LocalMachine, kService, &error));
        QVERIFY(runValue(RegistryHive::CurrentUser, L"ZentrovaUpdateBackground") != QStringLiteral("<missing>"));
        QVERIFY(InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::LocalMachine, kService, &error));
        QCOMPARE(runValue(RegistryHive::CurrentUser, L"ZentrovaUpdateBackground"), QStringLiteral("<missing>"));
        QCOMPARE(runValue(RegistryHive::LocalMachine, L"ZentrovaUpdateBackground"), QStringLiteral("<missing>"));

        // A value of blanks counts as not registered when machine scope verifies it, but
        // unregistering still deletes it.
        putRunValue(RegistryHive::CurrentUser, L"ZentrovaUpdateBackground", QStringLiteral("  "));
        QVERIFY(InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::LocalMachine, kService, &error));
        QVERIFY(InstallRegistry::unregisterUpdaterBackgroundAutoStart(InstallScope::LocalMachine, &error));
        QCOMPARE(runValue(RegistryHive::CurrentUser, L"ZentrovaUpdateBackground"), QStringLiteral("<missing>"));
    }

    // A failed delete in one hive must not end the cleanup early. The machine value survives
    // because of the fault, the user's value is removed all the same, and the call returns false
    // with the value's name in the error.
    void unregisterVisitsEveryHive()
    {
        Sandbox sandbox;
        QVERIFY(InstallRegistry::unregisterNotifierAutoStart(InstallScope::LocalMachine)); // no keys at all
        putRunValue(RegistryHive::LocalMachine, L"ZentrovaVellion", QStringLiteral("a"));
        putRunValue(RegistryHive::CurrentUser, L"ZentrovaVellion", QStringLiteral("b"));
        Platform::Faults::add("registry.deleteValue", 5, true, L"HKLM\\" + kRun + L"\\ZentrovaVellion");
        QString error;
        QVERIFY(!InstallRegistry::unregisterNotifierAutoStart(InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to remove registry value: ZentrovaVellion"));
        QCOMPARE(runValue(RegistryHive::LocalMachine, L"ZentrovaVellion"), QStringLiteral("a"));
        QCOMPARE(runValue(RegistryHive::CurrentUser, L"ZentrovaVellion"), QStringLiteral("<missing>"));
    }

    // Makes one write step fail at a time and expects that step's own message: opening the key or
    // writing the value, first for real registrations and then for the write probe.
    void writeFailures()
    {
        Sandbox sandbox;
        QString error;
        Platform::Faults::add("registry.createKey", 5, true, L"HKLM\\" + kRun);
        QVERIFY(!InstallRegistry::registerNotifierAutoStart(InstallScope::LocalMachine, kNotifier, &error));
        QCOMPARE(error, QStringLiteral("Failed to open registry key: ") + QString::fromStdWString(kRun));
        Platform::Faults::add("registry.setValue", 5, true, L"HKCU\\" + kRun + L"\\ZentrovaUpdateBackground");
        QVERIFY(!InstallRegistry::registerUpdaterBackgroundAutoStart(InstallScope::CurrentUser, kService, &error));
        QCOMPARE(error, QStringLiteral("Failed to write registry value: ZentrovaUpdateBackground"));

        // Succeeds on the very key whose creation failed above, since that fault was spent. The
        // probe value must be gone afterwards, so testing for write access leaves no entry behind.
        QVERIFY(InstallRegistry::canWriteRunEntry(InstallScope::LocalMachine, &error));
        QCOMPARE(runValue(RegistryHive::LocalMachine, L"ZentrovaProbe"), QStringLiteral("<missing>"));
        // Scope Unknown probes the user's hive, which is why a fault on the HKCU path makes it
        // fail.
        Platform::Faults::add("registry.createKey", 5, true, L"HKCU\\" + kRun);
        QVERIFY(!InstallRegistry::canWriteRunEntry(InstallScope::Unknown, &error));
        QCOMPARE(
            error, QStringLiteral("Failed to open registry key for write access: ") + QString::fromStdWString(kRun));
        Platform::Faults::add("registry.setValue", 5, true, L"HKCU\\" + kRun + L"\\ZentrovaProbe");
        QVERIFY(!InstallRegistry::canWriteRunEntry(InstallScope::CurrentUser, &error));
        QCOMPARE(error, QStringLiteral("Failed to write registry probe value: ZentrovaProbe"));
        QCOMPARE(InstallRegistry::notifierRunValueName(), QStringLiteral("ZentrovaVellion"));
    }

    // Verify operations clear the error text; the others leave it alone when they succeed.
    void errorTextConventions_data()
    {
        using Operation = std::function<bool(QString*)>;
        // Every row fixes all arguments but the error pointer, so one test body can run them all.
        // The lambdas capture by value because they are called after this function has returned.
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<bool>("clears");
        const auto user = InstallScope::CurrentUser;
        QTest::newRow("canWriteRunEntry")
            << Operation([=](QString* e) { return InstallRegistry::canWriteRunEntry(user, e); }) << false;
        QTest::newRow("registerNotifierAutoStart")
            << Operation([=](QString* e) { return InstallRegistry::registerNotifierAutoStart(user, kNotifier, e); })
            << false;
        // The sandbox is new for each row, so there is nothing to verify until the row registers
        // it. That first call gets no error pointer, which leaves verification as the only step
        // able to change the text.
        QTest::newRow("verifyNotifierAutoStart") << Operation([=](QString* e) {
            return InstallRegistry::registerNotifierAutoStart(user, kNotifier)
                && InstallRegistry::verifyNotifierAutoStart(user, kNotifier, e);
        }) << true;
        QTest::newRow("unregisterNotifierAutoStart")
            << Operation([=](QString* e) { return InstallRegistry::unregisterNotifierAutoStart(user, e); }) << false;
        QTest::newRow("registerUpdaterBackgroundAutoStart") << Operation([=](QString* e) {
            return InstallRegistry::registerUpdaterBackgroundAutoStart(user, kService, e);
        }) << false;
        // Machine scope succeeds in an empty sandbox, because it only asks that no per-user value
        // exists. CurrentUser scope would need a registration first.
        QTest::newRow("verifyUpdaterBackgroundAutoStart") << Operation([=](QString* e) {
            return InstallRegistry::verifyUpdaterBackgroundAutoStart(InstallScope::LocalMachine, kService, e);
        }) << true;
        QTest::newRow("unregisterUpdaterBackgroundAutoStart")
            << Operation([=](QString* e) { return InstallRegistry::unregisterUpdaterBackgroundAutoStart(user, e); })
            << false;
    }
    void errorTextConventions()
    {
        QFETCH(std::function<bool(QString*)>, operation);
        QFETCH(bool, clears);
        Sandbox sandbox;
        // Stands for text left by an earlier failure. After success it must be empty for the
        // verify rows and unchanged for the others.
        QString error = QStringLiteral("earlier");
        QVERIFY(operation(&error));
        QCOMPARE(error, clears ? QString() : QStringLiteral("earlier"));
    }

    // An ordinary user registers the per-user Run values in their own hive; removing them with
    // scope 0 skips the machine's Run key, which the user cannot open for writing, and succeeds.
    void ordinaryUser()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        const QString runKey = QString::fromStdWString(kRun);
        // The dump runs through the helper as the sandbox user, like the changes themselves, so
        // HKCU is read by the same account that wrote it.
        const QStringList dump { QStringLiteral("registry-dump"), QStringLiteral("HKCU"), runKey };
        QByteArray output;
        QVERIFY2(user.runHelper({ QStringLiteral("user-run-values"), QStringLiteral("register"), kNotifier, kService },
                     &output)
                == 0,
            output.constData());
        QCOMPARE(user.runHelper(dump, &output), 0);
        QVERIFY(output.contains("ZentrovaVellion") && output.contains("ZentrovaUpdateBackground"));

        // In notifierRoundTrip scope 0 removes the machine value too. Here the same scope is used
        // by an account without write access, so this value must survive.
        putRunValue(RegistryHive::LocalMachine, L"ZentrovaVellion", quoted(kNotifier));

        QVERIFY2(user.runHelper({ QStringLiteral("user-run-values"), QStringLiteral("unregister"), QStringLiteral("0") },
                     &output)
                == 0,
            output.constData());
        QCOMPARE(user.runHelper(dump, &output), 0);
        // Looks for the shared prefix, so either value left behind fails the check.
        QVERIFY(!output.contains("Zentrova"));
        QCOMPARE(runValue(RegistryHive::LocalMachine, L"ZentrovaVellion"), quoted(kNotifier));
    }
};

// Creates a main function with a QCoreApplication, so no display is needed. The moc output is
// included at the end because the class is defined in this .cpp and must come before it.
QTEST_GUILESS_MAIN(TestAutostartRunValues)
#include "tst_autostartrunvalues.moc"
