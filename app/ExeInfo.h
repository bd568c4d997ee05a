#pragma once
// Windows: the version resource of a program file, as the window's title and the debug copy's
// name want it. Built only on Windows.

#ifdef _WIN32

#include <filesystem>
#include <string>

namespace brivan {

// The "FileVersion" text of the string table of the first language and code page that the file's
// version resource lists under its translations; "" when the file has no version resource or the
// table no such text. Never throws for a missing or unreadable file.
std::string fileVersionText(const std::filesystem::path& program);

} // namespace brivan

#endif
