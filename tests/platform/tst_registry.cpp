/*
 * Checks the registry, whose hives are separate database files below the sandbox's root. Values
 * are written and read in this process, in helper programs and in processes of an ordinary user,
 * which shows what crosses process borders and what permissions allow. Writers take turns through
 * a lock file beside the hive, while readers take no part in that and hold up no write. The later
 * tests fill the volume, damage the file or hold a lock, and expect a definite error code with the
 * old content intact.
 */
#include "finishedprogram.h"
#include "sandbox.h"
#include "sandboxuser.h"

#include <platform/errors.h>
#include <platform/eventreport.h>
#include <platform/faults.h>
#include <platform/registry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Platform::RegistryAccess;
using Platform::RegistryHive;
using Platform::RegistryKey;
using Platform::RegistryType;
using Platform::RegistryValue;

// Qt Test keeps table cells as QVariant, so a column of functions needs its type registered.
Q_DECLARE_METATYPE(std::function<uint32_t()>)

namespace {

// Relative to a hive. Several tests spell it in another case on purpose, since key names ignore
// case.
const std::wstring kKey = L"SOFTWARE\\Zentrova\\Zentrova";

// Lower-case hex, the form in which the helper prints value data.
QByteArray hex(const std::vector<uint8_t>& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())).toHex();
}

// Runs the helper program; returns its exit code and fills its output.
int runHelper(const QStringList& arguments, QByteArray* output = nullptr)
{
    // Returns -1 for a helper that did not start, ran longer than 30 seconds or crashed, which no
    // normal exit code can equal.
    QProcess process;
    process.start(QStringLiteral(ZENTROVA_TEST_HELPER), arguments);
    if (!process.waitForFinished(30000))
        return -1;
    // Filled before the exit code is judged, so the output is there for a helper that failed as
    // well.
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Also used to reopen an existing key, whose values stay. A failure is only logged, so the caller
// has to notice it from the returned key.
RegistryKey createKey(RegistryHive hive, const std::wstring& path)
{
    RegistryKey key;
    const uint32_t error = RegistryKey::create(hive, path, &key);
    if (error)
        qWarning("create failed: %u", error);
    return key;
}

} // namespace

