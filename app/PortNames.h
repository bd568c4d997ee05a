#pragma once
// Port names given from outside (the command line, a ports file): checked before any backend
// sees them, since a serial library takes a name as a file name and a NUL or a line end in it
// can make it lock, open or log something else.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brivan {

// No device path or network address comes near this; a longer name is no port's.
inline constexpr std::size_t kMaxPortNameLength = 1024;
// A ports file lists a bench's jigs, one a line; anything far larger is no ports file.
inline constexpr std::size_t kMaxPortsFileSize = 1024 * 1024;

// Why name cannot be a port's name ("a control character (0x1B) at character 5", "not UTF-8",
// "2000 characters, more than 1024"); empty when it can. An empty name is not judged here.
std::string portNameProblem(std::string_view name);

// name in double quotes, with every control character and byte that is not UTF-8 as \xNN: it
// can be printed whatever it holds.
std::string quotedPortName(std::string_view name);

// The ports of a ports file: one a line; blanks around it, empty lines and everything from a
// "#" on are ignored. The file is read as readTextFile reads it (a regular file of at most
// kMaxPortsFileSize bytes, UTF-16 with a byte order mark, no NUL). Throws brivan::Error with
// the reading error, with "no ports in <path>" when it lists none (a folder included), and
// with "<path> line <n>: <problem>: <quoted name>" for the first name portNameProblem refuses.
std::vector<std::string> readPortsFile(const std::filesystem::path& path);

} // namespace brivan
