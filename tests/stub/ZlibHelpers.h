/*
 * Byte sequences fixed by length and seed alone feed one-shot zlib compression and MD5 helpers;
 * each call keeps no state and returns a new vector.
 */
#pragma once
// Reference data made with zlib and OpenSSL, for checking the stub's own inflate and MD5.

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace stubtest {

// Compressible but not trivial: runs of a few distinct values, long repeats far apart.
inline std::vector<std::uint8_t> patterned(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 11 == 0) x = x * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>((x >> 16) & 0x1F);
        // One 700-byte stretch in three repeats earlier output: bytes 40000 to 40599 come from
        // 7000 to 7599.
        if (i >= 40000 && (i / 700) % 3 == 0) out[i] = out[i - 33000]; // matches beyond 32 KiB back
    }
    return out;
}

inline std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    // Xorshift never leaves zero, so the low bit is forced on; seeds 2 and 3 therefore give the
    // same bytes.
    std::uint32_t x = seed | 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Window bits of 15 select a 32 KiB window and zlib framing, with header and Adler-32 trailer.
inline std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& data, int level,
                                         int strategy = Z_DEFAULT_STRATEGY) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<std::uint8_t> out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // The :: reaches zlib's function, which this helper's name hides. A single call must finish
    // the stream, so even Z_OK throws.
    if (::deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

inline std::vector<std::uint8_t> md5Of(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> digest(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
    return digest;
}

} // namespace stubtest
