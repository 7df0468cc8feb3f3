/*
 * Decides whether an update manifest, its URLs, an archive entry's path and the files on disk may
 * be used, and reports the outcomes of manifest and file checks through securityEvent.
 * validateManifest() first judges the source URL, then reduces the document to this platform's
 * entry and passes that one object through a chain of checks, where the first refusal ends the
 * run. The manifest record is filled only after the last check. The file checks build on each
 * other: the one for an installed executable looks at its form and then hands over to the hash
 * comparison. Archive paths are judged by text against a folder that is resolved once.
 */
#include "securitymanager.h"

#include "forcedupdatedecision.h"
#include "hashverifier.h"
#include "platformselection.h"
#include "semanticversion.h"

#include <platform/filecontent.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace Security {

namespace {

// The smallest size accepted for an installed executable: 1023 bytes are refused, 1024 go on to
// the header and hash checks.
constexpr qint64 kMinInstalledExecutableBytes = 1024;

// Fixed scrambling key; encodeString and decodeString only need to agree with each other.
constexpr char s_obfKey[] = "Zv7#qP2x!Lm9@kR4tW8";
// sizeof counts the closing NUL as well. Left in, it would become a 20th key byte, and XOR with
// zero would leave every 20th byte of the data unchanged.
constexpr int kObfKeyLength = sizeof(s_obfKey) - 1;
// Stops the build when an edit changes the key's length.
static_assert(kObfKeyLength == 19);

// An absent value and one that is not a string both give an empty text, so the checks treat a
// wrong type like a missing entry.
QString textValue(const QJsonObject& object, const QString& key)
{
    return object.value(key).toString().trimmed();
}

// Expects the scheme in lower case; anything but "https" gets 80. It lets a URL without a port
// compare equal to one that spells out the default port.
int defaultPort(const QString& lowerScheme)
{
    return lowerScheme == QLatin1String("https") ? 443 : 80;
}

// platformKey is the name under which the entry was found, such as "windows-x64" or "win32", so
// only its start is compared. A Windows name needs ".exe" in any case; a Mac name may have no
// space and needs ".app", ".dmg" or no dot at all. Other platforms set no condition.
bool mainExeSuitsPlatform(const QString& name, const QString& platformKey)
{
    const QString key = platformKey.toLower();
    if (key.startsWith(QLatin1String("win")))
        return name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
    if (key.startsWith(QLatin1String("mac")) || key.startsWith(QLatin1String("darwin"))) {
        if (name.contains(QLatin1Char(' ')))
            return false;
        return name.endsWith(QLatin1String(".app"), Qt::CaseInsensitive)
            || name.endsWith(QLatin1String(".dmg"), Qt::CaseInsensitive) || !name.contains(QLatin1Char('.'));
    }
    return true;
}

// Policy durations must be numeric and lie in the range; an absent key passes. Read as 64-bit: an int
// conversion wraps a huge value such as 4294972296 into the range.
bool policyDurationInRange(const QJsonObject& policy, const UpdateCore::ManifestPolicyDuration& duration)
{
    const QString key = QLatin1String(duration.key);
    if (!policy.contains(key))
        return true;
    bool ok = false;
    // The ok flag keeps a text that is no number from passing as 0, while a numeric text such as
    // "30" is judged like the number.
    const qint64 value = policy.value(key).toVariant().toLongLong(&ok);
    return ok && value >= duration.minimum && value <= duration.maximum;
}

// XOR with the same key byte twice gives the original byte back, so this one function serves both
// directions. The key repeats: byte 19 of the data meets key byte 0 again. The length stays the
// same, and an empty array stays empty.
QByteArray scramble(QByteArray bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes.at(i) ^ s_obfKey[i % kObfKeyLength]);
    return bytes;
}

// Why a manifest is refused: the caller's text and the security event, none when empty.
struct Rejection {
    QString text;
    QString event;
};

using Verdict = std::optional<Rejection>;

