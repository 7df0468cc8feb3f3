/*
 * Derives the install lock's mutex name from an identity path and picks who may access it. The
 * path is lowercased, encoded as UTF-8, hashed to 64 bits and written in hex, so spellings that
 * differ only in case share one lock. Changing any of these steps changes the name, and processes
 * using the old one would no longer exclude each other.
 */
#include "platform/installlockname.h"

#include "platform/text.h"

#include <cwctype>
#include <locale.h>

namespace Platform {
namespace {

// The process locale may be "C", whose mapping covers ASCII only; the name must not depend on it.
locale_t unicodeLocale()
{
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return locale;
}

} // namespace

std::wstring toLowerFull(std::wstring_view text)
{
    const locale_t locale = unicodeLocale();
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        // This letter lowercases to two characters, which towlower_l cannot return.
        if (c == L'\x130') {
            out += L"i\x307";
            continue;
        }
        // Without the locale, other characters stay as they are.
        out.push_back(locale ? static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), locale)) : c);
    }
    return out;
}

uint64_t installLockHash(std::string_view bytes)
{
    uint64_t hash = 0x14650FB0739D0383ULL;
    for (const char byte : bytes) {
        // The cast stops bytes from 0x80 up from being sign-extended and flipping the upper 56
        // bits.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

std::wstring installLockMutexName(std::wstring_view identityPath)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    uint64_t hash = installLockHash(toUtf8(toLowerFull(identityPath)));
    std::wstring hex;
    // Leading zeros are not written: 0x1A3 gives "1a3", and a zero hash still gives "0".
    do {
        hex.insert(hex.begin(), digits[hash & 0xF]);
        hash >>= 4;
    } while (hash != 0);
    return L"Global\\Zentrova.InstallLock." + hex;
}

MutexAccess installLockAccess(bool machineWide)
{
    return machineWide ? MutexAccess::Administrators : MutexAccess::Everyone;
}

} // namespace Platform
