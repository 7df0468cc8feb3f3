/*
 * An HTTPS server for tests that listens on the local host and plays scripted answers, including
 * delayed, stalled, cut or endless ones. The caller's thread fills the routes in Shared; Worker,
 * on a thread of its own, accepts sockets and gives each to a Connection. A Connection parses a
 * request, logs it, calls the observer, asks Shared for the next answer and sends it before it
 * looks at another request. Shared is the meeting point of both threads and is guarded by its
 * mutex, while sockets and timers stay on the server thread. listen() has to succeed before the
 * URLs carry a usable port, and the destructor tears the sockets down on their own thread before
 * ending it.
 */
#include "httpstestserver.h"

#include "testcertificates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <functional>

// State used by both threads; each access takes the mutex. The server object and the Worker own it
// together, so it outlives the Connections, which hold a plain pointer.
struct HttpsTestServer::Shared {
    mutable QMutex mutex;
    QHash<QByteArray, QList<Response>> routes;
    QHash<QByteArray, Response> prefixRoutes;
    // How many answers each exact path has given so far; a path without an entry counts as 0.
    QHash<QByteArray, int> routeUse;
    std::function<void(const Request&)> observer;
    QList<Request> log;
    int connections = 0;
    // Connections that ended while an answer was still due or being sent.
    int abandoned = 0;
    QString error;

    Response next(const QByteArray& path)
    {
        QMutexLocker lock(&mutex);
        const auto it = routes.constFind(path);
        // An exact route wins over any prefix, but one with an empty list counts as absent and
        // falls through to the prefixes.
        if (it == routes.constEnd() || it->isEmpty()) {
            const QByteArray* best = nullptr;
            for (auto prefix = prefixRoutes.constBegin(); prefix != prefixRoutes.constEnd(); ++prefix) {
                // The longest match wins: with /a and /a/b set, /a/b/c gets the answer of /a/b.
                // The comparison is by bytes, not path parts, so /a also matches /ab.
                if (path.startsWith(prefix.key()) && (!best || prefix.key().size() > best->size()))
                    best = &prefix.key();
            }
            return best ? prefixRoutes.value(*best) : Response::withStatus(404, "not found");
        }
        const int use = routeUse[path]++;
        // Answers are used in order and the last one repeats: a list of three is played as 0, 1,
        // 2, 2, 2.
        return it->at(qMin<qsizetype>(use, it->size() - 1));
    }
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// "bytes=N-" or "bytes=N-M"; false for anything else.
bool parseRange(const QByteArray& value, qint64* first, qint64* last)
{
    // "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 and -1 for an open end. A
    // suffix such as "bytes=-500" fails on its empty first number and a list of ranges fails as
    // well; the caller then sends the whole body.
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes="))
        return false;
    const QList<QByteArray> parts = text.mid(6).split('-');
    if (parts.size() != 2)
        return false;
    bool ok = false;
    *first = parts[0].toLongLong(&ok);
    if (!ok || *first < 0)
        return false;
    *last = -1;
    if (!parts[1].isEmpty()) {
        *last = parts[1].toLongLong(&ok);
        if (!ok || *last < *first)
            return false;
    }
    return true;
}

// One accepted connection: parses requests and plays their scripted answers, one at a time.
class Connection : public QObject {
public:
    Connection(QSslSocket* socket, int number, HttpsTestServer::Shared* shared, QObject* parent)
        : QObject(parent)
        , m_socket(socket)
        , m_number(number)
        , m_shared(shared)
    {
        // Makes the socket die with this object rather than with the server that accepted it.
        socket->setParent(this);
        m_timer.setSingleShot(true);
        connect(socket, &QSslSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QSslSocket::disconnected, this, [this] {
            // finish() clears the flag before it closes the socket, so only a connection lost in
            // the middle of an answer is counted.
            if (m_answering) {
                QMutexLocker lock(&m_shared->mutex);
                ++m_shared->abandoned;
            }
            // A pending delay, stall or flood step must not run on a closed socket. Deletion is
            // deferred because this code runs inside a signal of the socket, which is a child of
            // this object.
            m_timer.stop();
            deleteLater();
        });
        connect(&m_timer, &QTimer::timeout, this, [this] { m_timerAction(); });
        // Data may have arrived before readyRead was connected, and no further signal would
        // announce it.
        onReadyRead();
    }

private:
    void onReadyRead()
    {
        // Input is always collected, even during an answer; requests sent early wait in the buffer
        // until finish() looks for them.
        m_input += m_socket->readAll();
        if (!m_answering)
            handleNext();
    }

