// brivan-sample-firmware: its options, and images that compress like real firmware.

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

using brivan::test::runProcess;
using brivan::test::TempDir;

namespace {

double compressedShare(const std::vector<std::uint8_t>& image) {
    // compressBound gives the worst-case size, so the output always has room. n goes in as that
    // capacity and comes back as the compressed length: a 1 MiB image packed to 629146 bytes gives
    // a share of 0.6.
    uLongf n = compressBound(image.size());
    std::vector<std::uint8_t> out(n);
    compress2(out.data(), &n, image.data(), image.size(), Z_DEFAULT_COMPRESSION);
    return static_cast<double>(n) / static_cast<double>(image.size());
}

std::string asText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    bool usageOnStdout;
};

class SampleFirmwareOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SampleFirmwareOptions, AnswerWithUsageAndNeverMakeAFolderOfAnOption) {
    const auto& c = GetParam();
    TempDir dir;
    std::vector<std::string> argv{BRIVAN_SAMPLE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProcess(argv, dir.path().string());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Usage that was asked for belongs on stdout with exit code 0, usage after a mistake on stderr
    // with 2. Looking at just the expected stream catches text sent to the wrong one.
    EXPECT_NE((c.usageOnStdout ? r.out : r.err).find("Usage:"), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tool, SampleFirmwareOptions,
    ::testing::Values(OptionCase{"Help", {"--help"}, 0, true},
                      OptionCase{"HelpBeforeAFolder", {"--help", "fw"}, 0, true},
                      OptionCase{"NoFolder", {}, 2, false},
                      OptionCase{"UnknownOption", {"--bogus", "fw"}, 2, false},
                      OptionCase{"SizeNotANumber", {"--app-size", "big", "fw"}, 2, false},
                      OptionCase{"TwoFolders", {"fw", "other"}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleFirmwareTool, WritesAFactoryImageOfAboutOneMegabyteAndAConfiguration) {
    TempDir dir;
    const auto r = runProcess({BRIVAN_SAMPLE_EXE, (dir / "fw").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string factory = dir.read("fw/brivan_generic_esp32.factory.bin");
    EXPECT_EQ(factory.size(), 1024u * 1024u);
    // The tool made its image in another process, so this holds only while the generator gives the
    // same bytes on every call. Comparing inside EXPECT_TRUE keeps a mismatch from printing a
    // megabyte of binary.
    EXPECT_TRUE(factory == asText(brivan::sample::makeFactoryImage(brivan::sample::kDemoAppSize)));
    EXPECT_TRUE(dir.read("fw/Brivan_Default.bin") == asText(brivan::sample::makeConfigImage()));
}

// Speed figures and the demo mean something only if the images compress like real builds.
TEST(SampleFirmware, ImagesCompressLikeRealFirmware) {
    struct Case {
        std::size_t appSize;
        double low, high;
    };
    // The application starts at 0x10000, so the second size ends it exactly at 4 MiB. The lower
    // bound rejects filler that packs too well, the upper one noise that hardly packs at all.
    for (const Case c : {Case{brivan::sample::kDemoAppSize, 0.55, 0.70},
                         Case{4 * 1024 * 1024 - 0x10000, 0.55, 0.70}}) {
        const double share = compressedShare(brivan::sample::makeFactoryImage(c.appSize));
        EXPECT_GE(share, c.low) << c.appSize;
        EXPECT_LE(share, c.high) << c.appSize;
    }
    // The application part alone, without the erased gaps of the factory layout.
    std::vector<std::uint8_t> app(256 * 1024);
    brivan::sample::fillProgramLike(app, 3);
    const double share = compressedShare(app);
    EXPECT_GE(share, 0.55);
    EXPECT_LE(share, 0.70);
}

TEST(SampleFirmware, TheApplicationCarriesItsVersionWhereTheUploaderLooks) {
    const auto image = brivan::sample::makeFactoryImage(0x8000, "v9.8.7");
    // 0xE9 opens an ESP image, here the bootloader and at 0x10000 the application. The bytes AA 50
    // between them open a partition table entry.
    EXPECT_EQ(image[0x1000], 0xE9);
    EXPECT_EQ(image[0x8000], 0xAA);
    EXPECT_EQ(image[0x8001], 0x50);
    EXPECT_EQ(image[0x10000], 0xE9);
    // The magic is stored little-endian, as 32 54 CD AB. The top byte is widened to unsigned
    // first, because 0xAB shifted by 24 does not fit a signed int.
    const std::uint32_t magic = image[0x10020] | image[0x10021] << 8 | image[0x10022] << 16 |
                                std::uint32_t{image[0x10023]} << 24;
    EXPECT_EQ(magic, 0xABCD5432u);
    // The version sits 16 bytes after the magic and is read up to its terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[0x10030])), "v9.8.7");
}

} // namespace
