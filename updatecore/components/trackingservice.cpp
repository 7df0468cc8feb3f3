#include "trackingservice.h"

#include "boundedtransfer.h"
#include "downloadrequest.h"
#include "updaterpolicy.h"

#include <platform/faults.h>
#include <platform/registry.h>
#include <product/productnames.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <memory>

namespace UpdateCore {
namespace {

const QString kDefaultProject = QStringLiteral("qovex");
constexpr int kRequestTimeoutMs = 3000;
constexpr int kPendingPollMs = 10;

std::atomic_int g_pendingRequests { 0 };

// One request counted as pending from track() until it has finished, or until the request (or
// its queued start) is destroyed unsent together with the application.
class PendingTicket {
public:
    PendingTicket() { ++g_pendingRequests; }
    ~PendingTicket() { release(); }
    PendingTicket(const PendingTicket&) = delete;
    PendingTicket& operator=(const PendingTicket&) = delete;

    void release()
    {
        if (!m_released.exchange(true))
            --g_pendingRequests;
    }

private:
    std::atomic_bool m_released { false };
};

QString valueOrUnknown(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.compare(QLatin1String("unknown"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("unknown");
    return trimmed;
}

QString machineId()
{
    Platform::RegistryKey key;
    if (Platform::RegistryKey::open(Platform::RegistryHive::LocalMachine, Product::kMachineGuidKey, &key) != 0)
        return QStringLiteral("unknown");
    Platform::RegistryValue value;
    std::wstring text;
    if (key.queryValue(Product::kMachineGuidValue, &value) != 0 || value.data.empty()
        || (value.type != Platform::RegistryType::String && value.type != Platform::RegistryType::ExpandString)
        || key.readString(Product::kMachineGuidValue, &text) != 0)
        return QStringLiteral("unknown");
    const QString guid = QString::fromStdWString(text).trimmed().toLower();
    if (guid.isEmpty())
        return QStringLiteral("unknown");
    return QString::fromLatin1(QCryptographicHash::hash(guid.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// "host", "host:port", "[v6]" or "[v6]:port"; false for anything else.
bool parseEndpoint(const QString& text, QString* host, int* port)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?:([A-Za-z0-9._-]+)|\\[([0-9A-Fa-f:.]+)\\])(?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    *host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    *port = match.captured(3).isEmpty() ? 443 : match.captured(3).toInt();
    return *port >= 1 && *port <= 65535;
}

QUrl buildTrackingUrl(
    const QString& event, TrackingResult result, const TrackingContext& context, const QString& errorText)
{
    QString host;
    int port = 443;
    if (!parseEndpoint(trackingEndpoint(), &host, &port))
        return QUrl();

    QString name = event.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("unknown-event");

    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    if (port != 443)
        url.setPort(port);
    // Already percent-encoded: the tolerant parser keeps it, the default mode would encode each "%" again.
    url.setPath(QStringLiteral("/track/") + QString::fromLatin1(QUrl::toPercentEncoding(name)), QUrl::TolerantMode);

    QString project = context.project.trimmed();
    if (project.isEmpty())
        project = qEnvironmentVariable("Zentrova_TRACKING_PROJECT").trimmed();
    if (project.isEmpty())
        project = kDefaultProject;

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("project"), project);
    query.addQueryItem(QStringLiteral("mid"), machineId());
    query.addQueryItem(QStringLiteral("version"), valueOrUnknown(context.version));
    query.addQueryItem(QStringLiteral("installer_version"), valueOrUnknown(context.installerVersion));
    const QString resultText = result == TrackingResult::Started ? QStringLiteral("started")
        : result == TrackingResult::Success                      ? QStringLiteral("success")
                                                                 : QStringLiteral("failed");
    query.addQueryItem(QStringLiteral("result"), resultText);
    if (result == TrackingResult::Failed && !errorText.trimmed().isEmpty())
        query.addQueryItem(QStringLiteral("error"), errorText.trimmed());
    url.setQuery(query);
    return url;
}

int requestTimeoutMs()
{
    if (TrackingService::requestTimeoutHook)
        return TrackingService::requestTimeoutHook();
    return Platform::machineTimeoutMs("trackingRequest", kRequestTimeoutMs);
}

// One event in flight. Its transfer runs on a thread of its own, so the application's thread
// never waits on the endpoint, and over the bounded transfer, so an endpoint that answers without
// end is cut off like any other server; the answer is never read. It deletes itself once the
// transfer has ended. Destroyed earlier (with the application), it ends the transfer first, which
// takes a moment in any state, a hanging name lookup included.
class TrackingRequest : public QObject {
public:
    TrackingRequest(QObject* parent, std::shared_ptr<PendingTicket> ticket)
        : QObject(parent)
        , m_ticket(std::move(ticket))
    {
    }

    ~TrackingRequest() override
    {
        m_stop = true;
        m_transfer.abort();
        if (m_thread)
            m_thread->wait();
    }

    void start(const QUrl& address)
    {
        const int timeoutMs = requestTimeoutMs();
        BoundedTransfer::Request request;
        request.url = address;
        request.userAgent = QString::fromWCharArray(Product::kTrackingUserAgent).toUtf8();
        request.headers = updaterRequestHeaders();
        request.stallTimeoutMs = timeoutMs;
        request.deadlineMs = timeoutMs;
        m_thread.reset(QThread::create([this, request] {
            m_transfer.run(
                request, [this] { return m_stop.load(); }, BoundedTransfer::Wait::WithoutEvents);
        }));
        connect(m_thread.get(), &QThread::finished, this, [this] {
            m_ticket->release();
            deleteLater();
        });
        m_thread->start();
    }

private:
    std::shared_ptr<PendingTicket> m_ticket;
    BoundedTransfer m_transfer;
    std::unique_ptr<QThread> m_thread;
    std::atomic_bool m_stop { false };
};

void startRequest(const QUrl& address, std::shared_ptr<PendingTicket> ticket)
{
    auto* request = new TrackingRequest(QCoreApplication::instance(), std::move(ticket));
    request->start(address);
}

} // namespace

QString trackingEndpoint()
{
    const QString policy = readUpdaterPolicyValue(kTrackingEndpointPolicyValue);
    return policy.isEmpty() ? QStringLiteral(ZENTROVA_TRACKING_ENDPOINT) : policy;
}

void TrackingService::track(
    const QString& event, TrackingResult result, const TrackingContext& context, const QString& errorText)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    const QUrl address = buildTrackingUrl(event, result, context, errorText);
    if (!address.isValid())
        return; // an unusable endpoint setting: nothing to send, and tracking reports nothing
    // Always started from the application's event loop, also on its own thread: a caller that blocks
    // right after tracking (a notifier send waiting for its pipe) would otherwise spend the request's
    // whole time-out before the request could make any progress.
    auto ticket = std::make_shared<PendingTicket>();
    QMetaObject::invokeMethod(
        application, [address, ticket] { startRequest(address, ticket); }, Qt::QueuedConnection);
}

int TrackingService::pendingRequestCount()
{
    return g_pendingRequests.load();
}

bool TrackingService::waitForPendingRequests(int timeoutMs)
{
    if (g_pendingRequests.load() == 0)
        return true;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread())
        return false;
    // A nested loop, so the replies' handlers and their deferred deletions run even after the
    // application's own loop has ended.
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (g_pendingRequests.load() == 0 || deadline.hasExpired())
            loop.quit();
    });
    poll.start(kPendingPollMs);
    loop.exec();
    return g_pendingRequests.load() == 0;
}

} // namespace UpdateCore
