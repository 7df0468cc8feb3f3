// The contract of the demo tools that the demo, the end-to-end tests and the benchmarks rely on:
// the sample product's window, close behaviour and files; the installer tool's installation,
// report and removal; the endpoint's manifest, package, tracking log, policy and faults.

#include "hashverifier.h"
#include "installedexecutable.h"
#include "machinetruststore.h"
#include "manifestparser.h"
#include "sandbox.h"
#include "securitymanager.h"
#include "updaterpolicy.h"

#include <platform/knownfolders.h>
#include <platform/registry.h>
#include <platform/windows.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// The ZV_ names must be defined as string literals at build time: QStringLiteral needs a literal,
// and the two tree paths are formed by joining adjacent literals, such as the product root and
// "/1.0.0".
const QString kInstaller = QStringLiteral(ZV_INSTALLER);
const QString kEndpoint = QStringLiteral(ZV_ENDPOINT);
const QString kProductTree = QStringLiteral(ZV_SAMPLE_PRODUCT_ROOT "/1.0.0");
const QString kNewProductTree = QStringLiteral(ZV_SAMPLE_PRODUCT_ROOT "/1.1.0");

// Output and exit code of a tool run to its end.
struct Run {
    // Stays -1 when the tool could not start, crashed or ran for more than a minute, so a check
    // for 0, 1 or 2 fails then instead of passing by accident.
    int exitCode = -1;
    QString output;
};

// Each "NAME=value" of environment replaces its own; a bare "NAME" removes it.
Run runTool(const QString& program, const QStringList& arguments, const QStringList& environment = {})
{
    QProcess process;
    // The environment is read at each call, so variables this process has changed before the call
    // reach the tool too.
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        // Only the first equals sign separates: "HOME=/tmp/a=b" sets HOME to "/tmp/a=b". "NAME="
        // sets an empty value, which is not the same as removing the name.
        if (entry.contains(QLatin1Char('=')))
            variables.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        else
            variables.remove(entry);
    }
    process.setProcessEnvironment(variables);
    // Standard error is merged in, so a test finds a message in output whichever channel the tool
    // wrote it to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run run;
    // A tool that is still running after 60 seconds keeps exitCode at -1; whatever it printed so
    // far is still collected, and the QProcess destructor kills it.
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

// Asks the installer itself for one of its folders. The scope is fixed to user, so the answer does
// not depend on which scope is installed; trimming drops the line end that would otherwise become
// part of the path.
QString toolPath(const QString& name)
{
    return runTool(kInstaller, { QStringLiteral("path"), name, QStringLiteral("--scope"), QStringLiteral("user") })
        .output.trimmed();
}

// Reads the process's output until a line starts with the prefix; false when it ends first.
bool waitForLine(QProcess* process, const QByteArray& prefix)
{
    // One limit of 30 seconds covers the whole search, however many lines arrive; running out of
    // it also gives false.
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        // Buffered lines are used up before the state is looked at, so a line printed just before
        // the process ended still counts. Lines that do not match are consumed, and a last line
        // without a line end is not seen.
        if (process->canReadLine()) {
            if (process->readLine().startsWith(prefix))
                return true;
        } else if (process->state() == QProcess::NotRunning) {
            return false;
        } else {
            // The short wait lets QProcess take in new output without an event loop, and returns
            // often enough to notice the deadline or the end of the process.
            process->waitForReadyRead(100);
        }
    }
    return false;
}

// A file that is missing or cannot be opened reads as empty, so callers can poll for content
// before the file exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Reply {
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QByteArray body;
};

// Makes the asynchronous request look like a plain call: a local event loop runs until the reply
// has finished or 20 seconds are over.
Reply get(const QString& url)
{
    QNetworkAccessManager manager;
    // The reply is owned here and declared after the manager, so it is destroyed first, while its
    // manager still exists.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    // Leaving the loop does not mean success: when the timer ended it, the reply is unfinished and
    // the result is TimeoutError with whatever part of the body had arrived.
    return { reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError, reply->readAll() };
}

// Reads from the machine-wide hive. A missing key, a missing value and an empty value all give an
// empty string, so a test that must tell them apart has to read the key itself.
QString policyValue(const wchar_t* name)
{
    Platform::RegistryKey key;
    std::wstring text;
    if (Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key) != 0
        || key.readString(name, &text) != 0)
        return QString();
    return QString::fromStdWString(text);
}

