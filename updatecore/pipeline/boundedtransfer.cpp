#include "boundedtransfer.h"

#include "machinetruststore.h"

#include <platform/httpsget.h>
#include <platform/truststore.h>

#include <QEventLoop>
#include <QTimer>

#include <curl/curl.h>

#include <chrono>
#include <future>
#include <thread>

namespace UpdateCore {
namespace {

constexpr int kStopPollMs = 100;
constexpr int kWorkerPollMs = 100;
// Qt's own limit of redirects followed; a loop ends there.
constexpr long kMaxRedirects = 50;
constexpr long kReceiveBufferBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

qint64 millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Qt's error for an HTTP status of 400 or more, as its HTTP backend chooses it.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

QByteArray headerValue(const QByteArray& line, const QByteArray& name)
{
    if (line.size() <= name.size() || line.at(name.size()) != ':'
        || qstrnicmp(line.constData(), name.constData(), size_t(name.size())) != 0)
        return QByteArray();
    return line.mid(name.size() + 1).trimmed();
}

// Every bound and header of the request, set on the handle before it starts; the header list
// returned is the caller's to free once the transfer has ended (curl copies the strings).
curl_slist* setRequestOptions(CURL* easy, const BoundedTransfer::Request& request)
{
    curl_slist* headers = nullptr;
    // curl's own "Accept" is not one the updater sends.
    headers = curl_slist_append(headers, "Accept:");
    for (const auto& header : request.headers)
        headers = curl_slist_append(headers, (header.first + ": " + header.second).constData());

    Platform::applySecureTransferOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(BoundedTransfer::kMinimumBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(qMax(1, (request.minimumRateWindowMs + 999) / 1000)));
    return headers;
}

// Tells a transfer that curl ended as Qt would have told it: the error the retry rule reads and
// Qt's sentence, or ours where the end is ours (too slow, headers too large).
void describeCurlEnd(CURLcode result, const BoundedTransfer::Request& request, bool bodyStarted, bool connectionReset,
    const char* errorBuffer, qint64 elapsed, BoundedTransfer::End* end)
{
    const BoundedTransfer::Head& head = end->head;
    const QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
    switch (result) {
    case CURLE_OK:
        if (head.status >= 400) {
            end->error = errorOfStatus(head.status);
            end->text = QStringLiteral("Error transferring %1 - server replied: %2")
                            .arg(end->finalUrl, QString::fromLatin1(head.reason));
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
        end->error = QNetworkReply::TimeoutError;
        end->text = request.deadlineMs > 0 && elapsed >= request.deadlineMs
            ? BoundedTransfer::deadlineText(request.deadlineMs)
            : BoundedTransfer::tooSlowText(request.minimumRateWindowMs);
        break;
    case CURLE_OUT_OF_MEMORY:
        // curl refuses one header line past its own limit this way, before any body.
        end->error = QNetworkReply::UnknownNetworkError;
        end->text = bodyStarted ? detail : BoundedTransfer::headersTooLargeText();
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The first address is HTTPS: a redirect that curl did not follow led anywhere else.
        if (head.status >= 300 && head.status <= 399) {
            end->error = QNetworkReply::InsecureRedirectError;
            end->text = QStringLiteral("Insecure redirect");
        } else {
            end->error = QNetworkReply::UnknownNetworkError;
            end->text = detail;
        }
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        end->error = QNetworkReply::TooManyRedirectsError;
        end->text = QStringLiteral("Too many redirects");
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        end->error = QNetworkReply::HostNotFoundError;
        end->text = QStringLiteral("Host %1 not found").arg(request.url.host());
        break;
    case CURLE_COULDNT_CONNECT:
        end->error = QNetworkReply::ConnectionRefusedError;
        end->text = QStringLiteral("Connection refused");
        break;
    case CURLE_SSL_CONNECT_ERROR:
        // A connection reset during the handshake is the network's fault, not the certificate's.
        if (connectionReset) {
            end->error = QNetworkReply::RemoteHostClosedError;
            end->text = QStringLiteral("Connection closed");
            break;
        }
        [[fallthrough]];
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        end->error = QNetworkReply::SslHandshakeFailedError;
        end->text = QStringLiteral("SSL handshake failed: %1").arg(detail);
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        end->error = QNetworkReply::RemoteHostClosedError;
        end->text = QStringLiteral("Connection closed");
        break;
    default:
        end->error = QNetworkReply::UnknownNetworkError;
        end->text = detail;
        break;
    }
}

} // namespace

// What the worker thread owns while curl runs; the calling thread reads it only after the join.
struct BoundedTransfer::Worker {
    Worker(BoundedTransfer& owner, const Request& request, CURL* easy)
        : owner(owner)
        , request(request)
        , easy(easy)
    {
    }

