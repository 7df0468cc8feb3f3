/*
 * Wraps registry reads and writes so that callers deal in Qt strings, status codes and ready-made
 * messages. Each call opens its own key, so nothing stays open between calls. Reads treat an
 * absent value as a success with an empty or zero result and return a nonzero code only for real
 * trouble. Writes create the key when needed and describe a failure in the optional error string.
 */
#include "registryaccess.h"

#include "operationerror.h"

#include <platform/errors.h>

#include <QDir>

namespace UpdateCore {

using Platform::RegistryHive;
using Platform::RegistryKey;

// Everything but LocalMachine maps to the user's hive, so an unknown scope reads and writes there.
RegistryHive scopeHive(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
}

RegistryHive otherHive(RegistryHive hive)
{
    return hive == RegistryHive::LocalMachine ? RegistryHive::CurrentUser : RegistryHive::LocalMachine;
}

QString registryFailureText(const QString& text, uint32_t code)
{
    // Only a busy hive gets the extra explanation, since that condition can pass by itself. Other
    // codes leave the text as it was.
    if (code != Platform::Error::Busy)
        return text;
    // The note goes before a closing full stop: "Write failed." becomes "Write failed (the
    // registry hive is busy: another process is writing it).", while a text without a full stop
    // ends at the bracket.
    const bool sentence = text.endsWith(QLatin1Char('.'));
    return (sentence ? text.chopped(1) : text)
        + QStringLiteral(" (the registry hive is busy: another process is writing it)")
        + (sentence ? QStringLiteral(".") : QString());
}

namespace {

// What a reader takes for a value that is not there: no key (or one deleted meanwhile), no value,
// or a value of another type.
uint32_t unlessAbsent(uint32_t code)
{
    const bool absent = code == Platform::Error::FileNotFound || code == Platform::Error::KeyDeleted
        || code == Platform::Error::UnsupportedType;
    return absent ? 0 : code;
}

} // namespace

uint32_t queryRegistryString(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* text)
{
    // Cleared first, so the text is empty both for an absent value and for a failed read. Only the
    // returned code tells the two apart.
    text->clear();
    RegistryKey key;
    std::wstring stored;
    uint32_t code = RegistryKey::open(hive, subKey, &key);
    if (code == 0)
        code = key.readString(name, &stored);
    if (code == 0)
        *text = QString::fromStdWString(stored);
    return unlessAbsent(code);
}

uint32_t queryRegistryDword(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, uint32_t* value)
{
    RegistryKey key;
    uint32_t code = RegistryKey::open(hive, subKey, &key);
    if (code == 0)
        code = key.readDword(name, value);
    // Zeroed after any failure, whatever the read left in it. A return of 0 with value 0 can
    // therefore mean a stored 0 or no value at all.
    if (code != 0)
        *value = 0;
    return unlessAbsent(code);
}

// For callers that treat a failed read like a missing value, since the code is dropped.
QString readRegistryString(RegistryHive hive, const std::wstring& subKey, const wchar_t* name)
{
    QString text;
    queryRegistryString(hive, subKey, name, &text);
    return text;
}

QString registryReadFailureText(RegistryHive hive, uint32_t code)
{
    QString cause = QString::fromStdWString(Platform::systemMessage(code)).trimmed();
    // Used when the system has no message for the code; 5 would give "Windows error 5.". The cause
    // brings its own full stop, so the sentence below adds none.
    if (cause.isEmpty())
        cause = QStringLiteral("Windows error %1.").arg(code);
    // The three-argument arg fills all places in one pass, so a "%1" inside a hive path is not
    // taken for a placeholder.
    return QStringLiteral("The registry hive %1 (%2) cannot be read: %3")
        .arg(QString::fromStdWString(Platform::registryHiveName(hive)),
            QDir::toNativeSeparators(QString::fromStdWString(Platform::registryHivePath(hive))), cause);
}

namespace {

// Opens the key (creating it when missing) and stores the value through write.
template<typename Write>
bool writeRegistryValue(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, const Write& write, QString* error)
{
    // The write callable receives the open key and returns a status code, with 0 for success. It
    // runs before this function returns, which is why the callers' lambdas can capture their
    // arguments by reference.
    RegistryKey key;
    if (const uint32_t code = RegistryKey::create(hive, subKey, &key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to open registry key: %1").arg(QString::fromStdWString(subKey)), code));
        return false;
    }
    if (const uint32_t code = write(key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to write registry value: %1").arg(QString::fromWCharArray(name)), code));
        return false;
    }
    return true;
}

} // namespace

bool setRegistryString(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, const QString& text, QString* error)
{
    return writeRegistryValue(
        hive, subKey, name, [&](RegistryKey& key) { return key.setString(name, text.toStdWString()); }, error);
}

bool setRegistryDword(
    RegistryHive hive, const std::wstring& subKey, const wchar_t* name, uint32_t value, QString* error)
{
    return writeRegistryValue(
        hive, subKey, name, [&](RegistryKey& key) { return key.setDword(name, value); }, error);
}

// Tests access by really writing a value and deleting it again. The name must not belong to a
// value in use, because that value would be overwritten and then removed. A key created for the
// test stays behind.
bool probeRegistryWriteAccess(RegistryHive hive, const std::wstring& subKey, const wchar_t* name, QString* error)
{
    RegistryKey key;
    if (const uint32_t code = RegistryKey::create(hive, subKey, &key)) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to open registry key for write access: %1").arg(QString::fromStdWString(subKey)),
                code));
        return false;
    }
    if (const uint32_t code = key.setString(name, L"probe")) {
        setError(error,
            registryFailureText(
                QStringLiteral("Failed to write registry probe value: %1").arg(QString::fromWCharArray(name)), code));
        return false;
    }
    // The result is ignored, as the successful write has already answered the question.
    key.deleteValue(name);
    return true;
}

} // namespace UpdateCore