// A running endpoint; its process is killed when the object goes away.
struct Endpoint {
    QProcess process;
    QString data;
    QJsonObject description;

    // Order matters: the description file is read only after the endpoint has announced itself,
    // and the trust store is installed last, so HTTPS requests from this process should follow a
    // successful start.
    bool start(const QString& folder, const QStringList& options)
    {
        data = folder;
        // The endpoint's errors go straight to the test's own standard error, which leaves only
        // its announcements on the channel that waitForLine reads.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(kEndpoint, QStringList { QStringLiteral("--data"), data } + options);
        // With --down the endpoint announces itself with "down " instead, and waiting for "ready "
        // would end in a failure.
        if (!waitForLine(&process, options.contains(QStringLiteral("--down")) ? "down " : "ready "))
            return false;
        // A missing or malformed file gives an empty object, so the values looked up later are
        // then empty strings or 0.
        description = QJsonDocument::fromJson(readFile(data + QStringLiteral("/endpoint.json"))).object();
        // The endpoint's CA joined the trust folder after this process read it.
        return UpdateCore::installMachineTrustStore();
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2")
            .arg(QString::number(description.value(QStringLiteral("port")).toInt()), path);
    }
    // Ends it as the demo does, with SIGTERM; true when it ended on its own with 0.
    bool stop()
    {
        process.terminate();
        // A process that dies of the signal itself is reported as a crash, so true needs the
        // endpoint to handle SIGTERM and leave with 0 within 20 seconds.
        return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
    // A killed process runs none of its own shutdown, so a test about what the endpoint does at
    // its end must call stop() first; the kill then finds nothing running.
    ~Endpoint()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

// Qt Test runs the slots in the order declared and feeds each one from the slot of the same name
// ending in _data, where there is one. Each test makes its own Sandbox, so none relies on what an
// earlier one installed or wrote.
class DemoToolsTest : public QObject {
    Q_OBJECT

private slots:
    void sampleProductClosesOnRequestUnlessItRefuses_data();
    void sampleProductClosesOnRequestUnlessItRefuses();
    void sampleProductKeepsNoDataBesideItselfOutsideAnInstallation();
    void installerInstallsReportsAndUninstallRemoves();
    void endpointServesManifestPackageAndTracking();
    void endpointFaults();
    void toolsRefuseWithoutAStateRoot_data();
    void toolsRefuseWithoutAStateRoot();
    void endpointRefusesBadOptions_data();
    void endpointRefusesBadOptions();
    void endpointStopRestoresThePolicy();
    void installerSaysWhichScopeAndTreeItUses();
};

// Refusal is reached by two separate routes, an option and a file beside the executable, so each
// has its own row with the other route left unused.
void DemoToolsTest::sampleProductClosesOnRequestUnlessItRefuses_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("refuseFile");
    QTest::addColumn<bool>("closes");
    QTest::newRow("closes") << QStringList() << false << true;
    QTest::newRow("refuses by option") << QStringList { QStringLiteral("--refuse-close") } << false << false;
    QTest::newRow("refuses by file") << QStringList() << true << false;
}

// Copies the product into a folder made to look installed, starts it, finds its window and posts a
// close request to it, then compares the process state and the event log with what the row
// expects.
void DemoToolsTest::sampleProductClosesOnRequestUnlessItRefuses()
{
    QFETCH(QStringList, options);
    QFETCH(bool, refuseFile);
    QFETCH(bool, closes);
    Sandbox sandbox;
    const QString folder = sandbox.path(QStringLiteral("app"));
    const QString exe = folder + QStringLiteral("/Zentrova.exe");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(kProductTree + QStringLiteral("/Zentrova.exe"), exe));
    QVERIFY2(UpdateCore::validateInstalledExecutableFile(exe), "the product passes the executable identity rules");
    // The file version has four parts, while the window title and the log below show the same
    // version with three.
    QCOMPARE(UpdateCore::componentFileVersion(exe), QStringLiteral("1.0.0.0"));
    QCOMPARE(
        UpdateCore::componentFileVersion(kNewProductTree + QStringLiteral("/Zentrova.exe")), QStringLiteral("1.1.0.0"));
    // The file is empty because its presence alone is what the row varies. It has to be there
    // before the request is posted, so it is written before the start.
    if (refuseFile)
        QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/refuse-close"), QByteArray()));
    // Installed: only then does it keep its data beside itself.
    QVERIFY(Sandbox::writeFile(folder + QStringLiteral("/.Zentrova/install.marker.json"), "{}"));

