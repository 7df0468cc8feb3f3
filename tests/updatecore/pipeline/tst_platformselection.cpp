/*
 * Narrows an update manifest to the object meant for the running machine and checks which object
 * and which key come back. The CPU name is replaced through a global hook, so one host can play
 * x86_64, ARM and 32-bit x86 machines; a test sets the hook before it selects, and cleanup() takes
 * it away again. Table rows carry a CPU, a manifest and the expected winner into the test function
 * of the same name. The later tests follow the chosen object one step further, to what it takes
 * over from the root and what it must not.
 */
#include "platformselection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace UpdateCore;

namespace {

// JSON written with single quotes, which keeps the tables readable.
QByteArray jsonText(const char* text)
{
    // The swap is blind, so a test text cannot hold an apostrophe inside a value. {'id':'w'}
    // becomes {"id":"w"}.
    return QByteArray(text).replace('\'', '"');
}

QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(jsonText(text), &error);
    // A typo would otherwise turn into an empty object, and a test that expects an empty or
    // inherited result could then pass for the wrong reason. qFatal ends the whole run.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", qPrintable(error.errorString()));
    return document.object();
}

void setCpu(const QString& cpu)
{
    // The lambda holds its own copy of the name because the hook is called after this function has
    // returned.
    setCpuArchitectureHook([cpu] { return cpu; });
}

} // namespace

class TestPlatformSelection : public QObject {
    Q_OBJECT

private slots:
    // An empty function removes the hook. Qt Test runs cleanup() after each test row, failed ones
    // included, so no CPU name leaks into a test that expects the built-in answer.
    void cleanup() { setCpuArchitectureHook({}); }

    void archKey_data()
    {
        QTest::addColumn<QString>("cpu");
        QTest::addColumn<QString>("key");
        QTest::newRow("x86_64") << "x86_64"
                                << "x64";
        QTest::newRow("x64") << "x64"
                             << "x64";
        QTest::newRow("arm64") << "arm64"
                               << "arm64";
        QTest::newRow("aarch64") << "aarch64"
                                 << "arm64";
        // Lowering must come before the alias lookup: ARM64 becomes arm64 and then matches. The
        // other way round it would miss the alias.
        QTest::newRow("capitals lowered first") << "ARM64"
                                                << "arm64";
        QTest::newRow("i386") << "i386"
                              << "x86";
        QTest::newRow("i686") << "i686"
                              << "x86";
        QTest::newRow("x86 exactly") << "x86"
                                     << "x86";
        // The 32-bit name must not be folded into arm64, or such a machine would be offered 64-bit
        // packages.
        QTest::newRow("arm stays") << "arm"
                                   << "arm";
        // Only listed aliases are folded. This name is not one of them, so it passes through and
        // later matches nothing meant for x64.
        QTest::newRow("amd64 is not x64") << "amd64"
                                          << "amd64";
        QTest::newRow("other text lowered") << "MIPS64"
                                            << "mips64";
    }
    void archKey()
    {
        QFETCH(QString, cpu);
        QFETCH(QString, key);
        setCpu(cpu);
        QCOMPARE(currentArchKey(), key);
        QCOMPARE(clientArchHeader(), key.toUtf8());
        // The platform key does not depend on the CPU. The expected keys in the selection table
        // build on this fixed value.
        QCOMPARE(currentPlatformKey(), QStringLiteral("windows"));
    }

    void emptyHookIsWhatQtReports()
    {
        // Read before setCpu(), while no hook is installed; the second reading then goes through
        // the hook with Qt's own name, and both must give the same key.
        const QString builtIn = currentArchKey();
        setCpu(QSysInfo::currentCpuArchitecture());
        QCOMPARE(builtIn, currentArchKey());
    }