    void handleNext()
    {
        // Nothing is removed from the buffer until head and body are complete, so an early return
        // simply waits for the next readyRead.
        const qsizetype end = m_input.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        HttpsTestServer::Request request;
        request.connection = m_number;
        const QList<QByteArray> lines = m_input.left(end).split('\n');
        // value() yields an empty text for a missing part, so a malformed request line leads to an
        // empty method or target instead of an out-of-range access.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        }
        // A missing or unreadable length counts as 0. With the head ending at offset 100 and a
        // length of 20, the buffer must hold 124 bytes, four of them the blank line's.
        const qint64 bodyLength = request.header("Content-Length").toLongLong();
        if (m_input.size() < end + 4 + bodyLength)
            return; // the rest of the body is still on its way
        request.body = m_input.mid(end + 4, bodyLength);
        m_input.remove(0, end + 4 + bodyLength);

        // Copied under the lock and called after it is released, because the mutex is not
        // recursive and an observer that calls back into the server would block forever. It runs
        // on the server thread.
        std::function<void(const HttpsTestServer::Request&)> observer;
        {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->log.append(request);
            observer = m_shared->observer;
        }
        if (observer)
            observer(request);
        // Holds back later requests on this connection until finish() clears it.
        m_answering = true;
        m_closeRequested = request.header("Connection").toLower() == "close";
        prepare(request, m_shared->next(request.path()));
    }

    // Works out status, head and body completely before the first byte is sent, then starts
    // sending at once or after the delay.
    void prepare(const HttpsTestServer::Request& request, const HttpsTestServer::Response& response)
    {
        m_response = response;
        int status = response.status;
        QByteArray contentRange;
        m_body = response.body;
        qint64 first = 0;
        qint64 last = -1;
        const qint64 total = response.body.size();
        // A Range header matters only for an answer scripted with status 200; other statuses are
        // sent as they were set.
        if (status == 200 && response.range != HttpsTestServer::RangeMode::Ignore
            && parseRange(request.header("Range"), &first, &last)) {
            if (response.range == HttpsTestServer::RangeMode::WrongStart) {
                // Ignores the start the client asked for and sends from the scripted one to the
                // end. A start at the end of the body leads to 416 below.
                first = qBound<qint64>(0, response.wrongRangeStart, total);
                last = total - 1;
            }
            // An empty body ends here for every range, as even a start of 0 is not below a total
            // of 0.
            if (first >= total) {
                status = 416;
                contentRange = "bytes */" + QByteArray::number(total);
                m_body.clear();
            } else {
                // An open or too large end is drawn back to the last byte: "bytes=900-" on 1000
                // bytes becomes 900-999/1000 with a body of 100 bytes.
                if (last < 0 || last >= total)
                    last = total - 1;
                status = 206;
                contentRange = "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                    + QByteArray::number(total);
                m_body = response.body.mid(first, last - first + 1);
            }
        }

        // -1 declares the real size, while other values are sent as given even when they do not
        // fit the body. Below -1 no Content-Length is sent at all.
        const qint64 declared = response.contentLength == -1 ? m_body.size() : response.contentLength;
        // After a cut or a false length the client cannot tell where the next answer would start,
        // so the connection has to close.
        m_close = m_closeRequested || response.closeConnection || response.cutAfter >= 0 || declared != m_body.size();
        m_head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        if (declared >= 0)
            m_head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        if (!contentRange.isEmpty())
            m_head += "Content-Range: " + contentRange + "\r\n";
        for (const auto& header : response.headers)
            m_head += header.first + ": " + header.second + "\r\n";
        if (m_close)
            m_head += "Connection: close\r\n";
        m_head += "\r\n";
        m_sent = 0;
        m_stalled = false;

        // A negative delay means no answer ever. The answering flag stays set, so further requests
        // only pile up in the buffer, and the client's leaving counts as abandoned.
        if (response.answerDelayMs < 0)
            return;
        if (response.answerDelayMs > 0)
            schedule(response.answerDelayMs, [this] { sendHead(); });
        else
            sendHead();
    }

