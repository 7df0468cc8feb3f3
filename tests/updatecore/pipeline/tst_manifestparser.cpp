/*
 * Checks how manifest bytes become an AppManifest: which platform entry is used, what it inherits
 * from the top level, and what becomes of values that are missing, of the wrong type or out of
 * range. Most tests write JSON as text, run it through a new parser and compare the fields; the
 * completeness test starts one step later, at a platform entry that is already chosen. The choice
 * of entry depends on the processor, so a fixed architecture is set before each test and removed
 * after it.
 */
#include "manifestparser.h"
#include "platformselection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// JSON written with single quotes, which keeps the tables readable.
QByteArray jsonText(const char* text)
{
    // Replaces every single quote, so the table texts cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

AppManifest parse(const QByteArray& bytes)
{
    return ManifestParser(nullptr).parse(bytes);
}

// The policy that applies when the manifest gives no usable one. A failed comparison leaves this
// helper but not the calling test, which runs on and is still reported as failed.
void verifyDefaultPolicy(const AppManifest& manifest)
{
    QCOMPARE(manifest.silentDownload, true);
    QCOMPARE(manifest.closeRunningApp, true);
    QCOMPARE(manifest.restartRequired, false);
    QCOMPARE(manifest.notifyUser, true);
    QCOMPARE(manifest.userSaveGracePeriodMs, 8000);
    QCOMPARE(manifest.gracefulCloseTimeoutMs, 30000);
    QCOMPARE(manifest.allowForceTerminate, false);
}

// Leaves out platformKey, because it differs between the callers: empty for unreadable bytes,
// "windows" for a readable document without entries.
void verifyNoFields(const AppManifest& manifest)
{
    for (const QString& text : { manifest.appName, manifest.version, manifest.forceUpdateVersion, manifest.zipUrl,
             manifest.zipSha256, manifest.mainExe, manifest.installerSha256, manifest.mainExeSha256 })
        QVERIFY(text.isEmpty());
    QCOMPARE(manifest.zipSize, qint64(0));
}

} // namespace

