/*
 * Checks how installation records are read from, repaired in and written to the registry, in both
 * the per-user and the machine-wide hive. The helpers at the top go straight to the registry
 * through RegistryKey, so a test can plant raw values before it calls InstallRegistry and inspect
 * the raw result afterwards, without relying on the code under test for either step. Tests that
 * touch the registry build a Sandbox before anything else, and none relies on values left by
 * another test. Error paths are reached by registering a fault for one registry operation on one
 * path and then making the call that runs into it.
 */
#include "installregistry.h"
#include "sandbox.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/registry.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimeZone>

using Platform::RegistryHive;
using Platform::RegistryKey;
using Platform::RegistryType;
using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

namespace {

// Must stay equal to InstallRegistry::appRegistrySubKey(), which scopeNames pins to the same text.
// If the two differed, the helpers would plant and inspect values under a key that the code under
// test does not use.
const std::wstring kKey = L"SOFTWARE\\Zentrova\\Zentrova";

// Every scope other than LocalMachine, Unknown included, maps to the per-user hive, so pass a
// definite scope when the hive matters.
RegistryHive hiveOf(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
}

// Creates the key when it is missing, so a test can call this without any setup of its own. A
// failed QCOMPARE returns from this helper only; the calling test carries on, so look at the first
// reported failure.
void putString(InstallScope scope, const wchar_t* name, const QString& text, RegistryType type = RegistryType::String)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(hiveOf(scope), kKey, &key), 0u);
    QCOMPARE(key.setString(name, text.toStdWString(), type), 0u);
}

// Works like putString, for values that must be stored as numbers. UpdaterInstalled counts as set
// only in this form, as valueTypes shows.
void putDword(InstallScope scope, const wchar_t* name, uint32_t value)
{
    RegistryKey key;
    QCOMPARE(RegistryKey::create(hiveOf(scope), kKey, &key), 0u);
    QCOMPARE(key.setDword(name, value), 0u);
}

// The stored value, "<missing>" when there is none, "<type N>" when it is not a string.
QString stored(InstallScope scope, const wchar_t* name)
{
    RegistryKey key;
    if (RegistryKey::open(hiveOf(scope), kKey, &key) != 0)
        return QStringLiteral("<missing>");
    Platform::RegistryValue value;
    if (key.queryValue(name, &value) != 0)
        return QStringLiteral("<missing>");
    // Numbers are shown by the first element of their data, which is enough for the 0 and 1 that
    // the tests compare.
    if (value.type == RegistryType::Dword)
        return QStringLiteral("<dword %1>").arg(value.data[0]);
    // An expandable string ends up here too, so comparing the result with plain text also proves
    // that the value was stored as a plain string.
    if (value.type != RegistryType::String)
        return QStringLiteral("<type %1>").arg(static_cast<int>(value.type));
    return QString::fromStdWString(Platform::registryStringFromData(value.data));
}

// Returns the whole log, so callers search it for a fragment instead of comparing it in full.
QByteArray logText()
{
    return Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath());
}

