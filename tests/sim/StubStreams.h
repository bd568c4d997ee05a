#pragma once
// Image data for the stub tests: patterned bytes, zlib streams cut into blocks, digests.

#include "SimHost.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

namespace simtest {

inline Bytes pattern(std::size_t n, unsigned seed) {
    // Compressible but not trivial: runs of a few distinct bytes.
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 13 == 0) x = x * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>((x >> 16) & 0x1F);
    }
    return out;
}

// One zlib stream of `segments`, cut after each segment with a full flush, so that block k
// inflates to exactly segment k.
inline std::vector<Bytes> compressInPieces(const std::vector<Bytes>& segments) {
    z_stream zs{};
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    std::vector<Bytes> pieces;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Bytes out(deflateBound(&zs, segments[i].size()) + 64);
        zs.next_in = const_cast<Bytef*>(segments[i].data());
        zs.avail_in = static_cast<uInt>(segments[i].size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, i + 1 == segments.size() ? Z_FINISH : Z_FULL_FLUSH);
        out.resize(out.size() - zs.avail_out);
        pieces.push_back(out);
    }
    deflateEnd(&zs);
    return pieces;
}

inline Bytes compress(const Bytes& image) {
    uLongf n = compressBound(image.size());
    Bytes out(n);
    compress2(out.data(), &n, image.data(), image.size(), Z_DEFAULT_COMPRESSION);
    out.resize(n);
    return out;
}

inline Bytes md5(const Bytes& data) {
    Bytes digest(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
    return digest;
}

inline Bytes slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from),
                 v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

} // namespace simtest
