/*
 * Builds a throwaway installation in a sandbox and checks what ValidateInstallRoot says about it:
 * the result, the returned facts, the error text and the log. The validation tests create an
 * Installation, whose constructor writes an uninstaller, a main executable and a marker describing
 * both. They then change files, marker, registry or injected platform faults, and call validate()
 * with the path the uninstaller claims to run from. Acceptance through the marker returns the
 * recorded hashes, acceptance through a registry record leaves them empty, and a refusal leaves
 * the outputs empty. The last two tests call the marker's string and path helpers directly and
 * need no installation.
 */
#include "sandbox.h"

#include "installmarker.h"
#include "installrootvalidation.h"
#include "pathprimitives.h"

#include <platform/faults.h>
#include <platform/registry.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Uninstaller;
using Platform::RegistryHive;
using Platform::RegistryKey;

namespace {

// The installation record, read for InstallPath and UpdaterHome. It can stand in for an unusable
// marker, while the InstallLocation under the next key cannot.
const wchar_t* const kRecordKey = L"SOFTWARE\\Zentrova\\Zentrova";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zentrova";

// The literal is split after \x7f because a C++ hex escape takes every hex digit that follows: in
// "\x7fELF" the E would become part of the number.
const QByteArray kUninstallerBytes = QByteArray("\x7f"
                                                "ELF uninstaller image ")
    + QByteArray(100, 'u');
// The leading MZ matters: content that is no executable image is not hashed but treated like a
// missing file, so tests that expect a hash mismatch must keep this start.
const QByteArray kMainExeBytes = QByteArray("MZ product image ") + QByteArray(100, 'p');

QByteArray sha(const QByteArray& bytes)
{
    // toHex() gives 64 lower-case digits, the form in which validated hashes are expected back.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A failed QCOMPARE in here marks the running test as failed but returns from this helper only, so
// the calling test goes on with its next line.
void setRegistryString(RegistryHive hive, const wchar_t* key, const wchar_t* name, const QString& value)
{
    RegistryKey handle;
    QCOMPARE(RegistryKey::create(hive, key, &handle), 0u);
    QCOMPARE(handle.setString(name, value.toStdWString()), 0u);
}

// One installation root in a sandbox, with its uninstaller, main executable and marker.
struct Installation {
    Sandbox sandbox;
    QString root;
    // The marker in memory. A change to it reaches the disk only through writeMarker() or
    // writeMarkerBytes(), so tests must write again after editing it.
    QJsonObject marker;

    // The root is relative to the sandbox, which lets a test place the installation below a folder
    // with a special role, such as "Program Files/Zentrova".
    explicit Installation(const QString& relativeRoot = QStringLiteral("Apps/Zentrova"))
    {
        root = sandbox.path(relativeRoot);
        QDir().mkpath(root);
        Sandbox::writeFile(root + QStringLiteral("/uninstall.exe"), kUninstallerBytes);
        Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), kMainExeBytes);
        // Two values are deliberately not in their final form: main_exe_sha256 is upper case and
        // updater_home contains "/./". markerAcceptedWithHashes expects the first lower-cased and
        // the second tidied.
        marker = QJsonObject {
            { QStringLiteral("company"), QStringLiteral("Zentrova") },
            { QStringLiteral("install_id"), QStringLiteral("5f0c6a9e-3b7d-4c1e-9a8f-2d4b6e8a0c12") },
            { QStringLiteral("install_path"), root },
            { QStringLiteral("installed_version"), QStringLiteral("1.2.3") },
            { QStringLiteral("main_exe"), QStringLiteral("Zentrova.exe") },
            { QStringLiteral("main_exe_path"), root + QStringLiteral("/Zentrova.exe") },
            { QStringLiteral("main_exe_sha256"), QString::fromLatin1(sha(kMainExeBytes).toUpper()) },
            { QStringLiteral("product"), QStringLiteral("Zentrova") },
            { QStringLiteral("scope"), QStringLiteral("local-machine") },
            { QStringLiteral("uninstaller"), QStringLiteral("uninstall.exe") },
            { QStringLiteral("uninstaller_path"), root + QStringLiteral("/uninstall.exe") },
            { QStringLiteral("uninstaller_sha256"), QString::fromLatin1(sha(kUninstallerBytes)) },
            { QStringLiteral("updater_home"),
                sandbox.root() + QStringLiteral("/ProgramData/Zentrova/./UpdaterBroker/") },
            { QStringLiteral("written_utc"), QStringLiteral("2025-01-02T03:04:05Z") },
        };
        writeMarker();
    }