// A real PE image of file version 1.2.3.4.
void writeVersionedExecutable(const QString& path)
{
    // QFile::copy neither creates the parent folder nor replaces an existing file, so the caller
    // has to make the folder first and may copy to a given path only once.
    QVERIFY(QFile::copy(QStringLiteral(ZENTROVA_PE_FIXTURES "/version1234.exe"), path));
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data supplies rows for the
// slot of the same name, which then runs once per row and reads the columns with QFETCH by exactly
// the names given to addColumn.
class TestInstallRegistry : public QObject {
    Q_OBJECT

private slots:
    // The scope column holds the number behind InstallScope: 1 for the per-user scope, 2 for the
    // machine-wide one and 0 for text that names neither. Case and outer blanks, tabs included, do
    // not matter, and the hyphen may be left out.
    void scopeTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("scope");
        QTest::newRow("current-user") << "current-user" << 1;
        QTest::newRow("currentuser mixed case") << " CurrentUser " << 1;
        QTest::newRow("local-machine") << "local-machine" << 2;
        QTest::newRow("localmachine") << "LOCALMACHINE" << 2;
        QTest::newRow("machine with blanks") << "  Machine\t" << 2;
        // The short form exists for one side only: "machine" is accepted above, while "user" gives
        // 0.
        QTest::newRow("user is not a scope") << "user" << 0;
        QTest::newRow("unknown") << "unknown" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void scopeTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, scope);
        QCOMPARE(static_cast<int>(InstallRegistry::parseScopeString(text)), scope);
    }

    // These names are also what gets stored in InstallScope and written to the log, so changing
    // one changes data that scopeRepair and writeRoundTrip compare.
    void scopeNames()
    {
        QCOMPARE(InstallRegistry::scopeToString(InstallScope::Unknown), QStringLiteral("unknown"));
        QCOMPARE(InstallRegistry::scopeToString(InstallScope::CurrentUser), QStringLiteral("current-user"));
        QCOMPARE(InstallRegistry::scopeToString(InstallScope::LocalMachine), QStringLiteral("local-machine"));
        // A number outside the enumeration must still produce a name, and that name is "unknown".
        QCOMPARE(InstallRegistry::scopeToString(static_cast<InstallScope>(7)), QStringLiteral("unknown"));
        QCOMPARE(InstallRegistry::appRegistrySubKey(), QStringLiteral("SOFTWARE\\Zentrova\\Zentrova"));
    }

    // Either path can be worked out from the other. The root is the folder of the executable, and
    // the executable is Zentrova.exe inside the root. An empty input column means that the value
    // is not stored at all.
    void missingPathDerivedNotWritten_data()
    {
        QTest::addColumn<QString>("installPath");
        QTest::addColumn<QString>("mainExePath");
        QTest::addColumn<QString>("expectedInstallPath");
        QTest::addColumn<QString>("expectedMainExePath");
        QTest::newRow("only executable") << ""
                                         << "D:\\App\\Zentrova.exe"
                                         << "D:/App"
                                         << "D:/App/Zentrova.exe";
        QTest::newRow("only root") << "D:\\App"
                                   << ""
                                   << "D:/App"
                                   << "D:/App/Zentrova.exe";
        // The folder of an executable at the top of a drive must keep its slash. "D:" alone would
        // mean the current directory of that drive, not its root.
        QTest::newRow("executable at a drive root") << ""
                                                    << "D:\\Zentrova.exe"
                                                    << "D:/"
                                                    << "D:/Zentrova.exe";
        // The root is trimmed, "." is dropped, "sub\.." cancels out and the trailing separator
        // goes, which leaves D:/App. The double slash in the executable path collapses in the same
        // way.
        QTest::newRow("both, cleaned") << " D:\\App\\.\\sub\\..\\ "
                                       << "D:/App//Zentrova.exe"
                                       << "D:/App"
                                       << "D:/App/Zentrova.exe";
    }
    void missingPathDerivedNotWritten()
    {
        QFETCH(QString, installPath);
        QFETCH(QString, mainExePath);
        QFETCH(QString, expectedInstallPath);
        QFETCH(QString, expectedMainExePath);
        Sandbox sandbox;
        if (!installPath.isEmpty())
            putString(InstallScope::CurrentUser, L"InstallPath", installPath);
        if (!mainExePath.isEmpty())
            putString(InstallScope::CurrentUser, L"MainExePath", mainExePath);
        // A scope that already matches the hive leaves scope repair nothing to do, so the only
        // thing that could change here is a path.
        putString(InstallScope::CurrentUser, L"InstallScope", QStringLiteral("current-user"));

        const InstallationState state = InstallRegistry::readInstallationState(InstallScope::CurrentUser);
        QVERIFY(state.found);
        QCOMPARE(state.scope, InstallScope::CurrentUser);
        // No product name was planted, so it does not come from the record.
        QCOMPARE(state.product, QStringLiteral("Zentrova"));
        QCOMPARE(state.installPath, expectedInstallPath);
        QCOMPARE(state.mainExePath, expectedMainExePath);
        // The registry must still hold the raw text, or nothing where nothing was planted. Derived
        // and cleaned paths exist only in the returned state.
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstallPath"),
            installPath.isEmpty() ? QStringLiteral("<missing>") : installPath);
        QCOMPARE(stored(InstallScope::CurrentUser, L"MainExePath"),
            mainExePath.isEmpty() ? QStringLiteral("<missing>") : mainExePath);
    }

    // A scope and a version do not make a record while both paths are absent. The planted scope
    // contradicts the per-user hive on purpose: in a real record it would be corrected and logged,
    // so the unchanged value and the silent log show that repair is skipped when nothing is found.
    void keyWithoutPathsIsNoRecord()
    {
        Sandbox sandbox;
        putString(InstallScope::CurrentUser, L"InstallScope", QStringLiteral("local-machine"));
        putString(InstallScope::CurrentUser, L"InstalledVersion", QStringLiteral("1.0"));
        const InstallationState state = InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser);
        QVERIFY(!state.found);
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstallScope"), QStringLiteral("local-machine"));
        QVERIFY(InstallRegistry::readAllInstallationStates().isEmpty());
        QVERIFY(!logText().contains("scope"));
    }

    // Reading makes the stored scope agree with the hive it was found in. Text that is missing or
    // not recognised is logged as a migration, while a recognised scope that names the other hive
    // is logged as a corrected mismatch.
    void scopeRepair_data()
    {
        QTest::addColumn<int>("hive");
        QTest::addColumn<QString>("storedScope"); // "<missing>": no value
        QTest::addColumn<QString>("expectedStored");
        QTest::addColumn<QString>("expectedLog"); // empty: nothing logged
        // The log shows the path with native separators, so the expected text has to be built for
        // the host that runs the test.
        const QString path = QDir::toNativeSeparators(QStringLiteral("D:/Apps/Zentrova"));
        QTest::newRow("missing per-user")
            << 1 << "<missing>"
            << "current-user"
            << "installation scope migrated from registry root | scope=current-user | install_path=" + path;
        QTest::newRow("unrecognised machine-wide")
            << 2 << "everyone"
            << "local-machine"
            << "installation scope migrated from registry root | scope=local-machine | install_path=" + path;
        QTest::newRow("per-user stored as machine")
            << 1 << "local-machine"
            << "current-user"
            << "installation scope mismatch corrected | stored=local-machine | authoritative=current-user | "
               "install_path="
                + path;
        // The log gives the parsed scope, not the raw text: "currentuser" is stored, but
        // "stored=current-user" is logged.
        QTest::newRow("machine-wide stored as user")
            << 2 << "currentuser"
            << "local-machine"
            << "installation scope mismatch corrected | stored=current-user | authoritative=local-machine | "
               "install_path="
                + path;
        // The text parses to the right scope, so it is left exactly as it was, blanks and capitals
        // included. Only a wrong meaning is rewritten, not an unusual spelling.
        QTest::newRow("machine in any case with blanks") << 2 << " MACHINE "
                                                         << " MACHINE "
                                                         << "";
        QTest::newRow("matching per-user") << 1 << "current-user"
                                           << "current-user"
                                           << "";
    }
    void scopeRepair()
    {
        QFETCH(int, hive);
        QFETCH(QString, storedScope);
        QFETCH(QString, expectedStored);
        QFETCH(QString, expectedLog);
        Sandbox sandbox;
        // The hive column uses the same numbers as scopeTexts, 1 for per-user and 2 for
        // machine-wide, which is what makes this cast valid.
        const auto scope = static_cast<InstallScope>(hive);
        putString(scope, L"InstallPath", QStringLiteral("D:\\Apps\\Zentrova"));
        if (storedScope != QLatin1String("<missing>"))
            putString(scope, L"InstallScope", storedScope);

        const InstallationState state = InstallRegistry::readInstallationState(scope);
        QVERIFY(state.found);
        QCOMPARE(state.scope, scope); // the hive decides
        QCOMPARE(stored(scope, L"InstallScope"), expectedStored);
        const QByteArray log = logText();
        // The separator in front and the line ending behind tie the match to the complete end of a
        // log line, so extra fields after install_path would make the test fail.
        if (expectedLog.isEmpty())
            QVERIFY(!log.contains("installation scope"));
        else
            QVERIFY2(log.contains(" | " + expectedLog.toUtf8() + "\r\n"), log.constData());
    }

    void versionRepair_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<bool>("withExecutable");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("expectedStored");
        QTest::newRow("older record takes the file version") << "1.2" << true << "1.2.3.4"
                                                             << "1.2.3.4";
        QTest::newRow("equal stays as written") << "1.2.3.4.0" << true << "1.2.3.4.0"
                                                << "1.2.3.4.0";
        QTest::newRow("newer record stays") << "1.3" << true << "1.3"
                                            << "1.3";
        // Trimming happens on the returned value only. The stored text keeps its blanks because
        // the version itself needs no repair.
        QTest::newRow("blanks trimmed, not written") << " 1.3 " << true << "1.3"
                                                     << " 1.3 ";
        QTest::newRow("empty record") << "" << true << "1.2.3.4"
                                      << "1.2.3.4";
        QTest::newRow("invalid record") << "latest" << true << "1.2.3.4"
                                        << "1.2.3.4";
        QTest::newRow("missing executable") << "1.2" << false << "1.2"
                                            << "1.2";
    }
    void versionRepair()
    {
        QFETCH(QString, recorded);
        QFETCH(bool, withExecutable);
        QFETCH(QString, expected);
        QFETCH(QString, expectedStored);
        Sandbox sandbox;
        const QString root = sandbox.path(QStringLiteral("Apps/Zentrova"));
        // The folder has to exist before the executable is copied into it.
        QDir().mkpath(root);
        if (withExecutable)
            writeVersionedExecutable(root + QStringLiteral("/Zentrova.exe"));
        // MainExePath is left out, so the executable is found through the path derived from the
        // root, as in missingPathDerivedNotWritten.
        putString(InstallScope::LocalMachine, L"InstallPath", root);
        putString(InstallScope::LocalMachine, L"InstallScope", QStringLiteral("local-machine"));
        if (!recorded.isEmpty())
            putString(InstallScope::LocalMachine, L"InstalledVersion", recorded);

        // The read itself performs the repair, so the stored value may be compared only after this
        // call.
        const InstallationState state = InstallRegistry::readInstallationState(InstallScope::LocalMachine);
        QCOMPARE(state.installedVersion, expected);
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstalledVersion"),
            expectedStored.isEmpty() ? QStringLiteral("<missing>") : expectedStored);
    }

    // Plants values whose type or text is not what a normal write produces, and checks that each
    // one gives a usable field without spoiling the others.
    void valueTypes()
    {
        Sandbox sandbox;
        putString(InstallScope::CurrentUser, L"InstallPath", QStringLiteral("%ProgramFiles%\\App"),
            RegistryType::ExpandString);
        // A flag is taken from a number only, so the text "1" leaves updaterInstalled false.
        putString(InstallScope::CurrentUser, L"UpdaterInstalled", QStringLiteral("1"));
        putString(InstallScope::CurrentUser, L"LastUpdateCheck", QStringLiteral(" 2026-03-04T05:06:07.890Z "));
        putString(InstallScope::CurrentUser, L"LastSuccessfulUpdate", QStringLiteral("yesterday"));
        // Neither the leading blank nor anything after the embedded null may reach the returned
        // channel.
        putString(InstallScope::CurrentUser, L"UpdateChannel", QStringLiteral(" beta\u0000hidden"));
        putDword(InstallScope::CurrentUser, L"UpdaterHome", 7); // another type reads as empty

        InstallationState state = InstallRegistry::readInstallationState(InstallScope::CurrentUser);
        QCOMPARE(state.installPath, QStringLiteral("%ProgramFiles%/App")); // never expanded
        QVERIFY(!state.updaterInstalled);
        // Reading keeps milliseconds when the stored text has them, although writing drops them,
        // as writeRoundTrip shows.
        QCOMPARE(state.lastUpdateCheck, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC));
        QVERIFY(!state.lastSuccessfulUpdate.isValid());
        QCOMPARE(state.updateChannel, QStringLiteral("beta"));
        QCOMPARE(state.updaterHome, QString());

        // Any number other than zero counts as true, not just 1.
        putDword(InstallScope::CurrentUser, L"UpdaterInstalled", 2);
        QVERIFY(InstallRegistry::readInstallationState(InstallScope::CurrentUser).updaterInstalled);
        putDword(InstallScope::CurrentUser, L"UpdaterInstalled", 0);
        QVERIFY(!InstallRegistry::readInstallationState(InstallScope::CurrentUser).updaterInstalled);
    }

    // Covers which hive answers when both, one or none of them holds a record. A plain read starts
    // with the requested hive and falls back to the other, while the Exact variant looks in the
    // requested hive alone.
    void hivePreference()
    {
        Sandbox sandbox;
        putString(InstallScope::LocalMachine, L"InstallPath", QStringLiteral("D:/Machine"));
        putString(InstallScope::CurrentUser, L"InstallPath", QStringLiteral("D:/User"));
        QCOMPARE(InstallRegistry::readInstallationState(InstallScope::LocalMachine).installPath,
            QStringLiteral("D:/Machine"));
        // With no scope given, the per-user record wins over the machine-wide one.
        QCOMPARE(InstallRegistry::readInstallationState(InstallScope::Unknown).installPath, QStringLiteral("D:/User"));
        QCOMPARE(
            InstallRegistry::readInstallationState(InstallScope::CurrentUser).installPath, QStringLiteral("D:/User"));
        const QList<InstallationState> all = InstallRegistry::readAllInstallationStates();
        QCOMPARE(all.size(), 2);
        // The list has a fixed order, machine-wide first, which is the reverse of the preference
        // that a read with Unknown shows.
        QCOMPARE(all[0].scope, InstallScope::LocalMachine);
        QCOMPARE(all[1].scope, InstallScope::CurrentUser);

        // Unknown names no hive, so the exact read finds nothing even though both hives hold a
        // record at this point.
        const InstallationState unknown = InstallRegistry::readInstallationStateExact(InstallScope::Unknown);
        QVERIFY(!unknown.found);
        QCOMPARE(unknown.installPath, QString());

        QVERIFY(InstallRegistry::clearInstallationState(InstallScope::CurrentUser));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::CurrentUser).found);
        // The per-user record is gone, so the same request is now answered from the machine-wide
        // hive. The scope of the result tells the caller where the record came from, and it need
        // not be the scope asked for.
        QCOMPARE(InstallRegistry::readInstallationState(InstallScope::CurrentUser).scope, InstallScope::LocalMachine);
        QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine));
        const InstallationState none = InstallRegistry::readInstallationState(InstallScope::LocalMachine);
        QVERIFY(!none.found);
        QCOMPARE(none.scope, InstallScope::Unknown);
        QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine)); // nothing to clear
    }

    // Writes a state with untidy input and compares the raw values first and then the state read
    // back, since cleaning happens partly on writing and partly on reading.
    void writeRoundTrip()
    {
        Sandbox sandbox;
        // A value that InstallRegistry does not know must survive, so a write may not start by
        // deleting the key.
        putString(InstallScope::CurrentUser, L"Custom", QStringLiteral("kept"));
        InstallationState state;
        state.scope = InstallScope::CurrentUser;
        state.product = QStringLiteral("Other");
        state.installPath = QStringLiteral(" D:\\Apps\\Zentrova\\ ");
        state.mainExePath = QStringLiteral("D:\\Apps\\Zentrova\\Zentrova.exe");
        state.installedVersion = QStringLiteral(" 2.0 ");
        // The zone is 3600 seconds ahead of UTC, so 03:04:05.678 is stored as 02:04:05Z: converted
        // to UTC, with the milliseconds cut off.
        state.lastUpdateCheck = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), QTimeZone(3600));
        state.updaterInstalled = true;
        state.updaterHome = QStringLiteral("D:\\Apps\\Zentrova\\Updater\\");
        QString error = QStringLiteral("earlier failure");
        QVERIFY(InstallRegistry::writeInstallationState(state, &error));
        QCOMPARE(error, QStringLiteral("earlier failure")); // left untouched on success

        QCOMPARE(stored(InstallScope::CurrentUser, L"InstallPath"), QStringLiteral("D:/Apps/Zentrova"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstallScope"), QStringLiteral("current-user"));
        // Paths are cleaned before they are stored, but the version keeps its blanks and is
        // trimmed only when it is read back as "2.0".
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstalledVersion"), QStringLiteral(" 2.0 "));
        QCOMPARE(stored(InstallScope::CurrentUser, L"MainExePath"), QStringLiteral("D:/Apps/Zentrova/Zentrova.exe"));
        // The channel was not set on the state, and "stable" is what gets stored.
        QCOMPARE(stored(InstallScope::CurrentUser, L"UpdateChannel"), QStringLiteral("stable"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"LastUpdateCheck"), QStringLiteral("2026-01-02T02:04:05Z"));
        // A time that was never set is stored as an empty string, so the value exists. A missing
        // value would show as "<missing>".
        QCOMPARE(stored(InstallScope::CurrentUser, L"LastSuccessfulUpdate"), QString());
        QCOMPARE(stored(InstallScope::CurrentUser, L"UpdaterInstalled"), QStringLiteral("<dword 1>"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"UpdaterHome"), QStringLiteral("D:/Apps/Zentrova/Updater"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"Custom"), QStringLiteral("kept"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstallPath"), QStringLiteral("<missing>"));

        const InstallationState read = InstallRegistry::readInstallationState(InstallScope::CurrentUser);
        // The product "Other" set above has no effect on what is read back.
        QCOMPARE(read.product, QStringLiteral("Zentrova"));
        QCOMPARE(read.installedVersion, QStringLiteral("2.0"));
        QCOMPARE(read.lastUpdateCheck, QDateTime(QDate(2026, 1, 2), QTime(2, 4, 5), Qt::UTC));
        QVERIFY(read.updaterInstalled);

        // A blank channel is stored as it is.
        state.updateChannel = QStringLiteral(" ");
        QVERIFY(InstallRegistry::writeInstallationState(state));
        QCOMPARE(stored(InstallScope::CurrentUser, L"UpdateChannel"), QStringLiteral(" "));
    }

    // The scope is left unset, so the write has to choose the hive from the install path. A root
    // below Program Files goes to the machine-wide hive, and nothing may appear in the per-user
    // one.
    void writeWithoutScopeResolvesIt()
    {
        Sandbox sandbox;
        InstallationState state;
        // The folder comes from the environment instead of a fixed text, so the root lies in
        // whatever folder ProgramFiles names during the test.
        state.installPath = qEnvironmentVariable("ProgramFiles") + QStringLiteral("/Zentrova");
        state.mainExePath = state.installPath + QStringLiteral("/Zentrova.exe");
        QVERIFY(InstallRegistry::writeInstallationState(state));
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstallScope"), QStringLiteral("local-machine"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstallScope"), QStringLiteral("<missing>"));
    }

    // A full write stores its values one after another and stops at the first failure, without
    // undoing what is already stored. The checks therefore fix the order as well: path, scope and
    // version come before MainExePath, and the channel comes after it.
    void failedWriteStopsThere()
    {
        Sandbox sandbox;
        InstallationState state;
        state.scope = InstallScope::LocalMachine;
        state.installPath = QStringLiteral("D:/Apps/Zentrova");
        state.mainExePath = QStringLiteral("D:/Apps/Zentrova/Zentrova.exe");
        state.installedVersion = QStringLiteral("3.1");
        Platform::Faults::add("registry.setValue", 5, false, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova\\MainExePath");
        QString error;
        QVERIFY(!InstallRegistry::writeInstallationState(state, &error));
        QCOMPARE(error, QStringLiteral("Failed to write registry value: MainExePath"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstallPath"), QStringLiteral("D:/Apps/Zentrova"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstallScope"), QStringLiteral("local-machine"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"InstalledVersion"), QStringLiteral("3.1"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"MainExePath"), QStringLiteral("<missing>"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"UpdateChannel"), QStringLiteral("<missing>"));

        // The fault above was registered with false and stays in force, so it has to be cleared
        // before the next case. Those registered with true are used up by their first hit.
        Platform::Faults::clear();
        Platform::Faults::add("registry.createKey", 5, true, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova");
        QVERIFY(!InstallRegistry::setUpdaterInstalled(InstallScope::LocalMachine, true, &error));
        QCOMPARE(error, QStringLiteral("Failed to open registry key: SOFTWARE\\Zentrova\\Zentrova"));
        // The createKey fault was spent by the previous call, so this one opens the key and fails
        // at the value. The new message replaces the old one in the same string.
        Platform::Faults::add("registry.setValue", 5, true, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova\\UpdaterInstalled");
        QVERIFY(!InstallRegistry::setUpdaterInstalled(InstallScope::LocalMachine, true, &error));
        QCOMPARE(error, QStringLiteral("Failed to write registry value: UpdaterInstalled"));
    }

    // No record is planted first, so each update has to work on a key that may not exist yet, and
    // each touches a different value or hive.
    void singleValueUpdates()
    {
        Sandbox sandbox;
        const QDateTime time(QDate(2026, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
        QString error = QStringLiteral("untouched");
        // Unknown is written to the per-user hive, where the stored time is looked up below.
        QVERIFY(InstallRegistry::updateLastUpdateCheck(InstallScope::Unknown, time, &error));
        QVERIFY(InstallRegistry::updateLastSuccessfulUpdate(InstallScope::LocalMachine, time, &error));
        QVERIFY(InstallRegistry::updateInstalledVersion(InstallScope::CurrentUser, QStringLiteral(" 4.0 "), &error));
        QVERIFY(InstallRegistry::setUpdaterInstalled(InstallScope::LocalMachine, false, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"LastUpdateCheck"), QStringLiteral("2026-05-06T07:08:09Z"));
        QCOMPARE(stored(InstallScope::LocalMachine, L"LastSuccessfulUpdate"), QStringLiteral("2026-05-06T07:08:09Z"));
        QCOMPARE(stored(InstallScope::CurrentUser, L"InstalledVersion"), QStringLiteral(" 4.0 "));
        QCOMPARE(stored(InstallScope::LocalMachine, L"UpdaterInstalled"), QStringLiteral("<dword 0>"));
        // An invalid time blanks the stored text instead of removing the value or failing.
        QVERIFY(InstallRegistry::updateLastUpdateCheck(InstallScope::CurrentUser, QDateTime()));
        QCOMPARE(stored(InstallScope::CurrentUser, L"LastUpdateCheck"), QString());
    }

    // A failed delete must report an error and leave the record readable, so that the caller can
    // try again.
    void clearFailure()
    {
        Sandbox sandbox;
        putString(InstallScope::LocalMachine, L"InstallPath", QStringLiteral("D:/App"));
        Platform::Faults::add("registry.deleteTree", 5, true, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova");
        QString error;
        QVERIFY(!InstallRegistry::clearInstallationState(InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to remove the installer registry state."));
        QVERIFY(InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
        // The fault applied to one call only, so the second attempt goes through and the record is
        // gone.
        QVERIFY(InstallRegistry::clearInstallationState(InstallScope::LocalMachine, &error));
        QVERIFY(!InstallRegistry::readInstallationStateExact(InstallScope::LocalMachine).found);
    }

    // Write access is tested by really creating the key and storing a probe value, not by asking
    // for permissions. On success the error text is left alone.
    void writeAccessProbe()
    {
        Sandbox sandbox;
        QString error = QStringLiteral("untouched");
        QVERIFY(InstallRegistry::canWriteInstallationState(InstallScope::CurrentUser, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        RegistryKey key;
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, kKey, &key), 0u); // the key stays
        std::vector<Platform::RegistryValue> values;
        QCOMPARE(key.values(&values), 0u);
        QVERIFY(values.empty()); // the probe does not

        Platform::Faults::add("registry.createKey", 5, true, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova");
        QVERIFY(!InstallRegistry::canWriteInstallationState(InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to open registry key for write access: SOFTWARE\\Zentrova\\Zentrova"));
        // The key can be created again because the first fault is used up, so this call gets as
        // far as the probe value and reports that step instead.
        Platform::Faults::add("registry.setValue", 5, true, L"HKLM\\SOFTWARE\\Zentrova\\Zentrova\\InstallProbe");
        QVERIFY(!InstallRegistry::canWriteInstallationState(InstallScope::LocalMachine, &error));
        QCOMPARE(error, QStringLiteral("Failed to write registry probe value: InstallProbe"));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The moc file has to be
// included after the class because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestInstallRegistry)
#include "tst_installregistry.moc"