    // Lies outside the product's folder, apart from the files the product keeps beside itself.
    const QString log = sandbox.path(QStringLiteral("product.log"));
    QProcess product;
    product.start(exe,
        QStringList { QStringLiteral("--log"), log, QStringLiteral("--exit-after"), QStringLiteral("60") } + options);
    QVERIFY(waitForLine(&product, "ready"));
    Platform::WindowHandle window = 0;
    for (const Platform::WindowInfo& info : Platform::enumerateWindows()) {
        // The process id is compared as well as the title, so the window of another running copy
        // of 1.0.0 is not picked up.
        if (info.processId == uint32_t(product.processId()) && info.visible && info.title == L"Zentrova 1.0.0")
            window = info.handle;
    }
    QVERIFY2(window != 0, "the product declares its visible window");
    // Both files are checked without waiting, so the product must have written them by the time it
    // prints its ready line.
    QVERIFY(readFile(folder + QStringLiteral("/UserData/notes.txt")).startsWith("Opened by Zentrova 1.0.0 at "));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/Logs/session.log")));

    QCOMPARE(Platform::postCloseRequest(window), 0u);
    // In the refusing rows the wait is meant to run out: after one second the process must still
    // be running. A closing product has up to ten seconds, but the wait returns as soon as it
    // ends.
    QCOMPARE(product.waitForFinished(closes ? 10000 : 1000), closes);
    // Polled because a refusing product is still running and may write its line a little later.
    // "close-refused" does not contain "closed", and "close-requested" contains neither, so one
    // outcome cannot pass for the other.
    QVERIFY(QTest::qWaitFor([&] { return readFile(log).contains(closes ? "closed" : "close-refused"); }, 5000));
    const QList<QByteArray> lines = readFile(log).trimmed().split('\n');
    QVERIFY(lines.value(0).contains(" started version=1.0.0 pid="));
    QVERIFY(lines.value(1).endsWith(" close-requested"));
    bool numeric = false;
    // The first field must convert as a whole: "1700000000000 close-requested" passes, while a
    // formatted date or time would leave numeric false.
    lines.value(1).split(' ').value(0).toLongLong(&numeric);
    QVERIFY2(numeric, "events carry their time in milliseconds");
    // A refusing product is still running here and has to be killed; in the closing rows it has
    // already ended.
    if (!closes) {
        product.kill();
        product.waitForFinished(5000);
    }
}

