/*
 * Hashes a byte span with one OpenSSL digest call and throws Error when it fails or the digest is
 * not 16 bytes.
 */
#include "app/UpdateRun.h"

#include "platform/Error.h"

#include <openssl/evp.h>

namespace brivan {

std::array<std::uint8_t, 16> md5Of(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 ||
        len != digest.size())
        throw Error("MD5 failed");
    return digest;
}

} // namespace brivan