    QString markerPath() const { return root + QStringLiteral("/.Zentrova/install.marker.json"); }
    void writeMarker() const { writeMarkerBytes(QJsonDocument(marker).toJson().replace("\n", "\r\n")); }
    // Writes the bytes exactly as given, for tests where the size or the spelling of an escape
    // counts. writeMarker() would add one CR for each line.
    void writeMarkerBytes(const QByteArray& bytes) const { QVERIFY(Sandbox::writeFile(markerPath(), bytes)); }

    // Passes the path of the running executable in through a callback, because the test program
    // does not run from the sandbox. The root being validated follows from that path; an empty
    // self means the uninstaller in this installation's root.
    bool validate(std::wstring* validated, MarkerInfo* info, QString* error, const QString& self = QString()) const
    {
        const std::wstring selfPath = (self.isEmpty() ? root + QStringLiteral("/uninstall.exe") : self).toStdWString();
        std::wstring message;
        const bool ok = ValidateInstallRoot(validated, info, &message, { [=] { return selfPath; } });
        *error = QString::fromStdWString(message);
        return ok;
    }

    // The log grows over several validate() calls on one installation, so a test can count
    // entries. It reads as empty when nothing was logged.
    QString logText() const
    {
        return QString::fromUtf8(Sandbox::readFile(sandbox.tempFolder() + QStringLiteral("/ZentrovaUninstall.log")));
    }
};

} // namespace

class TestInstallRootValidation : public QObject {
    Q_OBJECT

private slots:
    void markerAcceptedWithHashes()
    {
        Installation installation;
        // The outputs start with wrong values (here, scope 7 and the error text) to prove that a
        // successful call replaces them instead of leaving them alone.
        std::wstring root = L"stale";
        MarkerInfo info;
        info.scope = 7;
        QString error = QStringLiteral("stale");
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        QCOMPARE(error, QString());
        QCOMPARE(QString::fromStdWString(root), installation.root);
        // The marker's "local-machine" comes back as 2; "current user" is 1, and 0 means that no
        // scope is known.
        QCOMPARE(info.scope, 2);
        QCOMPARE(QString::fromStdWString(info.mainExePath), installation.root + QStringLiteral("/Zentrova.exe"));
        QCOMPARE(QString::fromStdWString(info.uninstallerPath), installation.root + QStringLiteral("/uninstall.exe"));
        // Tidying removes the "./" segment but keeps the trailing separator, hence the slash added
        // to the expected path.
        QCOMPARE(QString::fromStdWString(info.updaterHome),
            installation.sandbox.path(QStringLiteral("ProgramData/Zentrova/UpdaterBroker")) + QLatin1Char('/'));
        QCOMPARE(QByteArray::fromStdString(info.mainExeSha256), sha(kMainExeBytes)); // lower-cased
        QCOMPARE(QByteArray::fromStdString(info.uninstallerSha256), sha(kUninstallerBytes));
        // Acceptance through a complete, matching marker writes no log entry.
        QVERIFY(installation.logText().isEmpty());
    }

    // The marker as the updater writes it (its own writer, its "/" separators and CR LF) is the one read here.
    void markerWrittenByTheUpdater()
    {
        Installation installation;
        // Without the fixture's own marker, the one validated below can only come from
        // writeInstallMarker().
        QVERIFY(QFile::remove(installation.markerPath()));
        UpdateCore::InstallationState state;
        state.scope = UpdateCore::InstallScope::CurrentUser;
        // The trailing separator makes the recorded install path differ in text from the root, yet
        // it must still count as the same folder.
        state.installPath = installation.root + QLatin1Char('/');
        state.installedVersion = QStringLiteral("2.0.0");
        state.mainExePath = installation.root + QStringLiteral("/Zentrova.exe");
        state.updaterHome = installation.sandbox.path(QStringLiteral("Home/UpdaterBroker"));
        QString writeError;
        // One hash is handed over in upper case and the other in lower case; both must be read
        // back in lower case.
        QVERIFY2(UpdateCore::writeInstallMarker(state, QString::fromLatin1(sha(kMainExeBytes).toUpper()),
                     installation.root + QStringLiteral("/uninstall.exe"), QString::fromLatin1(sha(kUninstallerBytes)),
                     &writeError),
            qPrintable(writeError));

        std::wstring root;
        MarkerInfo info;
        QString error;
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        QCOMPARE(info.scope, 1);
        QCOMPARE(
            QString::fromStdWString(info.updaterHome), installation.sandbox.path(QStringLiteral("Home/UpdaterBroker")));
        QCOMPARE(QByteArray::fromStdString(info.mainExeSha256), sha(kMainExeBytes));
        QCOMPARE(QByteArray::fromStdString(info.uninstallerSha256), sha(kUninstallerBytes));
    }

