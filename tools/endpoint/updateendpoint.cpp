/*
 * Builds a zip from a product tree, serves it with a matching manifest over HTTPS on the loopback
 * address and points the updater policy in the registry at it. start comes first and fixes the
 * data the rest depends on: the package gives the hash and size for the manifest, and the open
 * port completes the URLs. Requests then arrive on the server thread, where record turns them into
 * log lines. restorePolicy works from the list that writePolicyValues filled. The caller has to
 * call it, after a failed start too, because destroying the object leaves the policy as it is.
 */
#include "updateendpoint.h"

#include "hashverifier.h"
#include "testcertificates.h"
#include "updaterpolicy.h"

#include <platform/errors.h>
#include <platform/registry.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QUrlQuery>

#include <cstdio>

namespace {

const QByteArray kManifestPath = "/manifest.json";
// The event name is whatever follows this prefix, so the closing slash must stay.
const QByteArray kTrackingPrefix = "/track/";
const char kTarTool[] = "/usr/bin/bsdtar";

// The action is a verb that completes the sentence, "write" or "restore".
QString policyFailure(const QString& action, uint32_t code)
{
    return QStringLiteral("Cannot %1 the updater policy (HKLM\\%2): %3.")
        .arg(action, QString::fromWCharArray(UpdateCore::kUpdaterPolicyKey),
            QString::fromStdWString(Platform::errorCause(code)));
}

// QSaveFile writes to a temporary file and renames it on commit, so a reader sees either the old
// content or the complete new one, and a failure leaves the old file in place.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    // The chain stops at the first step that fails, so errorString describes that step. A short
    // write counts as a failure.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *error = QStringLiteral("Cannot write %1: %2.").arg(path, file.errorString());
    return false;
}

// Opens and closes the file for every line. Closing flushes it, which is what makes the line
// visible to others by the time the call returns.
void appendLine(const QString& path, const QByteArray& line)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

// Only keeps the settings; nothing is created or changed before start.
UpdateEndpoint::UpdateEndpoint(const Settings& settings)
    : m_settings(settings)
{
}

UpdateEndpoint::~UpdateEndpoint() = default;

// Returns false with the reason in error. What was done up to that point stays, so the caller
// still has the policy to restore.
bool UpdateEndpoint::start(QString* error)
{
    const QDir data(m_settings.dataFolder);
    if (!QDir().mkpath(data.absolutePath())) {
        *error = QStringLiteral("Cannot create the data folder %1.").arg(m_settings.dataFolder);
        return false;
    }
    TestCertificates::setStorageFolder(data.absoluteFilePath(QStringLiteral("certificates")));
    if (!TestCertificates::installCaIntoTrustFolder(error, QStringLiteral("zentrova-endpoint-ca.pem")))
        return false;
    // Comes before the server, because the manifest route below needs the package's name, hash and
    // size.
    if (!buildPackage(error))
        return false;

    m_server = std::make_unique<HttpsTestServer>();
    if (!m_server->listen(m_settings.port)) {
        *error = QStringLiteral("Cannot listen on 127.0.0.1:%1: %2").arg(QString::number(m_settings.port), m_server->errorString());
        return false;
    }
    // With port 0 in the settings the system picks one, so the real number is read back here.
    // Every URL uses this value and not the setting.
    m_port = m_server->port();
    // The server listens first in this mode too, because that is how a free port number is found
    // for the URLs.
    if (m_settings.down) {
        // Connections to the port are refused from now on, as with a publisher that is offline.
        m_server.reset();
    } else {
        // The text is built once. All its inputs are fixed by now, so manifest.json below gets the
        // same bytes.
        m_server->setRoute(kManifestPath, HttpsTestServer::Response::ok(manifest()));
        HttpsTestServer::Response package = HttpsTestServer::Response::ok(m_package);
        package.range = HttpsTestServer::RangeMode::Honour;
        package.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/zip")));
        // XOR with a value other than zero always changes the byte: 0x41 becomes 0x1B. Only the
        // served copy changes, so its size still fits the manifest and just the hash gives it
        // away.
        if (m_settings.corruptPackage)
            package.body[package.body.size() / 2] = char(package.body.at(package.body.size() / 2) ^ 0x5A);
        package.trickleBytes = m_settings.trickleBytes;
        package.trickleIntervalMs = m_settings.trickleIntervalMs;
        // The path has to match zip_url in the manifest and package_url in endpoint.json, which
        // are put together separately.
        m_server->setRoute("/packages/" + m_packageName.toUtf8(), package);
        m_server->setPrefixRoute(kTrackingPrefix, HttpsTestServer::Response::ok("ok"));
        // The observer uses this object from the server thread, so the endpoint must outlive its
        // server and must stay where it is in memory.
        m_server->setRequestObserver([this](const HttpsTestServer::Request& request) { record(request); });
    }

    // The order counts: endpoint.json is written last, so when it appears for this run, the
    // manifest and the policy are already in place. A failure skips the steps after it.
    if (!writeWhole(data.absoluteFilePath(QStringLiteral("manifest.json")), manifest(), error)
        || (m_settings.writePolicy && !writePolicyValues(error)) || !writeDescription(error))
        return false;
    return true;
}

