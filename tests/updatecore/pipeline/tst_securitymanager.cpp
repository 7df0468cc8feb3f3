/*
 * Drives the security checks of an updater: manifest validation, update URLs, archive entry paths,
 * file hashes and the installed executable. Where a SecurityManager object is used, a QSignalSpy
 * records securityEvent, so that the result, the error text and the exact sequence of events can
 * be compared. Manifests are built by changing one valid manifest, which lets a row show which
 * check catches a given fault and in what order the checks run. init() pins the CPU, because a
 * manifest is narrowed to the current platform before its fields are judged. Tests that need real
 * files create them in a Sandbox first.
 */
#include "platformselection.h"
#include "sandbox.h"
#include "securitymanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using Security::SecurityManager;

namespace {

// A package URL is compared with this address, so kZipUrl has to share its scheme, host and port
// to be accepted.
const QString kSource = QStringLiteral("https://updates.zentrova.test/stable/manifest.json");
const QString kZipUrl = QStringLiteral("https://updates.zentrova.test/packages/Zentrova-2.0.0.zip");
// Manifest validation looks at the form of a hash only, so 64 equal hex digits will do; no file is
// hashed in those tests.
const QString kHashA = QString(64, QLatin1Char('a'));

// A flat manifest without platform entries, so the root is selected and messages name the platform
// windows. force_update_version and update_policy are left out because they are optional. One hash
// is in capitals, so the plain accepted row already covers upper-case digits.
QJsonObject validManifest()
{
    return QJsonObject {
        { "app_name", "Zentrova" },
        { "version", "2.0.0" },
        { "zip_url", kZipUrl },
        { "zip_sha256", kHashA },
        { "zip_size", 1048576 },
        { "main_exe", "Zentrova.exe" },
        { "installer_sha256", QString(64, QLatin1Char('b')) },
        { "main_exe_sha256", QString(64, QLatin1Char('C')) },
    };
}

// The valid manifest with some keys replaced and some removed.
QByteArray manifestWith(const QJsonObject& changes, const QStringList& removed = {})
{
    QJsonObject object = validManifest();
    // Insertion replaces an existing key. Removal runs afterwards, so a key given in both places
    // ends up missing.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        object.insert(it.key(), *it);
    for (const QString& key : removed)
        object.remove(key);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds a valid manifest of exactly the given number of bytes, for testing the size limit from
// both sides. The size must be at least that of the manifest with an empty pad.
QByteArray manifestOfSize(qsizetype size)
{
    QJsonObject object = validManifest();
    object.insert("pad", QString());
    // Measured with the empty pad already in place, so its name and quotes are counted. Each x
    // then adds exactly one byte, as it needs no escape: a base of 500 would take 32268 of them to
    // reach 32768.
    const qsizetype base = QJsonDocument(object).toJson(QJsonDocument::Compact).size();
    object.insert("pad", QString(size - base, QLatin1Char('x')));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QStringList emitted(const QSignalSpy& spy)
{
    QStringList texts;
    // Signals are kept in the order they were sent, so a comparison with the result checks the
    // sequence as well as the texts.
    for (const QList<QVariant>& arguments : spy)
        texts << arguments.at(0).toString();
    return texts;
}

// The one event of an accepted manifest. The key is the selected entry's, not always the bare
// platform name.
QString passed(const QString& key = QStringLiteral("windows"))
{
    return QStringLiteral("Manifest validation passed (platform=%1)").arg(key);
}

// The size must not be smaller than the head, since the difference becomes a byte count.
// fileOf("MZ", 1024) is the 2 head bytes and 1022 fillers.
QByteArray fileOf(const QByteArray& head, qsizetype size)
{
    QByteArray content = head;
    content.append(QByteArray(size - head.size(), 'z'));
    return content;
}

// toHex() writes lower-case digits; tests that want capitals convert the result themselves.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// No SecurityManager outlives a test row, so events from one row can never show up in the spy of
// the next.
class TestSecurityManager : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // This CPU name folds to x64, which the rows with a win-x64 entry or an x64 build need in
        // order to be selected on any host.
        UpdateCore::setCpuArchitectureHook([] { return QStringLiteral("x86_64"); });
    }
    // The hook is global and would otherwise outlast the test.
    void cleanup() { UpdateCore::setCpuArchitectureHook({}); }

    // One row per step: the first failing check decides the error text and the events.
    void validateManifest_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<QStringList>("events");

        const QByteArray valid = manifestWith({});
        // %1 is the platform and %2 the field. The event texts mention them in the opposite order,
        // but arg() fills by number, so both take the same arguments.
        const QString missing = QStringLiteral("Missing required field for platform '%1': %2");
        const QString missingEvent = QStringLiteral("Manifest missing field: %2 (platform=%1)");
        const QString empty = QStringLiteral("Required field for platform '%1' must not be empty: %2");
        const QString emptyEvent = QStringLiteral("Manifest required field is empty: %2 (platform=%1)");
        const QString insecure = QStringLiteral("Insecure update transport was blocked. HTTPS is required.");
        const QString blocked = QStringLiteral("Blocked insecure update transport");
        const QString badSize = QStringLiteral("Invalid file size in manifest");
        const QString badSizeEvent = QStringLiteral("Manifest zip_size is outside allowed range");
        const QString badGrace = QStringLiteral("Invalid user_save_grace_period_ms in manifest");
        const QString badGraceEvent = QStringLiteral("Manifest user_save_grace_period_ms is outside allowed range");
        const QString credentials = QStringLiteral("Update URL must not contain embedded credentials or fragments");
        // Gives a manifest whose update_policy has this single member, so no other policy value
        // can cause the result.
        const auto policy = [](const char* key, const QJsonValue& value) {
            return manifestWith({ { "update_policy", QJsonObject { { key, value } } } });
        };

        // The number in front of the other row names is the step that decides. Later steps must
        // not run once one has failed, so each refusal expects the events of its own step alone.
        QTest::newRow("accepted") << valid << kSource << "" << QStringList { passed() };
        // Two events: the URL check announces the blocked transport, then the manifest check
        // reports the rejected source. The ftp row gets only the second.
        QTest::newRow("1 http source") << valid << "http://updates.zentrova.test/manifest.json" << insecure
                                       << QStringList { blocked, "Manifest source URL rejected" };
        QTest::newRow("1 ftp source") << valid << "ftp://updates.zentrova.test/manifest.json"
                                      << "Only HTTPS update URLs are allowed"
                                      << QStringList { "Manifest source URL rejected" };
        // An empty text makes an invalid QUrl. A manifest without a known source is refused, as
        // there would be no host to hold the package URL against.
        QTest::newRow("1 no source") << valid << ""
                                     << "Invalid update URL" << QStringList { "Manifest source URL rejected" };
        // The one refusal in this table that sends no event.
        QTest::newRow("2 empty") << QByteArray() << kSource << "Empty manifest received" << QStringList {};
        // The limit of 32 KiB is inclusive; one byte more is refused in the next row.
        QTest::newRow("3 32768 bytes accepted") << manifestOfSize(32768) << kSource << "" << QStringList { passed() };
        QTest::newRow("3 32769 bytes refused") << manifestOfSize(32769) << kSource << "Manifest too large"
                                               << QStringList { "Manifest size exceeded: 32769" };
        // These bytes are not JSON either, so the size message proves that the length is checked
        // before the parser sees the input.
        QTest::newRow("3 size before JSON") << QByteArray(40000, '{') << kSource << "Manifest too large"
                                            << QStringList { "Manifest size exceeded: 40000" };
        // The wording belongs to Qt, so it is asked for at run time instead of being written into
        // the table.
        QJsonParseError parseError;
        QJsonDocument::fromJson("{\"app_name\":", &parseError);
        QTest::newRow("4 not JSON") << QByteArray("{\"app_name\":") << kSource
                                    << "Invalid JSON: " + parseError.errorString()
                                    << QStringList { "Manifest JSON parse failed" };
        QTest::newRow("5 array root") << QByteArray("[{}]") << kSource << "Manifest root must be a JSON object"
                                      << QStringList { "Manifest root is not an object" };
        QTest::newRow("7 missing zip_size")
            << manifestWith({}, { "zip_size" }) << kSource << missing.arg("windows", "zip_size")
            << QStringList { missingEvent.arg("windows", "zip_size") };
        // Two fields are missing, and the one named is the first in checking order, not the first
        // in the removal list.
        QTest::newRow("7 fields in order")
            << manifestWith({}, { "main_exe_sha256", "version" }) << kSource << missing.arg("windows", "version")
            << QStringList { missingEvent.arg("windows", "version") };
        // app_name is blank and installer_sha256 is absent. The absent one is reported, because
        // the presence of all fields is settled before any value is tested for emptiness.
        QTest::newRow("7 presence before emptiness") << manifestWith({ { "app_name", "" } }, { "installer_sha256" })
                                                     << kSource << missing.arg("windows", "installer_sha256")
                                                     << QStringList { missingEvent.arg("windows", "installer_sha256") };
        {
            // Only this entry lacks main_exe. The message must quote win-x64, the key that was
            // matched, and not the general windows.
            QJsonObject platformObject = validManifest();
            platformObject.remove("main_exe");
            const QByteArray bytes
                = QJsonDocument(QJsonObject { { "platforms", QJsonObject { { "win-x64", platformObject } } } })
                      .toJson();
            QTest::newRow("7 selected key quoted") << bytes << kSource << missing.arg("win-x64", "main_exe")
                                                   << QStringList { missingEvent.arg("win-x64", "main_exe") };
        }
        // Blanks are trimmed before the test, so two spaces count as empty.
        QTest::newRow("8 blank app_name")
            << manifestWith({ { "app_name", "  " } }) << kSource << empty.arg("windows", "app_name")
            << QStringList { emptyEvent.arg("windows", "app_name") };
        // The number is not turned into the text 2. A value that is not a string reads as empty,
        // so the field is present but refused in the emptiness step.
        QTest::newRow("8 version as number")
            << manifestWith({ { "version", 2 } }) << kSource << empty.arg("windows", "version")
            << QStringList { emptyEvent.arg("windows", "version") };
        // The emptiness step looks at text fields only. An empty zip_size gets past it and is
        // refused as a size.
        QTest::newRow("8 zip_size not in the list")
            << manifestWith({ { "zip_size", "" } }) << kSource << badSize << QStringList { badSizeEvent };
        QTest::newRow("9 other host") << manifestWith({ { "zip_url", "https://mirror.zentrova.test/p.zip" } })
                                      << kSource << "Update URL host does not match manifest host"
                                      << QStringList { "Invalid manifest URL: https://mirror.zentrova.test/p.zip" };
        // The package URL goes through the same check as the source, so text and first event are
        // equal; only the second event tells which URL was meant.
        QTest::newRow("9 http package") << manifestWith({ { "zip_url", "http://updates.zentrova.test/p.zip" } })
                                        << kSource << insecure
                                        << QStringList { blocked,
                                               "Invalid manifest URL: http://updates.zentrova.test/p.zip" };
        // The source names no port, which means 443 for https, so 8443 differs even though the
        // host is the same.
        QTest::newRow("9 other port") << manifestWith({ { "zip_url", "https://updates.zentrova.test:8443/p.zip" } })
                                      << kSource << "Update URL port does not match manifest port"
                                      << QStringList {
                                             "Invalid manifest URL: https://updates.zentrova.test:8443/p.zip"
                                         };
        // A user name is refused even without a password.
        QTest::newRow("9 user name") << manifestWith({ { "zip_url", "https://user@updates.zentrova.test/p.zip" } })
                                     << kSource << credentials
                                     << QStringList {
                                            "Invalid manifest URL: https://user@updates.zentrova.test/p.zip"
                                        };
        QTest::newRow("9 fragment") << manifestWith({ { "zip_url", "https://updates.zentrova.test/p.zip#x" } })
                                    << kSource << credentials
                                    << QStringList { "Invalid manifest URL: https://updates.zentrova.test/p.zip#x" };
        // Three harmless differences at once: blanks around the URL are trimmed, host names ignore
        // case, and 443 is what https uses when no port is written.
        QTest::newRow("9 host case and explicit 443 pass")
            << manifestWith({ { "zip_url", " https://UPDATES.Zentrova.test:443/p.zip " } }) << kSource << ""
            << QStringList { passed() };
        QTest::newRow("10 zip hash 63 digits")
            << manifestWith({ { "zip_sha256", QString(63, 'a') } }) << kSource
            << "Invalid SHA256 hash format in manifest" << QStringList { "Invalid zip hash format" };
        // 32 + 1 + 31 gives 64 characters, so a length test alone would accept it. The blank has
        // to fail as a non-hex character.
        QTest::newRow("10 zip hash with blank inside")
            << manifestWith({ { "zip_sha256", QString(32, 'a') + " " + QString(31, 'a') } }) << kSource
            << "Invalid SHA256 hash format in manifest" << QStringList { "Invalid zip hash format" };
        // The length is right, but g is not a hex digit.
        QTest::newRow("11 installer hash")
            << manifestWith({ { "installer_sha256", QString(64, 'g') } }) << kSource
            << "Invalid installer SHA256 hash format in manifest" << QStringList { "Invalid installer hash format" };
        QTest::newRow("12 main_exe hash") << manifestWith({ { "main_exe_sha256", QString(65, 'a') } }) << kSource
                                          << "Invalid main_exe SHA256 hash format in manifest"
                                          << QStringList { "Invalid main executable hash format" };
        QTest::newRow("12 upper-case hashes pass")
            << manifestWith({ { "zip_sha256", QString(64, 'F') }, { "main_exe_sha256", QString(64, 'E') } }) << kSource
            << "" << QStringList { passed() };
        // 2147483648 is 2 x 1024^3 and one more than an int can hold, hence the double literal.
        // The bound is inclusive.
        QTest::newRow("13 zip_size 2 GiB passes")
            << manifestWith({ { "zip_size", 2147483648.0 } }) << kSource << "" << QStringList { passed() };
        // A string of digits is accepted as a size, so both JSON spellings have to stay readable.
        QTest::newRow("13 zip_size digits string passes")
            << manifestWith({ { "zip_size", "1048576" } }) << kSource << "" << QStringList { passed() };
        QTest::newRow("13 zip_size 2 GiB + 1")
            << manifestWith({ { "zip_size", 2147483649.0 } }) << kSource << badSize << QStringList { badSizeEvent };
        QTest::newRow("13 zip_size 0") << manifestWith({ { "zip_size", 0 } }) << kSource << badSize
                                       << QStringList { badSizeEvent };
        QTest::newRow("13 zip_size -1") << manifestWith({ { "zip_size", -1 } }) << kSource << badSize
                                        << QStringList { badSizeEvent };
        // A number followed by letters must be refused as a whole, not read as 12.
        QTest::newRow("13 zip_size letters")
            << manifestWith({ { "zip_size", "12ab" } }) << kSource << badSize << QStringList { badSizeEvent };
        QTest::newRow("14 folder part") << manifestWith({ { "main_exe", "bin/Zentrova.exe" } }) << kSource
                                        << "Invalid main executable name in manifest"
                                        << QStringList { "Manifest main_exe is invalid" };
        // The backslash counts as a separator on any host, also where the file system would allow
        // it in a name.
        QTest::newRow("14 backslash folder part")
            << manifestWith({ { "main_exe", "bin\\Zentrova.exe" } }) << kSource
            << "Invalid main executable name in manifest" << QStringList { "Manifest main_exe is invalid" };
        // Two dots are refused wherever they stand, although this name would not really lead to a
        // parent folder.
        QTest::newRow("14 parent step") << manifestWith({ { "main_exe", "..Zentrova.exe" } }) << kSource
                                        << "Invalid main executable name in manifest"
                                        << QStringList { "Manifest main_exe is invalid" };
        // The step after the name check asks for the platform's own extension, and the message
        // therefore names the platform.
        QTest::newRow("15 no extension") << manifestWith({ { "main_exe", "Zentrova" } }) << kSource
                                         << "Invalid main executable name for platform 'windows'"
                                         << QStringList { "Manifest main_exe has wrong extension for windows" };
        // The extension is compared without case.
        QTest::newRow("15 extension in capitals passes")
            << manifestWith({ { "main_exe", "Zentrova.EXE" } }) << kSource << "" << QStringList { passed() };
        QTest::newRow("16 version suffix")
            << manifestWith({ { "version", "2.0.0-beta" } }) << kSource << "Invalid semantic version in manifest"
            << QStringList { "Manifest version is invalid" };
        QTest::newRow("17 force version")
            << manifestWith({ { "force_update_version", "v1" } }) << kSource
            << "Invalid force_update_version in manifest" << QStringList { "Manifest force_update_version is invalid" };
        // A number reads as empty text, as for version above, but this field is optional, so empty
        // means not set and the manifest passes.
        QTest::newRow("17 force version as number is empty")
            << manifestWith({ { "force_update_version", 1 } }) << kSource << "" << QStringList { passed() };
        // 2.0.1 is above the manifest's own 2.0.0, so installing this package could never satisfy
        // the forced version.
        QTest::newRow("18 force above version")
            << manifestWith({ { "force_update_version", "2.0.1" } }) << kSource
            << "Manifest version must be greater than or equal to force_update_version."
            << QStringList { "Manifest force_update configuration is invalid" };
        // The short form is a valid version, and the rule is greater than or equal, so 2.0.0
        // against 2.0 passes.
        QTest::newRow("18 force equal passes")
            << manifestWith({ { "force_update_version", "2.0" } }) << kSource << "" << QStringList { passed() };
        // Zero is allowed here, unlike for zip_size. The range runs from 0 to 300000 with both
        // ends included.
        QTest::newRow("19 grace 0") << policy("user_save_grace_period_ms", 0) << kSource << ""
                                    << QStringList { passed() };
        QTest::newRow("19 grace 300000") << policy("user_save_grace_period_ms", 300000) << kSource << ""
                                         << QStringList { passed() };
        // Durations take digit strings as well, just as zip_size does.
        QTest::newRow("19 grace digits string")
            << policy("user_save_grace_period_ms", "1200") << kSource << "" << QStringList { passed() };
        QTest::newRow("19 grace 300001") << policy("user_save_grace_period_ms", 300001) << kSource << badGrace
                                         << QStringList { badGraceEvent };
        QTest::newRow("19 grace -1") << policy("user_save_grace_period_ms", -1) << kSource << badGrace
                                     << QStringList { badGraceEvent };
        QTest::newRow("19 grace not numeric")
            << policy("user_save_grace_period_ms", "soon") << kSource << badGrace << QStringList { badGraceEvent };
        // 2^32 + 5000 would wrap to 5000 in an int conversion.
        QTest::newRow("19 grace beyond int range") << policy("user_save_grace_period_ms", 4294972296.0) << kSource
                                                   << badGrace << QStringList { badGraceEvent };
        // This duration has a lower bound above zero: 999 is refused and 1000 passes.
        QTest::newRow("20 close timeout 999")
            << policy("graceful_close_timeout_ms", 999) << kSource << "Invalid graceful_close_timeout_ms in manifest"
            << QStringList { "Manifest graceful_close_timeout_ms is outside allowed range" };
        QTest::newRow("20 close timeout 1000")
            << policy("graceful_close_timeout_ms", 1000) << kSource << "" << QStringList { passed() };
        // A flag must be a real JSON boolean. Neither 1 nor the string "true" is converted, in
        // contrast to the durations, which accept digits in a string.
        QTest::newRow("21 terminate as number")
            << policy("allow_force_terminate", 1) << kSource << "Invalid allow_force_terminate in manifest"
            << QStringList { "Manifest allow_force_terminate must be a boolean" };
        QTest::newRow("21 terminate as string")
            << policy("allow_force_terminate", "true") << kSource << "Invalid allow_force_terminate in manifest"
            << QStringList { "Manifest allow_force_terminate must be a boolean" };
        QTest::newRow("21 terminate boolean")
            << policy("allow_force_terminate", true) << kSource << "" << QStringList { passed() };
        // A policy that is not an object is treated as absent, so steps 19 to 21 find nothing to
        // judge.
        QTest::newRow("19-21 policy not an object")
            << manifestWith({ { "update_policy", "strict" } }) << kSource << "" << QStringList { passed() };
        {
            // The build entry lacks version and the root supplies it, so the required-field check
            // must see the merged object. The entry's platform is lowered for the key, which gives
            // windows-x64.
            QJsonObject platformObject = validManifest();
            platformObject.remove("version");
            platformObject.insert("platform", "Windows");
            platformObject.insert("arch", "x64");
            const QByteArray bytes = QJsonDocument(
                QJsonObject { { "version", "2.0.0" }, { "builds", QJsonArray { QJsonObject(platformObject) } } })
                                         .toJson();
            QTest::newRow("22 inherited field, builds key")
                << bytes << kSource << "" << QStringList { passed("windows-x64") };
        }
    }
    void validateManifest()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, source);
        QFETCH(QString, error);
        QFETCH(QStringList, events);
        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);
        // A caller's text must be left alone on success and overwritten on failure; the starting
        // value makes both visible.
        QString text = QStringLiteral("untouched");
        // The expected error doubles as the expected result: an empty text means that the manifest
        // is accepted.
        QCOMPARE(security.validateManifest(bytes, QUrl(source), text), error.isEmpty());
        QCOMPARE(text, error.isEmpty() ? QStringLiteral("untouched") : error);
        QCOMPARE(emitted(spy), events);

        // A manifest that passes is read from the same parse, as the parser reads its bytes.
        AppManifest read;
        // Marks the record, so that a refused manifest can be shown to leave it unwritten.
        read.appName = QStringLiteral("untouched");
        QCOMPARE(security.validateManifest(bytes, QUrl(source), text, &read), error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(read.appName, QStringLiteral("untouched"));
            return;
        }
        // An independent parse of the same bytes serves as the expected record, so the validator
        // and the parser cannot drift apart.
        const AppManifest parsed = ManifestParser().parse(bytes);
        QVERIFY(read.isComplete());
        QCOMPARE(read.platformKey, parsed.platformKey);
        // Runs over the field table instead of naming members, so a field added to the table is
        // compared without a change here. The kind decides which of the two member pointers may be
        // followed.
        for (const UpdateCore::ManifestField& field : UpdateCore::manifestFields()) {
            if (field.kind == UpdateCore::ManifestField::Kind::Text)
                QCOMPARE(read.*field.text, parsed.*field.text);
            else
                QCOMPARE(read.*field.size, parsed.*field.size);
        }
        // Durations and flags have tables of their own and need the same comparison.
        for (const UpdateCore::ManifestPolicyDuration& duration : UpdateCore::manifestPolicyDurations())
            QCOMPARE(read.*duration.value, parsed.*duration.value);
        for (const UpdateCore::ManifestPolicyFlag& flag : UpdateCore::manifestPolicyFlags())
            QCOMPARE(read.*flag.value, parsed.*flag.value);
    }

    // Every text the record keeps refuses a control character (C0, DEL, C1), however it is written in
    // the JSON; one that trimming removes is not kept and passes.
    void controlCharactersAreRefused_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("rawBytes"); // the character written raw into the JSON, not as an escape
        QTest::addColumn<bool>("refused");
        // %1 marks where the character goes. It sits inside the text, because trimming would
        // remove it at either end. In the hash rows it also makes 65 characters, which the format
        // step would refuse, so the expected text shows that the control character is looked for
        // earlier.
        const QList<QPair<QString, QString>> fields = {
            { "app_name", "Zen%1trova" },
            { "version", "2.0%1.0" },
            { "force_update_version", "1.0%1.0" },
            { "zip_url", "https://updates.zentrova.test/packages/Zen%1trova-2.0.0.zip" },
            { "zip_sha256", QString(32, 'a') + "%1" + QString(32, 'a') },
            { "main_exe", "Zen%1trova.exe" },
            { "installer_sha256", QString(32, 'b') + "%1" + QString(32, 'b') },
            { "main_exe_sha256", QString(32, 'c') + "%1" + QString(32, 'c') },
        };
        // The picks include both ends of C0 (0x00 and 0x1f), DEL, and two values from C1, which
        // runs from 0x80 to 0x9f.
        const QList<QPair<const char*, QChar>> characters = {
            { "NUL", QChar(0x00) },
            { "SOH", QChar(0x01) },
            { "LF", QChar(0x0a) },
            { "US", QChar(0x1f) },
            { "DEL", QChar(0x7f) },
            { "NEL", QChar(0x85) },
            { "CSI", QChar(0x9b) },
        };
        // 8 fields with 7 characters give 56 rows, and the raw NUL adds one more for each field,
        // 64 in all.
        for (const auto& field : fields) {
            for (const auto& character : characters) {
                QTest::addRow("%s %s", qPrintable(field.first), character.first)
                    << field.first << field.second.arg(character.second) << false << true;
            }
            // The same NUL as above, but as a bare zero byte in the JSON. A reader that stopped at
            // the zero would see a shorter text, so this form has rows of its own.
            QTest::addRow("%s raw NUL", qPrintable(field.first))
                << field.first << field.second.arg(QChar(0x00)) << true << true;
        }
        QTest::newRow("app_name tab trimmed away") << "app_name"
                                                   << "Zentrova\t" << false << false;
        // U+00E1 lies just above the C1 range in Latin-1, so the rule must hit control characters
        // and not everything outside ASCII.
        QTest::newRow("app_name non-ASCII letter")
            << "app_name" << QString::fromUtf8("Zentrov\u00e1") << false << false;
    }
    void controlCharactersAreRefused()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, rawBytes);
        QFETCH(bool, refused);
        QByteArray bytes;
        if (rawBytes) {
            // toJson() would write the NUL as an escape, so a marker is serialised in its place
            // and swapped for the zero byte afterwards.
            const QString marker = QStringLiteral("@CONTROL@");
            QString marked = value;
            marked.replace(QChar(0x00), marker);
            bytes = manifestWith({ { field, marked } });
            // The marker has no character that JSON escapes, so it is found unchanged in the
            // bytes.
            bytes.replace(marker.toUtf8(), QByteArray(1, '\0'));
            // Without this check a failed swap would go unnoticed, and the row would test an
            // ordinary text.
            QVERIFY(bytes.contains('\0'));
        } else {
            bytes = manifestWith({ { field, value } });
        }

        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);
        QString text;
        AppManifest read;
        QCOMPARE(security.validateManifest(bytes, QUrl(kSource), text, &read), !refused);
        if (!refused) {
            // Both accepted rows are about app_name, which is why this member can be compared. An
            // accepted row for another field would need its own comparison.
            QCOMPARE(read.appName, value.trimmed());
            return;
        }
        // The message names the field but does not repeat its value, so the control character does
        // not get into the error text; the event below follows the same rule.
        QCOMPARE(
            text, QStringLiteral("Field for platform 'windows' must not contain control characters: %1").arg(field));
        QCOMPARE(emitted(spy),
            QStringList(
                { QStringLiteral("Manifest field holds a control character: %1 (platform=windows)").arg(field) }));
    }

    void trustedUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("reference"); // empty: an invalid reference, only the URL's own rules apply
        QTest::addColumn<QString>("error");
        const QString credentials = QStringLiteral("Update URL must not contain embedded credentials or fragments");
        // The empty reference makes an invalid QUrl, so there is no host, scheme or port to
        // compare with.
        QTest::newRow("https") << "https://h.test/a.zip"
                               << ""
                               << "";
        QTest::newRow("same as reference") << "https://h.test/a.zip"
                                           << "https://h.test/a.zip"
                                           << "";
        // QUrl lowers the scheme while parsing, so capitals make no difference.
        QTest::newRow("scheme in capitals") << "HTTPS://h.test/a.zip"
                                            << ""
                                            << "";
        QTest::newRow("no host") << "https:///a.zip"
                                 << ""
                                 << "Invalid update URL";
        // A file URL has no host, and that is noticed before the scheme: the text is the general
        // one, not the one about HTTPS.
        QTest::newRow("file URL") << "file:///etc/passwd"
                                  << ""
                                  << "Invalid update URL";
        // Without a scheme the whole text is parsed as a relative path, so there is no host
        // either.
        QTest::newRow("not a URL") << "h.test/a.zip"
                                   << ""
                                   << "Invalid update URL";
        QTest::newRow("ftp") << "ftp://h.test/a.zip"
                             << ""
                             << "Only HTTPS update URLs are allowed";
        // Plain HTTP has its own text and, alone in this table, an event; ftp above gets the
        // general refusal.
        QTest::newRow("http") << "http://h.test/a.zip"
                              << ""
                              << "Insecure update transport was blocked. HTTPS is required.";
        QTest::newRow("user name") << "https://u@h.test/a.zip"
                                   << "" << credentials;
        // A password counts as credentials even when the user name is empty.
        QTest::newRow("password only") << "https://:p@h.test/a.zip"
                                       << "" << credentials;
        // QUrl distinguishes an empty fragment from none, so testing the fragment's text for
        // emptiness would miss this case.
        QTest::newRow("empty fragment") << "https://h.test/a.zip#"
                                        << "" << credentials;
        QTest::newRow("host differs") << "https://evil.test/a.zip"
                                      << "https://h.test/m.json"
                                      << "Update URL host does not match manifest host";
        QTest::newRow("host case") << "https://H.TEST/a.zip"
                                   << "https://h.test/m.json"
                                   << "";
        // The default ports differ too, 443 against 80, so the expected text also shows that the
        // scheme is compared before the port.
        QTest::newRow("scheme differs") << "https://h.test/a.zip"
                                        << "http://h.test/m.json"
                                        << "Update URL scheme does not match manifest scheme";
        // The reference has no port and counts as 443, which is not 444.
        QTest::newRow("port differs") << "https://h.test:444/a.zip"
                                      << "https://h.test/m.json"
                                      << "Update URL port does not match manifest port";
        // The same rule with the written port on the reference's side.
        QTest::newRow("explicit default port") << "https://h.test/a.zip"
                                               << "https://h.test:443/m.json"
                                               << "";
        // A port other than 443 is fine as long as both URLs name it.
        QTest::newRow("same explicit port") << "https://h.test:8443/a.zip"
                                            << "https://h.test:8443/m.json"
                                            << "";
    }
    void trustedUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, reference);
        QFETCH(QString, error);
        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);
        QString text = QStringLiteral("untouched");
        QCOMPARE(security.isTrustedUpdateUrl(QUrl(url), QUrl(reference), text), error.isEmpty());
        QCOMPARE(text, error.isEmpty() ? QStringLiteral("untouched") : error);
        // Only the blocked plain-HTTP transport is announced.
        QCOMPARE(emitted(spy),
            url.startsWith("http:") ? QStringList { "Blocked insecure update transport" } : QStringList {});
    }

    void safeExtractPath_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("safe");
        QTest::newRow("folders") << "bin/data/Zentrova.exe" << true;
        // Backslashes are taken as separators, so archives packed with Windows paths still
        // extract.
        QTest::newRow("backslash folders") << "bin\\data\\Zentrova.exe" << true;
        QTest::newRow("single dot folder") << "./bin/a.txt" << true;
        // Folder entries in an archive end with a slash and must not be refused for it.
        QTest::newRow("trailing slash folder") << "bin/" << true;
        QTest::newRow("non-ASCII") << QStringLiteral("daten/Übersicht.txt") << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading parent") << "../evil.exe" << false;
        QTest::newRow("parent in the middle") << "bin/../../evil.exe" << false;
        // The path would resolve to a place inside the target, yet it is refused: a parent step is
        // rejected as such, without working out where it leads.
        QTest::newRow("parent that stays inside") << "bin/../a.txt" << false;
        QTest::newRow("backslash parent") << "bin\\..\\..\\evil.exe" << false;
        // The two dots are found anywhere in the text, not only as a whole folder name, so this
        // otherwise ordinary name is refused as well.
        QTest::newRow("two dots inside a word") << "a..b" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        // A leading backslash means the root of the current drive on Windows and is refused on
        // other hosts too.
        QTest::newRow("absolute backslash") << "\\Windows\\evil.exe" << false;
        QTest::newRow("UNC") << "\\\\server\\share\\evil.exe" << false;
        QTest::newRow("drive absolute") << "C:/Windows/evil.exe" << false;
        // On Windows this means a file in the current folder of drive C, so it leaves the target
        // although no slash follows the colon.
        QTest::newRow("drive relative") << "C:evil.exe" << false;
        // On NTFS a colon inside a name addresses an alternate data stream of the file.
        QTest::newRow("stream colon") << "a.txt:stream" << false;
        // This and the next five rows hold characters that Windows does not allow in file names.
        // They are refused on each host, so an archive gets the same verdict everywhere.
        QTest::newRow("less-than") << "a<b.txt" << false;
        QTest::newRow("greater-than") << "a>b.txt" << false;
        QTest::newRow("double quote") << "a\"b.txt" << false;
        QTest::newRow("bar") << "a|b.txt" << false;
        QTest::newRow("question mark") << "a?b.txt" << false;
        QTest::newRow("asterisk") << "a*.txt" << false;
        QTest::newRow("tab") << "a\tb.txt" << false;
        QTest::newRow("newline") << "a\nb.txt" << false;
        // Put together from pieces because a C string literal would end at the zero character.
        QTest::newRow("NUL") << QString("a") + QChar(0) + QString("b.txt") << false;
        QTest::newRow("unit separator") << QString("a") + QChar(0x1f) + QString("b.txt") << false;
        QTest::newRow("DEL") << QString("a") + QChar(0x7f) + QString("b.txt") << false;
        // The C1 range is refused here as in manifest texts, while the umlaut in the row above
        // that passes lies outside it.
        QTest::newRow("C1 control") << QString("a") + QChar(0x9b) + QString("b.txt") << false;
    }
    void safeExtractPath()
    {
        QFETCH(QString, entry);
        QFETCH(bool, safe);
        Sandbox sandbox;
        const QString target = sandbox.path("Staging/extract");
        QVERIFY(QDir().mkpath(target));
        // The target exists at this point, so links in its path can be resolved; the second call
        // covers the other case.
        QCOMPARE(SecurityManager::isSafeExtractPath(entry, target), safe);
        // A folder that does not exist yet is judged from its absolute path.
        QCOMPARE(SecurityManager::isSafeExtractPath(entry, sandbox.path("Staging/not-yet")), safe);
    }

    // The same harmless entry is accepted for the real folder and refused for the link to it, so
    // the link is the only possible cause. Extracting through a link would write somewhere other
    // than the path that was checked.
    void extractTargetThroughLinkRejectsEverything()
    {
        Sandbox sandbox;
        QVERIFY(QDir().mkpath(sandbox.path("real")));
        // QFile::link() takes the existing target first and the name of the link second.
        QVERIFY(QFile::link(sandbox.path("real"), sandbox.path("linked")));
        QVERIFY(SecurityManager::isSafeExtractPath("a.txt", sandbox.path("real")));
        QVERIFY(!SecurityManager::isSafeExtractPath("a.txt", sandbox.path("linked")));
    }

    void verifyDownloadedFile()
    {
        Sandbox sandbox;
        const QByteArray content("package bytes");
        const QString path = sandbox.path("Cache/pkg.zip");
        QVERIFY(Sandbox::writeFile(path, content));
        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);

        // The digest is compared without case, since a manifest may give its hashes in capitals.
        QVERIFY(security.verifyDownloadedFile(path, sha256(content).toUpper()));
        QVERIFY(!security.verifyDownloadedFile(path, sha256("other")));
        // The expected text is not trimmed, so one leading blank makes it a mismatch.
        QVERIFY(!security.verifyDownloadedFile(path, " " + sha256(content)));
        // No hash means refusal, not a skipped check.
        QVERIFY(!security.verifyDownloadedFile(path, QString()));
        // The expected warning has to be registered before the call that logs it. If it never
        // came, Qt Test would fail the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot open file for hashing"));
        QVERIFY(!security.verifyDownloadedFile(sandbox.path("Cache/missing.zip"), sha256(content)));
        // Five calls, five events in call order. Each refusal except the two mismatches has a text
        // of its own, so the log tells a wrong file from a missing hash and an unreadable file.
        QCOMPARE(emitted(spy),
            (QStringList { "File hash verified successfully: " + path, "Hash mismatch for " + path,
                "Hash mismatch for " + path, "No hash provided for verification",
                "Cannot open file for verification: " + sandbox.path("Cache/missing.zip") }));
    }

    void verifyInstalledExecutable_data()
    {
        QTest::addColumn<QString>("fileName"); // empty: no file at all
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<bool>("withHash"); // pass the file's real hash
        QTest::addColumn<QString>("badHash"); // or this one when non-empty
        QTest::addColumn<QStringList>("events"); // "%1" stands for the path

        // 1024 bytes is the smallest accepted size; a row below uses 1023 to show the other side.
        const QByteArray pe = fileOf("MZ", 1024);
        const QString structural = QStringLiteral("Installed executable hash was not provided; structural checks only");
        const QString verified = QStringLiteral("Installed executable verified: %1");
        // The empty name only keeps the file from being written. The path still points to where it
        // would be.
        QTest::newRow("missing") << "" << QByteArray() << "Zentrova.exe" << false << ""
                                 << QStringList { "Installed executable not found: %1" };
        QTest::newRow("name differs") << "Other.exe" << pe << "Zentrova.exe" << false << ""
                                      << QStringList { "Installed executable name mismatch" };
        QTest::newRow("1023 bytes") << "Zentrova.exe" << fileOf("MZ", 1023) << "Zentrova.exe" << false << ""
                                    << QStringList { "Installed executable is unexpectedly small" };
        // Unlike a download, an installed file may be checked without a hash. It then passes on
        // structure alone, and an extra event records that.
        QTest::newRow("no hash, structure only")
            << "Zentrova.exe" << pe << "Zentrova.exe" << false << "" << QStringList { structural, verified };
        QTest::newRow("name compared without case")
            << "zentrova.EXE" << pe << "Zentrova.exe" << false << "" << QStringList { structural, verified };
        // The note about the missing hash does not appear, so the header is checked before the
        // hash is considered.
        QTest::newRow("bad header") << "Zentrova.exe" << fileOf("ZM", 2048) << "Zentrova.exe" << false << ""
                                    << QStringList { "Installed executable PE header is invalid" };
        // With no expected name the comparison of names is skipped, and the .exe suffix of the
        // file itself calls for the header check.
        QTest::newRow("bad header, suffix decides without name")
            << "Zentrova.exe" << fileOf("ZM", 2048) << "" << false << ""
            << QStringList { "Installed executable PE header is invalid" };
        // The same bytes that fail as .exe pass here, because neither the file nor the expected
        // name ends in .exe.
        QTest::newRow("header not checked for other names") << "Zentrova.dat" << fileOf("ZM", 2048) << "Zentrova.dat"
                                                            << false << "" << QStringList { structural, verified };
        QTest::newRow("right hash") << "Zentrova.exe" << pe << "Zentrova.exe" << true << ""
                                    << QStringList { "File hash verified successfully: %1", verified };
        // A mismatch is announced twice: first by the hash comparison with the path, then by the
        // executable check with its own verdict.
        QTest::newRow("wrong hash") << "Zentrova.exe" << pe << "Zentrova.exe" << false << QString(64, 'a')
                                    << QStringList { "Hash mismatch for %1",
                                           "Installed executable hash validation failed" };
#ifdef Q_OS_LINUX
        // On Linux the host's own image format is accepted next to MZ. The literal is split
        // because E is a hex digit, and "\x7fELF" would read it as part of the escape.
        QTest::newRow("host ELF image") << "Zentrova.exe"
                                        << fileOf("\x7f"
                                                  "ELF",
                                               4096)
                                        << "Zentrova.exe" << false << "" << QStringList { structural, verified };
        // The filler puts a z where the F belongs, so all four bytes of the magic must match.
        QTest::newRow("ELF magic cut short")
            << "Zentrova.exe"
            << fileOf("\x7f"
                      "EL",
                   4096)
            << "Zentrova.exe" << false << "" << QStringList { "Installed executable PE header is invalid" };
#endif
    }
    void verifyInstalledExecutable()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(QString, expectedName);
        QFETCH(bool, withHash);
        QFETCH(QString, badHash);
        QFETCH(QStringList, events);
        Sandbox sandbox;
        const QString path
            = sandbox.path("Zentrova/" + (fileName.isEmpty() ? QStringLiteral("Zentrova.exe") : fileName));
        // When no file is wanted the folder stays absent as well, so the check also has to cope
        // with a missing parent.
        if (!fileName.isEmpty())
            QVERIFY(Sandbox::writeFile(path, content));
        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);
        // withHash takes precedence. Without it badHash is passed, and that is empty in the rows
        // that check structure only.
        const bool ok = security.verifyInstalledExecutable(path, expectedName, withHash ? sha256(content) : badHash);
        // The result is derived from the table: a run succeeds exactly when its last event is the
        // verified one.
        QCOMPARE(ok, events.last().startsWith("Installed executable verified"));
        // The table is filled before the sandbox exists, so the real path goes in here. Texts
        // without %1 stay as they are.
        for (QString& event : events)
            event = event.arg(path);
        QCOMPARE(emitted(spy), events);
    }

    // A folder with the right name exists at the path, so a plain existence test would let it
    // through. It must be reported just like a missing file.
    void installedExecutableMustBeAFile()
    {
        Sandbox sandbox;
        const QString path = sandbox.path("Zentrova/Zentrova");
        QVERIFY(QDir().mkpath(path));
        SecurityManager security;
        QSignalSpy spy(&security, &SecurityManager::securityEvent);
        QVERIFY(!security.verifyInstalledExecutable(path, "Zentrova", QString()));
        QCOMPARE(emitted(spy), QStringList { "Installed executable not found: " + path });
    }

    void scrambling()
    {
        // The second text takes two and three bytes per character in UTF-8, which shows whether
        // the encoding works on bytes or on characters.
        for (const QString& text : { QStringLiteral("https://updates.zentrova.test/stable/manifest.json"),
                 QStringLiteral("Grüße, 更新 ✓"), QString() }) {
            const QByteArray encoded = SecurityManager::encodeString(text);
            // The length in bytes is kept, so nothing such as a prefix or padding is added.
            QCOMPARE(encoded.size(), text.toUtf8().size());
            // An empty text has no bytes that could differ, so only the length and the way back
            // are checked for it.
            if (!text.isEmpty())
                QVERIFY(encoded != text.toUtf8());
            QCOMPARE(SecurityManager::decodeString(encoded), text);
        }
    }
};

// The checks need no window, so the test runs on a QCoreApplication. The moc include has to stay
// below the class it belongs to.
QTEST_GUILESS_MAIN(TestSecurityManager)
#include "tst_securitymanager.moc"