    void schedule(int ms, std::function<void()> action)
    {
        // One timer serves delay, stall, trickle and flood, as only one of them is waited for at a
        // time; a new action replaces the old one.
        m_timerAction = std::move(action);
        m_timer.start(ms);
    }

    void sendHead()
    {
        if (m_response.headerFlood != HttpsTestServer::HeaderFlood::None) {
            // Only the status line with its line end goes out. The blank line that would finish
            // the head is never sent, so the client keeps reading headers.
            m_socket->write(m_head.left(m_head.indexOf("\r\n") + 2));
            if (m_response.headerFlood == HttpsTestServer::HeaderFlood::OneLine)
                m_socket->write("X-Flood: ");
            floodHeaders();
            return;
        }
        m_socket->write(m_head);
        sendBody();
    }

    // Keeps a little ahead of the client, so the flood is as fast as it reads and never piles up here.
    void floodHeaders()
    {
        static const QByteArray line = "X-Flood: " + QByteArray(1014, 'f') + "\r\n";
        static const QByteArray part(1024, 'f');
        const QByteArray& piece = m_response.headerFlood == HttpsTestServer::HeaderFlood::Lines ? line : part;
        // Counts both plain bytes still to be encrypted and encrypted bytes still to be sent, and
        // tops them up to 256 KiB. The short timer below then returns to the event loop, which
        // does the actual sending.
        while (m_socket->encryptedBytesToWrite() + m_socket->bytesToWrite() < 256 * 1024)
            m_socket->write(piece);
        schedule(1, [this] { floodHeaders(); });
    }

    // Can be left and entered again: m_sent remembers the position, so a timer continues where the
    // last piece ended.
    void sendBody()
    {
        const qint64 limit
            = m_response.cutAfter >= 0 ? qMin<qint64>(m_response.cutAfter, m_body.size()) : m_body.size();
        for (;;) {
            // A stall point at or past the end stalls before the answer is finished or cut.
            if (!m_stalled && m_response.stallAfter >= 0 && m_sent >= qMin(m_response.stallAfter, limit)) {
                // Set before the wait so that the next entry passes this point. A negative stallMs
                // starts no timer, and the answer hangs until the client leaves.
                m_stalled = true;
                if (m_response.stallMs >= 0)
                    schedule(m_response.stallMs, [this] { sendBody(); });
                return;
            }
            if (m_sent >= limit)
                break;
            // The piece ends at the nearest of limit, trickle size and stall point. With 1000
            // bytes, a trickle of 300 and a stall at 500, the positions are 300, 500, then after
            // the stall 800 and 1000.
            qint64 end = limit;
            if (m_response.trickleBytes > 0)
                end = qMin(end, m_sent + m_response.trickleBytes);
            if (!m_stalled && m_response.stallAfter >= 0)
                end = qMin(end, m_response.stallAfter);
            m_socket->write(m_body.constData() + m_sent, end - m_sent);
            m_sent = end;
            // No pause follows the last piece, so the loop goes round once more and can still
            // stall at the end.
            if (m_response.trickleBytes > 0 && m_sent < limit) {
                schedule(m_response.trickleIntervalMs, [this] { sendBody(); });
                return;
            }
        }
        finish();
    }

