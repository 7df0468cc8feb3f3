#include "platform/sha256.h"

#include "platform/errors.h"
#include "platform/filecontent.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace Platform {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest startDigest()
{
    Digest context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        context.reset();
    return context;
}

std::string finishDigest(EVP_MD_CTX* context)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, value, &length) != 1 || length != 32)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[value[i] >> 4]);
        hex.push_back(digits[value[i] & 0x0F]);
    }
    return hex;
}

} // namespace

std::string sha256Hex(std::string_view bytes)
{
    Digest context = startDigest();
    if (!context || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1)
        return {};
    return finishDigest(context.get());
}

uint32_t sha256DescriptorHex(int fd, std::string* hex)
{
    if (hex)
        hex->clear();
    Digest context = startDigest();
    uint32_t error = context ? Error::Success : Error::NotEnoughMemory;
    char buffer[65536];
    while (error == Error::Success) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            error = errorFromErrno(errno);
        } else if (count == 0) {
            break;
        } else if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(count)) != 1) {
            error = Error::InvalidFunction;
        }
    }
    if (error != Error::Success)
        return error;
    std::string value = finishDigest(context.get());
    if (value.empty())
        return Error::InvalidFunction;
    if (hex)
        *hex = value;
    return Error::Success;
}

uint32_t sha256FileHex(const std::wstring& path, std::string* hex)
{
    if (hex)
        hex->clear();
    int fd = -1;
    if (const uint32_t error = openFileForReading(path, &fd); error != Error::Success)
        return error;
    const uint32_t error = sha256DescriptorHex(fd, hex);
    ::close(fd);
    return error;
}

} // namespace Platform
