/*
 * Settles which manifest URL is used, logs the choice and words the refusal of a URL that fails
 * the download's check. manifestUrlSetting picks the policy value or the built-in URL, and its
 * result carries URL and source together to the other functions. Choosing does not check the URL;
 * manifestUrlRefusal does that as a separate step.
 */
#include "servicesettings.h"

#include "securitymanager.h"
#include "updatelogger.h"
#include "updaterpolicy.h"

#include <QUrl>

#ifndef ZENTROVA_MANIFEST_URL_SCRAMBLED
#error "ZENTROVA_MANIFEST_URL_SCRAMBLED must be defined by the build"
#endif

namespace {

// The check the manifest download applies, with the URL as its own reference; empty when it passes.
QString urlCheckRefusal(const QString& url)
{
    Security::SecurityManager checker;
    QString error;
    if (checker.isTrustedUpdateUrl(QUrl(url), QUrl(url), error))
        return QString();
    // An empty result means the URL passed, so a refusal without a text must get one here.
    return error.isEmpty() ? QStringLiteral("The manifest URL is not trusted.") : error;
}

} // namespace

QByteArray builtInManifestUrlScrambled()
{
    return QByteArrayLiteral(ZENTROVA_MANIFEST_URL_SCRAMBLED);
}

QString builtInManifestUrl()
{
    return Security::SecurityManager::decodeString(QByteArray::fromHex(builtInManifestUrlScrambled()));
}

ManifestUrlSetting manifestUrlSetting()
{
    const UpdateCore::UpdaterPolicyValue policy = UpdateCore::readUpdaterPolicy(UpdateCore::kManifestUrlPolicyValue);
    ManifestUrlSetting setting;
    if (policy.isSet && policy.problem.isEmpty()) {
        // Used as the administrator wrote it: one the download refuses is reported with its source,
        // never swapped for another endpoint.
        setting.url = policy.text;
        setting.source = QStringLiteral("policy");
        return setting;
    }
    if (policy.isSet) {
        setting.ignoredPolicyValue = policy.text;
        setting.ignoredPolicyReason = policy.problem;
    }
    setting.url = builtInManifestUrl();
    setting.source = QStringLiteral("built-in");
    return setting;
}

void logManifestUrlSetting(const ManifestUrlSetting& setting)
{
    // The reason is tested, not the value, because a blank policy value is ignored too.
    if (!setting.ignoredPolicyReason.isEmpty())
        UpdateCore::UpdateLogger::log(QStringLiteral("manifest url policy value ignored | value=%1 | reason=%2")
                                          .arg(setting.ignoredPolicyValue, setting.ignoredPolicyReason));
    UpdateCore::UpdateLogger::log(
        QStringLiteral("manifest url in use | url=%1 | source=%2").arg(setting.url, setting.source));
}

QString manifestUrlRefusal(const ManifestUrlSetting& setting)
{
    const QString refusal = urlCheckRefusal(setting.url);
    if (refusal.isEmpty())
        return QString();
    // One arg call fills all three places, so a "%20" inside the URL is not taken for a
    // placeholder.
    return QStringLiteral("%1 (the %2 manifest URL \"%3\")").arg(refusal, setting.source, setting.url);
}