    void finish()
    {
        m_answering = false;
        if (m_close) {
            // Closes only after the data already written has been sent, so a cut answer arrives up
            // to its cut.
            m_socket->disconnectFromHost();
            return;
        }
        // Serves a request that arrived during the last answer; no new readyRead would come for
        // data already in the buffer.
        handleNext();
    }

    QSslSocket* m_socket;
    int m_number;
    HttpsTestServer::Shared* m_shared;
    QByteArray m_input;
    bool m_answering = false;
    bool m_closeRequested = false;
    bool m_close = false;
    HttpsTestServer::Response m_response;
    QByteArray m_head;
    QByteArray m_body;
    qint64 m_sent = 0;
    bool m_stalled = false;
    QTimer m_timer;
    std::function<void()> m_timerAction;
};

} // namespace

// Lives on the server thread and is the parent of the listening server and of each Connection,
// which lets shutdown() find and delete them all.
class HttpsTestServer::Worker : public QObject {
public:
    explicit Worker(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }

    // Runs on the server thread.
    quint16 listen(const TestCertificates::ServerIdentity& identity, quint16 port)
    {
        if (identity.isNull()) {
            setError(QStringLiteral("No test certificate: %1").arg(TestCertificates::error()));
            return 0;
        }
        // Created inside this call rather than in the constructor, so that it belongs to the
        // server thread, where its signals are handled.
        m_server = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(identity.certificate);
        configuration.setPrivateKey(identity.key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_server->setSslConfiguration(configuration);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // One signal can stand for several waiting sockets, so all are taken. The guarded
            // pointer is read again each round and ends the loop once the server is gone.
            while (QTcpServer* server = m_server) {
                auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection());
                if (!socket)
                    break;
                int number = 0;
                {
                    QMutexLocker lock(&m_shared->mutex);
                    // Numbers start at 1 and are copied into each request, which lets a test see
                    // whether two requests shared a connection.
                    number = ++m_shared->connections;
                }
                new Connection(socket, number, m_shared.get(), this);
            }
        });
        // Port 0 lets the system pick a free one, so the port actually bound is returned. 0 is
        // free to mean failure, as no bound socket reports it.
        if (!m_server->listen(QHostAddress::LocalHost, port)) {
            setError(m_server->errorString());
            delete m_server;
            m_server = nullptr;
            return 0;
        }
        return m_server->serverPort();
    }

    void shutdown()
    {
        // The server goes first so that no new connection can appear. The list of children is then
        // copied, because deleting a child changes the original list.
        delete m_server;
        m_server = nullptr;
        const QList<QObject*> connections = children();
        qDeleteAll(connections);
    }

private:
    void setError(const QString& text)
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->error = text;
    }

    std::shared_ptr<Shared> m_shared;
    QPointer<QSslServer> m_server;
};

HttpsTestServer::Response HttpsTestServer::Response::ok(const QByteArray& body)
{
    Response response;
    response.body = body;
    return response;
}

HttpsTestServer::Response HttpsTestServer::Response::withStatus(int status, const QByteArray& body)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

HttpsTestServer::Response HttpsTestServer::Response::redirect(const QUrl& location, int status)
{
    Response response;
    response.status = status;
    response.headers.append({ "Location", location.toEncoded() });
    return response;
}

