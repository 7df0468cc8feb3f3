// Build-time tool: writes the VS_VERSIONINFO bytes of a program, laid out as the resource
// compiler lays them out, for zentrova_add_version_section to embed.
//   zv_versionresource OUTPUT FILE_VERSION PRODUCT_VERSION [Name=Value]...
#include <platform/executableimage.h>
#include <platform/text.h>

#include <cstdio>
#include <string>

namespace {

// Missing parts become 0, so "1.2" gives 1, 2, 0, 0. After a false result the parts may be partly
// filled.
bool parseVersion(const std::string& text, uint16_t (&parts)[4])
{
    size_t position = 0;
    for (int i = 0; i < 4; ++i) {
        parts[i] = 0;
        if (position > text.size())
            continue;
        const size_t dot = text.find('.', position);
        const std::string part = text.substr(position, dot == std::string::npos ? std::string::npos : dot - position);
        // One past the size means the text is used up. After a trailing dot the position equals
        // the size, so "1." still has an empty part to read and is refused.
        position = dot == std::string::npos ? text.size() + 1 : dot + 1;
        // Five digits at most keep stoul within range; 65536 gets through here and fails the next
        // test.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 5)
            return false;
        const unsigned long value = std::stoul(part);
        if (value > 0xFFFF)
            return false;
        parts[i] = static_cast<uint16_t>(value);
    }
    // A fifth number leaves text unread, so "1.2.3.4.5" is refused.
    return position > text.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTPUT FILE_VERSION PRODUCT_VERSION [Name=Value]...\n", argv[0]);
        return 64;
    }
    Platform::VersionResourceInfo info;
    if (!parseVersion(argv[2], info.fileVersion) || !parseVersion(argv[3], info.productVersion)) {
        std::fprintf(stderr, "versions need one to four numbers from 0 to 65535: %s, %s\n", argv[2], argv[3]);
        return 65;
    }
    for (int i = 4; i < argc; ++i) {
        const std::string pair = argv[i];
        // The first "=" splits the pair, so a value may contain more of them or be empty.
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "not Name=Value: %s\n", argv[i]);
            return 65;
        }
        info.strings.emplace_back(
            Platform::fromUtf8(pair.substr(0, equals)), Platform::fromUtf8(pair.substr(equals + 1)));
    }
    const std::vector<uint8_t> bytes = Platform::buildVersionResource(info);
    std::FILE* out = std::fopen(argv[1], "wb");
    // Buffered bytes may fail to reach the file only at fclose, so its result counts too.
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 73;
    }
    return 0;
}