    // Several rows expect the same message, so the scenario text, not the message, selects the
    // setup in messagesInOrder().
    void messagesInOrder_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing folder") << "missing-folder"
                                        << "Installer root could not be resolved safely.";
        QTest::newRow("network path") << "network-path"
                                      << "Installer root could not be resolved safely.";
        QTest::newRow("open refused") << "open-refused"
                                      << "Installer root could not be opened safely.";
        QTest::newRow("no final path") << "no-final-path"
                                       << "Installer root metadata could not be verified.";
        QTest::newRow("root is a link")
            << "root-link"
            << "The installation root is a reparse point and cannot be uninstalled automatically.";
        QTest::newRow("started through a link")
            << "through-link"
            << "The uninstaller executable is not anchored inside the installation root.";
        QTest::newRow("remote drive") << "remote"
                                      << "The installation root is not an approved or safe path.";
        QTest::newRow("volume root") << "volume-root"
                                     << "The installation root is not an approved or safe path.";
        QTest::newRow("profile folder") << "profile"
                                        << "The installation root is not an approved or safe path.";
        QTest::newRow("program files") << "program-files"
                                       << "The installation root is not an approved or safe path.";
        QTest::newRow("registry names another root")
            << "registry-other"
            << "The installation root does not match the registered Zentrova installation state.";
        QTest::newRow("no marker, no record") << "no-marker"
                                              << "The install marker is missing or invalid, and the registry fallback "
                                                 "could not confirm the installation.";
        // A marker naming another uninstaller counts as invalid as a whole, so this row ends with
        // the same text as a missing marker.
        QTest::newRow("marker names another uninstaller") << "other-uninstaller-path"
                                                          << "The install marker is missing or invalid, and the "
                                                             "registry fallback could not confirm the installation.";
        // This row and the two hash rows get their own messages because the marker itself is
        // valid. They are refused only because no registry record vouches for the root;
        // registryFallback() accepts the same changes when there is one.
        QTest::newRow("running another executable") << "other-self"
                                                    << "The uninstaller does not match the installation marker.";
        QTest::newRow("uninstaller hash differs")
            << "uninstaller-hash"
            << "The installed binaries do not match the recorded installation hashes.";
        QTest::newRow("main executable hash differs")
            << "main-hash"
            << "The installed binaries do not match the recorded installation hashes.";
    }

    void messagesInOrder()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        Installation installation;
        const QString root = installation.root;
        QString self;
        if (scenario == QLatin1String("missing-folder")) {
            // Only the path handed in points to a folder that does not exist. The complete
            // installation stays where it is and must not be picked up instead.
            self = installation.sandbox.path(QStringLiteral("Nowhere/uninstall.exe"));
        } else if (scenario == QLatin1String("network-path")) {
            self = QStringLiteral("\\\\server\\share\\Zentrova\\uninstall.exe");
        } else if (scenario == QLatin1String("open-refused")) {
            // The path given to a fault limits it to this root, so the same operation on other
            // files is unaffected.
            Platform::Faults::add("file.openReparsePoint", 5, false, root.toStdWString());
        } else if (scenario == QLatin1String("no-final-path")) {
            Platform::Faults::add("file.finalPath", 6, false, root.toStdWString());
        } else if (scenario == QLatin1String("root-link")) {
            // Here the last component of the root is itself the link. In the "through-link" case
            // the link sits higher up and a different message is due.
            const QString link = installation.sandbox.path(QStringLiteral("Apps/Linked"));
            QVERIFY(QFile::link(root, link));
            self = link + QStringLiteral("/uninstall.exe");
        } else if (scenario == QLatin1String("through-link")) {
            // The root "Alias/Zentrova" is a real folder, but it is reached through a linked
            // parent and resolves to "Apps/Zentrova", so the executable's path as given does not
            // lie inside the resolved root.
            const QString alias = installation.sandbox.path(QStringLiteral("Alias"));
            QVERIFY(QFile::link(installation.sandbox.path(QStringLiteral("Apps")), alias));
            self = alias + QStringLiteral("/Zentrova/uninstall.exe");
        } else if (scenario == QLatin1String("remote")) {
            // CI cannot mount a share: the sandbox is reported as a volume of its own, on the network.
            Platform::Faults::add("volume.root", 1, false, installation.sandbox.root().toStdWString());
            Platform::Faults::add("volume.remote", 1, false, installation.sandbox.root().toStdWString());
        } else if (scenario == QLatin1String("volume-root")) {
            // Unlike the remote case, the installation root itself is reported as the top of a
            // volume, so no network is involved.
            Platform::Faults::add("volume.root", 1, false, root.toStdWString());
        } else if (scenario == QLatin1String("profile")) {
            // An uninstaller is placed directly in the profile folder, which makes that folder the
            // root under test.
            const QString profile = qEnvironmentVariable("USERPROFILE");
            Sandbox::writeFile(profile + QStringLiteral("/uninstall.exe"), kUninstallerBytes);
            self = profile + QStringLiteral("/uninstall.exe");
        } else if (scenario == QLatin1String("program-files")) {
            // The root is registered as the Program Files folder itself. Only the folder itself is
            // refused; folderBelowRefusedFolderAllowed() covers one beneath it.
            setRegistryString(
                RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", root);
        } else if (scenario == QLatin1String("registry-other")) {
            setRegistryString(RegistryHive::LocalMachine, kRecordKey, L"InstallPath",
                installation.sandbox.path(QStringLiteral("Apps/Other")));
        } else if (scenario == QLatin1String("no-marker")) {
            QVERIFY(QFile::remove(installation.markerPath()));
        } else if (scenario == QLatin1String("other-uninstaller-path")) {
            // The uninstaller on disk and its hash stay correct; only the recorded path is wrong.
            installation.marker[QStringLiteral("uninstaller_path")]
                = installation.sandbox.path(QStringLiteral("Elsewhere/uninstall.exe"));
            installation.writeMarker();
        } else if (scenario == QLatin1String("other-self")) {
            // The copy has the same bytes as uninstall.exe, so its hash would match. The refusal
            // can only come from the path.
            Sandbox::writeFile(root + QStringLiteral("/other.exe"), kUninstallerBytes);
            self = root + QStringLiteral("/other.exe");
        } else if (scenario == QLatin1String("uninstaller-hash")) {
            // The value keeps the 64-digit length of a SHA-256 hash, so the row tests a mismatch
            // and not a malformed entry.
            installation.marker[QStringLiteral("uninstaller_sha256")] = QString(64, QLatin1Char('0'));
            installation.writeMarker();
        } else if (scenario == QLatin1String("main-hash")) {
            // Appending keeps the MZ start, so the file still counts as an executable and is
            // hashed. Replacing the content entirely could lead to the "missing or invalid" path,
            // which lets the uninstall proceed.
            Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), kMainExeBytes + "changed");
        }

        std::wstring validated;
        MarkerInfo info;
        QString error;
        QVERIFY(!installation.validate(&validated, &info, &error, self));
        QCOMPARE(error, message);
        // Facts already read from the marker must not leak out of a refusal: in the hash rows the
        // marker says "local-machine", yet the scope has to be 0.
        QVERIFY(validated.empty());
        QCOMPARE(info.scope, 0);
        QVERIFY(info.uninstallerPath.empty() && info.mainExeSha256.empty());
        // The log entry is tied to the hash rows in both directions: it must appear for them and
        // must be absent for the others.
        QCOMPARE(installation.logText().contains(QStringLiteral("marker/registry hashes did not match")),
            message.startsWith(QStringLiteral("The installed binaries")));
    }

    void folderBelowRefusedFolderAllowed()
    {
        Installation installation(QStringLiteral("Program Files/Zentrova"));
        setRegistryString(RegistryHive::LocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
            L"ProgramFilesDir", installation.sandbox.path(QStringLiteral("Program Files")));
        std::wstring root;
        MarkerInfo info;
        QString error;
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
    }

    // The scope number does two jobs: it selects the hive that receives the record (1 is HKCU, 2
    // is HKLM) and is the value expected back. The fixture's marker says "local-machine", so the
    // rows with 1 prove that the scope comes from the registry.
    void registryFallback_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("scope");
        QTest::newRow("product in other case, HKCU record") << "product-case" << 1;
        QTest::newRow("no marker, HKLM record") << "no-marker" << 2;
        QTest::newRow("oversized marker, HKCU record") << "oversized" << 1;
        QTest::newRow("unicode escape in a required key") << "unicode-escape" << 2;
        QTest::newRow("main executable hash differs") << "main-hash" << 1;
        QTest::newRow("running another executable") << "other-self" << 2;
    }

    void registryFallback()
    {
        QFETCH(QString, scenario);
        QFETCH(int, scope);
        Installation installation;
        const QString root = installation.root;
        const RegistryHive hive = scope == 1 ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
        // The same folder by its exact path, or another text for it (a trailing separator here).
        setRegistryString(hive, kRecordKey, L"InstallPath", scope == 1 ? root + QStringLiteral("/") : root);
        // This differs from the marker's updater_home, so the check at the end shows which source
        // was used.
        setRegistryString(hive, kRecordKey, L"UpdaterHome", installation.sandbox.path(QStringLiteral("Home")));

        QString self;
        if (scenario == QLatin1String("product-case")) {
            // The product name is compared with regard to case, so this spelling alone makes the
            // marker unusable.
            installation.marker[QStringLiteral("product")] = QStringLiteral("zentrova");
            installation.writeMarker();
        } else if (scenario == QLatin1String("no-marker")) {
            QVERIFY(QFile::remove(installation.markerPath()));
        } else if (scenario == QLatin1String("oversized")) {
            // Measuring with an empty padding value first counts the key, quotes and comma. Each x
            // then adds one byte: were the measured size 900, 64,637 of them would give 65,537,
            // one byte over the limit.
            installation.marker[QStringLiteral("padding")] = QString();
            QByteArray bytes = QJsonDocument(installation.marker).toJson();
            installation.marker[QStringLiteral("padding")] = QString(65537 - bytes.size(), QLatin1Char('x'));
            bytes = QJsonDocument(installation.marker).toJson();
            QCOMPARE(bytes.size(), 65537);
            installation.writeMarkerBytes(bytes);
        } else if (scenario == QLatin1String("unicode-escape")) {
            installation.writeMarkerBytes(QJsonDocument(installation.marker)
                                              .toJson()
                                              .replace("\"company\": \"Zentrova\"", "\"company\": \"\\u005Aentrova\""));
        } else if (scenario == QLatin1String("main-hash")) {
            // The same change is refused in messagesInOrder(); here the record naming this root
            // makes it acceptable.
            Sandbox::writeFile(root + QStringLiteral("/Zentrova.exe"), kMainExeBytes + "changed");
        } else if (scenario == QLatin1String("other-self")) {
            Sandbox::writeFile(root + QStringLiteral("/other.exe"), kUninstallerBytes);
            self = root + QStringLiteral("/other.exe");
        }

        std::wstring validated;
        MarkerInfo info;
        QString error;
        QVERIFY2(installation.validate(&validated, &info, &error, self), qPrintable(error));
        // The root comes back without a trailing separator even when the record has one.
        QCOMPARE(QString::fromStdWString(validated), root);
        QCOMPARE(info.scope, scope);
        // The path of the executable that is running is returned, even when it is not
        // uninstall.exe.
        QCOMPARE(QString::fromStdWString(info.uninstallerPath),
            self.isEmpty() ? root + QStringLiteral("/uninstall.exe") : self);
        QCOMPARE(QString::fromStdWString(info.mainExePath), root + QStringLiteral("/Zentrova.exe"));
        QCOMPARE(QString::fromStdWString(info.updaterHome), installation.sandbox.path(QStringLiteral("Home")));
        // Empty hashes tell a caller that the registry, not the marker, confirmed the
        // installation.
        QVERIFY(info.mainExeSha256.empty());
        QVERIFY(info.uninstallerSha256.empty());
    }

    void markerLimitsAndOptionalKeys()
    {
        Installation installation;
        // Exactly 65,536 bytes is still read; "scope" and "updater_home" may be absent.
        installation.marker.remove(QStringLiteral("scope"));
        installation.marker.remove(QStringLiteral("updater_home"));
        installation.marker[QStringLiteral("padding")] = QString();
        // The base size includes the empty padding entry, so the x characters bring the total to
        // exactly the limit.
        const qsizetype base = QJsonDocument(installation.marker).toJson().size();
        installation.marker[QStringLiteral("padding")] = QString(65536 - base, QLatin1Char('x'));
        const QByteArray bytes = QJsonDocument(installation.marker).toJson();
        QCOMPARE(bytes.size(), 65536);
        // The bytes must go out unchanged: CR LF line ends would push the file over the limit.
        installation.writeMarkerBytes(bytes);

        std::wstring root;
        MarkerInfo info;
        QString error;
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        QCOMPARE(info.scope, 0);
        QVERIFY(info.updaterHome.empty());
        QCOMPARE(QByteArray::fromStdString(info.uninstallerSha256), sha(kUninstallerBytes));
    }

    // A Programs and Features entry is only a pointer: once an installation record names a root, only a record
    // naming this root counts, and the fallback needs the record itself.
    void registryConsistency()
    {
        Installation installation;
        std::wstring root;
        MarkerInfo info;
        QString error;
        const QString otherRoot = installation.sandbox.path(QStringLiteral("Apps/Other"));
        // Upper-cases the whole path and then restores the sandbox part, so only the tail differs:
        // "Apps/Zentrova" becomes "APPS/ZENTROVA".
        const QString sameRootOtherCase
            = installation.root.toUpper().replace(installation.sandbox.root().toUpper(), installation.sandbox.root());
        // The steps from here on build on the registry state left by the ones before, so their
        // order matters.
        setRegistryString(RegistryHive::CurrentUser, kRecordKey, L"InstallPath", otherRoot);
        setRegistryString(RegistryHive::LocalMachine, kUninstallKey, L"InstallLocation", sameRootOtherCase);
        QVERIFY(!installation.validate(&root, &info, &error));
        QCOMPARE(
            error, QStringLiteral("The installation root does not match the registered Zentrova installation state."));

        // A name in another case is another folder on this host: it names no installation here.
        setRegistryString(RegistryHive::LocalMachine, kRecordKey, L"InstallPath", sameRootOtherCase);
        QVERIFY(!installation.validate(&root, &info, &error));

        // A record naming the root counts, even with another installation's record in the other hive.
        setRegistryString(RegistryHive::LocalMachine, kRecordKey, L"InstallPath", installation.root);
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        QCOMPARE(info.scope, 2); // the marker's facts, not the registry's
        QVERIFY(!info.uninstallerSha256.empty());

        // Without any record an entry naming the root passes the check, but is no fallback evidence.
        QVERIFY(Platform::registryDeleteTree(RegistryHive::CurrentUser, kRecordKey) == 0);
        // Both records go, but the Programs and Features entry lives under another key and is
        // still there for the next check.
        QVERIFY(Platform::registryDeleteTree(RegistryHive::LocalMachine, kRecordKey) == 0);
        QVERIFY(!installation.validate(&root, &info, &error)); // the entry names another folder
        setRegistryString(RegistryHive::LocalMachine, kUninstallKey, L"InstallLocation", installation.root);
        QVERIFY(installation.validate(&root, &info, &error));
        // With the marker gone, the entry that was enough a moment ago no longer is: it can agree
        // with a marker but not replace one.
        QVERIFY(QFile::remove(installation.markerPath()));
        QVERIFY(!installation.validate(&root, &info, &error));
        QCOMPARE(error,
            QStringLiteral("The install marker is missing or invalid, and the registry fallback could not confirm the "
                           "installation."));
    }

    void missingMainExecutableProceedsWithLog()
    {
        Installation installation;
        // Deleting the file leaves marker and uninstaller intact. That evidence is enough, so a
        // damaged product can still be uninstalled.
        QVERIFY(QFile::remove(installation.root + QStringLiteral("/Zentrova.exe")));
        std::wstring root;
        MarkerInfo info;
        QString error;
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        // Only the end is compared, because the entry starts with a bracketed part that this test
        // does not fix.
        QVERIFY(installation.logText().endsWith(
            QStringLiteral("] main executable missing or invalid, but trusted installation evidence exists; "
                           "proceeding with uninstall\r\n")));

        // A file that is no executable image is not hashed either.
        Sandbox::writeFile(installation.root + QStringLiteral("/Zentrova.exe"), "not an image");
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        // One entry from each of the two calls. A count of 1 would mean that one of the two cases
        // was accepted silently.
        QCOMPARE(installation.logText().count(QStringLiteral("main executable missing or invalid")), 2);
    }

    void unelevatedMachineWideRootNeedsNoDeleteAccess()
    {
        Installation installation;
        // The unelevated copy validates before it asks for elevation, and it may not open a machine-wide
        // root or anything below it for deletion: proving the root needs no such right.
        Platform::Faults::add("file.openDelete", 5, false, installation.root.toStdWString() + L"*");
        std::wstring root;
        MarkerInfo info;
        QString error;
        // The fault covers the root and everything below it, so this fails as soon as validation
        // opens any of it for deletion.
        QVERIFY2(installation.validate(&root, &info, &error), qPrintable(error));
        QCOMPARE(info.scope, 2);
    }

    void extractJsonStringValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("plain") << QByteArray("{\"k\": \"v\"}") << true << QByteArray("v");
        // The eight short JSON escapes are each turned into the one character they stand for.
        QTest::newRow("escapes") << QByteArray("{\"k\":\"a\\\"b\\/c\\\\d\\b\\f\\n\\r\\t\"}") << true
                                 << QByteArray("a\"b/c\\d\b\f\n\r\t");
        // Bytes outside ASCII are passed through as they are.
        QTest::newRow("utf8 copied") << QByteArray("{\"k\":\"\xc3\xa4\"}") << true << QByteArray("\xc3\xa4");
        QTest::newRow("unicode escape") << QByteArray("{\"k\":\"\\u0041\"}") << false << QByteArray();
        QTest::newRow("unknown escape") << QByteArray("{\"k\":\"\\x\"}") << false << QByteArray();
        QTest::newRow("unterminated") << QByteArray("{\"k\":\"abc") << false << QByteArray();
        QTest::newRow("missing") << QByteArray("{\"other\":\"v\"}") << false << QByteArray();
        QTest::newRow("no string value") << QByteArray("{\"k\": 5}") << false << QByteArray();
        // The lookup is a text search, not a parse: the first quoted "k" is the value of "a", and
        // the string read is the one after the next colon, "inner". A marker value spelled like a
        // later key would therefore mislead it.
        QTest::newRow("first occurrence, even inside a value")
            << QByteArray("{\"a\":\"k\", \"b\":\"inner\", \"k\":\"real\"}") << true << QByteArray("inner");
    }

    void extractJsonStringValue()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, found);
        QFETCH(QByteArray, value);
        // The old content must be gone even after a failed lookup, as the rows with found set to
        // false expect an empty value.
        std::string result = "stale";
        QCOMPARE(ExtractJsonStringValue(json.toStdString(), "k", &result), found);
        QCOMPARE(QByteArray::fromStdString(result), value);
    }

    void markerPathValues()
    {
        // An empty value stays empty and does not turn into a path for the current folder.
        QCOMPARE(QString::fromStdWString(NormalizeMarkerPathValue("")), QString());
        QCOMPARE(QString::fromStdWString(NormalizeMarkerPathValue("D:/Apps/./Zentrova")),
            QStringLiteral("D:/Apps/Zentrova"));
        // Backslashes become forward slashes, and the trailing separator survives.
        QCOMPARE(QString::fromStdWString(NormalizeMarkerPathValue("D:\\Apps\\Zentrova\\")),
            QStringLiteral("D:/Apps/Zentrova/"));
        // The input is UTF-8: the bytes C3 84 have to arrive as the single letter Ä.
        QCOMPARE(QString::fromStdWString(NormalizeMarkerPathValue("/srv/\xc3\x84pps")), QStringLiteral("/srv/Äpps"));
    }
};

// Runs the tests without a GUI application. The .moc include after it is needed because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestInstallRootValidation)
#include "tst_installrootvalidation.moc"
