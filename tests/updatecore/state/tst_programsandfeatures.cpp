/*
 * Writes, refreshes and removes the product's entry under the Uninstall key and reads the registry
 * back to check the result. A helper turns an entry into text lines in the key's order, so one
 * list comparison covers names, values, types and sequence. Injected registry faults show how far
 * a failed write gets and which message it leaves. The last test feeds names that are no valid
 * entry to each operation and checks that existing entries and the parent key stay as they were,
 * apart from the default that a refresh uses for an empty name.
 */
#include "installregistry.h"
#include "programsandfeatures.h"
#include "sandbox.h"

#include <platform/faults.h>
#include <platform/registry.h>

#include <QDate>
#include <QDir>
#include <QTest>

using Platform::RegistryHive;
using Platform::RegistryKey;
using Platform::RegistryType;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

namespace {

// Holds no hive, so the same path serves both scopes; the fault patterns below put "HKLM\\" in
// front of it. The first test also checks that it equals the subkey InstallRegistry reports.
const std::wstring kEntry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";

// "name=text" for strings and "name=#N" for numbers, in the key's order.
QStringList entryValues(RegistryHive hive)
{
    RegistryKey key;
    // A key that cannot be opened gives the single line "<missing>", while an existing key without
    // values gives an empty list. Tests rely on this difference to prove that an entry is gone and
    // not just emptied.
    if (RegistryKey::open(hive, kEntry, &key) != 0)
        return { QStringLiteral("<missing>") };
    std::vector<Platform::RegistryValue> values;
    key.values(&values);
    QStringList lines;
    // A number is put together from four bytes, lowest first: 70000 is stored as 70 11 01 00 in
    // hex, which gives 112 + 4352 + 65536. The top byte is made unsigned before the shift, since
    // 0x80 or more moved up by 24 bits does not fit a signed int. Types other than number and
    // string show as "=?", so a value written with the wrong type fails the comparison.
    for (const auto& value : values) {
        const QString name = QString::fromStdWString(value.name);
        if (value.type == RegistryType::Dword)
            lines << name + QStringLiteral("=#")
                    + QString::number(
                        value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (uint32_t(value.data[3]) << 24));
        else if (value.type == RegistryType::String)
            lines << name + QLatin1Char('=') + QString::fromStdWString(Platform::registryStringFromData(value.data));
        else
            lines << name + QStringLiteral("=?");
    }
    return lines;
}

// Expected paths go through Qt's own conversion, so the comparisons hold on hosts with either
// separator.
QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

class TestProgramsAndFeatures : public QObject {
    Q_OBJECT

private slots:
    void valuesInOrder()
    {
        Sandbox sandbox;
        // The day is read before and after the call, so a run that crosses midnight still matches
        // one of the two.
        const QDate before = QDate::currentDate();
        QString error = QStringLiteral("earlier");
        QVERIFY(UpdateCore::registerProgramsAndFeatures(QStringLiteral("Zentrova"), QStringLiteral("2.1.0"),
            QStringLiteral("Zentrova"), QStringLiteral("C:/Program Files/Zentrova"),
            QStringLiteral("C:/Program Files/Zentrova/uninstall.exe"),
            QStringLiteral("C:/Program Files/Zentrova/Zentrova.exe"), 70000, InstallScope::LocalMachine, &error));
        const QDate after = QDate::currentDate();
        QCOMPARE(error, QString()); // cleared on entry

        QStringList values = entryValues(RegistryHive::LocalMachine);
        // InstallDate is the last value in the key and the only one that changes from day to day;
        // with it taken off, the rest can be compared as one fixed list.
        const QString date = values.takeLast();
        QVERIFY(date == QStringLiteral("InstallDate=") + before.toString(QStringLiteral("yyyyMMdd"))
            || date == QStringLiteral("InstallDate=") + after.toString(QStringLiteral("yyyyMMdd")));
        // The path contains a space, so the command must be quoted. The silent form adds its
        // switch after the closing quote, which keeps it an argument and not part of the program
        // path.
        const QString uninstaller
            = QLatin1Char('"') + native(QStringLiteral("C:/Program Files/Zentrova/uninstall.exe")) + QLatin1Char('"');
        QCOMPARE(values,
            QStringList({
                QStringLiteral("DisplayName=Zentrova"),
                QStringLiteral("DisplayVersion=2.1.0"),
                QStringLiteral("Publisher=Zentrova"),
                QStringLiteral("InstallLocation=") + native(QStringLiteral("C:/Program Files/Zentrova")),
                QStringLiteral("UninstallString=") + uninstaller,
                QStringLiteral("QuietUninstallString=") + uninstaller + QStringLiteral(" /silent"),
                QStringLiteral("DisplayIcon=") + native(QStringLiteral("C:/Program Files/Zentrova/Zentrova.exe")),
                QStringLiteral("EstimatedSize=#70000"),
                QStringLiteral("NoModify=#1"),
                QStringLiteral("NoRepair=#1"),
            }));
        // A machine-wide registration must leave the user's hive without an entry.
        QCOMPARE(entryValues(RegistryHive::CurrentUser), QStringList { QStringLiteral("<missing>") });
        QCOMPARE(InstallRegistry::uninstallRegistrySubKey(), QString::fromStdWString(kEntry));
    }