// Run where it was built (or from any copy outside an installation), it writes nothing beside
// itself, which later installs would copy, and says why on standard error.
void DemoToolsTest::sampleProductKeepsNoDataBesideItselfOutsideAnInstallation()
{
    Sandbox sandbox;
    const QString folder = sandbox.path(QStringLiteral("copy"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(kProductTree + QStringLiteral("/Zentrova.exe"), folder + QStringLiteral("/Zentrova.exe")));
    QProcess product;
    product.start(folder + QStringLiteral("/Zentrova.exe"), { QStringLiteral("--exit-after"), QStringLiteral("60") });
    QVERIFY(waitForLine(&product, "ready"));
    // Ended before the folder is looked at, so nothing can still be written after the check; what
    // it said on standard error stays readable.
    product.kill();
    QVERIFY(product.waitForFinished(10000));
    const QString said = QString::fromUtf8(product.readAllStandardError());
    // Counting the line ends holds the explanation to exactly one line, which must name the folder
    // and the command that makes a real installation.
    QVERIFY2(said.startsWith(QStringLiteral("Zentrova: %1 is no installation").arg(folder))
            && said.contains(QStringLiteral("zv_installer install")) && said.count(QLatin1Char('\n')) == 1,
        qPrintable(said));
    // Hidden entries are listed too, otherwise a dot folder such as .Zentrova would go unnoticed.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("Zentrova.exe") });
}

// Goes through one life of a user-scope installation: install, a refused second install, status,
// uninstall and status again. Each step works on the state the one before it left behind.
void DemoToolsTest::installerInstallsReportsAndUninstallRemoves()
{
    Sandbox sandbox;
    QCOMPARE(runTool(kInstaller, { QStringLiteral("machine") }).exitCode, 0);
    const Run install = runTool(kInstaller, { QStringLiteral("install") });
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    // The second install must be turned away without harming the first, which the status below
    // still has to find complete.
    const Run again = runTool(kInstaller, { QStringLiteral("install") });
    QCOMPARE(again.exitCode, 1);
    QVERIFY(again.output.contains(QStringLiteral("already installed")));

    const Run status
        = runTool(kInstaller, { QStringLiteral("status"), QStringLiteral("--expect"), QStringLiteral("installed") });
    QVERIFY2(status.exitCode == 0, qPrintable(status.output));
    QVERIFY(status.output.contains(QStringLiteral("installation record: present (version 1.0.0)")));
    QVERIFY(status.output.contains(QStringLiteral("main executable: present (file version 1.0.0.0)")));
    // The same state is checked against the opposite expectation. Without this, an installer that
    // ignored --expect would pass the check above as well.
    QCOMPARE(runTool(kInstaller, { QStringLiteral("status"), QStringLiteral("--expect"), QStringLiteral("removed") })
                 .exitCode,
        1);

    const QString root = toolPath(QStringLiteral("root"));
    QCOMPARE(root,
        QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::LocalAppData))
            + QStringLiteral("/Programs/Zentrova"));
    // The uninstaller is started from inside the folder it has to remove, so the last deletions
    // are left to a script that outlives it.
    const Run uninstall = runTool(root + QStringLiteral("/uninstall.exe"), { QStringLiteral("/silent") });
    QVERIFY2(uninstall.exitCode == 0, qPrintable(uninstall.output));
    const QString temp = toolPath(QStringLiteral("temp"));
    // The script deletes its program copy and then itself at its end, so no matching file left
    // means it has finished. It sleeps 2 seconds before the first attempt and 1 between attempts,
    // so 20 seconds leave room for several.
    QVERIFY2(QTest::qWaitFor(
                 [&] { return QDir(temp).entryList({ QStringLiteral("_Zentrova_cleanup_*") }, QDir::Files).isEmpty(); },
                 20000),
        "the cleanup script ends");
    // Asked only once the script is gone, because until then files of the installation may still
    // be on disk.
    const Run removed
        = runTool(kInstaller, { QStringLiteral("status"), QStringLiteral("--expect"), QStringLiteral("removed") });
    QVERIFY2(removed.exitCode == 0, qPrintable(removed.output));
}

