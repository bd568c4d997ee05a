#pragma once
// Whole-file reading and writing with the error texts the user sees.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace brivan {

// The bytes of a regular file of at most maxSize bytes. Throws brivan::Error with
// "Cannot open file "<path>". <reason>" when it cannot be opened, and with
// "Cannot read file "<path>". <reason>" when it is no regular file (a FIFO, a device, a folder),
// holds more than maxSize bytes or fails part-way. Never blocks on a FIFO.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path, std::size_t maxSize);

// Replaces the file at path by content, so that at any moment, a crash or a full disk
// included, path holds either the old or the whole new content: writes a temporary file in
// the same directory, flushes it to the disk and renames it over path. A symbolic link at path
// is followed, not replaced; an existing file keeps its permissions. Throws brivan::Error
// ("Cannot write file "<path>". <reason>") when it fails; path is then untouched and the
// temporary file removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

// The running program's file: the system's answer where it has one (/proc/self/exe), else
// argv0 made absolute. Never throws; empty when neither can be had.
std::filesystem::path executablePath(const char* argv0);

} // namespace brivan