    BoundedTransfer& owner;
    const Request& request;
    CURL* const easy;
    Clock::time_point started = Clock::now();
    Clock::time_point lastByte = started;
    qint64 headerBytes = 0;
    long headerHop = 0; // the redirect the bytes before the body are counted for
    long osErrorBeforeHandshake = 0;
    bool headersTooLarge = false;
    bool bodyStarted = false;
    bool refused = false;
    bool stalled = false;
    Head head;

    static size_t onHeader(char* data, size_t size, size_t count, void* context)
    {
        auto* self = static_cast<Worker*>(context);
        const size_t bytes = size * count;
        self->lastByte = Clock::now();
        // Each response of a redirect chain has the bound to itself; interim (1xx) answers count
        // with the response they precede.
        long hop = 0;
        curl_easy_getinfo(self->easy, CURLINFO_REDIRECT_COUNT, &hop);
        if (hop != self->headerHop) {
            self->headerHop = hop;
            self->headerBytes = 0;
        }
        self->headerBytes += qint64(bytes);
        if (self->headerBytes > kMaxHeaderBytes) {
            self->headersTooLarge = true;
            return 0;
        }
        const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
        if (line.startsWith("HTTP/")) {
            // Each response of a redirect chain starts anew; the last one is the answer.
            self->head = Head();
            const QList<QByteArray> parts = line.split(' ');
            self->head.status = parts.value(1).toInt();
            self->head.reason = line.mid(line.indexOf(' ', line.indexOf(' ') + 1) + 1);
            if (parts.size() < 3)
                self->head.reason.clear();
        } else if (const QByteArray length = headerValue(line, "Content-Length"); !length.isNull()) {
            self->head.contentLength = length;
        } else if (const QByteArray range = headerValue(line, "Content-Range"); !range.isNull()) {
            self->head.contentRange = range;
        }
        return bytes;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* context)
    {
        auto* self = static_cast<Worker*>(context);
        const size_t bytes = size * count;
        self->lastByte = Clock::now();
        if (self->owner.m_abort.load()) {
            self->refused = true;
            return 0;
        }
        if (!self->bodyStarted) {
            self->bodyStarted = true;
            if (self->owner.bodyStart && !self->owner.bodyStart(self->head)) {
                self->refused = true;
                return 0;
            }
        }
        if (bytes > 0 && self->owner.body && !self->owner.body(data, qint64(bytes))) {
            self->refused = true;
            return 0;
        }
        return bytes;
    }

    // Called once a connection is up, before its TLS handshake: what the OS reported so far
    // belongs to earlier connections (another address of the name that refused), not to this
    // handshake.
    static CURLcode onHandshakeStart(CURL* easy, void*, void* context)
    {
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &static_cast<Worker*>(context)->osErrorBeforeHandshake);
        return CURLE_OK;
    }

    bool ending() const { return owner.m_stop.load() || owner.m_abort.load(); }

    bool pastDeadline() const { return request.deadlineMs > 0 && millisecondsSince(started) >= request.deadlineMs; }

    // The machine trust store, read here where the stop and the deadline are watched; what it
    // left out is logged.
    CURLcode loadTrust()
    {
        Platform::MachineTrustStore trust;
        const bool read = Platform::readMachineTrustStore(&trust, [this] { return ending() || pastDeadline(); });
        logSkippedTrustEntries(trust.skipped);
        if (!read)
            return ending() ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
        Platform::applyTrustBundle(easy, trust.bundle());
        if (request.deadlineMs > 0)
            curl_easy_setopt(
                easy, CURLOPT_TIMEOUT_MS, long(qMax<qint64>(1, request.deadlineMs - millisecondsSince(started))));
        return CURLE_OK;
    }

    // Drives the transfer until it ends, a stop or an abort asks, or no byte came for too long.
    CURLcode perform(CURLM* multi)
    {
        if (const CURLcode trust = loadTrust(); trust != CURLE_OK) {
            if (trust == CURLE_ABORTED_BY_CALLBACK)
                refused = !owner.m_stop.load();
            return trust;
        }
        curl_multi_add_handle(multi, easy);
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE)
                        result = message->data.result;
                }
                break;
            }
            if (ending()) {
                refused = !owner.m_stop.load();
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (request.stallTimeoutMs > 0 && millisecondsSince(lastByte) >= request.stallTimeoutMs) {
                stalled = true;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kWorkerPollMs, nullptr);
        }
        curl_multi_remove_handle(multi, easy);
        return result;
    }
};