// The manifest's bytes read as one JSON object, within the size a manifest may have; its entry for
// this platform goes to object and the entry's name to key.
Verdict readPlatformEntry(const QByteArray& manifestBytes, QJsonObject* object, QString* key)
{
    if (manifestBytes.isEmpty())
        return Rejection { QStringLiteral("Empty manifest received"), QString() };
    // Checked before parsing, so an oversized document costs no parser time or memory.
    if (manifestBytes.size() > kMaxManifestBytes)
        return Rejection { QStringLiteral("Manifest too large"),
            QStringLiteral("Manifest size exceeded: ") + QString::number(manifestBytes.size()) };

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Rejection { QStringLiteral("Invalid JSON: ") + parseError.errorString(),
            QStringLiteral("Manifest JSON parse failed") };
    // A root array parses without an error, and object() would then give an empty object; without
    // this test the refusal would name a missing field instead of the real cause.
    if (!document.isObject())
        return Rejection { QStringLiteral("Manifest root must be a JSON object"),
            QStringLiteral("Manifest root is not an object") };
    *object = UpdateCore::selectMergedManifestObjectForCurrentPlatform(document.object(), key);
    return std::nullopt;
}

// Every field the download and the install need is present, and each but the size is a non-empty text.
Verdict checkRequiredFields(const QJsonObject& object, const QString& key)
{
    // The object already carries the shared fields of the root, so a field given only there counts
    // as present. This pass asks only whether the key exists; a null value gets through here and
    // is caught as an empty text by the next loop.
    for (const QString& field : UpdateCore::requiredManifestFields()) {
        if (!object.contains(field))
            return Rejection { QStringLiteral("Missing required field for platform '%1': %2").arg(key, field),
                QStringLiteral("Manifest missing field: ") + field + QStringLiteral(" (platform=") + key
                    + QLatin1Char(')') };
    }
    for (const UpdateCore::ManifestField& required : UpdateCore::manifestFields()) {
        // A number gets its own range check.
        if (!required.required || required.kind != UpdateCore::ManifestField::Kind::Text)
            continue;
        const QString field = QLatin1String(required.key);
        if (textValue(object, field).isEmpty())
            return Rejection { QStringLiteral("Required field for platform '%1' must not be empty: %2").arg(key, field),
                QStringLiteral("Manifest required field is empty: ") + field + QStringLiteral(" (platform=") + key
                    + QLatin1Char(')') };
    }
    return std::nullopt;
}

// Covers U+0000 to U+001F and U+007F to U+009F. Invisible format characters belong to another
// Unicode category and are not matched.
bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Every text the record keeps is plain text: a NUL (raw or escaped) or another control character
// would cut or change a file name, a path or a log line later on.
Verdict checkTextCharacters(const QJsonObject& object, const QString& key)
{
    // Unlike checkRequiredFields(), this loop includes the optional text fields; an absent one
    // reads as an empty text and passes.
    for (const UpdateCore::ManifestField& field : UpdateCore::manifestFields()) {
        const QString name = QLatin1String(field.key);
        if (field.kind == UpdateCore::ManifestField::Kind::Text && hasControlCharacter(textValue(object, name)))
            return Rejection {
                QStringLiteral("Field for platform '%1' must not contain control characters: %2").arg(key, name),
                QStringLiteral("Manifest field holds a control character: ") + name + QStringLiteral(" (platform=")
                    + key + QLatin1Char(')')
            };
    }
    return std::nullopt;
}

// The three digests that the package, the installer and the main executable are checked against.
Verdict checkDigests(const QJsonObject& object)
{
    // An absent digest reads as an empty text and fails the 64-digit pattern, so all three have to
    // be present in full.
    if (!SecurityManager::isValidSha256(textValue(object, QStringLiteral("zip_sha256"))))
        return Rejection { QStringLiteral("Invalid SHA256 hash format in manifest"),
            QStringLiteral("Invalid zip hash format") };
    if (!SecurityManager::isValidSha256(textValue(object, QStringLiteral("installer_sha256"))))
        return Rejection { QStringLiteral("Invalid installer SHA256 hash format in manifest"),
            QStringLiteral("Invalid installer hash format") };
    if (!SecurityManager::isValidSha256(textValue(object, QStringLiteral("main_exe_sha256"))))
        return Rejection { QStringLiteral("Invalid main_exe SHA256 hash format in manifest"),
            QStringLiteral("Invalid main executable hash format") };
    return std::nullopt;
}

