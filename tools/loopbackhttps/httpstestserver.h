#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;

// An HTTPS/1.1 server on 127.0.0.1 for network tests and the local update endpoint, running in a
// thread of its own so that a test may block its own thread (a synchronous download, a sleep hook)
// while the server answers. Its certificate is signed by the test CA (see testcertificates.h),
// which the sandbox puts in the machine trust store, so clients verify it as they would a real
// server. Each path is scripted with one answer or a sequence of answers (the last one repeats);
// every request is logged with its headers. Unknown paths get the answer of the longest matching
// prefix route, else a 404.
class HttpsTestServer {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    enum class Certificate {
        Trusted, // signed by the test CA
        Untrusted, // self-signed; no trust store holds it
    };

    enum class RangeMode {
        Ignore, // always the whole body with the scripted status
        Honour, // "Range: bytes=N-[M]" on a 200 gives 206 with the slice (416 past the end)
        WrongStart, // a ranged request gets 206 whose Content-Range and body start at wrongRangeStart
    };

    enum class HeaderFlood {
        None,
        Lines, // after the status line, header lines without end
        OneLine, // after the status line, one header line without end
    };

    struct Response {
        int status = 200;
        Headers headers; // sent after Content-Length and Content-Range, in this order
        QByteArray body;
        RangeMode range = RangeMode::Ignore;
        qint64 wrongRangeStart = 0;
        qint64 contentLength = -1; // the Content-Length to declare; -1: the true length, -2: none
        qint64 cutAfter = -1; // close the connection after this many body bytes
        qint64 stallAfter = -1; // stop sending after this many body bytes ...
        int stallMs = -1; // ... for this long (-1: until the client goes away)
        int answerDelayMs = 0; // wait before the status line (-1: never answer)
        qint64 trickleBytes = 0; // send the body in pieces of this size ...
        int trickleIntervalMs = 0; // ... with this pause between them
        bool closeConnection = false; // "Connection: close", then close
        HeaderFlood headerFlood = HeaderFlood::None; // sent until the client goes away

        static Response ok(const QByteArray& body);
        static Response withStatus(int status, const QByteArray& body = QByteArray());
        // A redirect to any address (another port, plain http): status and "Location".
        static Response redirect(const QUrl& location, int status = 302);
    };

    struct Request {
        int connection = 0; // the TCP connection it came on, numbered from 1 in order of acceptance
        QByteArray method;
        QByteArray target; // as sent: path and query
        Headers headers; // in the order sent
        QByteArray body;

        QByteArray path() const;
        QByteArray query() const;
        bool hasHeader(const QByteArray& name) const; // without regard to case
        QByteArray header(const QByteArray& name) const;
    };

    explicit HttpsTestServer(Certificate certificate = Certificate::Trusted);
    ~HttpsTestServer();

    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port); false with errorString() on failure.
    bool listen(quint16 port = 0);
    quint16 port() const { return m_port; }
    QString errorString() const;
    // "https://<host>:<port><path>"
    QUrl url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const;
    // "<host>:<port>", an endpoint setting's form.
    QString hostAndPort(const QString& host = QStringLiteral("127.0.0.1")) const;

    void setRoute(const QByteArray& path, const Response& response);
    void setRoute(const QByteArray& path, const QList<Response>& responses);
    // An answer for every path that starts with the prefix and has no route of its own.
    void setPrefixRoute(const QByteArray& prefix, const Response& response);
    // Called on the server thread for every request, once it is logged and before it is answered.
    void setRequestObserver(std::function<void(const Request&)> observer);

    QList<Request> requests() const;
    QList<Request> requests(const QByteArray& path) const;
    int requestCount() const;
    // Processes the calling thread's events until that many requests arrived; false on time-out.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();
    // Connections the server saw closed by the client before their answer was complete.
    int abandonedConnections() const;

    struct Shared; // state shared with the server thread

private:
    std::shared_ptr<Shared> m_shared;
    QThread* m_thread = nullptr;
    class Worker;
    Worker* m_worker = nullptr;
    quint16 m_port = 0;
    Certificate m_certificate;
};
