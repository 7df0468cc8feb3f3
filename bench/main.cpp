// zv_bench: the benchmark driver that bench/run.sh uses.
//
//   zv_bench package --shape large|small|mixed|userfiles --scale F --seed N --out DIR
//       Writes the shape's payload files below DIR.
//   zv_bench user-data --shape S --scale F --root DIR
//       Writes the shape's user data (and some generated data) into an installation root.
//   zv_bench expect --package DIR --root DIR --out FILE
//       Lists the files a finished update of the root leaves there.
//   zv_bench watch --root DIR --expect FILE --log FILE --events FILE --ready FILE --stop FILE
//       Stamps the log's new lines and the moment the root is finished (see treewatcher.h).
//   zv_bench download --manifest FILE
//       The library's package download with verification; the cache is below Zentrova_UPDATER_ROOT.
//   zv_bench extract --zip FILE --dest DIR
//       The package installer's extraction into a staging folder.
//   zv_bench hash --file FILE
//       The library's SHA-256 of a file (what the package and executable checks use).
//   zv_bench service-stop --log FILE --at TEXT [--timeout S]
//       Starts the service ZentrovaKestrad, waits until its run writes a line holding TEXT to the
//       updater log FILE, asks the service to stop and times the stop request to STOPPED.
//   zv_bench forget [--scope machine]
//       Removes the current user's installation record (with --scope machine: the machine-wide
//       record and the service), so the product can be installed afresh.
//   zv_bench hidden-tree --root DIR [--scale F]
//       Deletes a tree of 20,000 small files (times F) with the updater's tree removal (the run's
//       staging, partial and backup removal), once plain and once with every file hidden: a hidden
//       entry must not make deletion dearer.
//   zv_bench remove-tree --root DIR
//       Removes an existing tree with the updater's tree removal (for strace and callgrind).
//
// Timed commands print one line of "name=milliseconds" phases, "total" last.

#include "benchtrees.h"
#include "treewatcher.h"

#include "hashverifier.h"
#include "installerfileops.h"
#include "installregistry.h"
#include "manifestparser.h"
#include "packagedownloader.h"
#include "packageinstaller.h"
#include "treeremoval.h"

#include <platform/fileattributes.h>
#include <platform/platform.h>
#include <platform/services.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>

namespace {

int fail(const QString& text)
{
    std::fprintf(stderr, "zv_bench: %s\n", qUtf8Printable(text));
    return 1;
}

void printPhases(const QList<QPair<QString, qint64>>& phases)
{
    QStringList parts;
    for (const auto& [name, ms] : phases)
        parts.append(QStringLiteral("%1=%2").arg(name).arg(ms));
    std::printf("%s\n", qUtf8Printable(parts.join(QLatin1Char(' '))));
    std::fflush(stdout);
}

int download(const QString& manifestFile)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // The download reads the machine trust store itself; Qt's TLS, which needs it installed, is not used.
    QString error;
    QFile file(manifestFile);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot read %1.").arg(manifestFile));
    const AppManifest manifest = ManifestParser().parse(file.readAll());

    UpdateCore::PackageDownloader downloader;
    QElapsedTimer clock;
    qint64 transferred = -1;
    QObject::connect(&downloader, &UpdateCore::PackageDownloader::statusMessage, [&](const QString& message) {
        if (message == QLatin1String("download finished"))
            transferred = clock.elapsed();
    });
    QString packagePath;
    clock.start();
    if (!downloader.download(manifest, &packagePath, &error, {}))
        return fail(error);
    const qint64 total = clock.elapsed();
    printPhases({ { QStringLiteral("transfer"), transferred }, { QStringLiteral("verify"), total - transferred },
        { QStringLiteral("total"), total } });
    return 0;
}

// The extractor announces its extraction run on the debug channel once the listing has passed.
qint64 g_listingDoneMs = -1;
QElapsedTimer g_extractClock;

void noteExtractorMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_listingDoneMs < 0 && message.startsWith(QLatin1String("Archive extractor started")))
        g_listingDoneMs = g_extractClock.elapsed();
}

int extract(const QString& zip, const QString& destination)
{
    UpdateCore::PackageInstaller installer;
    QString error;
    qInstallMessageHandler(noteExtractorMessages);
    g_extractClock.start();
    const bool extracted = installer.extractToStaging(zip, destination, {}, &error);
    const qint64 total = g_extractClock.elapsed();
    qInstallMessageHandler(nullptr);
    if (!extracted)
        return fail(error);
    printPhases({ { QStringLiteral("listing"), g_listingDoneMs },
        { QStringLiteral("extraction"), total - g_listingDoneMs }, { QStringLiteral("total"), total } });
    return 0;
}