// The package size bounds what a download may write; the main executable is a bare file name that suits the
// platform.
Verdict checkPackageShape(const QJsonObject& object, const QString& key)
{
    for (const UpdateCore::ManifestField& field : UpdateCore::manifestFields()) {
        if (field.kind != UpdateCore::ManifestField::Kind::Size)
            continue;
        // Read as 64-bit, so a size beyond the int range is not cut. A value that is no number
        // reads as 0 and is then judged by the field's minimum.
        const qint64 size = object.value(QLatin1String(field.key)).toVariant().toLongLong();
        if (size < field.minimum || size > field.maximum)
            return Rejection { QStringLiteral("Invalid file size in manifest"),
                QStringLiteral("Manifest %1 is outside allowed range").arg(QLatin1String(field.key)) };
    }

    const QString mainExe = textValue(object, QStringLiteral("main_exe"));
    // Any ".." is refused, even inside a name such as "a..b.exe". Both slashes are refused on
    // every host, so the name cannot point into another folder.
    if (mainExe.isEmpty() || mainExe.contains(QLatin1String("..")) || mainExe.contains(QLatin1Char('/'))
        || mainExe.contains(QLatin1Char('\\')))
        return Rejection { QStringLiteral("Invalid main executable name in manifest"),
            QStringLiteral("Manifest main_exe is invalid") };
    if (!mainExeSuitsPlatform(mainExe, key))
        return Rejection { QStringLiteral("Invalid main executable name for platform '%1'").arg(key),
            QStringLiteral("Manifest main_exe has wrong extension for ") + key };
    return std::nullopt;
}

// The offered version and the forced-update floor, each a semantic version, and consistent with each other.
Verdict checkVersions(const QJsonObject& object)
{
    const QString version = textValue(object, QStringLiteral("version"));
    if (!UpdateCore::SemanticVersion::isValid(version))
        return Rejection { QStringLiteral("Invalid semantic version in manifest"),
            QStringLiteral("Manifest version is invalid") };
    const QString forceVersion = textValue(object, QStringLiteral("force_update_version"));
    // An empty text means that the manifest sets no forced-update floor, which is allowed.
    if (!forceVersion.isEmpty() && !UpdateCore::SemanticVersion::isValid(forceVersion))
        return Rejection { QStringLiteral("Invalid force_update_version in manifest"),
            QStringLiteral("Manifest force_update_version is invalid") };
    // The config check writes its own message, which is passed on to the caller as it is.
    QString configError;
    if (!UpdateCore::validateForceUpdateManifestConfig(version, forceVersion, &configError))
        return Rejection { configError, QStringLiteral("Manifest force_update configuration is invalid") };
    return std::nullopt;
}

// The update policy's durations within their ranges and its flag a boolean; an absent entry passes.
Verdict checkUpdatePolicy(const QJsonObject& object)
{
    // Without a policy object this gives an empty one, in which the loops below find nothing to
    // refuse.
    const QJsonObject policy = object.value(QStringLiteral("update_policy")).toObject();
    for (const UpdateCore::ManifestPolicyDuration& duration : UpdateCore::manifestPolicyDurations()) {
        if (!policyDurationInRange(policy, duration))
            return Rejection { QStringLiteral("Invalid %1 in manifest").arg(QLatin1String(duration.key)),
                QStringLiteral("Manifest %1 is outside allowed range").arg(QLatin1String(duration.key)) };
    }
    for (const UpdateCore::ManifestPolicyFlag& flag : UpdateCore::manifestPolicyFlags()) {
        const QString key = QLatin1String(flag.key);
        // The type is checked strictly: the text "true" and the number 1 are both refused.
        if (flag.mustBeBoolean && policy.contains(key) && !policy.value(key).isBool())
            return Rejection { QStringLiteral("Invalid %1 in manifest").arg(key),
                QStringLiteral("Manifest %1 must be a boolean").arg(key) };
    }
    return std::nullopt;
}

} // namespace