    void candidates_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("arch");
        QTest::addColumn<QStringList>("expected");
        // The order is the contract, since the first hit wins. Architecture names vary slowest,
        // then platform names, then the separator: 2 architectures x 3 platforms x 2 separators
        // give 12 names, followed by the 3 bare platform names, 15 in all.
        QTest::newRow("windows x64") << "windows"
                                     << "x64"
                                     << QStringList { "windows-x64", "windows_x64", "win-x64", "win_x64", "win32-x64",
                                            "win32_x64", "windows-x86_64", "windows_x86_64", "win-x86_64", "win_x86_64",
                                            "win32-x86_64", "win32_x86_64", "windows", "win", "win32" };
        QTest::newRow("windows arm64") << "windows"
                                       << "arm64"
                                       << QStringList { "windows-arm64", "windows_arm64", "win-arm64", "win_arm64",
                                              "win32-arm64", "win32_arm64", "windows-aarch64", "windows_aarch64",
                                              "win-aarch64", "win_aarch64", "win32-aarch64", "win32_aarch64", "windows",
                                              "win", "win32" };
        // x86 has no second spelling here, so 1 x 3 x 2 + 3 gives 9 names.
        QTest::newRow("windows x86") << "windows"
                                     << "x86"
                                     << QStringList { "windows-x86", "windows_x86", "win-x86", "win_x86", "win32-x86",
                                            "win32_x86", "windows", "win", "win32" };
        QTest::newRow("windows other") << "windows"
                                       << "arm"
                                       << QStringList { "windows-arm", "windows_arm", "win-arm", "win_arm", "win32-arm",
                                              "win32_arm", "windows", "win", "win32" };
        QTest::newRow("mac") << "mac"
                             << "x86"
                             << QStringList { "mac-x86", "mac_x86", "macos-x86", "macos_x86", "darwin-x86",
                                    "darwin_x86", "mac", "macos", "darwin" };
        // An unknown platform still works, but without aliases: 1 x 1 x 2 + 1 gives 3 names.
        QTest::newRow("other platform is its own alias") << "linux"
                                                         << "x86" << QStringList { "linux-x86", "linux_x86", "linux" };
        // The platform is not lowered first, so the capital W hides the win and win32 aliases.
        QTest::newRow("platform compared exactly") << "Windows"
                                                   << "x86" << QStringList { "Windows-x86", "Windows_x86", "Windows" };
    }
    void candidates()
    {
        QFETCH(QString, platform);
        QFETCH(QString, arch);
        QFETCH(QStringList, expected);
        QCOMPARE(platformManifestCandidates(platform, arch), expected);
    }

    // Every object carries an "id" so that the row can say which one won.
    void selection_data()
    {
        QTest::addColumn<QString>("cpu");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");

        // With no matching entry anywhere the root itself is the result, and the key falls back to
        // the bare platform key.
        QTest::newRow("flat root") << "x86_64" << jsonText("{'id':'root'}") << "root"
                                   << "windows";
        // Names with an architecture come before bare ones, so win_x86_64, tenth in the list,
        // beats windows, the thirteenth.
        QTest::newRow("earlier candidate wins in platforms")
            << "x86_64" << jsonText("{'platforms':{'windows':{'id':'w'},'win_x86_64':{'id':'wx'}}}") << "wx"
            << "win_x86_64";
        // QJsonObject keeps its keys sorted, which puts win32 first. The candidate list must lead
        // the search, not the object's own order.
        QTest::newRow("windows before win32")
            << "x86_64" << jsonText("{'platforms':{'win32':{'id':'w32'},'windows':{'id':'w'}}}") << "w"
            << "windows";
        // The whole candidate list is tried inside platforms before the top level is looked at, so
        // even a bare name there beats an exact one outside.
        QTest::newRow("platforms before top level")
            << "x86_64" << jsonText("{'windows-x64':{'id':'top'},'platforms':{'win':{'id':'p'}}}") << "p"
            << "win";
        QTest::newRow("top level candidates") << "x86_64" << jsonText("{'id':'root','win-x64':{'id':'top'}}") << "top"
                                              << "win-x64";
        QTest::newRow("arch string of another machine passed over")
            << "x86_64" << jsonText("{'platforms':{'windows-x64':{'id':'a','arch':'arm64'},'win':{'id':'b'}}}") << "b"
            << "win";
        QTest::newRow("arch string mismatch falls to top level")
            << "x86_64" << jsonText("{'platforms':{'windows-x64':{'id':'a','arch':'arm64'}},'win32':{'id':'t'}}") << "t"
            << "win32";
        // The entry's text is lowered and folded like a CPU name: X86_64 becomes x64, which equals
        // the machine's key.
        QTest::newRow("arch string in capitals matches")
            << "x86_64" << jsonText("{'platforms':{'windows':{'id':'a','arch':'X86_64'}}}") << "a"
            << "windows";
        QTest::newRow("arch string amd64 never matches")
            << "x86_64" << jsonText("{'id':'root','windows':{'id':'a','arch':'amd64'}}") << "root"
            << "windows";
        // The CPU name i686 folds to x86, but the manifest's i386 is not folded, so the two differ
        // and the root is used.
        QTest::newRow("x86 machine refuses i386")
            << "i686" << jsonText("{'id':'root','windows':{'id':'a','arch':'i386'}}") << "root"
            << "windows";
        QTest::newRow("x86 machine takes x86")
            << "i686" << jsonText("{'id':'root','windows':{'id':'a','arch':'x86'}}") << "a"
            << "windows";
        // Only a string is compared with the machine and only an object is read as a map; the
        // number 42 does neither.
        QTest::newRow("arch of another type places no restriction")
            << "x86_64" << jsonText("{'id':'root','windows':{'id':'a','arch':42}}") << "a"
            << "windows";
        // An arch object holds one entry per architecture. The reported key joins the platform
        // name and the map key that matched, here the alias.
        QTest::newRow("arch map alias") << "x86_64"
                                        << jsonText("{'platforms':{'windows':{'id':'w','arch':{'x86_64':{'id':'x'}}}}}")
                                        << "x"
                                        << "windows-x86_64";
        QTest::newRow("arch map prefers the key itself")
            << "aarch64"
            << jsonText("{'platforms':{'windows':{'arch':{'aarch64':{'id':'alias'},'arm64':{'id':'own'}}}}}") << "own"
            << "windows-arm64";
        // Map keys are compared exactly, unlike arch strings. A map without a match rules its
        // entry out, so the root wins over id w.
        QTest::newRow("arch map key in capitals not found")
            << "x86_64" << jsonText("{'id':'root','windows':{'id':'w','arch':{'X64':{'id':'x'}}}}") << "root"
            << "windows";
        // The builds array is walked twice, first for an equal arch and then for an empty one. A
        // single pass would stop at b1.
        QTest::newRow("builds: arch match beats earlier empty arch")
            << "x86_64"
            << jsonText(
                   "{'builds':[{'id':'b1','platform':'win','arch':''},{'id':'b2','platform':'windows','arch':'x64'}]}")
            << "b2"
            << "windows-x64";
        QTest::newRow("builds: empty arch in second pass")
            << "x86_64" << jsonText("{'builds':[{'id':'b1','platform':'win','arch':''}]}") << "b1"
            << "win";
        // The key is made from the entry's own texts, lowered but not folded, which is why it ends
        // in x86_64 and not x64. The macos entry is passed over although its arch fits.
        QTest::newRow("builds: capitals lowered in key")
            << "x86_64"
            << jsonText("{'builds':[{'id':'m','platform':'macos','arch':'x64'},"
                        "                                          {'id':'b','platform':'WINDOWS','arch':'X86_64'}]}")
            << "b"
            << "windows-x86_64";
        QTest::newRow("builds: non-objects and other arch skipped")
            << "aarch64" << jsonText("{'id':'root','builds':[1,'x',{'id':'b','platform':'win32','arch':'x64'}]}")
            << "root"
            << "windows";
        // The mismatch rejects the entry in the normal lookup, but a last fallback takes the bare
        // platform entry from platforms without looking at its arch, ahead of the root.
        QTest::newRow("generic entry despite its arch")
            << "x86_64" << jsonText("{'id':'root','platforms':{'windows':{'id':'w','arch':'arm64'}}}") << "w"
            << "windows";
        QTest::newRow("empty candidate ends the platforms lookup")
            << "x86_64" << jsonText("{'id':'root','platforms':{'windows-x64':{},'windows':{'id':'w'}}}") << "w"
            << "windows";
        // This row proves that the empty entry stops the lookup. Had it been skipped, windows with
        // id w would have been found in platforms; instead the search moves on to builds and finds
        // b.
        QTest::newRow("empty candidate: builds before generic entry")
            << "x86_64"
            << jsonText("{'platforms':{'windows-x64':{},'windows':{'id':'w'}},"
                        "                               'builds':[{'id':'b','platform':'windows','arch':''}]}")
            << "b"
            << "windows";
        QTest::newRow("platforms as array ignored")
            << "x86_64" << jsonText("{'id':'root','platforms':[{'windows':{'id':'w'}}]}") << "root"
            << "windows";
    }
    void selection()
    {
        QFETCH(QString, cpu);
        QFETCH(QByteArray, manifest);
        QFETCH(QString, id);
        QFETCH(QString, key);
        setCpu(cpu);
        const QJsonObject root = QJsonDocument::fromJson(manifest).object();
        // jsonText() does not check its text, so a malformed row is caught here.
        QVERIFY(!root.isEmpty());
        // The starting value shows that the key is written on each row, also when the root is
        // selected.
        QString selectedKey = QStringLiteral("untouched");
        QCOMPARE(selectManifestObjectForCurrentPlatform(root, &selectedKey).value("id").toString(), id);
        QCOMPARE(selectedKey, key);
        // The key output is optional.
        QCOMPARE(selectManifestObjectForCurrentPlatform(root).value("id").toString(), id);
    }

    void archMapMergesOverEntry()
    {
        setCpu(QStringLiteral("x86_64"));
        const QJsonObject root = json(
            "{'platforms':{'windows':{"
            "            "
            "'zip_url':'https://h/generic.zip','main_exe':'Zentrova.exe','update_policy':{'notify_user':false,'a':1},"
            "            'arch':{'x86_64':{'zip_url':'https://h/x64.zip','update_policy':{'notify_user':true}}}}}}");
        QString key;
        const QJsonObject selected = selectManifestObjectForCurrentPlatform(root, &key);
        QCOMPARE(key, QStringLiteral("windows-x86_64"));
        QCOMPARE(selected.value("zip_url").toString(), QStringLiteral("https://h/x64.zip"));
        QCOMPARE(selected.value("main_exe").toString(), QStringLiteral("Zentrova.exe"));
        // The map has been resolved into the entry, so it must not travel on as a field.
        QVERIFY(!selected.contains("arch"));
        // Objects are merged member by member: notify_user comes from the x64 part, while a
        // survives from the generic one.
        QCOMPARE(selected.value("update_policy").toObject(), json("{'notify_user':true,'a':1}"));
    }

    void sharedFieldInheritance()
    {
        setCpu(QStringLiteral("x86_64"));
        const QJsonObject root
            = json("{"
                   "            'version':'2.0','zip_url':'https://h/root.zip','extra':'root only',"
                   "            'update_policy':{'notify_user':false,'restart_required':true,'nested':{'a':1,'b':2}},"
                   "            'platforms':{'windows-x64':{'zip_url':'https://h/x64.zip',"
                   "                                        "
                   "'update_policy':{'notify_user':true,'nested':{'a':9},'list':[1]}}}}");
        QString key;
        const QJsonObject merged = selectMergedManifestObjectForCurrentPlatform(root, &key);
        QCOMPARE(key, QStringLiteral("windows-x64"));
        QCOMPARE(merged.value("version").toString(), QStringLiteral("2.0"));
        QCOMPARE(merged.value("zip_url").toString(), QStringLiteral("https://h/x64.zip"));
        // Only the shared fields are handed down; any other root field stays behind.
        QVERIFY(!merged.contains("extra"));
        // Merging goes into nested objects: a becomes 9 while b keeps the root's 2.
        QCOMPARE(merged.value("update_policy").toObject(),
            json("{'notify_user':true,'restart_required':true,'nested':{'a':9,'b':2},'list':[1]}"));
    }

    void sharedFieldsArraysNotMerged()
    {
        // The root's version is an object and the entry's a string, so there is nothing to merge
        // and the entry's value stands. Lists are replaced whole: [3], not [1,2,3].
        const QJsonObject root = json("{'update_policy':{'list':[1,2]},'version':{'a':1}}");
        const QJsonObject merged
            = mergeSharedManifestFields(root, json("{'update_policy':{'list':[3]},'version':'1.0'}"));
        QCOMPARE(merged, json("{'update_policy':{'list':[3]},'version':'1.0'}"));
    }

    void emptySelectionInheritsNothing()
    {
        setCpu(QStringLiteral("x86_64"));
        const QJsonObject root = json("{'version':'2.0','app_name':'Zentrova','platforms':{'windows':{}}}");
        QString key;
        // An empty selection must stay empty. Filled up with version and app_name it would look
        // like a real manifest entry.
        QVERIFY(selectMergedManifestObjectForCurrentPlatform(root, &key).isEmpty());
        QCOMPARE(key, QStringLiteral("windows"));
    }

    void rootSelectionUnchanged()
    {
        const QJsonObject root = json("{'version':'2.0','update_policy':{'a':1},'other':true}");
        // When the root is its own selection nothing is filtered, so even the unshared field other
        // remains. No CPU is set because no entry here depends on one.
        QCOMPARE(selectMergedManifestObjectForCurrentPlatform(root), root);
    }
};

// A plain QCoreApplication is enough, so the test runs without a display. The class lives in a
// .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestPlatformSelection)
#include "tst_platformselection.moc"
