/*
 * Opens files for appending and writes whole lines to them, once for Windows and once for POSIX
 * systems behind the same class. The constructor opens the path and accepts nothing but a regular
 * file, each append adds the line end before writing, and the destructor closes the handle.
 * Failures leave as Error with the path in the text; the log sink at the end catches them and
 * keeps the first one instead.
 */
#include "cli/AppendFile.h"

#include "platform/Error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brivan {

namespace {

[[noreturn]] void throwOpenError(const std::filesystem::path& path, const std::string& what,
                                 const std::string& reason) {
    throw Error("Cannot open " + what + " file \"" + path.string() + "\". " + reason);
}

[[noreturn]] void throwWriteError(const std::filesystem::path& path, const std::string& reason) {
    throw Error("Cannot write file \"" + path.string() + "\". " + reason);
}

} // namespace

#ifdef _WIN32

struct AppendFile::Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
};

AppendFile::AppendFile(const std::filesystem::path& path, const std::string& what)
    : m_path(path), m_handle(std::make_unique<Handle>()) {
    m_handle->h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_handle->h == INVALID_HANDLE_VALUE)
        throwOpenError(path, what, systemErrorText(static_cast<int>(GetLastError())));
    // Names such as NUL open successfully as character devices, so the type is checked afterwards.
    // The destructor does not run when a constructor throws, hence the explicit CloseHandle.
    if (GetFileType(m_handle->h) != FILE_TYPE_DISK) {
        CloseHandle(m_handle->h);
        m_handle->h = INVALID_HANDLE_VALUE;
        throwOpenError(path, what, "Not a regular file");
    }
}

AppendFile::~AppendFile() {
    if (m_handle->h != INVALID_HANDLE_VALUE) CloseHandle(m_handle->h);
}

void AppendFile::appendLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    DWORD written = 0;
    if (!WriteFile(m_handle->h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
        throwWriteError(m_path, systemErrorText(static_cast<int>(GetLastError())));
    if (written != line.size()) throwWriteError(m_path, systemErrorText(ERROR_DISK_FULL));
}

#else

struct AppendFile::Handle {
    int fd = -1;
};

AppendFile::AppendFile(const std::filesystem::path& path, const std::string& what)
    : m_path(path), m_handle(std::make_unique<Handle>()) {
    // Without O_NONBLOCK, opening a FIFO would wait for a reader for good; with it, one
    // without a reader fails, so a special file is refused before it is opened.
    struct stat info {};
    // A missing path fails stat and goes on to be created by open; a folder is let through so that
    // open gives the system's own reason.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        throwOpenError(path, what, "Not a regular file");
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) throwOpenError(path, what, std::strerror(errno));
    // Checks the opened descriptor itself, since the path may have changed after stat.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throwOpenError(path, what, "Not a regular file");
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    m_handle->fd = fd;
}

AppendFile::~AppendFile() {
    if (m_handle->fd >= 0) ::close(m_handle->fd);
}

void AppendFile::appendLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_handle->fd, line.data() + done, line.size() - done);
        // A signal that came before any byte was written is no failure.
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written is reported as a full disk, which also keeps the loop from spinning.
        if (n <= 0) throwWriteError(m_path, std::strerror(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
}

#endif

void FileLogSink::appendLine(std::string_view line) {
    // The stored text doubles as the flag that ends all further writing.
    if (!m_writeError.empty()) return;
    try {
        m_file.appendLine(line);
    } catch (const std::exception& e) {
        m_writeError = e.what();
    }
}

} // namespace brivan