class TestManifestParser : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row. Without the fixed value, the entry picked for
    // "windows-x64" would depend on the machine that runs the tests.
    void init()
    {
        UpdateCore::setCpuArchitectureHook([] { return QStringLiteral("x86_64"); });
    }
    // An empty hook ends the override, so it does not outlast the test.
    void cleanup() { UpdateCore::setCpuArchitectureHook({}); }

    // The entry lacks a version and restart_required and takes both from the top level. The
    // policies are merged key by key: notify_user is false at the top and true in the entry, and
    // the entry wins, while keys found on one side are kept.
    void fullManifest()
    {
        const QByteArray bytes = jsonText(
            "{'version':'2.0.0','update_policy':{'restart_required':true,'notify_user':false},"
            " 'platforms':{'windows-x64':{'app_name':' Zentrova ','force_update_version':'1.5',"
            "  'zip_url':'https://h.test/p.zip','zip_sha256':'AB','zip_size':1048576,'main_exe':'Zentrova.exe',"
            "  'installer_sha256':'cd','main_exe_sha256':'ef','update_policy':{'notify_user':true,"
            "  'silent_download':false,'close_running_app':false,'allow_force_terminate':true,"
            "  'user_save_grace_period_ms':1200,'graceful_close_timeout_ms':'5000'}}}}");
        // Has to be set before parsing, and the test fails if the message does not come. The text
        // holds the inherited version and the trimmed name, so the log shows the final values.
        QTest::ignoreMessage(QtDebugMsg,
            "Parsed manifest for platform [ \"windows-x64\" ]: \"Zentrova\" v \"2.0.0\" "
            "force>= \"1.5\" - ZIP: \"https://h.test/p.zip\" - Size: 1048576 bytes");
        const AppManifest manifest = parse(bytes);
        QCOMPARE(manifest.platformKey, QStringLiteral("windows-x64"));
        QCOMPARE(manifest.appName, QStringLiteral("Zentrova"));
        QCOMPARE(manifest.version, QStringLiteral("2.0.0")); // inherited from the top level
        QCOMPARE(manifest.forceUpdateVersion, QStringLiteral("1.5"));
        QCOMPARE(manifest.zipUrl, QStringLiteral("https://h.test/p.zip"));
        // The hash keeps its upper case, so code that compares hashes has to deal with the case
        // itself.
        QCOMPARE(manifest.zipSha256, QStringLiteral("AB"));
        QCOMPARE(manifest.zipSize, qint64(1048576));
        QCOMPARE(manifest.mainExe, QStringLiteral("Zentrova.exe"));
        QCOMPARE(manifest.installerSha256, QStringLiteral("cd"));
        QCOMPARE(manifest.mainExeSha256, QStringLiteral("ef"));
        QCOMPARE(manifest.silentDownload, false);
        QCOMPARE(manifest.closeRunningApp, false);
        QCOMPARE(manifest.restartRequired, true); // top-level policy key the platform object lacks
        QCOMPARE(manifest.notifyUser, true); // the platform object's key wins
        QCOMPARE(manifest.allowForceTerminate, true);
        QCOMPARE(manifest.userSaveGracePeriodMs, 1200);
        // Given as the text '5000' in the manifest: durations may be numbers or digits in a
        // string.
        QCOMPARE(manifest.gracefulCloseTimeoutMs, 5000);
    }

    // Complete means every required field: each text non-empty, the size at least 1.
    void completeness_data()
    {
        QTest::addColumn<QString>("field"); // emptied or, for the size, set to 0
        QTest::addColumn<bool>("complete");
        QTest::newRow("all there") << "" << true;
        // The one field here that may be blank in a complete manifest.
        QTest::newRow("no force version") << "force_update_version" << true;
        // The field name serves as the row name too, so a failing row names the field whose
        // absence went unnoticed.
        for (const char* required : { "app_name", "version", "zip_url", "zip_sha256", "zip_size", "main_exe",
                 "installer_sha256", "main_exe_sha256" })
            QTest::newRow(required) << required << false;
    }
    void completeness()
    {
        QFETCH(QString, field);
        QFETCH(bool, complete);
        const QByteArray full = jsonText("{'app_name':'Zentrova','version':'2.0.0','force_update_version':'1.5',"
                                         " 'zip_url':'https://h.test/p.zip','zip_sha256':'ab','zip_size':1,"
                                         " 'main_exe':'Zentrova.exe','installer_sha256':'cd','main_exe_sha256':'ef'}");
        QJsonObject entry = QJsonDocument::fromJson(full).object();
        // A text becomes a single blank, which counts as empty because values are trimmed. The
        // size becomes 0, one below the smallest complete value.
        if (!field.isEmpty())
            entry.insert(field, field == "zip_size" ? QJsonValue(0) : QJsonValue(QStringLiteral(" ")));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Parsed manifest"));
        // Goes straight to the entry, so the choice of platform plays no part in the result.
        QCOMPARE(ManifestParser::fromPlatformEntry(entry, QStringLiteral("windows")).isComplete(), complete);
    }

    // Bytes that are not valid JSON give a warning and a manifest with default values, so a caller
    // has to check isComplete to notice.
    void unreadableBytesGiveDefaults_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("not json at all");
        QTest::newRow("cut short") << jsonText("{'app_name':'Zentrova'");
        QTest::newRow("empty") << QByteArray();
    }
    void unreadableBytesGiveDefaults()
    {
        QFETCH(QByteArray, bytes);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Manifest JSON parse error: \".+\"$"));
        const AppManifest manifest = parse(bytes);
        verifyNoFields(manifest);
        // Parsing ends before a platform is chosen, unlike for the array below.
        QVERIFY(manifest.platformKey.isEmpty());
        verifyDefaultPolicy(manifest);
    }

    // An array is valid JSON but not an object, so it is treated as an object without keys. The
    // app_name inside it is not picked up, and the platform key falls back to "windows".
    void arrayDocumentReadsAsEmptyRoot()
    {
        const AppManifest manifest = parse(jsonText("[{'app_name':'Zentrova'}]"));
        verifyNoFields(manifest);
        QCOMPARE(manifest.platformKey, QStringLiteral("windows"));
        verifyDefaultPolicy(manifest);
    }

    // Texts are taken from JSON strings alone, so a version given as 2 reads as empty. The size
    // accepts a number or a string of digits, and anything else gives 0. The fields stand at the
    // top level here, which also serves as an entry.
    void wrongTypes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("zipSize");
        QTest::newRow("size as number") << jsonText("{'version':'1.0','zip_size':1048576}") << "1.0" << qint64(1048576);
        QTest::newRow("size as digits") << jsonText("{'zip_size':'1048576'}") << "" << qint64(1048576);
        // The leading digits are not used: one wrong character makes the whole value 0.
        QTest::newRow("size with letters") << jsonText("{'zip_size':'1048576b'}") << "" << qint64(0);
        QTest::newRow("size as object") << jsonText("{'zip_size':{'n':1}}") << "" << qint64(0);
        // Cut to 32 bits, this would become 705032704.
        QTest::newRow("size beyond 32 bits") << jsonText("{'zip_size':5000000000}") << "" << qint64(5000000000);
        QTest::newRow("version as number") << jsonText("{'version':2}") << "" << qint64(0);
        // The doubled backslash puts a JSON escape into the text, so the value ends in a real tab,
        // which is trimmed like the blanks.
        QTest::newRow("version trimmed") << jsonText("{'version':' 2.1 \\t'}") << "2.1" << qint64(0);
    }
    void wrongTypes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, version);
        QFETCH(qint64, zipSize);
        const AppManifest manifest = parse(bytes);
        QCOMPARE(manifest.version, version);
        QCOMPARE(manifest.zipSize, zipSize);
    }

    // Booleans and durations treat bad values differently. A boolean that is not a real JSON
    // boolean keeps its default. A duration that is present but unreadable reads as 0 and is then
    // brought into range: 0 to 300000 for the grace period, 1000 to 300000 for the close time-out.
    void policy_data()
    {
        QTest::addColumn<QByteArray>("policy"); // the update_policy value
        QTest::addColumn<bool>("notifyUser");
        QTest::addColumn<bool>("allowForceTerminate");
        QTest::addColumn<int>("grace");
        QTest::addColumn<int>("closeTimeout");
        QTest::newRow("absent policy") << QByteArray("null") << true << false << 8000 << 30000;
        QTest::newRow("policy not an object") << jsonText("'strict'") << true << false << 8000 << 30000;
        QTest::newRow("empty policy") << jsonText("{}") << true << false << 8000 << 30000;
        QTest::newRow("boolean as string keeps default")
            << jsonText("{'notify_user':'false','allow_force_terminate':'true'}") << true << false << 8000 << 30000;
        QTest::newRow("boolean as number keeps default")
            << jsonText("{'notify_user':0,'allow_force_terminate':1}") << true << false << 8000 << 30000;
        QTest::newRow("real booleans") << jsonText("{'notify_user':false,'allow_force_terminate':true}") << false
                                       << true << 8000 << 30000;
        QTest::newRow("grace above range")
            << jsonText("{'user_save_grace_period_ms':500000}") << true << false << 300000 << 30000;
        QTest::newRow("grace below range")
            << jsonText("{'user_save_grace_period_ms':-5}") << true << false << 0 << 30000;
        QTest::newRow("grace null reads 0")
            << jsonText("{'user_save_grace_period_ms':null}") << true << false << 0 << 30000;
        // The value is 2 to the power of 32 plus 5000. Narrowed to int before the range check it
        // would pass as 5000, so the clamp has to come first.
        QTest::newRow("grace beyond int range clamps")
            << jsonText("{'user_save_grace_period_ms':4294972296}") << true << false << 300000 << 30000;
        QTest::newRow("close timeout below range")
            << jsonText("{'graceful_close_timeout_ms':10}") << true << false << 8000 << 1000;
        // Reads as 0 and is raised to the minimum of 1000; the default of 30000 applies only when
        // the key is absent.
        QTest::newRow("close timeout not numeric")
            << jsonText("{'graceful_close_timeout_ms':'soon'}") << true << false << 8000 << 1000;
        QTest::newRow("close timeout above range")
            << jsonText("{'graceful_close_timeout_ms':300001}") << true << false << 8000 << 300000;
        // Both ends of a range are allowed values, and '0' is a real setting rather than a missing
        // one.
        QTest::newRow("durations as digits")
            << jsonText("{'user_save_grace_period_ms':'0','graceful_close_timeout_ms':'300000'}") << true << false << 0
            << 300000;
    }
    void policy()
    {
        QFETCH(QByteArray, policy);
        QFETCH(bool, notifyUser);
        QFETCH(bool, allowForceTerminate);
        QFETCH(int, grace);
        QFETCH(int, closeTimeout);
        // The text null is a marker for a document without the update_policy key.
        const QByteArray bytes = policy == "null" ? QByteArray("{}") : "{\"update_policy\":" + policy + "}";
        const AppManifest manifest = parse(bytes);
        QCOMPARE(manifest.notifyUser, notifyUser);
        QCOMPARE(manifest.allowForceTerminate, allowForceTerminate);
        QCOMPARE(manifest.userSaveGracePeriodMs, grace);
        QCOMPARE(manifest.gracefulCloseTimeoutMs, closeTimeout);
    }

    // The entry sits directly at the top level under "win" and has no policy of its own, so the
    // top-level one applies in full. The grace period of 0 must be kept and not replaced by the
    // default of 8000.
    void topLevelPolicyInherited()
    {
        const AppManifest manifest
            = parse(jsonText("{'update_policy':{'restart_required':true,'user_save_grace_period_ms':0},"
                             " 'win':{'app_name':'Zentrova'}}"));
        QCOMPARE(manifest.platformKey, QStringLiteral("win"));
        QCOMPARE(manifest.appName, QStringLiteral("Zentrova"));
        QCOMPARE(manifest.restartRequired, true);
        QCOMPARE(manifest.userSaveGracePeriodMs, 0);
    }
};

// The parser needs no GUI, so a core application is enough. The moc include below belongs to the
// Q_OBJECT class defined above.
QTEST_GUILESS_MAIN(TestManifestParser)
#include "tst_manifestparser.moc"