SecurityManager::SecurityManager(QObject* parent)
    : QObject(parent)
{
}

// On refusal error holds the reason and manifest is left untouched; on success error is not
// written. manifest may be null when only the verdict is wanted. The order of the checks matters
// at the start: the later ones need the object and key that readPlatformEntry() fills in.
bool SecurityManager::validateManifest(
    const QByteArray& manifestBytes, const QUrl& sourceUrl, QString& error, AppManifest* manifest)
{
    // Returns false in every case, so a failed check can leave the method in one statement.
    const auto refuse = [&](const Rejection& rejection) {
        error = rejection.text;
        if (!rejection.event.isEmpty())
            emit securityEvent(rejection.event);
        return false;
    };

    // The source URL is compared with itself, so the host, scheme and port comparisons hold
    // trivially and only the rules for a single URL count. This comes before the bytes are looked
    // at. The method writes error itself, so only the event is added here.
    if (!isTrustedUpdateUrl(sourceUrl, sourceUrl, error)) {
        emit securityEvent(QStringLiteral("Manifest source URL rejected"));
        return false;
    }
    QJsonObject object;
    QString key;
    if (const Verdict rejected = readPlatformEntry(manifestBytes, &object, &key))
        return refuse(*rejected);
    if (const Verdict rejected = checkRequiredFields(object, key))
        return refuse(*rejected);
    if (const Verdict rejected = checkTextCharacters(object, key))
        return refuse(*rejected);

    // The package comes from the host, scheme and port the manifest was fetched from.
    const QString zipUrlText = textValue(object, QStringLiteral("zip_url"));
    // The URL must be complete: a relative one such as "app.zip" has no scheme and is refused, not
    // resolved against the source.
    if (!isTrustedUpdateUrl(QUrl(zipUrlText, QUrl::TolerantMode), sourceUrl, error)) {
        emit securityEvent(QStringLiteral("Invalid manifest URL: ") + zipUrlText);
        return false;
    }

    if (const Verdict rejected = checkDigests(object))
        return refuse(*rejected);
    if (const Verdict rejected = checkPackageShape(object, key))
        return refuse(*rejected);
    if (const Verdict rejected = checkVersions(object))
        return refuse(*rejected);
    if (const Verdict rejected = checkUpdatePolicy(object))
        return refuse(*rejected);

    emit securityEvent(QStringLiteral("Manifest validation passed (platform=") + key + QLatin1Char(')'));
    // Filled from the very object that passed the checks, not from a second reading of the bytes.
    if (manifest)
        *manifest = ManifestParser::fromPlatformEntry(object, key);
    return true;
}

// First judges url alone, then compares it with reference. error is written only on refusal.
bool SecurityManager::isTrustedUpdateUrl(const QUrl& url, const QUrl& reference, QString& error)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host(QUrl::FullyDecoded).isEmpty()) {
        error = QStringLiteral("Invalid update URL");
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        error = QStringLiteral("Only HTTPS update URLs are allowed");
        return false;
    }
    // Plain http gets a message and an event of its own, while other schemes such as ftp have
    // already been turned away above. From here on scheme is "https".
    if (scheme == QLatin1String("http")) {
        error = QStringLiteral("Insecure update transport was blocked. HTTPS is required.");
        emit securityEvent(QStringLiteral("Blocked insecure update transport"));
        return false;
    }
    if (url.hasFragment() || !url.userName(QUrl::FullyDecoded).isEmpty()
        || !url.password(QUrl::FullyDecoded).isEmpty()) {
        error = QStringLiteral("Update URL must not contain embedded credentials or fragments");
        return false;
    }
    // An invalid reference, which includes an empty QUrl, skips the comparison and leaves the
    // checks on url alone.
    if (reference.isValid()) {
        const QString referenceHost = reference.host(QUrl::FullyDecoded);
        // Host names ignore case. They must be equal as a whole, so a subdomain of the manifest's
        // host is refused.
        if (!referenceHost.isEmpty() && referenceHost.compare(url.host(QUrl::FullyDecoded), Qt::CaseInsensitive) != 0) {
            error = QStringLiteral("Update URL host does not match manifest host");
            return false;
        }
        const QString referenceScheme = reference.scheme().toLower();
        if (!referenceScheme.isEmpty() && referenceScheme != scheme) {
            error = QStringLiteral("Update URL scheme does not match manifest scheme");
            return false;
        }
        // A port left out counts as the scheme's default: no port and 443 agree under https, while
        // no port and 8443 do not.
        if (url.port(defaultPort(scheme)) != reference.port(defaultPort(referenceScheme))) {
            error = QStringLiteral("Update URL port does not match manifest port");
            return false;
        }
    }
    return true;
}