class TestRegistry : public QObject {
    Q_OBJECT

private slots:
    void typesRoundTripAcrossProcesses()
    {
        Sandbox sandbox;
        RegistryKey key = createKey(RegistryHive::LocalMachine, kKey);
        QVERIFY(key.isOpen());
        // Zero bytes at the start and in the middle show that the data is not treated as text.
        const std::vector<uint8_t> binary = { 0, 1, 0, 0xFF, 0x7F };
        // The three special characters take two, three and four bytes in UTF-8, and the last needs
        // two units in UTF-16.
        QCOMPARE(key.setString(L"InstallPath", L"C:/Programme/Zentrova \u00e9\u4e2d\U0001F600"), 0u);
        QCOMPARE(key.setString(L"Expand", L"%ProgramFiles%\\App", RegistryType::ExpandString), 0u);
        QCOMPARE(key.setDword(L"UpdaterInstalled", 0xDEADBEEF), 0u);
        QCOMPARE(key.setValue(L"Blob", RegistryType::Binary, binary), 0u);
        QCOMPARE(key.setValue(L"Empty", RegistryType::Binary, {}), 0u);
        // The empty name stands for the key's default value; its line in the dump therefore starts
        // with a tab.
        QCOMPARE(key.setString(L"", L"default"), 0u);

        // Another process sees the same types and bytes, in the order they were written.
        QByteArray dump;
        // The helper gets the key in another case and still has to find it.
        QCOMPARE(runHelper({ QStringLiteral("registry-dump"), QStringLiteral("HKLM"),
                               QStringLiteral("software\\zentrova\\ZENTROVA") },
                     &dump),
            0);
        // Each line holds the name, the type number and the data in hex. Numbers are stored with
        // the low byte first, so 0xDEADBEEF appears as efbeadde, and the empty value has nothing
        // after its last tab.
        const QByteArray expected = "InstallPath\t1\t"
            + hex(Platform::registryStringData(L"C:/Programme/Zentrova \u00e9\u4e2d\U0001F600")) + "\nExpand\t2\t"
            + hex(Platform::registryStringData(L"%ProgramFiles%\\App")) + "\nUpdaterInstalled\t4\t"
            + "efbeadde\nBlob\t3\t000100ff7f\nEmpty\t3\t\n\t1\t" + hex(Platform::registryStringData(L"default")) + "\n";
        QCOMPARE(dump, expected);

        // And what another process writes reads back here, a string cut at its first NUL.
        QCOMPARE(runHelper({ QStringLiteral("registry-set"), QStringLiteral("HKLM"), QString::fromStdWString(kKey),
                     QStringLiteral("Cut"), QStringLiteral("1"), QStringLiteral("41004200000043000000") }),
            0);
        QCOMPARE(runHelper({ QStringLiteral("registry-set"), QStringLiteral("HKLM"), QString::fromStdWString(kKey),
                     QStringLiteral("Number"), QStringLiteral("4"), QStringLiteral("02000000") }),
            0);
        std::wstring text;
        // The data is 41 00, 42 00, 00 00, 43 00, 00 00 in two-byte units: A, B, NUL, C, NUL.
        // Reading stops at the first NUL and gives AB.
        QCOMPARE(key.readString(L"cut", &text), 0u);
        QVERIFY(text == L"AB");
        // A string of the expandable type is returned as stored, with the variable's name still in
        // it.
        QCOMPARE(key.readString(L"Expand", &text), 0u);
        QVERIFY(text == L"%ProgramFiles%\\App");
        QCOMPARE(key.readString(L"INSTALLPATH", &text), 0u);
        QVERIFY(text == L"C:/Programme/Zentrova \u00e9\u4e2d\U0001F600");
        uint32_t number = 0;
        QCOMPARE(key.readDword(L"Number", &number), 0u);
        QCOMPARE(number, 2u);

        // Wrong types and missing names.
        QCOMPARE(key.readDword(L"InstallPath", &number), Platform::Error::UnsupportedType);
        QCOMPARE(key.readString(L"UpdaterInstalled", &text), Platform::Error::UnsupportedType);
        QCOMPARE(key.readString(L"Missing", &text), Platform::Error::FileNotFound);
        RegistryValue empty;
        // A value without data exists and reads without error, unlike a missing name.
        QCOMPARE(key.queryValue(L"Empty", &empty), 0u);
        QVERIFY(empty.data.empty());

        // The hives are separate databases at their documented places, with no write-ahead log.
        RegistryKey user;
        // The same path in the other hive is not found, so nothing written above leaked into it.
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, kKey, &user), Platform::Error::FileNotFound);
        const QString hive = QString::fromStdWString(Platform::registryHivePath(RegistryHive::LocalMachine));
        QVERIFY(hive.startsWith(sandbox.root()));
        QVERIFY(QFile::exists(hive));
        QVERIFY(!QFile::exists(hive + QStringLiteral("-wal")));
    }

    void keysAndNames()
    {
        Sandbox sandbox;
        bool created = false;
        RegistryKey key;
        // Creates the missing keys along the way as well; Software did not exist before.
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"Software\\Zentrova\\Run", &key, &created), 0u);
        QVERIFY(created);
        // Leading, doubled and trailing separators are dropped and case is ignored, so this is the
        // key that exists already.
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"\\SOFTWARE\\\\zentrova\\RUN\\", &key, &created), 0u);
        QVERIFY(!created);
        // path() is the cleaned form of what the caller passed, in the caller's spelling, not in
        // the one stored at creation.
        QVERIFY(key.path() == L"SOFTWARE\\zentrova\\RUN");
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"Software\\Zentrova\\alpha", &key), 0u);
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"Software\\Zentrova\\Beta\\Deep", &key), 0u);

        RegistryKey parent;
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, L"software\\ZENTROVA", &parent), 0u);
        std::vector<std::wstring> names;
        QCOMPARE(parent.subKeyNames(&names), 0u);
        // Names come sorted without regard to case and in their first spelling. Run was created
        // first but comes last, and Deep is not listed because it is no direct child.
        QVERIFY((names == std::vector<std::wstring> { L"alpha", L"Beta", L"Run" }));
        QCOMPARE(
            RegistryKey::open(RegistryHive::CurrentUser, L"Software\\Nothing", &key), Platform::Error::FileNotFound);
        // The variable held an open key before; a failed open leaves it closed, so the old key
        // cannot be used by mistake.
        QVERIFY(!key.isOpen());
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"Software\\\u00c4pfel", &key), 0u);
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, L"software\\\u00e4PFEL", &key), 0u);
        QCOMPARE(Platform::registryDeleteKey(RegistryHive::CurrentUser, L"Software\\\u00e4pfel"), 0u);

        // Values keep their first spelling and place when overwritten.
        QCOMPARE(parent.setString(L"Second", L"x"), 0u);
        QCOMPARE(parent.setDword(L"First", 1), 0u);
        // Replaces the string stored as Second. The type changes to a number, while the name and
        // the place in the list stay.
        QCOMPARE(parent.setDword(L"SECOND", 7), 0u);
        std::vector<RegistryValue> values;
        QCOMPARE(parent.values(&values), 0u);
        QCOMPARE(values.size(), size_t(2));
        QVERIFY(values[0].name == L"Second" && values[0].type == RegistryType::Dword);
        QVERIFY(values[1].name == L"First");
        QCOMPARE(parent.deleteValue(L"second"), 0u);
        // A second deletion is reported, not quietly accepted.
        QCOMPARE(parent.deleteValue(L"second"), Platform::Error::FileNotFound);

        // A key with sub-keys is only removed as a tree; the tree takes its values with it.
        QCOMPARE(Platform::registryDeleteKey(RegistryHive::CurrentUser, L"Software\\Zentrova\\Beta"),
            Platform::Error::AccessDenied);
        // Deep has no sub-keys, so it can be removed on its own.
        QCOMPARE(Platform::registryDeleteKey(RegistryHive::CurrentUser, L"Software\\Zentrova\\Beta\\Deep"), 0u);
        QCOMPARE(Platform::registryDeleteTree(RegistryHive::CurrentUser, L"SOFTWARE\\ZENTROVA"), 0u);
        QCOMPARE(Platform::registryDeleteTree(RegistryHive::CurrentUser, L"SOFTWARE\\ZENTROVA"),
            Platform::Error::FileNotFound);
        // Only the tree below was deleted; its parent Software still exists and is now empty.
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, L"Software", &key), 0u);
        QCOMPARE(key.subKeyNames(&names), 0u);
        QVERIFY(names.empty());

        // A handle names the key it opened, not its path: a key created again is another key.
        QCOMPARE(RegistryKey::create(RegistryHive::CurrentUser, L"Software\\Zentrova", &key), 0u);
        std::wstring text;
        // parent was opened before the tree was deleted. The key now at its path is a new one, so
        // the old handle gives KeyDeleted for reading and writing.
        QCOMPARE(parent.readString(L"First", &text), Platform::Error::KeyDeleted);
        QCOMPARE(parent.setString(L"First", L"x"), Platform::Error::KeyDeleted);
        // The refused write through the old handle must not have reached the new key.
        QCOMPARE(key.values(&values), 0u);
        QVERIFY(values.empty());
    }

    void readerSeesOnlyWholeValues()
    {
        Sandbox sandbox;
        const size_t size = 64 * 1024; // spans many database pages
        RegistryKey key = createKey(RegistryHive::LocalMachine, kKey);
        // Written before the helper starts, so the first read finds a value of the full size.
        QCOMPARE(key.setString(L"Payload", std::wstring(size, L'A')), 0u);

        QProcess writer;
        writer.start(QStringLiteral(ZENTROVA_TEST_HELPER),
            { QStringLiteral("registry-writeloop"), QStringLiteral("HKLM"), QString::fromStdWString(kKey),
                QStringLiteral("Payload"), QStringLiteral("200"), QString::number(size) });
        QVERIFY(writer.waitForStarted());
        int reads = 0;
        bool running = true;
        // Each round asks whether the writer has ended and then reads once more, so at least one
        // read follows the last write.
        while (running) {
            running = !writer.waitForFinished(0);
            RegistryKey reader;
            QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine, kKey, &reader), 0u);
            std::wstring text;
            QCOMPARE(reader.readString(L"Payload", &text), 0u);
            QCOMPARE(text.size(), size);
            // The value has to consist of one repeated character. A read that mixed two writes
            // would contain more than one.
            QVERIFY(text == std::wstring(size, text.front()));
            ++reads;
        }
        QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer.exitCode(), 0);
        // The number depends on the machine's speed, so it is logged, not checked.
        qInfo("%d whole reads during the writes", reads);
    }

    // A user's reader of the machine's hive, alone, holding its read open: a write in another
    // process still ends, within the writer's own bound, and takes effect. The writer runs as a
    // program of its own, killed if it outlives that bound, so a stalled write fails here.
    void openReaderDoesNotHoldUpAWrite_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::newRow("read transaction") << QString();
        QTest::newRow("open statement") << QStringLiteral("statement");
    }
    void openReaderDoesNotHoldUpAWrite()
    {
        QFETCH(QString, hold);
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).setDword(L"Version", 1), 0u);
        const QString hive = QString::fromStdWString(Platform::registryHivePath(RegistryHive::LocalMachine));
        QProcess reader;
        // An empty hold adds no argument and selects the helper's plain read transaction.
        QStringList arguments { QStringLiteral("sqlite-read-hold"), hive };
        if (!hold.isEmpty())
            arguments << hold;
        // The ordinary user runs a copy of the helper inside the sandbox instead of the one in the
        // build folder.
        QVERIFY(user.start(&reader, user.copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER)), arguments));
        QVERIFY(reader.waitForReadyRead(60000));
        // The helper prints "held" once its read is open. Writing before that line arrives would
        // not test the conflict.
        QCOMPARE(reader.readLine().trimmed(), QByteArray("held"));

        // The bound of a write that must wait for another writer (30 s); nothing else may delay it.
        const FinishedProgram write = runProgramToEnd(QStringLiteral(ZENTROVA_TEST_HELPER),
            { QStringLiteral("registry-set"), QStringLiteral("HKLM"), QString::fromStdWString(kKey),
                QStringLiteral("Version"), QString::number(int(RegistryType::Dword)), QStringLiteral("02000000") },
            {}, 30000);
        QVERIFY2(write.endedInTime, "the write did not end while a reader held the hive");
        QCOMPARE(write.exitCode, 0);
        uint32_t version = 0;
        // Read back in this process, to show that the write took effect and did not merely end.
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).readDword(L"Version", &version), 0u);
        QCOMPARE(version, 2u);
        // The end of its input tells the helper to let go and exit.
        reader.closeWriteChannel();
        QVERIFY(reader.waitForFinished(60000));
        QCOMPARE(reader.exitCode(), 0);
    }

    void faults_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        // The action returns an error code, so one test body can serve every operation.
        QTest::addColumn<std::function<uint32_t()>>("action");

        // Wraps work on an open key. The key is opened anew at each call, so an action can be
        // repeated after the key was deleted, and a failed open is returned as the action's own
        // result.
        const auto value = [](auto work) {
            return std::function<uint32_t()>([work] {
                RegistryKey key;
                const uint32_t error = RegistryKey::open(RegistryHive::LocalMachine, kKey, &key);
                return error ? error : work(key);
            });
        };
        // The target is in lower case while the key is not: fault targets of the registry ignore
        // case too.
        QTest::newRow("create") << "registry.createKey"
                                << "HKLM\\software\\zentrova\\zentrova" << std::function<uint32_t()>([] {
                                       RegistryKey key;
                                       return RegistryKey::create(RegistryHive::LocalMachine, kKey, &key);
                                   });
        QTest::newRow("open") << "registry.openKey"
                              << "HKLM\\SOFTWARE\\Zentrova\\*" << std::function<uint32_t()>([] {
                                     RegistryKey key;
                                     return RegistryKey::open(RegistryHive::LocalMachine, kKey, &key);
                                 });
        // For a value the target is the key's path followed by the value's name, so a fault can
        // single out one value.
        QTest::newRow("set") << "registry.setValue"
                             << "HKLM\\SOFTWARE\\Zentrova\\Zentrova\\InstalledVersion"
                             << value([](RegistryKey& key) { return key.setString(L"InstalledVersion", L"2.0"); });
        QTest::newRow("set dword") << "registry.setValue"
                                   << "HKLM\\SOFTWARE\\Zentrova\\Zentrova\\UpdaterInstalled"
                                   << value([](RegistryKey& key) { return key.setDword(L"UpdaterInstalled", 1); });
        QTest::newRow("delete value") << "registry.deleteValue"
                                      << "HKLM\\SOFTWARE\\Zentrova\\Zentrova\\InstallPath"
                                      << value([](RegistryKey& key) { return key.deleteValue(L"InstallPath"); });
        // The target is the root of the deleted tree, one level above the key the other rows use.
        QTest::newRow("delete tree") << "registry.deleteTree"
                                     << "HKLM\\SOFTWARE\\Zentrova" << std::function<uint32_t()>([] {
                                            return Platform::registryDeleteTree(
                                                RegistryHive::LocalMachine, L"SOFTWARE\\Zentrova");
                                        });
    }

    void faults()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        QFETCH(std::function<uint32_t()>, action);
        Sandbox sandbox;
        // The key and its values are made before the first fault is added, so the setup itself
        // cannot be hit.
        RegistryKey key = createKey(RegistryHive::LocalMachine, kKey);
        QCOMPARE(key.setString(L"InstallPath", L"C:/App"), 0u);
        QCOMPARE(key.setString(L"InstalledVersion", L"1.0"), 0u);

        // Another target or the other hive is not affected.
        Platform::Faults::add(operation.toStdString(), 5, true, L"HKCU\\SOFTWARE\\Zentrova\\Zentrova\\*");
        Platform::Faults::add(operation.toStdString(), 5, true, L"HKLM\\Elsewhere");
        // Once: the next call fails with the code, the one after succeeds.
        Platform::Faults::add(operation.toStdString(), 32, true, target.toStdWString());
        // 32 shows that the matching fault was used; either of the two others would have given 5.
        QCOMPARE(action(), 32u);
        if (operation == QLatin1String("registry.setValue")) {
            std::wstring text;
            // The key was opened before the faults were added, so this read does not depend on
            // opening it again.
            QCOMPARE(key.readString(L"InstalledVersion", &text), 0u);
            QVERIFY(text == L"1.0"); // the denied write changed nothing
        }
        QCOMPARE(action(), 0u);
        // The action may have deleted the value or the whole tree. Both are put back, so that the
        // calls below meet the same state as the first one did.
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).setString(L"InstallPath", L"C:/App"), 0u);
        // Always: every call fails.
        Platform::Faults::add(operation.toStdString(), 5, false, target.toStdWString());
        QCOMPARE(action(), 5u);
        QCOMPARE(action(), 5u);
    }

    // A user may read the machine's hive but not write it: opening a key for writing, or
    // creating one, fails with 5; the user's own hive takes both.
    void machineHiveIsReadOnlyForAUser()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        RegistryKey key;
        QCOMPARE(RegistryKey::create(RegistryHive::LocalMachine, L"SOFTWARE\\Zentrova", &key), 0u);
        // This process may open the key for writing, which shows that the refusal below comes from
        // the user's rights.
        QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine, L"SOFTWARE\\Zentrova", &key, RegistryAccess::Write), 0u);

        const QString subKey = QStringLiteral("SOFTWARE\\Zentrova");
        QCOMPARE(user.runHelper({ QStringLiteral("registry-dump"), QStringLiteral("HKLM"), subKey }), 0);
        // The helper ends with the registry's error code, so exit codes are compared with error
        // values.
        QCOMPARE(user.runHelper({ QStringLiteral("registry-open-write"), QStringLiteral("HKLM"), subKey }),
            int(Platform::Error::AccessDenied));
        QCOMPARE(user.runHelper({ QStringLiteral("registry-set"), QStringLiteral("HKLM"), subKey, QStringLiteral("V"),
                     QStringLiteral("4"), QStringLiteral("01000000") }),
            int(Platform::Error::AccessDenied));
        // A missing key is reported as missing, even to a user who would not be allowed to write
        // it.
        QCOMPARE(user.runHelper({ QStringLiteral("registry-open-write"), QStringLiteral("HKLM"),
                     QStringLiteral("SOFTWARE\\Missing") }),
            int(Platform::Error::FileNotFound));
        // This goes to the user's own hive, which the user's process may create and change.
        QCOMPARE(user.runHelper({ QStringLiteral("registry-set"), QStringLiteral("HKCU"), subKey, QStringLiteral("V"),
                     QStringLiteral("4"), QStringLiteral("01000000") }),
            0);
        QCOMPARE(user.runHelper({ QStringLiteral("registry-open-write"), QStringLiteral("HKCU"), subKey }), 0);
    }

    // A user who reads the machine's hive, keeping a read transaction or a lock on its file open,
    // holds up no write, and the reader still sees what it read. Only another writer can keep a
    // write waiting: after the bound it fails with 170 and is reported.
    void readersNeverStallAWriter()
    {
        SKIP_UNLESS_SANDBOX_USER_POSSIBLE();
        Sandbox sandbox;
        SandboxUser user(sandbox);
        QVERIFY(user.isValid());
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).setString(L"InstalledVersion", L"1.0"), 0u);
        const QString hive = QString::fromStdWString(Platform::registryHivePath(RegistryHive::LocalMachine));
        const QString helper = user.copyIntoSandbox(QStringLiteral(ZENTROVA_TEST_HELPER));
        QProcess transaction;
        QProcess fileLock;
        // Both helpers stay active together: one keeps a read transaction open, the other a lock
        // on the hive file itself.
        for (const auto& [process, command] : { std::pair { &transaction, QStringLiteral("sqlite-read-hold") },
                 std::pair { &fileLock, QStringLiteral("flock-hold") } }) {
            QVERIFY(user.start(process, helper, { command, hive }));
            QVERIFY(process->waitForReadyRead(60000));
            // Each has to confirm its hold before the writes start.
            QCOMPARE(process->readLine().trimmed(), QByteArray("held"));
        }

        // Replacing a value, deleting the tree and creating the key again must all work while both
        // still hold on.
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).setString(L"InstalledVersion", L"2.0"), 0u);
        QCOMPARE(Platform::registryDeleteTree(RegistryHive::LocalMachine, L"SOFTWARE\\Zentrova"), 0u);
        RegistryKey key = createKey(RegistryHive::LocalMachine, kKey);
        QCOMPARE(key.setString(L"InstalledVersion", L"3.0"), 0u);
        std::wstring text;
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).readString(L"InstalledVersion", &text), 0u);
        QVERIFY(text == L"3.0");
        // Writes must leave the permissions as they were, or other users could no longer read the
        // hive.
        QCOMPARE(Sandbox::fileMode(hive), 0644); // still readable by every user
        transaction.closeWriteChannel();
        QVERIFY(transaction.waitForFinished(60000));
        QCOMPARE(transaction.exitCode(), 0);
        fileLock.closeWriteChannel();
        QVERIFY(fileLock.waitForFinished(60000));

        // Another writer's turn is a lock only root can take.
        const QString turn = hive + QStringLiteral(".lock");
        // The lock file is closed to other users. Anyone able to open it could take the lock and
        // keep writers waiting.
        QCOMPARE(Sandbox::fileMode(turn), 0600);
        // The user's helper ends with 1 because it cannot take hold of that file.
        QCOMPARE(user.runHelper({ QStringLiteral("flock-hold"), turn }), 1);
        QProcess writer;
        // The same command, run with this process's own rights, gets the lock and now stands for
        // another writer at work.
        writer.start(QStringLiteral(ZENTROVA_TEST_HELPER), { QStringLiteral("flock-hold"), turn });
        QVERIFY(writer.waitForReadyRead(60000));
        QCOMPARE(writer.readLine().trimmed(), QByteArray("held"));
        QStringList reports;
        // The reporter appends to a local list through a reference, so it has to be removed before
        // this function returns.
        Platform::setEventReporter([&reports](const std::wstring& line) { reports << QString::fromStdWString(line); });
        // Shortens the wait to 200 ms, so the test need not sit through the full bound.
        Platform::setRegistryWriteWaitForTesting(200);
        QCOMPARE(key.setString(L"InstalledVersion", L"4.0"), Platform::Error::Busy);
        Platform::setRegistryWriteWaitForTesting(0);
        Platform::setEventReporter({});
        // Exactly one report is expected, naming the hive and its path, not one for each attempt
        // to get the lock.
        QVERIFY2(reports.filter(QStringLiteral("registry hive busy | hive=HKLM | path=%1").arg(hive)).size() == 1,
            qPrintable(reports.join(u'\n')));
        // The report also names the process that holds the lock, so whoever reads it can tell what
        // to look at.
        QVERIFY2(reports.filter(QStringLiteral("holder=%1 (").arg(writer.processId())).size() == 1,
            qPrintable(reports.join(u'\n')));
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(60000));
        QCOMPARE(key.readString(L"InstalledVersion", &text), 0u);
        // The write that gave up left the earlier value in place.
        QVERIFY(text == L"3.0");
    }

    // What the writer never publishes at a hive's place is a damaged hive, never an empty one: a
    // reader gets 1009 (a FIFO without waiting for a writer), only a missing file reads as no key.
    void damagedHiveIsNoEmptyHive_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<uint32_t>("expected");
        // These all leave something at the hive's path, which must be told apart from a hive that
        // is simply not there.
        for (const char* damage : { "zero-length", "random bytes", "another schema", "folder", "FIFO", "link" })
            QTest::newRow(damage) << damage << Platform::Error::BadDbFile;
        QTest::newRow("missing") << "missing" << Platform::Error::FileNotFound;
    }
    void damagedHiveIsNoEmptyHive()
    {
        QFETCH(QString, damage);
        QFETCH(uint32_t, expected);
        Sandbox sandbox;
        // A real hive is written first, so that the damaged forms can be made from genuine
        // content.
        QCOMPARE(createKey(RegistryHive::CurrentUser, kKey).setString(L"InstallPath", L"C:/Zentrova"), 0u);
        const QString hive = QString::fromStdWString(Platform::registryHivePath(RegistryHive::CurrentUser));
        const QByteArray intact = Sandbox::readFile(hive);
        // The name has to be free before a folder, FIFO or link can take it. The "missing" row
        // matches no branch below and stays in this state.
        QVERIFY(QFile::remove(hive));
        // The random bytes have the size of the real hive. The other table names are as long as
        // the real ones, so positions within the database do not shift and only the schema is
        // wrong. The link leads to an intact hive and is refused for being a link.
        if (damage == "zero-length")
            QVERIFY(Sandbox::writeFile(hive, QByteArray()));
        else if (damage == "random bytes")
            QVERIFY(Sandbox::writeFile(hive, QByteArray(intact.size(), '\x5a')));
        else if (damage == "another schema") // the hive's tables under other names
            QVERIFY(Sandbox::writeFile(hive, QByteArray(intact).replace("keys", "kexs").replace("vals", "vxls")));
        else if (damage == "folder")
            QVERIFY(QDir().mkpath(hive));
        else if (damage == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(hive).constData(), 0644), 0);
        else if (damage == "link")
            QVERIFY(Sandbox::writeFile(hive + ".elsewhere", intact) && QFile::link(hive + ".elsewhere", hive));

        RegistryKey key;
        // Opening alone has to find the damage, before any value is read.
        QCOMPARE(RegistryKey::open(RegistryHive::CurrentUser, kKey, &key), expected);
        QCOMPARE(QString::fromStdWString(Platform::systemMessage(expected)),
            expected == Platform::Error::BadDbFile ? QStringLiteral("The configuration registry database is corrupt.")
                                                   : QStringLiteral("The system cannot find the file specified."));
    }

    // A hive on a volume with no space left: each kind of write fails with the system's space text
    // (not as a corrupt database), leaves no copy behind, and the hive keeps what it held. The copy of
    // the hive fails, or, when there is room for the copy only, the database's own growth.
    void fullVolumeWrites_data()
    {
        QTest::addColumn<std::function<uint32_t()>>("write");
        QTest::addColumn<bool>("roomForCopy");
        // The key is opened as a reader does, which needs no space.
        const auto openKey = [] {
            RegistryKey key;
            // The result is not checked: if this failed, the write would give a code other than
            // DiskFull and the test would fail there.
            RegistryKey::open(RegistryHive::LocalMachine, kKey, &key, RegistryAccess::Write);
            return key;
        };
        QTest::newRow("set value") << std::function<uint32_t()>([openKey] {
            return openKey().setString(L"InstalledVersion", L"2.0");
        }) << false;
        // Makes a new key below the existing one, which needs a write even though it sets no
        // value.
        QTest::newRow("create key") << std::function<uint32_t()>([] {
            RegistryKey key;
            return RegistryKey::create(RegistryHive::LocalMachine, kKey + L"\\New", &key);
        }) << false;
        QTest::newRow("delete value") << std::function<uint32_t()>([openKey] {
            return openKey().deleteValue(L"InstalledVersion");
        }) << false;
        QTest::newRow("delete tree") << std::function<uint32_t()>([] {
            return Platform::registryDeleteTree(RegistryHive::LocalMachine, kKey);
        }) << false;
        // The value takes 131072 bytes, far more than the two blocks left beyond the copy, so the
        // copy succeeds and the database fails while growing.
        QTest::newRow("large value, room for the copy only") << std::function<uint32_t()>([openKey] {
            return openKey().setValue(L"Blob", RegistryType::Binary, std::vector<uint8_t>(128 * 1024, 0x5a));
        }) << true;
    }
    void fullVolumeWrites()
    {
        QFETCH(std::function<uint32_t()>, write);
        QFETCH(bool, roomForCopy);
        if (::geteuid() != 0)
            QSKIP("Mounting the small volume that the hive fills needs root.");
        Sandbox sandbox;
        const QString hive = QString::fromStdWString(Platform::registryHivePath(RegistryHive::LocalMachine));
        const QString folder = QFileInfo(hive).absolutePath();
        // The folder must exist before the mount, and the hive is created only afterwards, so that
        // it lies on the small volume.
        QVERIFY(QDir().mkpath(folder));
        const QByteArray mountPoint = QFile::encodeName(folder);
        // 256 KiB are filled quickly and still hold a small hive and its copy.
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            QSKIP(qPrintable(
                QStringLiteral("A tmpfs could not be mounted: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
        // Runs when a check fails too, and before the Sandbox, declared earlier, is destroyed.
        // MNT_DETACH takes the mount out of the tree even while a file on it is still open.
        const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
        QCOMPARE(createKey(RegistryHive::LocalMachine, kKey).setString(L"InstalledVersion", L"1.0"), 0u);

        // Everything the volume has left goes to a file of its own.
        const QByteArray filler = QFile::encodeName(folder + QStringLiteral("/filler"));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        const QByteArray block(4096, 'x');
        // Writes whole blocks until one fails; the reason is checked below.
        while (::write(fd, block.constData(), block.size()) > 0) { }
        // Saved at once, because a later call may change errno.
        const int writeErrno = errno;
        // Any other error would mean that the loop stopped before the volume was full.
        QCOMPARE(writeErrno, ENOSPC);
        if (roomForCopy) {
            const off_t filled = ::lseek(fd, 0, SEEK_END);
            // Frees the size of the hive plus 8192 bytes: for a hive of 20480 bytes, say, the
            // filler shrinks by 28672.
            QCOMPARE(::ftruncate(fd, filled - QFileInfo(hive).size() - 2 * block.size()), 0);
        }
        ::close(fd);
        // Hidden files are listed too, so that a leftover copy with a leading dot would show up
        // below.
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden);

        const uint32_t code = write();
        QCOMPARE(code, Platform::Error::DiskFull);
        QCOMPARE(QString::fromStdWString(Platform::systemMessage(code)),
            QStringLiteral("There is not enough space on the disk."));
        // The same names as before: the failed write removed its copy.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), before);
        std::wstring text;
        RegistryKey reader;
        // Opened anew for reading, which has to work while the volume is still full.
        QCOMPARE(RegistryKey::open(RegistryHive::LocalMachine, kKey, &reader), 0u);
        QCOMPARE(reader.readString(L"InstalledVersion", &text), 0u);
        QVERIFY(text == L"1.0");

        // Once there is space again the same write goes through.
        QCOMPARE(::unlink(filler.constData()), 0);
        // The action opens its key again, so it does not carry anything over from the failed
        // attempt.
        QCOMPARE(write(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
