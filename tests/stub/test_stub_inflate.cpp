// The stub's own inflate against streams made by zlib, fed in pieces of every size, and its MD5
// against OpenSSL.

#include "ZlibHelpers.h"
#include "stub_inflate.h"
#include "stub_md5.h"
#include "tools/SampleFirmware.h"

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

// Runs repeating with every period from 1 to 9 and lengths past the longest match, so that
// matches of every distance modulo 4 and of length 258 occur.
std::vector<std::uint8_t> shortPeriods() {
    std::vector<std::uint8_t> out;
    const auto seed = noise(64, 12);
    for (unsigned period = 1; period <= 9; ++period)
        for (unsigned i = 0; i < 700 + period; ++i)
            out.push_back(seed[period * 5 + i % period]);
    return out;
}

std::vector<StreamCase> streamCases() {
    static const auto firmware = brivan::sample::makeFactoryImage(brivan::sample::kDemoAppSize);
    return {
        {"sample_firmware", firmware, 6, Z_DEFAULT_STRATEGY},
        {"sample_firmware_best", firmware, 9, Z_DEFAULT_STRATEGY},
        {"short_periods", shortPeriods(), 9, Z_DEFAULT_STRATEGY},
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

// Writes deflate bits by hand: fields least significant bit first, Huffman codes most
// significant bit first.
struct BitWriter {
    std::vector<std::uint8_t> s{0x78, 0x9C};
    std::uint32_t acc = 0, nbits = 0;
    void put(std::uint32_t v, int n, bool huffman) {
        for (int i = 0; i < n; ++i) {
            const int bit = huffman ? (v >> (n - 1 - i)) & 1 : (v >> i) & 1;
            acc |= static_cast<std::uint32_t>(bit) << nbits++;
            if (nbits == 8) s.push_back(static_cast<std::uint8_t>(acc)), acc = 0, nbits = 0;
        }
    }
    void align() {
        if (nbits != 0) s.push_back(static_cast<std::uint8_t>(acc)), acc = 0, nbits = 0;
    }
    void trailer(const std::vector<std::uint8_t>& out) {
        align();
        const auto a = adler32(1, out.data(), static_cast<uInt>(out.size()));
        s.insert(s.end(), {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                           static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
    }
};

TEST(Inflate, DistanceBeforeTheStartIsAnError) {
    // Fixed-Huffman block: length 3 (code 257, 7 bits 0000001), distance code 0 (distance 1)
    // with no output before it.
    BitWriter w;
    w.put(1, 1, false);        // last block
    w.put(1, 2, false);        // fixed
    w.put(0b0000001, 7, true); // length 3
    w.put(0, 5, true);         // distance 1
    w.put(0, 7, true);         // end of block
    w.trailer({});
    const Inflated r = inflateInPieces(w.s, 100);
    EXPECT_EQ(r.last, STUB_INFLATE_ERROR);
    EXPECT_TRUE(r.out.empty());
}

// zlib never reaches back the whole window (its longest distance is 32,506): a stored block of
// 32 KiB, then fixed-Huffman matches of 258 bytes at distance 32,768, the first right where the
// window wraps, then a literal.
TEST(Inflate, MatchesAtTheFullWindowDistance) {
    const auto head = noise(32768, 13);
    BitWriter w;
    w.put(0, 1, false); // a stored block
    w.put(0, 2, false);
    std::vector<std::uint8_t> want;
    for (int half = 0; half < 2; ++half) {
        if (half == 1) w.put(0, 3, false); // another stored block
        w.align();
        w.put(16384, 16, false);
        w.put(static_cast<std::uint16_t>(~16384u), 16, false);
        w.s.insert(w.s.end(), head.begin() + half * 16384, head.begin() + (half + 1) * 16384);
        want.insert(want.end(), head.begin() + half * 16384, head.begin() + (half + 1) * 16384);
    }
    w.put(1, 1, false); // last block, fixed Huffman
    w.put(1, 2, false);
    for (int k = 0; k < 3; ++k) {
        w.put(0xC5, 8, true);   // length code 285: 258
        w.put(29, 5, true);     // distance code 29: 24,577 + 13 extra bits
        w.put(8191, 13, false); // 32,768
        for (int i = 0; i < 258; ++i)
            want.push_back(want[want.size() - 32768]);
    }
    w.put(0x30 + 0x41, 8, true); // literal 'A'
    want.push_back(0x41);
    w.put(0, 7, true); // end of block
    w.trailer(want);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{16384}, w.s.size()}) {
        const Inflated r = inflateInPieces(w.s, piece);
        EXPECT_EQ(r.last, STUB_INFLATE_DONE) << "in pieces of " << piece;
        EXPECT_TRUE(r.out == want)
            << "in pieces of " << piece << ": got " << r.out.size() << " bytes";
    }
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