QByteArray HttpsTestServer::Request::path() const
{
    // The target "/a?x=1" is split into the path "/a" and the query "x=1"; routes are matched on
    // the path alone.
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QByteArray HttpsTestServer::Request::query() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

bool HttpsTestServer::Request::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpsTestServer::Request::header(const QByteArray& name) const
{
    // HTTP header names ignore case. The first of several equal names wins, and a missing header
    // gives an empty value, which hasHeader() can tell from one sent empty.
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

HttpsTestServer::HttpsTestServer(Certificate certificate)
    : m_shared(std::make_shared<Shared>())
    , m_certificate(certificate)
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("HttpsTestServer"));
    // Has no parent, as moveToThread refuses an object with one; the destructor therefore deletes
    // it by hand.
    m_worker = new Worker(m_shared);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

HttpsTestServer::~HttpsTestServer()
{
    // Waits until the sockets and timers are destroyed on the thread they belong to. It must not
    // run on the server thread, for example from an observer, as it would then wait for itself.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // Deleted only after the thread has ended, so no event can still reach it.
    delete m_worker;
    delete m_thread;
}

bool HttpsTestServer::listen(quint16 port)
{
    // Made here, on the caller's thread, so that openssl never runs on the server thread.
    const TestCertificates::ServerIdentity identity = m_certificate == Certificate::Trusted
        ? TestCertificates::trustedServer()
        : TestCertificates::untrustedServer();
    quint16 result = 0;
    // The lambda may hold references to locals because this call blocks until it has run.
    QMetaObject::invokeMethod(
        m_worker, [&] { result = m_worker->listen(identity, port); }, Qt::BlockingQueuedConnection);
    m_port = result;
    return result != 0;
}

QString HttpsTestServer::errorString() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->error;
}

QUrl HttpsTestServer::url(const QString& path, const QString& host) const
{
    QUrl result;
    result.setScheme(QStringLiteral("https"));
    result.setHost(host);
    result.setPort(m_port);
    // The text is taken as a path only: a question mark in it is encoded, so a query has to be
    // added to the returned URL.
    result.setPath(path);
    return result;
}

QString HttpsTestServer::hostAndPort(const QString& host) const
{
    return host + QLatin1Char(':') + QString::number(m_port);
}

void HttpsTestServer::setRoute(const QByteArray& path, const Response& response)
{
    setRoute(path, QList<Response> { response });
}

void HttpsTestServer::setRoute(const QByteArray& path, const QList<Response>& responses)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->routes.insert(path, responses);
    // Forgets earlier uses, so a replaced script starts from its first answer.
    m_shared->routeUse.remove(path);
}

void HttpsTestServer::setPrefixRoute(const QByteArray& prefix, const Response& response)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->prefixRoutes.insert(prefix, response);
}

void HttpsTestServer::setRequestObserver(std::function<void(const Request&)> observer)
{
    QMutexLocker lock(&m_shared->mutex);
    // Takes effect from the next request; one already being handled may still call the previous
    // observer after this returns.
    m_shared->observer = std::move(observer);
}

QList<HttpsTestServer::Request> HttpsTestServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->log;
}

QList<HttpsTestServer::Request> HttpsTestServer::requests(const QByteArray& path) const
{
    QList<Request> result;
    // Filters a copy, so the lock is not held while the paths are compared.
    for (const Request& request : requests()) {
        if (request.path() == path)
            result.append(request);
    }
    return result;
}

int HttpsTestServer::requestCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return int(m_shared->log.size());
}

bool HttpsTestServer::waitForRequests(int count, int timeoutMs) const
{
    // The caller's events keep flowing while it waits, as with QTest::qWaitFor.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (requestCount() >= count)
            return true;
        // Tested after the count, so a timeout of 0 still gives one check of what has already
        // arrived.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(qMin<qint64>(10, deadline.remainingTime())));
        // processEvents() leaves deferred deletions alone when called outside an event loop, so
        // they are delivered here explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (requestCount() >= count)
            return true;
        // Sleeps at most 10 ms and never past the deadline: with 3 ms left it sleeps 3.
        QThread::msleep(unsigned(qBound(qint64(0), deadline.remainingTime(), qint64(10))));
    }
}

void HttpsTestServer::clearRequests()
{
    QMutexLocker lock(&m_shared->mutex);
    // Only the log is emptied; connection numbers, route positions and the abandoned count go on
    // from where they were.
    m_shared->log.clear();
}

int HttpsTestServer::abandonedConnections() const
{
    QMutexLocker lock(&m_shared->mutex);
    // A running total for the life of the server, so a test that reuses one should compare it with
    // an earlier reading.
    return m_shared->abandoned;
}
