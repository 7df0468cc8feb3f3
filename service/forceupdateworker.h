#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

// Set by the service control handler on its own thread when the service is asked to stop or the
// machine shuts down; it only ever goes from false to true.
extern std::atomic_bool g_serviceStopRequested;

// The error text of a step that ends because of a stop, also logged as it stands.
inline const QString kServiceStoppingError = QStringLiteral("The update service is stopping.");

// Hosts the forced-update run of the service program.
class ForceUpdateWorker : public QObject {
    Q_OBJECT

public:
    explicit ForceUpdateWorker(QObject* parent = nullptr);

    // True once this worker or the whole service was asked to stop.
    bool isStopRequested() const;
    // The stop test handed to every cancellable step of a run.
    std::function<bool()> stopTest() const;

    // Fetches the update manifest from the manifest URL setting with up to four attempts. A non-empty
    // result is the body, and finalUrl names where it came from after redirects; an empty result is a
    // failure described by error (empty only for an empty body). A body over the manifest size limit
    // is cut after one byte more than the limit and handed on, so validation refuses it.
    QByteArray downloadManifest(QString* finalUrl, QString* error);

    // Sleeps in slices of at most 100 ms, polling the stop test before each; false when it stopped
    // early or a stop is pending at the end (even for 0 ms), true otherwise.
    static bool interruptibleSleep(int durationMs, const std::function<bool()>& stopTest);

    // A reply that the server closed after sending it whole: a non-empty body, a 2xx or no status,
    // and a Content-Length above 0 equal to the body size.
    static bool isCompleteAfterRemoteClose(
        QNetworkReply::NetworkError error, int httpStatus, const QByteArray& contentLength, qint64 bodySize);

    // Test hooks; empty means the built-in behaviour.
    std::function<bool(int milliseconds, const std::function<bool()>& stopTest)> pauseHook; // between attempts
    std::function<int()> transferTimeoutHook; // ms without progress that end an attempt

public slots:
    // Asks the running step to end at its next stop check.
    void stop();

private:
    bool stopRequested = false;
};
