#pragma once

#include "httpstestserver.h"

#include <QFile>
#include <QString>

#include <memory>
#include <string>
#include <vector>

// The publisher's update endpoint on 127.0.0.1 for the demo and the end-to-end tests: the
// manifest, the package it names (zipped from a product tree when the endpoint starts) and the
// lifecycle tracking requests, over HTTPS with a certificate of its own test CA.
class UpdateEndpoint {
public:
    struct Settings {
        QString dataFolder; // certificates, package, manifest and request logs
        QString tree; // the package's content
        QString appName = QStringLiteral("Zentrova");
        QString mainExe = QStringLiteral("Zentrova.exe");
        QString version = QStringLiteral("1.1.0");
        QString forceUpdateVersion = QStringLiteral("1.1.0");
        // Policy values written into the manifest's "update_policy"; -1 / empty leave one out.
        int gracePeriodMs = -1;
        int closeTimeoutMs = -1;
        QString allowForceTerminate; // "true", "false" or empty
        QString notifyUser;
        QString closeRunningApp;
        QString restartRequired;
        quint16 port = 0;
        bool corruptPackage = false; // serve a package whose bytes differ from the manifest's hash
        qint64 trickleBytes = 0; // serve the package in pieces of this size ...
        int trickleIntervalMs = 0; // ... with this pause between them
        bool down = false; // take a port, then serve nothing on it
        bool writePolicy = true; // the machine policy values that point the updater here
    };

    explicit UpdateEndpoint(const Settings& settings);
    ~UpdateEndpoint();

    // Makes the certificates, trusts the CA, builds the package and the manifest, listens and
    // writes "endpoint.json" and the policy. False with a sentence in error.
    bool start(QString* error);
    // Puts back the policy values that start() replaced (removes those it added), unless something
    // else changed them since. False with a sentence in error.
    bool restorePolicy(QString* error);

    QString manifestUrl() const;
    QString trackingEndpoint() const;

private:
    bool buildPackage(QString* error);
    QByteArray manifest() const;
    bool writePolicyValues(QString* error);
    bool writeDescription(QString* error) const;
    void record(const HttpsTestServer::Request& request);

    Settings m_settings;
    std::unique_ptr<HttpsTestServer> m_server;
    quint16 m_port = 0;
    QString m_packageName;
    QByteArray m_package;
    QString m_packageSha256;
    QString m_mainExeSha256;
    // Each policy value as start() found it (absent when not found), while it is replaced.
    struct ReplacedValue {
        const wchar_t* name = nullptr;
        bool existed = false;
        std::wstring previous;
        std::wstring written;
    };
    std::vector<ReplacedValue> m_replacedPolicy;
};