// Valid only after start has set the port.
QString UpdateEndpoint::manifestUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(QString::number(m_port), QString::fromUtf8(kManifestPath));
}

// Host and port only, without a scheme or path, unlike the manifest URL.
QString UpdateEndpoint::trackingEndpoint() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

// Fills in the package name, its bytes and both hashes, all of which manifest and writeDescription
// read.
bool UpdateEndpoint::buildPackage(QString* error)
{
    const QDir tree(m_settings.tree);
    const QString mainExe = tree.absoluteFilePath(m_settings.mainExe);
    // Checked first, so a wrong folder is reported as such and does not end up as a package
    // without its program.
    if (!QFileInfo(mainExe).isFile()) {
        *error = QStringLiteral("The package tree %1 holds no %2.").arg(m_settings.tree, m_settings.mainExe);
        return false;
    }
    m_mainExeSha256 = HashVerifier::computeSha256(mainExe);

    m_packageName = QStringLiteral("%1-%2.zip").arg(m_settings.appName, m_settings.version);
    const QString zip = QDir(m_settings.dataFolder).absoluteFilePath(m_packageName);
    // Removes the package of an earlier run, so a file found here afterwards comes from this one.
    QFile::remove(zip);
    QStringList arguments { QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), zip,
        QStringLiteral("-C"), tree.absolutePath() };
    // Entries are the tree's own names, so the package holds the product at its top level.
    arguments += tree.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // bsdtar reads file names in the locale's encoding, so a UTF-8 locale is set to keep names
    // outside ASCII intact whatever the caller's environment says.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    tar.setProcessEnvironment(environment);
    // Joins the tool's error output to its normal output, so readAll below picks up the reason for
    // a failure.
    tar.setProcessChannelMode(QProcess::MergedChannels);
    tar.start(QString::fromLatin1(kTarTool), arguments);
    // waitForFinished is also false when the tool could not be started, so a missing program ends
    // here too. The exit code means something only after a normal exit.
    if (!tar.waitForFinished(120000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        *error = QStringLiteral("%1 could not build the package: %2")
                     .arg(QString::fromLatin1(kTarTool), QString::fromLocal8Bit(tar.readAll()).trimmed());
        return false;
    }
    QFile file(zip);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read the package %1.").arg(zip);
        return false;
    }
    m_package = file.readAll();
    // Hashes the bytes held in memory, the same ones that are served, so a later change to the
    // file on disk cannot make the two differ.
    m_packageSha256 = QString::fromLatin1(QCryptographicHash::hash(m_package, QCryptographicHash::Sha256).toHex());
    return true;
}

