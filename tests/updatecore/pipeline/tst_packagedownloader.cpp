/*
 * Drives PackageDownloader through real HTTPS transfers against a scripted local server, and
 * judges it by what it leaves behind: the cache file, the requests the server saw, the pauses, the
 * signals and the updater log. A test loads one response or a sequence of them into the server's
 * route, adjusts the manifest or the downloader's hooks, runs the download and then compares those
 * traces. Scripts must be set before the run, because a sequence is consumed one response per
 * request. Waiting times are replaced by recording hooks, so retry schedules are checked as
 * numbers rather than by sleeping. One test starts this same executable again as a child process
 * to measure the memory of the downloading side alone.
 */
#include "boundedtransfer.h"
#include "httpstestserver.h"
#include "manifestdownloader.h"
#include "packagedownloader.h"
#include "platformselection.h"
#include "sandbox.h"
#include "smallvolume.h"
#include "updatelogger.h"

#include <platform/faults.h>
#include <platform/platform.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

using UpdateCore::PackageDownloader;
using Response = HttpsTestServer::Response;
using RangeMode = HttpsTestServer::RangeMode;

namespace {

constexpr qint64 kPackageSize = 100000;
// Carries the server's base URL from endlessHeadersEndEachAttempt to its child process; when it is
// unset, endlessHeadersChild skips itself.
const char* const kFloodBaseVariable = "ZV_HEADER_FLOOD_BASE";
// A first attempt cut here leaves 40,000 of 100,000 bytes in the cache. The literal "bytes=40000-"
// in the range checks is this value and has to follow it.
constexpr qint64 kCut = 40000;
const QString kPackagePath = QStringLiteral("/pkg.zip");

// The fixed seed gives the same bytes on each call, so a failure can be repeated. Varied content
// matters: with a uniform body, a resumed part written at the wrong offset could still compare
// equal.
QByteArray packageBytes()
{
    QByteArray bytes(kPackageSize, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Answers a Range request with the part asked for, which lets a resumed attempt succeed. Tests
// that need the range ignored or misplaced build their response from Response::ok instead.
Response honouring(const QByteArray& body)
{
    Response response = Response::ok(body);
    response.range = RangeMode::Honour;
    return response;
}

// Drops the connection after the given number of body bytes, leaving a partial file from which the
// next attempt can resume.
Response cutAt(const QByteArray& body, qint64 bytes)
{
    Response response = honouring(body);
    response.cutAfter = bytes;
    return response;
}

// The messages of the updater log, without their time stamps.
QStringList logMessages()
{
    QStringList messages;
    const QString text = QString::fromUtf8(Sandbox::readFile(UpdateCore::UpdateLogger::logFilePath()));
    // The log ends its lines with CR LF whatever the host. Taking everything from the second " | "
    // field onwards removes the time stamp and keeps a message whole even if it contains that
    // separator itself.
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        messages.append(line.section(QStringLiteral(" | "), 1));
    return messages;
}

// Reads the log file afresh on each call, so the result reflects what has been written up to that
// moment, in log order.
QStringList logMessagesStartingWith(const QString& prefix)
{
    QStringList found;
    for (const QString& message : logMessages()) {
        if (message.startsWith(prefix))
            found.append(message);
    }
    return found;
}

// One sandboxed machine with a package server and a downloader whose pauses are recorded.
struct Fixture {
    // Declared first, so it is built before the server and the downloader and destroyed after
    // them. The order of the members below matters as well: body has to be filled before the
    // constructor hashes it into the manifest.
    Sandbox sandbox;
    HttpsTestServer server;
    PackageDownloader downloader;
    QByteArray body = packageBytes();
    AppManifest manifest;
    QList<unsigned long> pauses;
    QStringList statuses;
    QList<int> progress;

    Fixture()
    {
        // Listening comes before the manifest is filled, because the package URL is taken from the
        // server.
        server.listen();
        manifest.appName = QStringLiteral("Zentrova");
        manifest.version = QStringLiteral("2.0.0");
        manifest.zipUrl = server.url(kPackagePath).toString();
        // Hash and size are computed once, from the body as it is now. A test that replaces body
        // afterwards must update both, as attemptEndsAtItsDeadline does.
        manifest.zipSha256 = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        manifest.zipSize = body.size();
        manifest.mainExe = QStringLiteral("Zentrova.exe");
        // Downloads succeed although no file here matches these two digests: at this stage only
        // the digest of the zip itself is compared.
        manifest.installerSha256 = QString(64, QLatin1Char('a'));
        manifest.mainExeSha256 = QString(64, QLatin1Char('b'));
        // Takes the place of the real wait, so five attempts cost no sleeping time. A test that
        // installs its own hook here loses the recording, and its pauses list stays empty.
        downloader.pauseBetweenAttempts = [this](unsigned long ms) { pauses.append(ms); };
        QObject::connect(&downloader, &PackageDownloader::statusMessage,
            [this](const QString& message) { statuses.append(message); });
        QObject::connect(
            &downloader, &PackageDownloader::downloadProgress, [this](int percent) { progress.append(percent); });
    }

    // Valid only while appName and version keep the values set in the constructor;
    // downloadsWithTheClientHeaders changes them and builds its own path.
    QString cacheFile() const { return UpdateCore::cacheDirectoryPath() + QStringLiteral("/Zentrova-2.0.0.zip"); }

    // An empty cancel means that nothing stops the download. Pass path only when its value matters
    // to the test; otherwise the result goes to a local that is thrown away.
    bool run(QString* error, const std::function<bool()>& cancel = {}, QString* path = nullptr)
    {
        QString ignored;
        return downloader.download(manifest, path ? path : &ignored, error, cancel);
    }
};

} // namespace

// QTest runs each private slot as a test and takes its rows from the slot of the same name ending
// in _data. The tests set up their own sandbox and server locally, so files, log lines and request
// counts do not carry over from one test or row to the next.
class TestPackageDownloader : public QObject {
    Q_OBJECT

private slots:
    void downloadsWithTheClientHeaders()
    {
        Fixture f;
        // The space and the colon check how the cache name is built: both turn into underscores,
        // so "Zentrova Pro" and "2.0:1" give Zentrova_Pro-2.0_1.zip. A colon is not allowed in a
        // Windows file name.
        f.manifest.appName = QStringLiteral("Zentrova Pro");
        f.manifest.version = QStringLiteral("2.0:1");
        f.server.setRoute(kPackagePath.toUtf8(), honouring(f.body));
        const QString expectedPath = UpdateCore::cacheDirectoryPath() + QStringLiteral("/Zentrova_Pro-2.0_1.zip");
        // A complete file from an earlier run is not resumed: every call starts at byte 0.
        QVERIFY(Sandbox::writeFile(expectedPath, f.body));

        // Both outputs start with old text to show the contract on success: the error string is
        // left untouched while the path is overwritten.
        QString error = QStringLiteral("earlier error");
        QString path = QStringLiteral("stale");
        QVERIFY(f.run(&error, {}, &path));
        QCOMPARE(error, QStringLiteral("earlier error"));
        QCOMPARE(path, expectedPath);
        QCOMPARE(Sandbox::readFile(path), f.body);

        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), 1);
        const HttpsTestServer::Request& request = requests.first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/pkg.zip"));
        QCOMPARE(request.header("User-Agent"),
            QStringLiteral("ZentrovaUpdater/1.0 (Windows; %1; %2)")
                .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture())
                .toUtf8());
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
        QCOMPARE(request.header("X-Client-Platform"), QByteArray("windows"));
        QCOMPARE(request.header("X-Client-Arch"), UpdateCore::clientArchHeader());
        // With the complete file already in the cache, a Range header here would mean that the
        // downloader had trusted bytes from an earlier call.
        QVERIFY(!request.hasHeader("Range"));

