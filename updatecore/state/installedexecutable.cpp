/*
 * Decides whether a file on disk can pass as one of the product's executables, and reads its
 * four-part file version. The checks run in order: kind of file, image header through an open
 * handle, then the version resource by path, with a SHA-256 comparison added for components. The
 * first failure ends the run and leaves one message. The resource can only reject a file by what
 * it says: a file that has none passes on its header alone.
 */
#include "installedexecutable.h"

#include "hashverifier.h"
#include "operationerror.h"
#include "regularfileread.h"

#include <platform/errors.h>
#include <platform/executableimage.h>
#include <platform/filecontent.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace UpdateCore {
namespace {

const QString kProductIdentity = QStringLiteral("Zentrova");

// Keeps only letters and digits, in lower case, so that spacing, punctuation and case cannot spoil
// a match: "Zentrova - Updater 2" becomes "zentrovaupdater2".
QString normalizedIdentityToken(const QString& text)
{
    QString token;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        const bool asciiLetterOrDigit
            = (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9');
        // A QChar is one UTF-16 unit, so a character beyond the basic plane arrives as two
        // surrogates and both are dropped. Other non-ASCII letters and digits are kept.
        if (asciiLetterOrDigit || (unit >= 128 && !c.isSurrogate() && c.isLetterOrNumber()))
            token.append(c.toLower());
    }
    return token;
}

bool metadataContainsIdentity(const QString& metadata, const QString& identity)
{
    const QString haystack = normalizedIdentityToken(metadata);
    const QString needle = normalizedIdentityToken(identity);
    // An empty needle would be contained in every text, so both sides must have something left
    // after the reduction.
    return !haystack.isEmpty() && !needle.isEmpty() && haystack.contains(needle);
}

uint16_t word(std::string_view bytes, size_t offset)
{
    // Little-endian: bytes 09 04 give 0x0409. The casts to uint8_t stop a byte above 0x7F from
    // being sign-extended, and the caller must make sure that offset + 1 is inside the bytes.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

QString versionString(const std::vector<uint8_t>& resource, const QString& table, const QString& key)
{
    Platform::VersionValue value;
    const QString block = QStringLiteral("\\StringFileInfo\\%1\\%2").arg(table, key);
    if (!Platform::queryVersionValue(resource, block.toStdWString(), &value))
        return QString();
    return QString::fromStdWString(Platform::versionValueText(value)).trimmed();
}

// The identity and file name rules on a version resource.
bool versionMetadataMatches(const std::vector<uint8_t>& resource, const QString& absolutePath)
{
    Platform::VersionValue translation;
    // The string table is named after the translation entry, so without its four bytes no string
    // can be looked up and nothing contradicts the identity.
    if (!Platform::queryVersionValue(resource, L"\\VarFileInfo\\Translation", &translation) || translation.length < 4
        || translation.bytes.size() < 4)
        return true;
    // A table name is eight hex digits, language then code page, so each word is padded to four:
    // 0x0409 and 0x04B0 give "040904b0". Only the first translation pair is used.
    const auto hexWord = [&translation](size_t offset) {
        return QString::number(word(translation.bytes, offset), 16).rightJustified(4, QLatin1Char('0'));
    };
    const QString table = hexWord(0) + hexWord(2);
    const QString companyName = versionString(resource, table, QStringLiteral("CompanyName"));
    const QString productName = versionString(resource, table, QStringLiteral("ProductName"));
    const QString fileDescription = versionString(resource, table, QStringLiteral("FileDescription"));
    const QString originalFilename = versionString(resource, table, QStringLiteral("OriginalFilename"));

    // One matching field of the two is enough. A description "Setup" beside the product name
    // "Zentrova" passes, while "Setup" with no product name is refused.
    const bool primaryPresent = !productName.isEmpty() || !fileDescription.isEmpty();
    const bool primaryMatch = metadataContainsIdentity(productName, kProductIdentity)
        || metadataContainsIdentity(fileDescription, kProductIdentity);
    if (primaryPresent && !primaryMatch)
        return false;
    // With primaryMatch false, this point is reached only when product name and description are
    // both empty, so the company name decides alone. When that is empty too, the file name rule
    // still applies.
    if (!companyName.isEmpty() && !primaryMatch && !metadataContainsIdentity(companyName, kProductIdentity))
        return false;

    if (originalFilename.isEmpty())
        return true;
    // The recorded name may carry a Windows folder; "\" separates on every host.
    const QFileInfo recorded(QString(originalFilename).replace(QLatin1Char('\\'), QLatin1Char('/')));
    const QFileInfo actual(absolutePath);
    // The second comparison ignores the last extension, so a recorded "Zentrova.exe" also accepts
    // "zentrova.new" on disk.
    return actual.fileName().compare(recorded.fileName(), Qt::CaseInsensitive) == 0
        || actual.completeBaseName().compare(recorded.completeBaseName(), Qt::CaseInsensitive) == 0;
}

} // namespace

bool validateInstalledExecutableFile(const QString& path, QString* error)
{
    if (error)
        error->clear();
    const QFileInfo info(path);
    // isFile() follows a link to its target and would accept it, so isSymLink() has to be asked
    // separately.
    if (!info.exists() || !info.isFile() || info.isSymLink()) {
        setError(error,
            QStringLiteral("The executable is missing, not a regular file, or is a symbolic link: %1")
                .arg(QDir::toNativeSeparators(path)));
        return false;
    }

    const QString absolutePath = info.absoluteFilePath();
    const QString nativePath = QDir::toNativeSeparators(absolutePath);
    // Opened as itself: a link swapped in after the check above is refused, never followed.
    QFile file;
    if (const uint32_t openResult = openRegularFileForReading(absolutePath, &file, Platform::FinalLink::Refuse)) {
        setError(error,
            QStringLiteral("Windows could not read the executable for validation: %1\n%2")
                .arg(nativePath, QString::fromStdWString(Platform::systemMessage(openResult))));
        return false;
    }

    // A short read counts as failure, so a file that ends inside its headers is not judged on a
    // partly filled buffer. The lambda refers to the local file and must not be used after
    // close().
    const Platform::ImageReader read = [&file](uint64_t offset, void* buffer, size_t count) {
        if (!file.seek(static_cast<qint64>(offset)))
            return false;
        return file.read(static_cast<char*>(buffer), static_cast<qint64>(count)) == static_cast<qint64>(count);
    };
    const bool headerValid = Platform::hasValidExecutableImageHeader(static_cast<uint64_t>(file.size()), read);
    file.close();
    if (!headerValid) {
        setError(
            error, QStringLiteral("The executable does not contain a valid Windows PE header: %1").arg(nativePath));
        return false;
    }

    // Size 0 is taken to mean that there is no version resource, which leaves nothing to compare.
    if (Platform::versionResourceSize(nativePath.toStdWString(), Platform::FinalLink::Refuse) == 0)
        return true;
    std::vector<uint8_t> resource;
    // A resource that has a size but cannot be read is refused with the same message as one that
    // names another product.
    if (Platform::readVersionResource(nativePath.toStdWString(), &resource, Platform::FinalLink::Refuse)
            != Platform::Error::Success
        || !versionMetadataMatches(resource, absolutePath)) {
        setError(error,
            QStringLiteral("The executable version metadata does not match the Zentrova product identity: %1")
                .arg(nativePath));
        return false;
    }
    return true;
}

bool looksLikeValidInstalledExecutable(const QString& path)
{
    return validateInstalledExecutableFile(path);
}

bool validateUpdaterComponentBinary(const QString& path, const QString& expectedSha256, QString* error)
{
    if (error)
        error->clear();
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.isSymLink()) {
        setError(
            error, QStringLiteral("The updater component binary is missing: %1").arg(QDir::toNativeSeparators(path)));
        return false;
    }
    // The inner reason is collected separately, so that the message can name the component first
    // and append the reason on its own line.
    QString inner;
    if (!validateInstalledExecutableFile(info.absoluteFilePath(), &inner)) {
        QString text = QStringLiteral("The updater component binary is not a trusted Windows executable: %1")
                           .arg(QDir::toNativeSeparators(path));
        if (!inner.isEmpty())
            text += QStringLiteral("\n%1").arg(inner);
        setError(error, text);
        return false;
    }
    const QString expected = expectedSha256.trimmed();
    // A blank hash means that the caller has none to compare, and the image and identity checks
    // are then the whole test.
    if (expected.isEmpty())
        return true;
    const QString actual = HashVerifier::computeSha256(info.absoluteFilePath());
    // An empty result from computeSha256 counts as a mismatch. Hex digits may be in either case.
    if (actual.isEmpty() || actual.compare(expected, Qt::CaseInsensitive) != 0) {
        setError(error,
            QStringLiteral("The updater component binary hash does not match the trusted deployment "
                           "payload: %1")
                .arg(QDir::toNativeSeparators(path)));
        return false;
    }
    return true;
}

QString componentFileVersion(const QString& path)
{
    const std::wstring nativePath = QDir::toNativeSeparators(path).toStdWString();
    if (Platform::versionResourceSize(nativePath) == 0)
        return QString();
    std::vector<uint8_t> resource;
    if (Platform::readVersionResource(nativePath, &resource) != Platform::Error::Success)
        return QString();
    Platform::VersionValue fixed;
    // The root block is the VS_FIXEDFILEINFO structure, 52 bytes long. Checking the full length
    // keeps the offsets read below inside the buffer.
    if (!Platform::queryVersionValue(resource, L"\\", &fixed) || fixed.length < 52 || fixed.bytes.size() < 52)
        return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QString::number(word(fixed.bytes, 10)), QString::number(word(fixed.bytes, 8)),
            QString::number(word(fixed.bytes, 14)), QString::number(word(fixed.bytes, 12)));
}

} // namespace UpdateCore
