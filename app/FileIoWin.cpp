// The Windows side of FileIo.h: the same promises on the Win32 file calls, with the system's
// own texts for the reasons.

#include "app/FileIo.h"

#include "platform/Error.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace brivan {

namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE h) : m_h(h) {}
    ~FileHandle() {
        if (valid()) CloseHandle(m_h);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_h; }
    // Closes now and reports the result: a delayed write error may show only here.
    bool close() {
        const bool ok = CloseHandle(m_h) != 0;
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_h;
};

std::string reason(DWORD error) {
    return systemErrorText(static_cast<int>(error));
}

[[noreturn]] void throwWriteError(const std::filesystem::path& path, DWORD error) {
    throw Error("Cannot write file \"" + path.string() + "\". " + reason(error));
}

[[noreturn]] void discardAndThrow(const std::filesystem::path& temporary,
                                  const std::filesystem::path& path, DWORD error) {
    DeleteFileW(temporary.c_str());
    throwWriteError(path, error);
}

} // namespace

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path, std::size_t maxSize) {
    // Backup semantics let a folder open too, so that it is refused as "not a regular file" below
    // rather than as "access denied".
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
        throw Error("Cannot open file \"" + path.string() + "\". " + reason(GetLastError()));
    const auto failure = [&path](const std::string& why) {
        return Error("Cannot read file \"" + path.string() + "\". " + why);
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw failure("Not a regular file");
    const auto size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxSize)
        throw failure(std::to_string(size) + " bytes, more than " + std::to_string(maxSize));

    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) throw failure(reason(GetLastError()));
        if (n == 0) break;
        // A file that grows while it is read.
        if (data.size() + n > maxSize) throw failure("More than " + std::to_string(maxSize) + " bytes");
        data.insert(data.end(), chunk, chunk + n);
    }
    return data;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path destination = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) destination = resolved;
    }

    std::filesystem::path temporary;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = destination;
        temporary += ".tmp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) throwWriteError(path, GetLastError());
    }
    if (h == INVALID_HANDLE_VALUE) throwWriteError(path, ERROR_FILE_EXISTS);
    FileHandle file(h);

    std::size_t written = 0;
    while (written < content.size()) {
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file.get(), content.data() + written, part, &n, nullptr))
            discardAndThrow(temporary, path, GetLastError());
        written += n;
    }
    if (!FlushFileBuffers(file.get())) discardAndThrow(temporary, path, GetLastError());
    if (!file.close()) discardAndThrow(temporary, path, GetLastError());
    // Write-through: the rename is on the disk when the call returns.
    if (!MoveFileExW(temporary.c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        discardAndThrow(temporary, path, GetLastError());
}

std::filesystem::path executablePath(const char*) {
    // argv[0] is what was typed, which may be a bare name found on the PATH.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace brivan