// Optional fields appear only when they were set, so that a client's handling of missing fields
// can be tried as well.
QByteArray UpdateEndpoint::manifest() const
{
    QJsonObject policy;
    // A negative number means not set. Zero is a real value and is written.
    if (m_settings.gracePeriodMs >= 0)
        policy.insert(QStringLiteral("user_save_grace_period_ms"), m_settings.gracePeriodMs);
    if (m_settings.closeTimeoutMs >= 0)
        policy.insert(QStringLiteral("graceful_close_timeout_ms"), m_settings.closeTimeoutMs);
    // Empty means not set and adds no field; "true" becomes JSON true and other text false.
    const auto flag = [&policy](const char* key, const QString& value) {
        if (!value.isEmpty())
            policy.insert(QLatin1String(key), value == QLatin1String("true"));
    };
    flag("allow_force_terminate", m_settings.allowForceTerminate);
    flag("notify_user", m_settings.notifyUser);
    flag("close_running_app", m_settings.closeRunningApp);
    flag("restart_required", m_settings.restartRequired);

    QJsonObject root {
        { QStringLiteral("app_name"), m_settings.appName },
        { QStringLiteral("version"), m_settings.version },
        { QStringLiteral("zip_url"),
            QStringLiteral("https://127.0.0.1:%1/packages/%2").arg(QString::number(m_port), m_packageName) },
        { QStringLiteral("zip_sha256"), m_packageSha256 },
        { QStringLiteral("zip_size"), qint64(m_package.size()) },
        { QStringLiteral("main_exe"), m_settings.mainExe },
        // Read by no step of the update; the package's own hash stands in for the installer's.
        { QStringLiteral("installer_sha256"), m_packageSha256 },
        { QStringLiteral("main_exe_sha256"), m_mainExeSha256 },
    };
    if (!m_settings.forceUpdateVersion.isEmpty())
        root.insert(QStringLiteral("force_update_version"), m_settings.forceUpdateVersion);
    // Without any of the values above, the whole object is left out instead of being written
    // empty.
    if (!policy.isEmpty())
        root.insert(QStringLiteral("update_policy"), policy);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Writes the two values and remembers what each one replaced. If the second write fails, the first
// is already in the list and can still be undone.
bool UpdateEndpoint::writePolicyValues(QString* error)
{
    Platform::RegistryKey key;
    uint32_t code
        = Platform::RegistryKey::create(Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key);
    const std::pair<const wchar_t*, QString> values[] = {
        { UpdateCore::kManifestUrlPolicyValue, manifestUrl() },
        { UpdateCore::kTrackingEndpointPolicyValue, trackingEndpoint() },
    };
    for (const auto& [name, value] : values) {
        if (code != 0)
            break;
        ReplacedValue replaced;
        replaced.name = name;
        // The old value has to be read before setString overwrites it. Whether there was one
        // decides later between writing it back and deleting the new one.
        replaced.existed = key.readString(name, &replaced.previous) == 0;
        // Kept so that restorePolicy can tell whether the value is still the one written here.
        replaced.written = value.toStdWString();
        code = key.setString(name, replaced.written);
        // Added only after a successful write, so the list never names a value this object did not
        // change.
        if (code == 0)
            m_replacedPolicy.push_back(replaced);
    }
    if (code != 0)
        *error = policyFailure(QStringLiteral("write"), code);
    return code == 0;
}

// Undoes writePolicyValues. Without any written value, as with --no-policy, it succeeds without
// opening the registry.
bool UpdateEndpoint::restorePolicy(QString* error)
{
    if (m_replacedPolicy.empty())
        return true;
    Platform::RegistryKey key;
    uint32_t code = Platform::RegistryKey::open(
        Platform::RegistryHive::LocalMachine, UpdateCore::kUpdaterPolicyKey, &key, Platform::RegistryAccess::Write);
    for (const ReplacedValue& replaced : m_replacedPolicy) {
        std::wstring current;
        // A value another endpoint or an administrator wrote since is theirs now.
        if (code != 0 || key.readString(replaced.name, &current) != 0 || current != replaced.written)
            continue;
        // A value that existed gets its old text back, and one that did not is deleted. After the
        // first failure the code is no longer 0, so the entries that follow are skipped.
        code = replaced.existed ? key.setString(replaced.name, replaced.previous) : key.deleteValue(replaced.name);
    }
    // Emptied whatever the outcome, so a further call does nothing and returns true.
    m_replacedPolicy.clear();
    if (code != 0)
        *error = policyFailure(QStringLiteral("restore"), code);
    return code == 0;
}

// Writes the facts a script needs to find this run under a fixed file name. They are complete even
// when the endpoint is down, since the port was taken before it was closed.
bool UpdateEndpoint::writeDescription(QString* error) const
{
    const QJsonObject description {
        { QStringLiteral("pid"), qint64(QCoreApplication::applicationPid()) },
        { QStringLiteral("port"), int(m_port) },
        { QStringLiteral("down"), m_settings.down },
        { QStringLiteral("manifest_url"), manifestUrl() },
        { QStringLiteral("tracking_endpoint"), trackingEndpoint() },
        { QStringLiteral("package_url"),
            QStringLiteral("https://127.0.0.1:%1/packages/%2").arg(QString::number(m_port), m_packageName) },
        { QStringLiteral("package_sha256"), m_packageSha256 },
        { QStringLiteral("package_size"), qint64(m_package.size()) },
        { QStringLiteral("main_exe_sha256"), m_mainExeSha256 },
    };
    return writeWhole(QDir(m_settings.dataFolder).absoluteFilePath(QStringLiteral("endpoint.json")),
        QJsonDocument(description).toJson(QJsonDocument::Indented), error);
}

// Runs on the server thread: each line is written whole before the request is answered, so a
// reader that saw the answer finds the line.
void UpdateEndpoint::record(const HttpsTestServer::Request& request)
{
    const QDir data(m_settings.dataFolder);
    // Taken once, so the entries for one request carry the same time in all three files and can be
    // matched.
    const QString time = utcNow();
    // Logs every request, those for the manifest and the package included, with the target still
    // percent-encoded.
    appendLine(data.absoluteFilePath(QStringLiteral("requests.log")),
        time.toUtf8() + ' ' + request.method + ' ' + request.target);
    if (!request.path().startsWith(kTrackingPrefix))
        return;

    // Decoded after the prefix is cut off: "/track/a%20b" gives the event "a b".
    const QString event
        = QString::fromUtf8(QByteArray::fromPercentEncoding(request.path().mid(kTrackingPrefix.size())));
    const QUrlQuery query(QString::fromUtf8(request.query()));
    // Values are decoded after the query has been split, so "error=a%26b" gives "a&b" and not a
    // second item.
    const auto item
        = [&query](const char* key) { return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
    QJsonObject entry {
        { QStringLiteral("time"), time },
        { QStringLiteral("event"), event },
        { QStringLiteral("user_agent"), QString::fromUtf8(request.header("User-Agent")) },
    };
    // Only parameters that were sent get a field, so a missing one can be told from an empty one.
    for (const char* key : { "project", "mid", "version", "installer_version", "result", "error" }) {
        if (query.hasQueryItem(QLatin1String(key)))
            entry.insert(QLatin1String(key), item(key));
    }
    // Compact JSON has no line breaks of its own and escapes those inside values, so each line of
    // the file is one complete object.
    appendLine(
        data.absoluteFilePath(QStringLiteral("tracking.jsonl")), QJsonDocument(entry).toJson(QJsonDocument::Compact));

    // All three texts go into one arg call, which replaces the places at once. In chained calls,
    // an event that contains "%2" would itself be filled in. A parameter that was not sent shows
    // as empty, as in "result=".
    QString readable = QStringLiteral("%1 result=%2 version=%3").arg(event, item("result"), item("version"));
    if (query.hasQueryItem(QStringLiteral("error")))
        readable += QStringLiteral(" error=%1").arg(item("error"));
    appendLine(data.absoluteFilePath(QStringLiteral("tracking.log")), time.toUtf8() + ' ' + readable.toUtf8());
    std::printf("tracking: %s\n", qPrintable(readable));
    // Without the flush, a reader on a pipe would see the line only once the buffer fills up or
    // the program ends.
    std::fflush(stdout);
}
