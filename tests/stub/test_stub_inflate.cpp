// The stub's own inflate against streams made by zlib, fed in pieces of every size, and its MD5
// against OpenSSL.

#include "ZlibHelpers.h"
#include "stub_inflate.h"
#include "stub_md5.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace stubtest;

namespace {

struct Inflated {
    int last = STUB_INFLATE_MORE;
    bool finished = false;
    std::vector<std::uint8_t> out;
};

// Feeds `stream` in pieces of `piece` bytes (the last one shorter) until the inflater stops.
Inflated inflateInPieces(const std::vector<std::uint8_t>& stream, std::size_t piece) {
    auto st = std::make_unique<stub_inflate>();
    stub_inflate_init(st.get());
    Inflated r;
    auto sink = [](void* ctx, const std::uint8_t* p, std::uint32_t n) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
        out->insert(out->end(), p, p + n);
        return 0;
    };
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        r.last = stub_inflate_run(st.get(), stream.data() + at, static_cast<std::uint32_t>(n), sink,
                                  &r.out);
        if (r.last != STUB_INFLATE_MORE) break;
    }
    r.finished = stub_inflate_finished(st.get()) != 0;
    return r;
}

struct StreamCase {
    std::string name;
    std::vector<std::uint8_t> data;
    int level;
    int strategy;
};

std::vector<StreamCase> streamCases() {
    return {
        {"empty", {}, 6, Z_DEFAULT_STRATEGY},
        {"one_byte", {0x42}, 6, Z_DEFAULT_STRATEGY},
        {"patterned_dynamic", patterned(100000, 1), 6, Z_DEFAULT_STRATEGY},
        {"patterned_best", patterned(70000, 2), 9, Z_DEFAULT_STRATEGY},
        {"patterned_fixed", patterned(50000, 3), 6, Z_FIXED},
        {"patterned_rle", patterned(50000, 4), 6, Z_RLE},
        {"noise_huffman_only", noise(40000, 5), 6, Z_HUFFMAN_ONLY},
        {"noise_stored", noise(70000, 6), 0, Z_DEFAULT_STRATEGY}, // stored blocks over 64 KiB
        {"zeros_long_matches", std::vector<std::uint8_t>(200000, 0), 6, Z_DEFAULT_STRATEGY},
    };
}

class InflateTest : public ::testing::TestWithParam<std::tuple<StreamCase, std::size_t>> {};

TEST_P(InflateTest, MatchesZlibWhereverTheInputIsCut) {
    const auto& [c, piece] = GetParam();
    const auto stream = deflate(c.data, c.level, c.strategy);
    const Inflated r = inflateInPieces(stream, piece);
    EXPECT_EQ(r.last, STUB_INFLATE_DONE);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.out == c.data) << "got " << r.out.size() << " bytes, want " << c.data.size();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, InflateTest,
    ::testing::Combine(::testing::ValuesIn(streamCases()),
                       // 1: every symbol and header is cut somewhere; 16384: the uploader's blocks
                       ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{1000},
                                         std::size_t{16384}, std::size_t{1} << 20)),
    [](const auto& info) {
        return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param));
    });

TEST(Inflate, TruncatedStreamAsksForMoreAndNeverFinishes) {
    auto stream = deflate(patterned(20000, 7), 6);
    stream.erase(stream.end() - 3, stream.end());
    const Inflated r = inflateInPieces(stream, 512);
    EXPECT_EQ(r.last, STUB_INFLATE_MORE);
    EXPECT_FALSE(r.finished);
}

struct Corruption {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
};

class InflateCorruptTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(InflateCorruptTest, IsAnErrorNotAFinish) {
    auto stream = deflate(patterned(30000, 8), 6);
    GetParam().damage(stream);
    const Inflated r = inflateInPieces(stream, 333);
    EXPECT_EQ(r.last, STUB_INFLATE_ERROR);
    EXPECT_FALSE(r.finished);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, InflateCorruptTest,
    ::testing::Values(
        Corruption{"not_deflate_method", [](auto& s) { s[0] = 0x79; }},
        Corruption{"header_check_fails", [](auto& s) { s[1] ^= 0x01; }},
        Corruption{"preset_dictionary", [](auto& s) { s[0] = 0x78, s[1] = 0xBB; }},
        Corruption{"reserved_block_type", [](auto& s) { s[2] = 0x07; }},
        Corruption{"adler_mismatch", [](auto& s) { s.back() ^= 0x10; }},
        Corruption{"bytes_after_the_trailer", [](auto& s) { s.push_back(0x00); }},
        Corruption{"stored_length_check", [](auto& s) {
                       s = deflate(noise(100, 9), 0);
                       s[5] ^= 0xFF; // NLEN no longer the complement of LEN
                   }}),
    [](const auto& info) { return info.param.name; });

TEST(Inflate, DistanceBeforeTheStartIsAnError) {
    // Fixed-Huffman block: length 3 (code 257, 7 bits 0000001), distance code 0 (distance 1)
    // with no output before it.
    std::vector<std::uint8_t> s{0x78, 0x9C};
    std::uint32_t acc = 0, nbits = 0;
    auto put = [&](std::uint32_t v, int n, bool huffman) {
        for (int i = 0; i < n; ++i) {
            const int bit = huffman ? (v >> (n - 1 - i)) & 1 : (v >> i) & 1;
            acc |= static_cast<std::uint32_t>(bit) << nbits++;
            if (nbits == 8) s.push_back(static_cast<std::uint8_t>(acc)), acc = 0, nbits = 0;
        }
    };
    put(1, 1, false);        // last block
    put(1, 2, false);        // fixed
    put(0b0000001, 7, true); // length 3
    put(0, 5, true);         // distance 1
    put(0, 7, true);         // end of block
    s.push_back(static_cast<std::uint8_t>(acc));
    s.insert(s.end(), {0, 0, 0, 1});
    const Inflated r = inflateInPieces(s, 100);
    EXPECT_EQ(r.last, STUB_INFLATE_ERROR);
    EXPECT_TRUE(r.out.empty());
}

TEST(Inflate, SinkRefusalStopsIt) {
    const auto stream = deflate(patterned(100000, 10), 6);
    auto st = std::make_unique<stub_inflate>();
    stub_inflate_init(st.get());
    unsigned calls = 0;
    const int r = stub_inflate_run(
        st.get(), stream.data(), static_cast<std::uint32_t>(stream.size()),
        [](void* ctx, const std::uint8_t*, std::uint32_t) { return ++*static_cast<unsigned*>(ctx) == 2 ? 1 : 0; },
        &calls);
    EXPECT_EQ(r, STUB_INFLATE_SINK);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(stub_inflate_run(st.get(), nullptr, 0, nullptr, nullptr), STUB_INFLATE_ERROR);
}

class Md5Test : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Md5Test, MatchesOpenSsl) {
    const auto data = noise(GetParam(), 11);
    stub_md5 m;
    stub_md5_init(&m);
    // In two uneven parts, so that updates that straddle a 64-byte block are covered.
    const std::size_t half = data.size() / 3;
    stub_md5_update(&m, data.data(), static_cast<std::uint32_t>(half));
    stub_md5_update(&m, data.data() + half, static_cast<std::uint32_t>(data.size() - half));
    std::vector<std::uint8_t> digest(16);
    stub_md5_final(&m, digest.data());
    EXPECT_EQ(digest, md5Of(data));
}

// Lengths around the padding boundary (55/56/64) and beyond.
INSTANTIATE_TEST_SUITE_P(Lengths, Md5Test,
                         ::testing::Values(0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 100003));

} // namespace