void DemoToolsTest::endpointServesManifestPackageAndTracking()
{
    Sandbox sandbox;
    // Declared after the sandbox, so it is destroyed first and the endpoint's process has ended
    // before the sandbox goes.
    Endpoint endpoint;
    // These three settings must come back unchanged from the parsed manifest below, as 0, 1000 and
    // false; zero must survive as a value and not be taken for a missing one.
    QVERIFY(endpoint.start(sandbox.path(QStringLiteral("endpoint")),
        { QStringLiteral("--grace-ms"), QStringLiteral("0"), QStringLiteral("--close-timeout-ms"),
            QStringLiteral("1000"), QStringLiteral("--allow-force-terminate"), QStringLiteral("false") }));
    const QString manifestUrl = endpoint.description.value(QStringLiteral("manifest_url")).toString();
    // The endpoint writes its addresses into the policy, where the updater looks them up, and they
    // must equal the ones in its own description file.
    QCOMPARE(policyValue(UpdateCore::kManifestUrlPolicyValue), manifestUrl);
    QCOMPARE(policyValue(UpdateCore::kTrackingEndpointPolicyValue),
        endpoint.description.value(QStringLiteral("tracking_endpoint")).toString());

    const Reply manifest = get(manifestUrl);
    QCOMPARE(manifest.error, QNetworkReply::NoError);
    Security::SecurityManager security;
    QString error;
    // Validation gets the bytes exactly as received, together with the address they came from;
    // only after it passes is the same body parsed.
    QVERIFY2(security.validateManifest(manifest.body, QUrl(manifestUrl), error), qPrintable(error));
    const AppManifest parsed = ManifestParser(nullptr).parse(manifest.body);
    // No version option was given, so both checks pin the endpoint's defaults: it offers 1.1.0 and
    // forces it as well.
    QCOMPARE(parsed.version, QStringLiteral("1.1.0"));
    QCOMPARE(parsed.forceUpdateVersion, QStringLiteral("1.1.0"));
    QCOMPARE(parsed.userSaveGracePeriodMs, 0);
    QCOMPARE(parsed.gracefulCloseTimeoutMs, 1000);
    QCOMPARE(parsed.allowForceTerminate, false);
    // Ties the manifest to the executable in the 1.1.0 build tree, so a manifest made from another
    // build fails here.
    QCOMPARE(parsed.mainExeSha256, HashVerifier::computeSha256(kNewProductTree + QStringLiteral("/Zentrova.exe")));

    const Reply package = get(parsed.zipUrl);
    QCOMPARE(package.error, QNetworkReply::NoError);
    // Size and hash are taken from the downloaded bytes and compared with the manifest. The hash
    // is compared as text, and toHex gives lower case, so the manifest must use lower case too.
    QCOMPARE(qint64(package.body.size()), parsed.zipSize);
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(package.body, QCryptographicHash::Sha256).toHex()),
        parsed.zipSha256);

    QCOMPARE(get(endpoint.url(QStringLiteral("/track/force-update-failed?project=qovex&mid=m&version=1.0.0"
                                             "&installer_version=1.0.0.0&result=failed&error=install_failed")))
                 .error,
        QNetworkReply::NoError);
    // The whole file is parsed as one JSON document, which works only because one event was sent;
    // a second line would make the parse fail and leave the object empty.
    const QJsonObject tracked
        = QJsonDocument::fromJson(readFile(endpoint.data + QStringLiteral("/tracking.jsonl"))).object();
    QCOMPARE(tracked.value(QStringLiteral("event")).toString(), QStringLiteral("force-update-failed"));
    QCOMPARE(tracked.value(QStringLiteral("error")).toString(), QStringLiteral("install_failed"));
    QVERIFY(readFile(endpoint.data + QStringLiteral("/tracking.log"))
                .contains("force-update-failed result=failed version=1.0.0 error=install_failed"));
    // Exactly three requests were made: the manifest, the package and the tracking event.
    QCOMPARE(readFile(endpoint.data + QStringLiteral("/requests.log")).count('\n'), 3);
}

void DemoToolsTest::endpointFaults()
{
    Sandbox sandbox;
    {
        // Lives in a block of its own so that this endpoint is gone before the next one starts and
        // writes its own address into the policy.
        Endpoint corrupt;
        QVERIFY(corrupt.start(sandbox.path(QStringLiteral("corrupt")), { QStringLiteral("--corrupt-package") }));
        const Reply package = get(corrupt.description.value(QStringLiteral("package_url")).toString());
        QCOMPARE(package.error, QNetworkReply::NoError);
        // The size still matches and only the hash differs, so a client that checked the size
        // alone would accept this package.
        QCOMPARE(
            qint64(package.body.size()), qint64(corrupt.description.value(QStringLiteral("package_size")).toInteger()));
        QVERIFY(QString::fromLatin1(QCryptographicHash::hash(package.body, QCryptographicHash::Sha256).toHex())
            != corrupt.description.value(QStringLiteral("package_sha256")).toString());
    }
    Endpoint down;
    QVERIFY(down.start(sandbox.path(QStringLiteral("down")), { QStringLiteral("--down") }));
    // The policy points to this endpoint although nothing answers there, which is what a client
    // meets when the server is down.
    QCOMPARE(policyValue(UpdateCore::kManifestUrlPolicyValue),
        down.description.value(QStringLiteral("manifest_url")).toString());
    // Refused at once, not timed out: get() would report TimeoutError if the address merely stayed
    // silent.
    QCOMPARE(get(down.description.value(QStringLiteral("manifest_url")).toString()).error,
        QNetworkReply::ConnectionRefusedError);
}

void DemoToolsTest::toolsRefuseWithoutAStateRoot_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // The endpoint would write the policy and trust its CA, the installer change the registry and
    // folders, the product declare its window, all in the real machine's state.
    QTest::newRow("endpoint") << kEndpoint << QStringList { QStringLiteral("--data"), QStringLiteral("unused") } << 1;
    // Even status, which only reports, has to refuse. The refusal code is 1 for the endpoint and
    // the installer, and 2 for the sample product.
    QTest::newRow("installer status") << kInstaller << QStringList { QStringLiteral("status") } << 1;
    QTest::newRow("installer machine") << kInstaller << QStringList { QStringLiteral("machine") } << 1;
    QTest::newRow("sample product") << kProductTree + QStringLiteral("/Zentrova.exe") << QStringList() << 2;
    // Help is given without a state root, and changes nothing either.
    const QStringList help { QStringLiteral("--help") };
    QTest::newRow("endpoint help") << kEndpoint << help << 0;
    QTest::newRow("installer help") << kInstaller << help << 0;
    QTest::newRow("sample product help") << kProductTree + QStringLiteral("/Zentrova.exe") << help << 0;
}