    void optionalValuesAndRefresh()
    {
        Sandbox sandbox;
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, kEntry, &key), 0u);
        QCOMPARE(key.setDword(L"EstimatedSize", 9), 0u); // kept: not written, not deleted

        UpdateCore::InstallationState state;
        state.scope = InstallScope::CurrentUser;
        state.product.clear();
        state.installPath = QStringLiteral("/home/ann/Zentrova");
        // The empty icon path and the size of 0 mean "no value": DisplayIcon is never created, and
        // the 9 stored above survives. The empty product name falls back to Zentrova, which
        // decides both the key and the display name.
        QVERIFY(UpdateCore::refreshProgramsAndFeatures(
            state, QStringLiteral("3.0"), QStringLiteral("/home/ann/Zentrova/uninstall.exe"), QString(), 0));
        const QStringList values = entryValues(RegistryHive::CurrentUser);
        QVERIFY(values.contains(QStringLiteral("DisplayName=Zentrova")));
        QVERIFY(values.contains(QStringLiteral("Publisher=Zentrova")));
        QVERIFY(values.contains(QStringLiteral("EstimatedSize=#9")));
        QVERIFY(!values.join(QLatin1Char('\n')).contains(QStringLiteral("DisplayIcon")));
        QCOMPARE(entryValues(RegistryHive::LocalMachine), QStringList { QStringLiteral("<missing>") });
    }

    void failureStopsTheSequence()
    {
        Sandbox sandbox;
        // UninstallString is the fifth value in write order. Its failure ends the sequence, and
        // the four values already written stay in the key, as nothing is rolled back.
        Platform::Faults::add("registry.setValue", 5, true, L"HKLM\\" + kEntry + L"\\UninstallString");
        QString error;
        QVERIFY(!UpdateCore::registerProgramsAndFeatures(QStringLiteral("Zentrova"), QStringLiteral("1.0"),
            QStringLiteral("Zentrova"), QStringLiteral("C:/Z"), QStringLiteral("C:/Z/uninstall.exe"), QString(), 1,
            InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to refresh the Programs & Features metadata."));
        QCOMPARE(entryValues(RegistryHive::LocalMachine).size(), 4); // up to InstallLocation

        // A failure to create the key is reported with a different message from a failure to write
        // a value, so the text tells which step was reached.
        Platform::Faults::add("registry.createKey", 5, true, L"HKLM\\" + kEntry);
        QVERIFY(!UpdateCore::registerProgramsAndFeatures(QStringLiteral("Zentrova"), QStringLiteral("1.0"),
            QStringLiteral("Zentrova"), QStringLiteral("C:/Z"), QStringLiteral("C:/Z/uninstall.exe"), QString(), 1,
            InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to open the Programs & Features registry entry."));
    }

    void unregister()
    {
        Sandbox sandbox;
        // Both hives get an entry, so the single call with the unknown scope has to clear the two
        // of them.
        for (const auto scope : { InstallScope::CurrentUser, InstallScope::LocalMachine })
            QVERIFY(UpdateCore::registerProgramsAndFeatures(QStringLiteral("Zentrova"), QStringLiteral("1.0"),
                QStringLiteral("Zentrova"), QStringLiteral("C:/Z"), QStringLiteral("C:/Z/u.exe"), QString(), 0, scope));
        QString error = QStringLiteral("earlier");
        QVERIFY(UpdateCore::unregisterProgramsAndFeatures(QStringLiteral("Zentrova"), InstallScope::Unknown, &error));
        QCOMPARE(error, QString());
        QCOMPARE(entryValues(RegistryHive::CurrentUser), QStringList { QStringLiteral("<missing>") });
        QCOMPARE(entryValues(RegistryHive::LocalMachine), QStringList { QStringLiteral("<missing>") });
        // Removing an entry that is already gone counts as success, so the operation can be
        // repeated.
        QVERIFY(UpdateCore::unregisterProgramsAndFeatures(QStringLiteral("Zentrova"), InstallScope::LocalMachine));

        // Both hives are attempted, the message given once.
        Platform::Faults::add("registry.deleteTree", 5, false, L"HK*");
        QVERIFY(!UpdateCore::unregisterProgramsAndFeatures(QStringLiteral("Zentrova"), InstallScope::Unknown, &error));
        QCOMPARE(error, QStringLiteral("Failed to remove the Programs & Features registry entry."));
    }

    // A name that is blank or holds a separator would address the Uninstall key itself (deleting every
    // product's entry) or another product's entry: each operation refuses it and touches nothing.
    void namesThatAreNoEntryAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("blank") << QStringLiteral(" \t ");
        QTest::newRow("separator") << QStringLiteral("Other\\Zentrova");
        QTest::newRow("leading separator") << QStringLiteral("\\");
        QTest::newRow("parent key") << QStringLiteral("..\\Zentrova");
    }
    void namesThatAreNoEntryAreRefused()
    {
        QFETCH(QString, name);
        Sandbox sandbox;
        // Version 1.0 in both hives is the baseline: a stray write of 2.0 or a deletion by one of
        // the calls below would show against it.
        for (const auto scope : { InstallScope::CurrentUser, InstallScope::LocalMachine })
            QVERIFY(UpdateCore::registerProgramsAndFeatures(QStringLiteral("Zentrova"), QStringLiteral("1.0"),
                QStringLiteral("Zentrova"), QStringLiteral("C:/Z"), QStringLiteral("C:/Z/u.exe"), QString(), 0, scope));
        const QStringList before = entryValues(RegistryHive::LocalMachine);

        QString error;
        // Registering has no default name: the empty one is refused here too, unlike in the
        // refresh further down. The refusal gives the same message as a key that could not be
        // opened.
        QVERIFY(!UpdateCore::registerProgramsAndFeatures(name, QStringLiteral("2.0"), QStringLiteral("Zentrova"),
            QStringLiteral("C:/Z"), QStringLiteral("C:/Z/u.exe"), QString(), 0, InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to open the Programs & Features registry entry."));

        UpdateCore::InstallationState state;
        state.product = name;
        state.installPath = QStringLiteral("C:/Z");
        state.scope = InstallScope::LocalMachine;
        const bool refreshed = UpdateCore::refreshProgramsAndFeatures(
            state, QStringLiteral("2.0"), QStringLiteral("C:/Z/u.exe"), QString(), 0, &error);
        // An empty product name is the record's default: the product's own entry.
        QCOMPARE(refreshed, name.isEmpty());
        if (!refreshed)
            QCOMPARE(error, QStringLiteral("Failed to open the Programs & Features registry entry."));
        // Only a truly empty name is replaced by the default. A blank name or one with a separator
        // comes back unchanged, so it is not quietly turned into a valid one.
        QCOMPARE(UpdateCore::programsAndFeaturesDisplayName(state), name.isEmpty() ? QStringLiteral("Zentrova") : name);

        // Removal has no default either. An empty name is refused for each scope, so a record
        // without a product name cannot delete the product's entry by this route.
        for (const auto scope : { InstallScope::Unknown, InstallScope::CurrentUser, InstallScope::LocalMachine }) {
            QVERIFY(!UpdateCore::unregisterProgramsAndFeatures(name, scope, &error));
            QCOMPARE(error, QStringLiteral("Failed to remove the Programs & Features registry entry."));
        }
        // No call above may alter the user's entry. The machine's entry moves to 2.0 in the
        // empty-name row, through the refresh; in the other rows it must match the earlier list
        // value for value, date included.
        QVERIFY(entryValues(RegistryHive::CurrentUser).contains(QStringLiteral("DisplayVersion=1.0")));
        const QStringList after = entryValues(RegistryHive::LocalMachine);
        if (name.isEmpty())
            QVERIFY(after.contains(QStringLiteral("DisplayVersion=2.0")));
        else
            QCOMPARE(after, before);
        // The parent key must still open and hold no values of its own. A name that resolved to
        // the parent would have put DisplayName and the rest here, or removed the whole tree.
        RegistryKey uninstallKey;
        QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine,
                     L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", &uninstallKey),
            0u);
        std::vector<Platform::RegistryValue> values;
        uninstallKey.values(&values);
        QVERIFY(values.empty());
    }
};

QTEST_GUILESS_MAIN(TestProgramsAndFeatures)
#include "tst_programsandfeatures.moc"