// Writes count files in folders of 200 below root, hidden when asked.
bool writeTree(const QString& root, int count, bool hidden)
{
    for (int index = 0; index < count; ++index) {
        const QString folder = QStringLiteral("%1/d%2").arg(root).arg(index / 200);
        if (index % 200 == 0 && !QDir().mkpath(folder))
            return false;
        const QString path = QStringLiteral("%1/f%2.txt").arg(folder).arg(index);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
            return false;
        file.close();
        if (hidden && Platform::setFileAttributes(path.toStdWString(), Platform::FileAttribute::Hidden) != 0)
            return false;
    }
    return true;
}

int hiddenTree(const QString& root, double factor)
{
    if (root.isEmpty())
        return fail(QStringLiteral("--root is missing."));
    const int count = qMax(1, int(20000 * factor));
    QList<QPair<QString, qint64>> phases;
    QElapsedTimer total;
    total.start();
    for (const bool hidden : { false, true }) {
        const QString tree = root + (hidden ? QStringLiteral("/hidden") : QStringLiteral("/plain"));
        if (!writeTree(tree, count, hidden))
            return fail(QStringLiteral("Cannot write the tree %1.").arg(tree));
        QElapsedTimer clock;
        clock.start();
        if (!UpdateCore::removeTreeNoFollow(tree))
            return fail(QStringLiteral("Cannot delete the tree %1.").arg(tree));
        phases.append({ hidden ? QStringLiteral("hidden_delete") : QStringLiteral("plain_delete"), clock.elapsed() });
    }
    phases.append({ QStringLiteral("total"), total.elapsed() });
    printPhases(phases);
    return 0;
}

namespace Services = Platform::Services;
const std::wstring kServiceName = L"ZentrovaKestrad";
constexpr unsigned long kPollMs = 2;

// Whether the log has grown by a line holding the text since offset; offset moves on.
bool logShows(const QString& logPath, const QByteArray& text, qint64* offset, QByteArray* tail)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly) || log.size() <= *offset || !log.seek(*offset))
        return false;
    const QByteArray more = log.readAll();
    *offset += more.size();
    *tail += more;
    if (tail->contains(text))
        return true;
    *tail = tail->right(text.size()); // a line written in two pieces still matches
    return false;
}

int serviceStop(const QString& logPath, const QString& text, int timeoutSeconds)
{
    Services::ServiceHandle service;
    if (const uint32_t code = Services::openService(kServiceName, &service))
        return fail(QStringLiteral("Cannot open the service (Windows error %1).").arg(code));
    qint64 offset = QFileInfo(logPath).size();
    QByteArray tail;
    if (const uint32_t code = Services::startService(service))
        return fail(QStringLiteral("Cannot start the service (Windows error %1).").arg(code));
    QElapsedTimer clock;
    clock.start();
    while (!logShows(logPath, text.toUtf8(), &offset, &tail)) {
        Services::ServiceStatus status;
        if (Services::queryServiceStatus(service, &status) == 0 && status.currentState == Services::State::Stopped)
            return fail(QStringLiteral("The service stopped before its run logged \"%1\".").arg(text));
        if (clock.elapsed() > timeoutSeconds * 1000LL)
            return fail(QStringLiteral("The service's run did not log \"%1\" in time.").arg(text));
        QThread::msleep(kPollMs);
    }
    Services::WaitHooks hooks;
    hooks.sleep = [](uint32_t) { QThread::msleep(kPollMs); };
    Services::ServiceStatus last;
    QElapsedTimer stopClock;
    stopClock.start();
    const uint32_t code = Services::stopService(service, uint32_t(timeoutSeconds) * 1000, &last, hooks);
    const qint64 stopped = stopClock.elapsed();
    if (code != 0 || last.currentState != Services::State::Stopped)
        return fail(QStringLiteral("The service did not stop (Windows error %1).").arg(code));
    printPhases({ { QStringLiteral("stop"), stopped }, { QStringLiteral("total"), stopped } });
    return 0;
}

int forget(bool machine)
{
    if (Platform::stateRoot().empty())
        return fail(QStringLiteral("ZENTROVA_PLATFORM_ROOT is not set; refusing to touch the real machine state."));
    QString error;
    if (!machine)
        return UpdateCore::InstallRegistry::clearInstallationState(UpdateCore::InstallScope::CurrentUser, &error)
            ? 0
            : fail(error);
    Services::ServiceHandle service;
    if (Services::openService(kServiceName, &service) == 0) {
        Services::ServiceStatus last;
        Services::stopService(service, 60000, &last);
        if (const uint32_t code = Services::deleteService(service))
            return fail(QStringLiteral("Cannot delete the service (Windows error %1).").arg(code));
    }
    return UpdateCore::InstallRegistry::clearInstallationState(UpdateCore::InstallScope::LocalMachine, &error)
        ? 0
        : fail(error);
}

} // namespace