void DemoToolsTest::toolsRefuseWithoutAStateRoot()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    Sandbox sandbox;
    // A real user's environment: no Windows folders set, which the platform's start-up would fill
    // in and create under the home.
    const QString home = sandbox.path(QStringLiteral("real-home"));
    QVERIFY(QDir().mkpath(home));
    // The root is set to an empty value, not removed, so this also checks that an empty root
    // counts as not set. The bare names that follow are removed altogether.
    const Run run = runTool(program, arguments,
        { QStringLiteral("ZENTROVA_PLATFORM_ROOT="), QStringLiteral("HOME=") + home, QStringLiteral("XDG_DATA_HOME"),
            QStringLiteral("XDG_STATE_HOME"), QStringLiteral("LOCALAPPDATA"), QStringLiteral("TEMP"),
            QStringLiteral("APPDATA"), QStringLiteral("USERPROFILE") });
    QCOMPARE(run.exitCode, exitCode);
    // Checked for the help rows as well, before they leave the test, and with hidden entries,
    // since a folder such as .local would not show up otherwise.
    QVERIFY2(
        QDir(home).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), "nothing is created in the home");
    if (exitCode == 0)
        return;
    // A refusal must name both ways on: the command that sets up a root, and the option for
    // working on the real machine on purpose.
    QVERIFY2(run.output.contains(QStringLiteral("ZENTROVA_PLATFORM_ROOT is not set"))
            && run.output.contains(QStringLiteral("eval \"$(zv_installer environment DIR)\""))
            && run.output.contains(QStringLiteral("--real-machine")),
        qPrintable(run.output));
}

void DemoToolsTest::endpointRefusesBadOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("said");
    // This row pins the whole message, including the echoed value; the other rows check only how
    // the message for their option begins.
    QTest::newRow("port too high") << QStringList { QStringLiteral("--port"), QStringLiteral("99999") }
                                   << QStringLiteral("--port takes 0 (any free port) to 65535, not \"99999\"");
    // The value is joined to the option here and passed as a separate argument in the negative
    // grace row, so a negative number is tried in both spellings.
    QTest::newRow("negative port") << QStringList { QStringLiteral("--port=-1") } << QStringLiteral("--port takes 0");
    QTest::newRow("version no version") << QStringList { QStringLiteral("--version"), QStringLiteral("banana") }
                                        << QStringLiteral("--version takes a dotted version");
    QTest::newRow("forced version no version") << QStringList { QStringLiteral("--force-version"),
        QStringLiteral("1.x") } << QStringLiteral("--force-version takes a dotted version");
    QTest::newRow("negative grace") << QStringList { QStringLiteral("--grace-ms"), QStringLiteral("-5") }
                                    << QStringLiteral("--grace-ms takes milliseconds from 0");
    QTest::newRow("close time-out no number") << QStringList { QStringLiteral("--close-timeout-ms"),
        QStringLiteral("soon") } << QStringLiteral("--close-timeout-ms takes milliseconds from 0");
}

void DemoToolsTest::endpointRefusesBadOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    Sandbox sandbox;
    // The test does not create this folder, so finding it afterwards would show that the endpoint
    // had begun its work before checking its options.
    const QString data = sandbox.path(QStringLiteral("endpoint"));
    const Run run = runTool(kEndpoint, QStringList { QStringLiteral("--data"), data } + options);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(
        run.output.startsWith(QStringLiteral("zv_endpoint: ")) && run.output.contains(said), qPrintable(run.output));
    QVERIFY2(!QFileInfo::exists(data), "it refused before doing anything");
    // The sandbox starts without a policy, so an empty value here means the refused start wrote
    // none.
    QCOMPARE(policyValue(UpdateCore::kManifestUrlPolicyValue), QString());
}

