#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace UpdateCore {

// Which object of an update manifest describes this machine. Pure functions of the document and of the
// CPU architecture; nothing is logged and nothing fails.

// Supplies the CPU architecture text in QSysInfo::currentCpuArchitecture() form. An empty hook restores
// the built-in default (what Qt reports for this machine).
using CpuArchitectureHook = std::function<QString()>;
void setCpuArchitectureHook(CpuArchitectureHook hook);

// Always "windows": the product ships for Windows only.
QString currentPlatformKey();
// "x64", "arm64", "x86", or the lower-cased architecture text itself.
QString currentArchKey();
// currentArchKey() as UTF-8, sent as the "X-Client-Arch" request header.
QByteArray clientArchHeader();

QList<QString> platformManifestCandidates(const QString& platform, const QString& arch);

// The object for this platform and architecture; selectedKey (optional) names where it was found.
QJsonObject selectManifestObjectForCurrentPlatform(const QJsonObject& root, QString* selectedKey = nullptr);
// Fills the shared fields the selected object lacks from the root; an empty selection stays empty.
QJsonObject mergeSharedManifestFields(const QJsonObject& root, QJsonObject selected);
QJsonObject selectMergedManifestObjectForCurrentPlatform(const QJsonObject& root, QString* selectedKey = nullptr);

} // namespace UpdateCore
