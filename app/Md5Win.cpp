// MD5 on Windows through the system's CNG (bcrypt.dll): OpenSSL is not shipped for MinGW, and
// the system's provider is there on every Windows (and in Wine).

#include "app/UpdateRun.h"

#include "platform/Error.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace brivan {

std::array<std::uint8_t, 16> md5Of(std::span<const std::uint8_t> bytes) {
    struct Algorithm {
        BCRYPT_ALG_HANDLE h = nullptr;
        ~Algorithm() {
            if (h) BCryptCloseAlgorithmProvider(h, 0);
        }
    } algorithm;
    struct Hash {
        BCRYPT_HASH_HANDLE h = nullptr;
        ~Hash() {
            if (h) BCryptDestroyHash(h);
        }
    } hash;
    std::array<std::uint8_t, 16> digest{};
    const auto ok = [](NTSTATUS status) { return status >= 0; };
    if (!ok(BCryptOpenAlgorithmProvider(&algorithm.h, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ||
        !ok(BCryptCreateHash(algorithm.h, &hash.h, nullptr, 0, nullptr, 0, 0)))
        throw Error("MD5 failed");
    // BCryptHashData takes at most 4 GiB at a time.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto chunk = static_cast<ULONG>(
            std::min<std::size_t>(bytes.size() - done, std::numeric_limits<ULONG>::max()));
        if (!ok(BCryptHashData(hash.h, const_cast<PUCHAR>(bytes.data() + done), chunk, 0)))
            throw Error("MD5 failed");
        done += chunk;
    }
    if (!ok(BCryptFinishHash(hash.h, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        throw Error("MD5 failed");
    return digest;
}

} // namespace brivan