        QCOMPARE(f.statuses, QStringList({ "download started", "download finished", "hash verified" }));
        QCOMPARE(f.progress.last(), 100);
        QVERIFY(f.pauses.isEmpty());
        // Compares the whole log and not just a part of it, so an extra line, such as a retry,
        // fails the test as well.
        QCOMPARE(logMessages(),
            QStringList({ "download started: " + f.manifest.zipUrl, "download finished: " + expectedPath,
                "hash verified: " + expectedPath }));
    }

    void resumesAfterAConnectionCut()
    {
        Fixture f;
        // The first request gets the cut response and the second the honouring one, which sends
        // bytes 40,000 to 99,999.
        f.server.setRoute(kPackagePath.toUtf8(), { cutAt(f.body, kCut), honouring(f.body) });

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests[0].hasHeader("Range"));
        QCOMPARE(requests[1].header("Range"), QByteArray("bytes=40000-"));
        QCOMPARE(f.pauses, QList<unsigned long>({ 750 }));
        QVERIFY(f.statuses.contains(QStringLiteral("resuming download")));
        // The two log forms count differently: "1/5" names the attempt that has just failed, out
        // of five, while "retry 2:" names the attempt now starting and where it resumes.
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 1/5: ")).size(), 1);
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 2:")),
            QStringList({ "download retry 2: resuming from byte 40000" }));
        // Progress counts the resumed bytes, so it never goes back.
        for (qsizetype i = 1; i < f.progress.size(); ++i)
            QVERIFY(f.progress[i] >= f.progress[i - 1]);
        QCOMPARE(f.progress.last(), 100);
    }

    // The SHA-256 is taken while the bytes are written, and a resumed attempt first hashes the part
    // of the file it keeps: what the file holds is what is verified, even when it changed between
    // the attempts.
    void resumedFileIsVerifiedAsKept_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("kept as written") << false;
        QTest::newRow("kept part changed") << true;
    }
    void resumedFileIsVerifiedAsKept()
    {
        QFETCH(bool, damaged);
        Fixture f;
        f.server.setRoute(kPackagePath.toUtf8(), { cutAt(f.body, kCut), honouring(f.body) });
        // The pause is the moment between two attempts, when the partial file is complete up to
        // the cut and can be changed from outside. Offset 100 lies inside the 40,000 kept bytes,
        // and overwriting one byte leaves the length alone, so the range and the size check are
        // unaffected and only the hash can notice. The QFile closes when the lambda returns,
        // before the next attempt reads the file.
        f.downloader.pauseBetweenAttempts = [&f, damaged](unsigned long) {
            QFile file(f.cacheFile());
            if (damaged && file.open(QIODevice::ReadWrite) && file.seek(100))
                file.write("X");
        };

        QString error;
        QCOMPARE(f.run(&error), !damaged);
        // The damaged row also stops at two requests: a hash mismatch ends the call and is not
        // retried.
        QCOMPARE(f.server.requests().size(), 2);
        QCOMPARE(f.server.requests()[1].header("Range"), QByteArray("bytes=40000-"));
        if (damaged) {
            QCOMPARE(error, QStringLiteral("Package SHA256 verification failed."));
            QVERIFY(logMessages().contains(QStringLiteral("hash verification failed: zip sha256 mismatch")));
            QVERIFY(!QFile::exists(f.cacheFile()));
        } else {
            QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
            QVERIFY(logMessages().contains(QStringLiteral("hash verified: ") + f.cacheFile()));
        }
    }

    void restartsWhenTheRangeIsNotHonoured_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("range ignored") << int(RangeMode::Ignore);
        // A range that starts at byte 0 can still be used, unlike the other wrong starts tested
        // below: it is handled like a full reply and the file is written again from its beginning.
        QTest::newRow("range from byte 0") << int(RangeMode::WrongStart);
    }
    void restartsWhenTheRangeIsNotHonoured()
    {
        QFETCH(int, mode);
        Fixture f;
        Response second = Response::ok(f.body);
        second.range = RangeMode(mode);
        f.server.setRoute(kPackagePath.toUtf8(), { cutAt(f.body, kCut), second });

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        // If the restarted body were appended to the kept part, the file would hold 140,000 bytes;
        // equality with the body shows that the first 40,000 were discarded.
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        QCOMPARE(f.server.requests()[1].header("Range"), QByteArray("bytes=40000-"));
        QVERIFY(f.statuses.contains(QStringLiteral("server restarted download from the beginning")));
        QVERIFY(logMessages().contains(
            QStringLiteral("download retry 2: server ignored range request, restarting from byte 0")));
    }

    // A range from another byte than the file's end, or a 206 whose start cannot be read, can be placed
    // nowhere: it is dropped and the next attempt asks for the whole file.
    void rangeAtAnotherStartIsDroppedAndRetriedWhole_data()
    {
        QTest::addColumn<qint64>("start"); // the range's first byte; -1: a 206 with contentRange
        QTest::addColumn<QByteArray>("contentRange"); // empty: no Content-Range at all
        // Appending a range from 50,000 to a file of 40,000 bytes would leave out 10,000 bytes,
        // and one from 20,000 would repeat 20,000. The row at 39,999 catches a comparison that is
        // off by one.
        QTest::newRow("past the file's end") << qint64(50000) << QByteArray();
        QTest::newRow("before the file's end") << qint64(20000) << QByteArray();
        QTest::newRow("one byte before the file's end") << kCut - 1 << QByteArray();
        QTest::newRow("no Content-Range") << qint64(-1) << QByteArray();
        QTest::newRow("unsatisfied form") << qint64(-1) << QByteArray("bytes */100000");
        QTest::newRow("no unit") << qint64(-1) << QByteArray("40000-99999/100000");
        // A lenient integer parser accepts the plus sign and would read 40000, the right start;
        // the header has to be rejected for its form.
        QTest::newRow("signed start") << qint64(-1) << QByteArray("bytes +40000-99999/100000");
    }
    void rangeAtAnotherStartIsDroppedAndRetriedWhole()
    {
        QFETCH(qint64, start);
        QFETCH(QByteArray, contentRange);
        Fixture f;
        Response elsewhere = Response::ok(f.body);
        if (start >= 0) {
            elsewhere.range = RangeMode::WrongStart;
            elsewhere.wrongRangeStart = start;
        } else {
            // The very bytes that belong at the file's end, without a start that says so.
            elsewhere = Response::withStatus(206, f.body.mid(kCut));
            if (!contentRange.isEmpty())
                elsewhere.headers.append({ "Content-Range", contentRange });
        }
        // Three responses for three attempts: the cut that leaves a partial file, the range that
        // cannot be placed, and a server that would honour a Range header if one were sent.
        f.server.setRoute(kPackagePath.toUtf8(), { cutAt(f.body, kCut), elsewhere, honouring(f.body) });

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[1].header("Range"), QByteArray("bytes=40000-"));
        // The 40,000 kept bytes are given up after the bad range. Asking for the same range again
        // could meet the same answer until the attempts run out.
        QVERIFY(!requests[2].hasHeader("Range"));
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 2/5: ")),
            QStringList({ "download retry 2/5: The server sent a range that does not start at byte 40000." }));
        QCOMPARE(f.pauses, QList<unsigned long>({ 750, 1500 }));
    }

    // However much a server sends, the file never grows past the package size: the reply is
    // stopped at the bound, the file removed, and no further attempt is made.
    void replyLongerThanThePackageIsStopped()
    {
        Fixture f;
        // 8 MiB in pieces of 64 KiB every 20 ms takes about 2.5 s, long enough for the client to
        // break off well before the end. The package itself is declared as 1,000 bytes.
        Response flood = Response::ok(QByteArray(8 * 1024 * 1024, 'x'));
        flood.trickleBytes = 64 * 1024;
        flood.trickleIntervalMs = 20;
        f.server.setRoute(kPackagePath.toUtf8(), flood);
        f.manifest.zipSize = 1000;
        qint64 largestFile = 0;
        // The file is deleted before the call returns, so its size has to be sampled while the
        // transfer runs. The handler looks at it on each progress signal and keeps the largest
        // value.
        QObject::connect(&f.downloader, &PackageDownloader::downloadProgress,
            [&](int) { largestFile = qMax(largestFile, QFileInfo(f.cacheFile()).size()); });

        QString error;
        QVERIFY(!f.run(&error));
        const QRegularExpression text(QStringLiteral("^Package size mismatch\\. Expected 1000 bytes and received "
                                                     "(\\d+) bytes\\.$"));
        const QRegularExpressionMatch match = text.match(error);
        QVERIFY2(match.hasMatch(), qPrintable(error));
        // The count in the message is of bytes that arrived, not of bytes written: it exceeds
        // 1,000 although the file does not. Its exact value depends on how the data was split on
        // the way, hence a range and not a number.
        const qint64 received = match.captured(1).toLongLong();
        QVERIFY2(received > 1000 && received < 8 * 1024 * 1024, qPrintable(error));
        QVERIFY(largestFile <= 1000);
        QVERIFY(!QFile::exists(f.cacheFile()));
        QCOMPARE(f.server.requestCount(), 1);
        QVERIFY(f.pauses.isEmpty());
        // The server learns of the closed connection some time after the client has returned, so
        // the count is polled instead of read once.
        QVERIFY(QTest::qWaitFor([&] { return f.server.abandonedConnections() == 1; }, 60000));
        QVERIFY(logMessages().contains(QStringLiteral("hash verification failed: zip size mismatch")));
    }

    // An error page is not package data: it must neither land in the file nor cut a partial one.
    void errorPageNeverReachesTheFile_data()
    {
        QTest::addColumn<bool>("cutFirst");
        QTest::newRow("first attempt") << false;
        QTest::newRow("after a cut") << true;
    }
    void errorPageNeverReachesTheFile()
    {
        QFETCH(bool, cutFirst);
        Fixture f;
        const Response busy = Response::withStatus(503, "<html><body>Service busy</body></html>");
        QList<Response> script { busy, honouring(f.body) };
        // Puts the cut in front, giving cut, 503, whole package: three requests instead of two.
        if (cutFirst)
            script.prepend(cutAt(f.body, kCut));
        f.server.setRoute(kPackagePath.toUtf8(), script);

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), script.size());
        // After a cut, the last request still asks for byte 40,000: had the error page been
        // appended, the offset would be larger, and had it replaced the file, smaller. Without a
        // cut there is nothing to resume, and the absent header compares equal to an empty value.
        const QByteArray range = cutFirst ? QByteArray("bytes=40000-") : QByteArray();
        QCOMPARE(requests.last().header("Range"), range);
        QVERIFY(!f.statuses.contains(QStringLiteral("server restarted download from the beginning")));
    }

    void failuresOfTheTransfer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QList<unsigned long>>("pauses");
        QTest::addColumn<QString>("replyText");
        QTest::newRow("404 at once") << 404 << 1 << QList<unsigned long>() << "server replied: Not Found";
        // Five attempts have four pauses between them. The wait doubles from 750 to 3000 ms and
        // then stops at 5000 instead of reaching 6000.
        QTest::newRow("503 five times") << 503 << 5 << QList<unsigned long>({ 750, 1500, 3000, 5000 })
                                        << "server replied: Service Unavailable";
        QTest::newRow("redirect to http") << 302 << 1 << QList<unsigned long>() << "Insecure redirect";
    }
    void failuresOfTheTransfer()
    {
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(QList<unsigned long>, pauses);
        QFETCH(QString, replyText);
        Fixture f;
        if (status == 302) {
            // Same host, but the scheme is lowered to http. The redirect must be refused without
            // being followed or retried, hence the single request in its row.
            QUrl plain = f.server.url(QStringLiteral("/plain.zip"));
            plain.setScheme(QStringLiteral("http"));
            f.server.setRoute(kPackagePath.toUtf8(), Response::redirect(plain));
        } else {
            f.server.setRoute(kPackagePath.toUtf8(), Response::withStatus(status, "<html>no</html>"));
        }

        QString error;
        QVERIFY(!f.run(&error));
        QVERIFY2(error.startsWith(QStringLiteral("Failed to download package: ")), qPrintable(error));
        QVERIFY2(error.contains(replyText), qPrintable(error));
        QCOMPARE(f.server.requestCount(), requests);
        QCOMPARE(f.pauses, pauses);
        QVERIFY(!QFile::exists(f.cacheFile()));
        const QString recorded = error.mid(QStringLiteral("Failed to download package: ").size());
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download failed: ")),
            QStringList({ "download failed: " + recorded }));
        // The last failure is logged as "download failed" and not as a retry, so there is one
        // retry line fewer than requests: four for the 503 row and none for the other two.
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry ")).size(), requests - 1);
    }

    void shortAnswersUseEveryAttempt()
    {
        Fixture f;
        // Each attempt ends normally with 400 of the 1,000 bytes. The second one asks for
        // "bytes=400-" but is sent the same 400 from the start, so the file is rewritten and the
        // final count is 400, not the 2,000 that five appended replies would give.
        f.server.setRoute(kPackagePath.toUtf8(), Response::ok(f.body.left(400))); // ignores Range
        f.manifest.zipSize = 1000;

        QString error;
        QVERIFY(!f.run(&error));
        QCOMPARE(error, QStringLiteral("Package size mismatch. Expected 1000 bytes and received 400 bytes."));
        QCOMPARE(f.server.requestCount(), 5);
        QCOMPARE(f.pauses, QList<unsigned long>({ 750, 1500, 3000, 5000 }));
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 1/5")),
            QStringList({ "download retry 1/5: expected 1000 bytes but only 400 bytes are cached" }));
        QCOMPARE(f.server.requests()[1].header("Range"), QByteArray("bytes=400-"));
        // "download finished" and 100 percent tell only that the transfer part is over. The call
        // still fails on the size, so a listener must go by the return value.
        QCOMPARE(f.statuses.last(), QStringLiteral("download finished"));
        QCOMPARE(f.progress.last(), 100);
        QVERIFY(!QFile::exists(f.cacheFile()));
    }

    void closedConnectionAfterTheWholePackageCounts()
    {
        Fixture f;
        Response lying = Response::ok(f.body);
        // Promises ten bytes more than the server sends, so the client sees the connection close
        // early although all 100,000 package bytes are there. That is accepted without a retry,
        // and size and hash then decide.
        lying.contentLength = f.body.size() + 10;
        f.server.setRoute(kPackagePath.toUtf8(), lying);

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(f.server.requestCount(), 1);
        QVERIFY(logMessages().contains(QStringLiteral(
            "download completed after remote host closed the connection; continuing with size/hash verification")));
    }

    void transferTimeOutIsRetried()
    {
        Fixture f;
        Response stalled = honouring(f.body);
        // Sends 40,000 bytes and then falls silent with the connection open, so no close or error
        // arrives and only the time-out can end the attempt.
        stalled.stallAfter = kCut;
        f.server.setRoute(kPackagePath.toUtf8(), { stalled, honouring(f.body) });
        // Long enough for the bytes before the stall to arrive on a busy machine.
        f.downloader.transferTimeoutHook = [] { return 3000; };

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        QCOMPARE(f.server.requests()[1].header("Range"), QByteArray("bytes=40000-"));
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 1/5")),
            QStringList({ "download retry 1/5: The transfer timed out." }));
    }

    // A package sent below the minimum rate ends at the rate window (here 1 s in place of a minute;
    // the trickle would take 200 s), is retried and resumed where it stopped.
    void packageBelowTheMinimumRateIsRetried()
    {
        Fixture f;
        Response slow = honouring(f.body);
        // 50 bytes every 100 ms is 500 bytes per second, under the limit of 1,024. Data keeps
        // arriving, so a time-out that waits for silence would not end this attempt.
        slow.trickleBytes = 50;
        slow.trickleIntervalMs = 100;
        f.server.setRoute(kPackagePath.toUtf8(), { slow, honouring(f.body) });
        f.downloader.minimumRateWindowHook = [] { return 1000; };

        QElapsedTimer clock;
        clock.start();
        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), 2);
        const QByteArray range = requests[1].header("Range");
        // How much arrives before the window closes depends on timing, so the offset is not fixed;
        // it only has to be above 0, which shows that the partial file was kept.
        QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
        QCOMPARE(f.pauses, QList<unsigned long>({ 750 }));
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 1/5")),
            QStringList({ "download retry 1/5: The server is too slow: it sent less than 1024 bytes per second "
                          "for 1000 ms." }));
    }

    // An attempt ends at its deadline, the time the package's missing bytes take at the minimum
    // rate plus the set-up allowance (here 0.5 s in place of 30), whatever the rate window says:
    // the resumed attempt misses 1,000 of 2,000 bytes, so it ends after 976 + 500 ms and is
    // retried. The cancel bounds the row when no deadline ends the trickle (100 s).
    void attemptEndsAtItsDeadline()
    {
        Fixture f;
        f.body = f.body.left(2000);
        f.manifest.zipSize = f.body.size();
        // The fixture's manifest describes the 100,000-byte body, so size and hash are set again
        // for the shortened one.
        f.manifest.zipSha256
            = QString::fromLatin1(QCryptographicHash::hash(f.body, QCryptographicHash::Sha256).toHex());
        Response trickled = honouring(f.body);
        // One byte every 100 ms keeps the connection active, and the rate window keeps its default
        // length, so the deadline is the limit that strikes first.
        trickled.trickleBytes = 1;
        trickled.trickleIntervalMs = 100;
        f.server.setRoute(kPackagePath.toUtf8(), { cutAt(f.body, 1000), trickled, honouring(f.body) });
        f.downloader.setUpAllowanceHook = [] { return qint64(500); };
        QList<qint64> deadlines;
        // The observer belongs to the class and not to this downloader, and it holds a reference
        // to the local list. The guard below clears it even when a failed check returns early;
        // otherwise a later test would write to a list that no longer exists.
        UpdateCore::BoundedTransfer::requestObserver =
            [&deadlines](const UpdateCore::BoundedTransfer::Request& request) { deadlines.append(request.deadlineMs); };
        const auto restore = qScopeGuard([] { UpdateCore::BoundedTransfer::requestObserver = nullptr; });

        QElapsedTimer clock;
        clock.start();
        QString error;
        QVERIFY2(f.run(&error, [&clock] { return clock.elapsed() > 20000; }), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 2/5")),
            QStringList({ "download retry 2/5: The server is too slow: the transfer did not end within 1476 ms." }));
        QCOMPARE(deadlines.size(), 3);
        // At 1,024 bytes per second 2,000 bytes take 1953 ms and 1,000 bytes 976 ms, fractions
        // dropped; adding 500 gives 2453 and 1476. The third deadline depends on how many bytes
        // trickled in before the second attempt ended, so it is counted but not compared.
        QCOMPARE(deadlines.mid(0, 2), QList<qint64>({ 2453, 1476 }));
        const QList<HttpsTestServer::Request> requests = f.server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[1].header("Range"), QByteArray("bytes=1000-"));
    }

    // A slow but steady link is not what the minimum rate refuses, even with a window of 1 s.
    void packageAt32KiBPerSecondFinishes()
    {
        Fixture f;
        Response steady = honouring(f.body);
        // 4,096 bytes every 125 ms is 32,768 bytes per second. The package takes about 3 s, so the
        // transfer outlasts several rate windows.
        steady.trickleBytes = 4096;
        steady.trickleIntervalMs = 125;
        f.server.setRoute(kPackagePath.toUtf8(), steady);
        f.downloader.minimumRateWindowHook = [] { return 1000; };

        QString error;
        QVERIFY2(f.run(&error), qPrintable(error));
        QCOMPARE(Sandbox::readFile(f.cacheFile()), f.body);
        QCOMPARE(f.server.requestCount(), 1);
        QVERIFY(f.pauses.isEmpty());
    }

    // Header bytes without end, as lines or as one line: each attempt of both downloads ends at the
    // bound before the body and is retried, and the downloading process stays small. The downloads
    // run in a child process so that its peak memory is theirs, not the server's.
    void endlessHeadersEndEachAttempt_data()
    {
        QTest::addColumn<int>("flood");
        QTest::newRow("header lines") << int(HttpsTestServer::HeaderFlood::Lines);
        QTest::newRow("one header line") << int(HttpsTestServer::HeaderFlood::OneLine);
    }
    void endlessHeadersEndEachAttempt()
    {
        QFETCH(int, flood);
        Sandbox sandbox;
        HttpsTestServer server;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        Response endless = Response::ok("never sent");
        endless.headerFlood = HttpsTestServer::HeaderFlood(flood);
        // The prefix covers both /m.json and /pkg.zip, so one response serves the two downloads of
        // the child.
        server.setPrefixRoute("/", endless);

        QProcess child;
        // The environment is copied after the sandbox has been set up, and the child inherits it.
        // That is why the child's log lines can be read from this process further down.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kFloodBaseVariable), server.url(QString()).toString());
        child.setProcessEnvironment(environment);
        // A slot name as argument makes QTest run that test alone in the child.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("endlessHeadersChild") });
        // This wait runs no event loop in the calling thread, so the server has to be able to
        // answer without one here.
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 0);

        const QString tooLarge = QStringLiteral("The server sent more than 65536 bytes before the body.");
        // The child's standard output also holds QTest's own lines, so a value is looked up by its
        // key at the start of a line. A missing key gives an empty string, which fails the
        // comparisons and turns the peak into 0.
        const auto value = [&output](const QString& key) {
            const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption);
            return line.match(output).captured(1);
        };
        QCOMPARE(value(QStringLiteral("manifest-error")), tooLarge);
        QCOMPARE(value(QStringLiteral("package-error")), QStringLiteral("Failed to download package: ") + tooLarge);
        // The manifest download gives up after four attempts and the package download after five,
        // so the log holds three and four retry lines respectively.
        QCOMPARE(server.requests(QByteArrayLiteral("/m.json")).size(), 4);
        QCOMPARE(server.requests(kPackagePath.toUtf8()).size(), 5);
        QCOMPARE(logMessagesStartingWith(QStringLiteral("manifest download retry ")).size(), 3);
        QCOMPARE(logMessagesStartingWith(QStringLiteral("download retry 4/5: ")),
            QStringList({ QStringLiteral("download retry 4/5: ") + tooLarge }));
        const qint64 peakKiB = value(QStringLiteral("peak-rss-kib")).toLongLong();
        QVERIFY2(peakKiB > 0 && peakKiB < 64 * 1024, qPrintable(output));
        qInfo("peak resident memory of the downloading process: %lld KiB", peakKiB);
    }

    // The child of endlessHeadersEndEachAttempt: both downloads against its server, then the
    // process's peak resident memory.
    void endlessHeadersChild()
    {
        // As a private slot this also runs in a normal pass over all tests, where the variable is
        // missing and it skips. It uses no Fixture, since that would bring a second server into
        // the process whose memory is measured.
        const QString base = qEnvironmentVariable(kFloodBaseVariable);
        if (base.isEmpty())
            QSKIP("runs only as the child of endlessHeadersEndEachAttempt");
        Platform::initializeProcess();

        UpdateCore::ManifestDownloader manifestDownloader;
        // Returning true lets the retries go on, without waiting. The empty hook for the package
        // download below does the same and saves 10.25 s of pauses.
        manifestDownloader.pauseHook = [](int, const std::function<bool()>&) { return true; };
        QString manifestError;
        manifestDownloader.download(
            QUrl(base + QStringLiteral("/m.json")), {}, QStringLiteral("stopped"), nullptr, &manifestError);

        PackageDownloader downloader;
        downloader.pauseBetweenAttempts = [](unsigned long) {};
        AppManifest manifest;
        manifest.appName = QStringLiteral("Zentrova");
        manifest.version = QStringLiteral("2.0.0");
        manifest.zipUrl = base + kPackagePath;
        manifest.zipSha256 = QString(64, QLatin1Char('c'));
        manifest.zipSize = 1000;
        manifest.mainExe = QStringLiteral("Zentrova.exe");
        manifest.installerSha256 = QString(64, QLatin1Char('a'));
        manifest.mainExeSha256 = QString(64, QLatin1Char('b'));
        QString packageError;
        downloader.download(manifest, nullptr, &packageError, {});

        rusage usage {};
        // ru_maxrss is a high-water mark for the whole life of the process, in KiB on Linux, so it
        // is read after both downloads have ended.
        QCOMPARE(::getrusage(RUSAGE_SELF, &usage), 0);
        const QByteArray report = "manifest-error=" + manifestError.toUtf8() + "\npackage-error="
            + packageError.toUtf8() + "\npeak-rss-kib=" + QByteArray::number(qint64(usage.ru_maxrss)) + '\n';
        // Written straight to stdout, one key=value per line, in the form that the parent's line
        // search expects.
        std::fwrite(report.constData(), 1, size_t(report.size()), stdout);
        std::fflush(stdout);
    }

    void cancelEndsTheCall()
    {
        Fixture f;
        Response stalled = honouring(f.body);
        stalled.stallAfter = kCut;
        f.server.setRoute(kPackagePath.toUtf8(), stalled);

        // Before any attempt: no request at all.
        QString error;
        // A cancel that is already true stops the call before the server is contacted, so the
        // count is still 0 when the second run starts on the same fixture.
        QVERIFY(!f.run(&error, [] { return true; }));
        QCOMPARE(error, QStringLiteral("Download was cancelled."));
        QCOMPARE(f.server.requestCount(), 0);

        // During a transfer that would otherwise wait for the 60 s time-out.
        bool stop = false;
        // The timer can fire only while events are processed, which happens inside the download
        // call; the cancel function then sees the flag. By then the server has stalled or is about
        // to, so nothing else would end the transfer soon.
        QTimer::singleShot(300, [&] { stop = true; });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!f.run(&error, [&] { return stop; }));
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed()))); // far below the 60 s
        QCOMPARE(error, QStringLiteral("Download was cancelled."));
        QCOMPARE(f.server.requestCount(), 1);
        // Cancelling removes the partial file, so a later call has nothing to resume, and it is
        // not logged as a failure.
        QVERIFY(!QFile::exists(f.cacheFile()));
        QVERIFY(logMessagesStartingWith(QStringLiteral("download failed")).isEmpty());
    }

    void verificationFailuresDeleteTheFile_data()
    {
        // Added to the true size of 100,000: with -1 the manifest expects 99,999 bytes and the
        // server sends one too many. An empty sha256 keeps the correct digest.
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("size") << qint64(-1) << QString()
                              << "Package size mismatch. Expected 99999 bytes and received 100000 bytes."
                              << "hash verification failed: zip size mismatch";
        QTest::newRow("sha256") << qint64(0) << QString(64, QLatin1Char('0')) << "Package SHA256 verification failed."
                                << "hash verification failed: zip sha256 mismatch";
    }
    void verificationFailuresDeleteTheFile()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(QString, sha256);
        QFETCH(QString, expectedError);
        QFETCH(QString, logLine);
        Fixture f;
        f.server.setRoute(kPackagePath.toUtf8(), honouring(f.body));
        f.manifest.zipSize += sizeDelta;
        if (!sha256.isEmpty())
            f.manifest.zipSha256 = sha256;

        QString error;
        QString path = QStringLiteral("stale");
        QVERIFY(!f.run(&error, {}, &path));
        QCOMPARE(error, expectedError);
        // On failure the caller's old path is cleared, so it cannot be mistaken for a usable
        // package.
        QVERIFY(path.isNull());
        QVERIFY(!QFile::exists(f.cacheFile()));
        QVERIFY(logMessages().contains(logLine));
        // In the size row more bytes arrive than the manifest expects, so an unbounded percentage
        // could pass 100.
        for (int percent : f.progress)
            QVERIFY(percent >= 0 && percent <= 100);
    }

    void untrustedServerFailsAtOnce()
    {
        Fixture f;
        // A second server whose certificate the client does not accept; the manifest is pointed at
        // it and the fixture's own server stays idle.
        HttpsTestServer stranger(HttpsTestServer::Certificate::Untrusted);
        QVERIFY(stranger.listen());
        stranger.setRoute(kPackagePath.toUtf8(), honouring(f.body));
        f.manifest.zipUrl = stranger.url(kPackagePath).toString();

        QString error;
        QVERIFY(!f.run(&error));
        QVERIFY2(error.startsWith(QStringLiteral("Failed to download package: ")), qPrintable(error));
        QVERIFY(f.pauses.isEmpty());
        // The TLS handshake fails before any HTTP request is sent, so the server counts none. The
        // empty pauses list shows that a certificate failure is not retried.
        QCOMPARE(stranger.requestCount(), 0);
        QVERIFY(!QFile::exists(f.cacheFile()));
    }

    void refusedBeforeTheNetwork_data()
    {
        QTest::addColumn<QString>("field");
        // Separates two kinds of refusal: an incomplete manifest gives a fixed error and no log
        // line, while a URL that is not allowed is logged as "download blocked" with the reason
        // returned to the caller.
        QTest::addColumn<bool>("blocked");
        QTest::newRow("zip size 0") << "zipSize" << false;
        QTest::newRow("no main executable") << "mainExe" << false;
        QTest::newRow("plain http") << "http" << true;
        QTest::newRow("user in url") << "user" << true;
    }
    void refusedBeforeTheNetwork()
    {
        QFETCH(QString, field);
        QFETCH(bool, blocked);
        Fixture f;
        f.server.setRoute(kPackagePath.toUtf8(), honouring(f.body));
        QUrl url(f.manifest.zipUrl);
        if (field == QLatin1String("zipSize"))
            f.manifest.zipSize = 0;
        else if (field == QLatin1String("mainExe"))
            f.manifest.mainExe.clear();
        else if (field == QLatin1String("http"))
            url.setScheme(QStringLiteral("http"));
        else
            url.setUserName(QStringLiteral("admin"));
        // Written back in all rows; for the two incomplete manifests the URL is unchanged.
        f.manifest.zipUrl = url.toString();

        QString error;
        QVERIFY(!f.run(&error));
        if (blocked) {
            QVERIFY(!error.isEmpty());
            QCOMPARE(logMessages(), QStringList({ "download blocked: " + error }));
        } else {
            QCOMPARE(error, QStringLiteral("Manifest is incomplete for package download."));
            QVERIFY(logMessages().isEmpty());
        }
        QCOMPARE(f.server.requestCount(), 0);
        // Both checks come before any work on disk: not even the cache directory is created.
        QVERIFY(!QFileInfo::exists(UpdateCore::cacheDirectoryPath()));
    }

    void cacheFileFailures()
    {
        Fixture f;
        f.server.setRoute(kPackagePath.toUtf8(), honouring(f.body));

        // The cache file is opened before the network is used, so a failure here costs no request.
        Platform::Faults::add("file.openWrite", 5, true, f.cacheFile().toStdWString());
        QString error;
        QVERIFY(!f.run(&error));
        QCOMPARE(error, QStringLiteral("Failed to create package cache file: %1").arg(f.cacheFile()));
        QCOMPARE(f.server.requestCount(), 0);

        // A write refused as a full disk is: the cause is named.
        Platform::Faults::add("file.write", 112, true, f.cacheFile().toStdWString());
        QVERIFY(!f.run(&error));
        const QString recorded = QStringLiteral(
            "Failed to write the downloaded package to the update cache: There is not enough space on the disk.");
        QCOMPARE(error, QStringLiteral("Failed to download package: %1").arg(recorded));
        QVERIFY(logMessages().contains(QStringLiteral("download failed: %1").arg(recorded)));
        QVERIFY(!QFile::exists(f.cacheFile()));
        // The count covers both runs: the first sent nothing, and the second stopped after one
        // request, so a failed write is not retried. It also shows that the open fault no longer
        // applied in the second run.
        QCOMPARE(f.server.requestCount(), 1);
    }

    // A cache on a volume that fills up while the package is written.
    void fullCacheVolumeIsNamed()
    {
        Fixture f;
        f.server.setRoute(kPackagePath.toUtf8(), honouring(f.body));
        // A quarter of the package, 25,000 bytes, is requested for the volume mounted at the cache
        // directory, so space runs out partway through the transfer. Declared after the fixture,
        // it is destroyed first, while the sandbox beneath it still exists.
        SmallVolume volume(UpdateCore::cacheDirectoryPath(), QByteArray::number(f.body.size() / 4));
        if (!volume.isMounted())
            QSKIP("this host cannot mount a small volume (needs root)");
        QString error;
        QVERIFY(!f.run(&error));
        // The same text as for the injected write error in cacheFileFailures, here caused by a
        // file system that is really full.
        QCOMPARE(error,
            QStringLiteral("Failed to download package: Failed to write the downloaded package to the update cache: "
                           "There is not enough space on the disk."));
        QVERIFY(!QFile::exists(f.cacheFile()));
    }
};

// Provides a QCoreApplication without any GUI, which is enough for the event loop that the network
// code and timers need. The .moc include that follows is required because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestPackageDownloader)
#include "tst_packagedownloader.moc"