// Once it ends, the policy points where it pointed before: a value it replaced comes back, one it
// added goes.
void DemoToolsTest::endpointStopRestoresThePolicy()
{
    Sandbox sandbox;
    const QString publisher = QStringLiteral("https://updates.example.com/zentrova/manifest.json");
    Platform::RegistryKey key;
    QCOMPARE(
        Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key), 0u);
    // Only the manifest address is set beforehand. The tracking address stays absent, which gives
    // the endpoint one value to replace and one to add.
    QCOMPARE(key.setString(UpdateCore::kManifestUrlPolicyValue, publisher.toStdWString()), 0u);

    Endpoint endpoint;
    QVERIFY(endpoint.start(sandbox.path(QStringLiteral("endpoint")), {}));
    QCOMPARE(policyValue(UpdateCore::kManifestUrlPolicyValue),
        endpoint.description.value(QStringLiteral("manifest_url")).toString());
    QVERIFY(!policyValue(UpdateCore::kTrackingEndpointPolicyValue).isEmpty());

    // Must be stop() and not the destructor, since a killed endpoint could not put the policy
    // back.
    QVERIFY(endpoint.stop());
    QCOMPARE(policyValue(UpdateCore::kManifestUrlPolicyValue), publisher);
    std::wstring tracking;
    // Error 2 is the Windows code for "file not found": the value has to be gone, not merely
    // empty, and policyValue could not tell these two apart.
    QCOMPARE(key.readString(UpdateCore::kTrackingEndpointPolicyValue, &tracking), 2u);
}

void DemoToolsTest::installerSaysWhichScopeAndTreeItUses()
{
    Sandbox sandbox;
    QCOMPARE(runTool(kInstaller, { QStringLiteral("machine") }).exitCode, 0);
    // The default tree is 1.0.0: another version needs a tree of its own.
    const Run mismatch
        = runTool(kInstaller, { QStringLiteral("install"), QStringLiteral("--version"), QStringLiteral("9.9") });
    QCOMPARE(mismatch.exitCode, 1);
    // The message carries the absolute path, so the expected tree is brought into that form before
    // comparing.
    QVERIFY2(mismatch.output.contains(QStringLiteral("The product tree %1 holds Zentrova.exe 1.0.0, not 9.9")
                                          .arg(QDir(kProductTree).absolutePath())),
        qPrintable(mismatch.output));

    // No --version is given, so the 1.1.0 in the output must come from the tree. The refused
    // attempt before it must also have left nothing that blocks this install.
    const Run install = runTool(kInstaller,
        { QStringLiteral("install"), QStringLiteral("--scope"), QStringLiteral("machine"), QStringLiteral("--tree"),
            kNewProductTree });
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    // The announcement must come first in the output, before any other message of the
    // installation.
    QVERIFY2(
        install.output.startsWith(QStringLiteral("installing the product tree %1 as version 1.1.0 for scope machine\n")
                                      .arg(QDir(kNewProductTree).absolutePath())),
        qPrintable(install.output));

    // A plain status reads the one scope that is installed, and says so.
    const Run status
        = runTool(kInstaller, { QStringLiteral("status"), QStringLiteral("--expect"), QStringLiteral("installed") });
    QVERIFY2(status.exitCode == 0, qPrintable(status.output));
    QVERIFY(status.output.contains(QStringLiteral("reading scope machine, the only one with an installation record")));
    QVERIFY(status.output.contains(QStringLiteral("installation record: present (version 1.1.0)")));
    // A scope named outright is answered even though nothing is installed in it.
    const Run userPath = runTool(kInstaller,
        { QStringLiteral("path"), QStringLiteral("root"), QStringLiteral("--scope"), QStringLiteral("user") });
    QCOMPARE(userPath.exitCode, 0);
    const QString machineRoot = QString::fromStdWString(Platform::knownFolder(Platform::KnownFolder::ProgramFiles))
        + QStringLiteral("/Zentrova");
    const Run machinePath = runTool(kInstaller, { QStringLiteral("path"), QStringLiteral("root") });
    // Without --scope the path follows the machine scope, the one installed. Only the end is
    // compared, because a line about the chosen scope may come before it.
    QVERIFY2(machinePath.output.endsWith(machineRoot + QLatin1Char('\n')), qPrintable(machinePath.output));
}

// The guiless main gives the tests an event loop, which the network requests need, without
// requiring a display.
QTEST_GUILESS_MAIN(DemoToolsTest)
#include "tst_demotools.moc"
