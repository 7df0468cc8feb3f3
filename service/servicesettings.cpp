#include "servicesettings.h"

#include "securitymanager.h"
#include "updaterpolicy.h"

#ifndef ZENTROVA_MANIFEST_URL_SCRAMBLED
#error "ZENTROVA_MANIFEST_URL_SCRAMBLED must be defined by the build"
#endif

QByteArray builtInManifestUrlScrambled()
{
    return QByteArrayLiteral(ZENTROVA_MANIFEST_URL_SCRAMBLED);
}

QString builtInManifestUrl()
{
    return Security::SecurityManager::decodeString(QByteArray::fromHex(builtInManifestUrlScrambled()));
}

QString manifestUrlSetting()
{
    const QString policy = UpdateCore::readUpdaterPolicyValue(UpdateCore::kManifestUrlPolicyValue);
    return policy.isEmpty() ? builtInManifestUrl() : policy;
}
