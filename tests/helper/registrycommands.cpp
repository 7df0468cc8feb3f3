/*
 * Lets a test read and write the registry from a separate process. Each command checks its
 * argument count, turns the hive name and UTF-8 key path into an open key, then acts on it. A
 * wrong count or unknown hive returns 64, and a nonzero code from a registry call becomes the
 * command's result. Value data crosses the command line as hex digits, except in the write loop,
 * which builds its own strings.
 */
#include "helpercommands.h"

#include <platform/registry.h>
#include <platform/text.h>

#include <cstdio>
#include <string>

namespace {

using Platform::RegistryHive;
using Platform::RegistryKey;

// Leaves *hive untouched when it returns false, so callers must not use it then. The match is
// exact and case-sensitive.
bool parseHive(const std::string& text, RegistryHive* hive)
{
    if (text == "HKLM")
        *hive = RegistryHive::LocalMachine;
    else if (text == "HKCU")
        *hive = RegistryHive::CurrentUser;
    else
        return false;
    return true;
}

std::string toHex(const std::vector<uint8_t>& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : data) {
        // High half first: 0x4f gives digits[4] and digits[15], so "4f".
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xF]);
    }
    return hex;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> data;
    // Takes two digits per byte, so "4100" gives 0x41 and 0x00. Empty text gives no bytes, and a
    // last digit without a partner is left out.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return data;
}

// registry-dump HIVE KEY: prints "name<TAB>type<TAB>hex data" for each value; exits with the
// Windows error number when the key cannot be read.
int runDump(const std::vector<std::string>& arguments)
{
    RegistryHive hive;
    // The count is checked first because parseHive reads arguments[0].
    if (arguments.size() != 2 || !parseHive(arguments[0], &hive))
        return 64;
    RegistryKey key;
    if (const uint32_t error = RegistryKey::open(hive, Platform::fromUtf8(arguments[1]), &key))
        return static_cast<int>(error);
    std::vector<Platform::RegistryValue> values;
    if (const uint32_t error = key.values(&values))
        return static_cast<int>(error);
    // A key without values prints nothing and still returns 0.
    for (const auto& value : values)
        std::printf("%s\t%u\t%s\n", Platform::toUtf8(value.name).c_str(), static_cast<unsigned>(value.type),
            toHex(value.data).c_str());
    return 0;
}

// registry-set HIVE KEY NAME TYPE HEX: creates the key and writes one value.
int runSet(const std::vector<std::string>& arguments)
{
    RegistryHive hive;
    if (arguments.size() != 5 || !parseHive(arguments[0], &hive))
        return 64;
    RegistryKey key;
    if (const uint32_t error = RegistryKey::create(hive, Platform::fromUtf8(arguments[1]), &key))
        return static_cast<int>(error);
    // TYPE is decimal and HEX is digit pairs, the same forms runDump prints, so a dumped value can
    // be passed back here.
    return static_cast<int>(key.setValue(Platform::fromUtf8(arguments[2]),
        static_cast<Platform::RegistryType>(std::stoul(arguments[3])), fromHex(arguments[4])));
}

// registry-writeloop HIVE KEY NAME COUNT SIZE: overwrites one REG_SZ value COUNT times,
// alternating SIZE letters "A" and SIZE letters "B".
int runWriteLoop(const std::vector<std::string>& arguments)
{
    RegistryHive hive;
    if (arguments.size() != 5 || !parseHive(arguments[0], &hive))
        return 64;
    RegistryKey key;
    if (const uint32_t error = RegistryKey::create(hive, Platform::fromUtf8(arguments[1]), &key))
        return static_cast<int>(error);
    const std::wstring name = Platform::fromUtf8(arguments[2]);
    const long count = std::stol(arguments[3]);
    const size_t size = std::stoul(arguments[4]);
    // Both strings have the same length, so the value changes its letters but not its size between
    // writes: SIZE 3 and COUNT 3 write AAA, BBB, AAA. A COUNT of 0 creates the key and writes no
    // value.
    const std::wstring letters[] = { std::wstring(size, L'A'), std::wstring(size, L'B') };
    for (long i = 0; i < count; ++i) {
        if (const uint32_t error = key.setString(name, letters[i % 2]))
            return static_cast<int>(error);
    }
    return 0;
}

// registry-open-write HIVE KEY: opens an existing key for writing; exits with the Windows error number.
int runOpenWrite(const std::vector<std::string>& arguments)
{
    RegistryHive hive;
    if (arguments.size() != 2 || !parseHive(arguments[0], &hive))
        return 64;
    RegistryKey key;
    // The result of the open is the whole answer; nothing is written through the key.
    return static_cast<int>(
        RegistryKey::open(hive, Platform::fromUtf8(arguments[1]), &key, Platform::RegistryAccess::Write));
}

const HelperCommandRegistration dumpCommand("registry-dump", &runDump);
const HelperCommandRegistration openWriteCommand("registry-open-write", &runOpenWrite);
const HelperCommandRegistration setCommand("registry-set", &runSet);
const HelperCommandRegistration writeLoopCommand("registry-writeloop", &runWriteLoop);

} // namespace