// Resolves targetDir anew on each call; to judge many entries of one archive, keep a single
// ExtractFolderCheck instead.
bool SecurityManager::isSafeExtractPath(const QString& entry, const QString& targetDir)
{
    return ExtractFolderCheck(targetDir).isSafe(entry);
}

ExtractFolderCheck::ExtractFolderCheck(const QString& targetDir)
    : m_target(QDir(targetDir).absolutePath()) // the working folder is read once, not per entry
{
    const QDir target(targetDir);
    m_base = target.canonicalPath();
    // canonicalPath() is empty for a folder that does not exist yet, so the plain absolute path
    // takes its place.
    if (m_base.isEmpty())
        m_base = target.absolutePath();
    m_base = QDir::cleanPath(m_base);
    // The closing slash keeps a sibling with the same start out: with base "C:/stage", the path
    // "C:/stage2/a.txt" does not begin with "C:/stage/". A drive root such as "C:/" already ends
    // in a slash and gets no second one.
    m_prefix = m_base.endsWith(QLatin1Char('/')) ? m_base : m_base + QLatin1Char('/');
}

// Nothing is created or opened here. The entry is first refused by its text, then joined to the
// target folder and compared with the base.
bool ExtractFolderCheck::isSafe(const QString& entry) const
{
    // Every control character (DEL and the C1 controls too), not only those Windows refuses.
    static const QRegularExpression badChars(QStringLiteral("[<>:\"|?*\\x00-\\x1f\\x7f-\\x9f]"));

    // Archive entries follow Windows rules on every host: a backslash separates folders.
    QString path = QDir::fromNativeSeparators(entry);
    // fromNativeSeparators() converts backslashes only on Windows; this line does it on other
    // hosts.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    // The ".." test also refuses harmless names such as "a..b.txt". The colon rules out drive
    // letters like "C:x" and NTFS stream names like "a.txt:s".
    if (path.contains(QLatin1String("..")) || path.contains(QLatin1Char(':')))
        return false;

    const QString fullPath = QDir::cleanPath(QFileInfo(m_target.filePath(path)).absoluteFilePath());
    // Equality covers an entry such as "./", which resolves to the folder itself. Case is ignored,
    // as Windows file names do.
    const bool inside
        = fullPath.compare(m_base, Qt::CaseInsensitive) == 0 || fullPath.startsWith(m_prefix, Qt::CaseInsensitive);
    // The characters are tested in the entry's own path, not in fullPath, whose drive colon on
    // Windows would match every time.
    return inside && !badChars.match(path).hasMatch();
}

// Accepts upper and lower case digits; verifyDownloadedFile() lowers the expected text before it
// compares.
bool SecurityManager::isValidSha256(const QString& text)
{
    static const QRegularExpression hashRegex(QStringLiteral("^[a-fA-F0-9]{64}$"));
    return hashRegex.match(text).hasMatch();
}

