#pragma once
// The files brivan-flash appends to (the report, the debug logs): regular files only, and every
// failure an error that names the file.

#include "diag/uDebug.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brivan {

class AppendFile {
public:
    // Opens path for appending, creating it. Throws brivan::Error ("Cannot open <what> file
    // "<path>". <reason>") when it cannot be opened or is no regular file (a FIFO, a device, a
    // folder); never waits for a FIFO's reader.
    AppendFile(const std::filesystem::path& path, const std::string& what);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Appends text and a line end. Throws brivan::Error ("Cannot write file "<path>".
    // <reason>") when the system takes not all of it (a full disk, a file size limit).
    void appendLine(std::string_view text);
    const std::filesystem::path& path() const { return m_path; }

private:
    struct Handle;
    std::filesystem::path m_path;
    std::unique_ptr<Handle> m_handle;
};

// A debug log in a file. A write error is not thrown into the run (it would end a board half
// written): the log keeps the first error's text and writes no more.
class FileLogSink final : public LogSink {
public:
    // Throws what AppendFile's constructor throws.
    explicit FileLogSink(const std::filesystem::path& path) : m_file(path, "log") {}
    void appendLine(std::string_view line) override;
    void clear() override {}
    // The text of the first write error; empty while every line was written.
    const std::string& writeError() const { return m_writeError; }

private:
    AppendFile m_file;
    std::string m_writeError;
};

} // namespace brivan