int main(int argc, char** argv)
{
    Platform::initializeProcess();
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Benchmark driver of bench/run.sh (see the source's head)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
        QStringLiteral("package, user-data, expect, watch, "
                       "download, extract, hash, service-stop, forget, hidden-tree or remove-tree."));
    const auto value = [](const char* name, const char* text) {
        return QCommandLineOption(QLatin1String(name), QLatin1String(text), QStringLiteral("value"));
    };
    const QCommandLineOption shape = value("shape", "large, small, mixed or userfiles.");
    const QCommandLineOption scale = value("scale", "Size factor, 1 = full size.");
    const QCommandLineOption seed = value("seed", "Content seed.");
    const QCommandLineOption out = value("out", "Output folder or file.");
    const QCommandLineOption root = value("root", "Installation root.");
    const QCommandLineOption package = value("package", "Package tree.");
    const QCommandLineOption expect = value("expect", "Expectation file.");
    const QCommandLineOption log = value("log", "Log to follow.");
    const QCommandLineOption events = value("events", "Events file.");
    const QCommandLineOption ready = value("ready", "Ready file.");
    const QCommandLineOption stop = value("stop", "Stop file.");
    const QCommandLineOption timeout = value("timeout", "Seconds.");
    const QCommandLineOption manifest = value("manifest", "Manifest file.");
    const QCommandLineOption zip = value("zip", "Package file.");
    const QCommandLineOption dest = value("dest", "Destination folder.");
    const QCommandLineOption file = value("file", "File to hash.");
    const QCommandLineOption at = value("at", "Log text at which the service is stopped.");
    const QCommandLineOption scope = value("scope", "user (default) or machine.");
    parser.addOptions({ shape, scale, seed, out, root, package, expect, log, events, ready, stop, timeout, manifest,
        zip, dest, file, at, scope });
    parser.process(application);
    const QString command = parser.positionalArguments().value(0);

    BenchTrees::Shape chosen = BenchTrees::Shape::MixedTree;
    const bool shapeGiven = BenchTrees::parseShape(parser.value(shape), &chosen);
    bool ok = true;
    const double factor = parser.isSet(scale) ? parser.value(scale).toDouble(&ok) : 1.0;
    if (!ok || factor <= 0)
        return fail(QStringLiteral("--scale needs a positive number."));
    QString error;

    if (command == QLatin1String("package") || command == QLatin1String("user-data")) {
        if (!shapeGiven)
            return fail(QStringLiteral("--shape takes large, small, mixed or userfiles."));
        const bool isPackage = command == QLatin1String("package");
        const QString target = parser.value(isPackage ? out : root);
        if (target.isEmpty())
            return fail(QStringLiteral("The target folder is missing."));
        const auto files
            = isPackage ? BenchTrees::packageFiles(chosen, factor) : BenchTrees::userDataFiles(chosen, factor);
        const quint64 contentSeed = parser.value(seed).toULongLong() + (isPackage ? 0 : 0x1000);
        return BenchTrees::writeFiles(target, files, contentSeed, &error) ? 0 : fail(error);
    }
    if (command == QLatin1String("expect"))
        return BenchTrees::writeExpectation(parser.value(package), parser.value(root), parser.value(out), &error)
            ? 0
            : fail(error);
    if (command == QLatin1String("watch")) {
        TreeWatcher::Settings settings;
        settings.root = parser.value(root);
        settings.expectation = parser.value(expect);
        settings.log = parser.value(log);
        settings.events = parser.value(events);
        settings.readyFile = parser.value(ready);
        settings.stopFile = parser.value(stop);
        if (parser.isSet(timeout))
            settings.timeoutSeconds = parser.value(timeout).toInt();
        const int result = TreeWatcher::run(settings, &error);
        return result == 0 ? 0 : fail(error);
    }
    if (command == QLatin1String("download"))
        return download(parser.value(manifest));
    if (command == QLatin1String("extract"))
        return extract(parser.value(zip), parser.value(dest));
    if (command == QLatin1String("hash")) {
        QElapsedTimer clock;
        clock.start();
        if (HashVerifier::computeSha256(parser.value(file)).isEmpty())
            return fail(QStringLiteral("Cannot hash %1.").arg(parser.value(file)));
        printPhases({ { QStringLiteral("total"), clock.elapsed() } });
        return 0;
    }
    if (command == QLatin1String("service-stop")) {
        if (!parser.isSet(log) || !parser.isSet(at))
            return fail(QStringLiteral("service-stop needs --log and --at."));
        return serviceStop(
            parser.value(log), parser.value(at), parser.isSet(timeout) ? parser.value(timeout).toInt() : 1800);
    }
    if (command == QLatin1String("forget"))
        return forget(parser.value(scope) == QLatin1String("machine"));
    if (command == QLatin1String("hidden-tree"))
        return hiddenTree(parser.value(root), factor);
    if (command == QLatin1String("remove-tree")) {
        QElapsedTimer clock;
        clock.start();
        if (parser.value(root).isEmpty() || !UpdateCore::removeTreeNoFollow(parser.value(root)))
            return fail(QStringLiteral("Cannot delete the tree %1.").arg(parser.value(root)));
        printPhases({ { QStringLiteral("total"), clock.elapsed() } });
        return 0;
    }
    return fail(QStringLiteral("Unknown command \"%1\"; see --help.").arg(command));
}