bool SecurityManager::verifyDownloadedFile(const QString& filePath, const QString& expectedSha256)
{
    // A missing hash is a failure here. A caller for whom the hash is optional has to test for
    // that first, as verifyInstalledExecutable() does.
    if (expectedSha256.isEmpty()) {
        emit securityEvent(QStringLiteral("No hash provided for verification"));
        return false;
    }
    // Empty when the file cannot be opened or read to its end.
    const QString actual = HashVerifier::computeSha256(filePath);
    if (actual.isEmpty()) {
        emit securityEvent(QStringLiteral("Cannot open file for verification: ") + filePath);
        return false;
    }
    // Only the expected text is lowered, so the comparison relies on computeSha256() giving
    // lower-case digits.
    if (actual != expectedSha256.toLower()) {
        emit securityEvent(QStringLiteral("Hash mismatch for ") + filePath);
        return false;
    }
    emit securityEvent(QStringLiteral("File hash verified successfully: ") + filePath);
    return true;
}

// The cheap checks come first and the hash, which reads the whole file, comes last. Each refusal
// emits an event with its reason, since the return value tells only yes or no.
bool SecurityManager::verifyInstalledExecutable(
    const QString& filePath, const QString& expectedName, const QString& expectedSha256)
{
    const QFileInfo info(filePath);
    // A folder under the executable's name is no executable.
    if (!info.exists() || !info.isFile()) {
        emit securityEvent(QStringLiteral("Installed executable not found: ") + filePath);
        return false;
    }
    // An empty expectedName accepts any file name; otherwise only the case may differ.
    if (!expectedName.isEmpty() && info.fileName().compare(expectedName, Qt::CaseInsensitive) != 0) {
        emit securityEvent(QStringLiteral("Installed executable name mismatch"));
        return false;
    }
    if (info.size() < kMinInstalledExecutableBytes) {
        emit securityEvent(QStringLiteral("Installed executable is unexpectedly small"));
        return false;
    }
    // The expected name decides whether a Windows header is required, and the file's own suffix
    // stands in when none is given. Names without ".exe" skip the header check.
    const bool checkHeader = expectedName.isEmpty()
        ? info.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0
        : expectedName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
    if (checkHeader) {
        // Only a regular file is read: a FIFO or device swapped in never holds the run.
        std::string prefix;
        // Four bytes are enough for both signatures below: "MZ" takes two and the ELF mark four.
        // Any result but 0 is a failed read.
        if (Platform::readFilePrefix(filePath.toStdWString(), 4, &prefix) != 0) {
            emit securityEvent(QStringLiteral("Installed executable could not be opened: ") + filePath);
            return false;
        }
        const QByteArray head = QByteArray::fromStdString(prefix);
        // Only the signature at the start of a Windows executable is compared. On Linux the ELF
        // mark passes too; its literal is written in two pieces because the E would otherwise be
        // read as a further digit of the hex escape.
        bool headerOk = head.startsWith("MZ");
#ifdef Q_OS_LINUX
        // The host's own executables stand in for Windows images here.
        headerOk = headerOk
            || head
                == QByteArrayLiteral("\x7f"
                                     "ELF");
#endif
        if (!headerOk) {
            emit securityEvent(QStringLiteral("Installed executable PE header is invalid"));
            return false;
        }
    }
    // Without a hash the file passes on the checks above, and an event records that. With one, a
    // mismatch gives two events: one from verifyDownloadedFile() and the one here.
    if (expectedSha256.isEmpty()) {
        emit securityEvent(QStringLiteral("Installed executable hash was not provided; structural checks only"));
    } else if (!verifyDownloadedFile(filePath, expectedSha256)) {
        emit securityEvent(QStringLiteral("Installed executable hash validation failed"));
        return false;
    }
    emit securityEvent(QStringLiteral("Installed executable verified: ") + filePath);
    return true;
}

// The result is raw bytes and may contain NUL, so it has to be kept as a QByteArray with its
// length, not as a C string.
QByteArray SecurityManager::encodeString(const QString& text)
{
    return scramble(text.toUtf8());
}

// Applies the same XOR again and reads the result as UTF-8. Bytes that encodeString() did not
// produce may come out as replacement characters; no error is reported.
QString SecurityManager::decodeString(const QByteArray& bytes)
{
    return QString::fromUtf8(scramble(bytes));
}

} // namespace Security