qint64 BoundedTransfer::deadlineFor(qint64 expectedBytes, qint64 setUpAllowanceMs)
{
    return qMax<qint64>(expectedBytes, 0) * 1000 / kMinimumBytesPerSecond + setUpAllowanceMs;
}

QString BoundedTransfer::tooSlowText(int windowMs)
{
    return QStringLiteral("The server is too slow: it sent less than %1 bytes per second for %2 ms.")
        .arg(QString::number(kMinimumBytesPerSecond), QString::number(windowMs));
}

QString BoundedTransfer::deadlineText(qint64 deadlineMs)
{
    return QStringLiteral("The server is too slow: the transfer did not end within %1 ms.")
        .arg(QString::number(deadlineMs));
}

QString BoundedTransfer::headersTooLargeText()
{
    return QStringLiteral("The server sent more than %1 bytes before the body.").arg(QString::number(kMaxHeaderBytes));
}

BoundedTransfer::BoundedTransfer()
{
    Platform::initializeCurl();
    m_multi = curl_multi_init();
}

BoundedTransfer::~BoundedTransfer()
{
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void BoundedTransfer::abort()
{
    m_abort = true;
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

BoundedTransfer::End BoundedTransfer::run(const Request& request, const std::function<bool()>& stop, Wait wait)
{
    m_abort = false;
    m_stop = false;
    End end;
    CURL* easy = curl_easy_init();
    if (!easy || !m_multi) {
        curl_easy_cleanup(easy);
        end.error = QNetworkReply::UnknownNetworkError;
        end.text = QStringLiteral("The network library could not start a transfer.");
        return end;
    }

    Worker worker(*this, request, easy);
    curl_slist* headers = setRequestOptions(easy, request);
    if (requestObserver)
        requestObserver(request);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &worker);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &worker);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Worker::onHandshakeStart);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &worker);

    // The calling thread keeps its events flowing and watches the stop test meanwhile.
    QEventLoop loop;
    CURLcode result = CURLE_OK;
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread thread([&] {
        result = worker.perform(static_cast<CURLM*>(m_multi));
        finished.set_value();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    const auto pollStop = [&] {
        if (!m_stop.load() && stop && stop()) {
            m_stop = true;
            curl_multi_wakeup(static_cast<CURLM*>(m_multi));
        }
    };
    QTimer stopTimer;
    stopTimer.setInterval(kStopPollMs);
    QObject::connect(&stopTimer, &QTimer::timeout, &loop, pollStop);
    if (stop)
        stopTimer.start();
    if (wait == Wait::WithEvents)
        loop.exec();
    stopTimer.stop();
    // An application that quits ends every event loop of the thread at once, this one too; the
    // stop test is then watched without events.
    while (done.wait_for(std::chrono::milliseconds(kStopPollMs)) != std::future_status::ready)
        pollStop();
    thread.join();
    const qint64 elapsed = millisecondsSince(worker.started);

    long osError = 0;
    char* effectiveUrl = nullptr;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
    end.head = worker.head;
    end.finalUrl = effectiveUrl ? QUrl::fromEncoded(effectiveUrl).toString() : request.url.toString();
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (m_stop.load()) {
        end.stopped = true;
        end.error = QNetworkReply::OperationCanceledError;
        end.text = QStringLiteral("Operation canceled");
        return end;
    }
    if (worker.refused || m_abort.load()) {
        end.refused = true;
        end.error = QNetworkReply::OperationCanceledError;
        end.text = QStringLiteral("Operation canceled");
        return end;
    }
    if (worker.stalled) {
        end.error = QNetworkReply::TimeoutError;
        end.text = request.stallText;
        return end;
    }
    if (worker.headersTooLarge) {
        end.error = QNetworkReply::UnknownNetworkError;
        end.text = headersTooLargeText();
        return end;
    }
    // Only what the handshake's own connection reported tells a reset from a refusal of TLS.
    const bool handshakeReset = osError != 0 && osError != worker.osErrorBeforeHandshake;
    describeCurlEnd(result, request, worker.bodyStarted, handshakeReset, errorBuffer, elapsed, &end);
    return end;
}

} // namespace UpdateCore
