// The version resource reader, on this test program's own resource (exe_info_test.rc) and on
// files without one.

#include "app/ExeInfo.h"
#include "app/FileIo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brivan {
namespace {

TEST(ExeInfo, TheFirstTranslationsFileVersionIsRead) {
    EXPECT_EQ(fileVersionText(executablePath("")), "4.5.6.7");
}

TEST(ExeInfo, AFileWithoutVersionResourceGivesAnEmptyText) {
    const auto folder = std::filesystem::temp_directory_path() / "brivan-exe-info";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plain.exe", std::ios::binary) << "MZ but not a program";
    EXPECT_EQ(fileVersionText(folder / "plain.exe"), "");
    EXPECT_EQ(fileVersionText(folder / "missing.exe"), "");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace brivan
