/*
 * Reads whole files under a size limit and replaces files so that a reader of the path meets
 * either the old or the new content. Both directions hold their descriptors in a small owning
 * class, so that a thrown Error leaves none open. Writing goes through a temporary file beside the
 * destination, in a strict order: write, flush, close, rename, flush the directory.
 */
#include "app/FileIo.h"

#include "platform/Error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brivan {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Two copies would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports the result: a delayed write error may show only here.
    int close() {
        const int rc = ::close(m_fd);
        // Forgotten even when closing failed; otherwise the destructor would close a number that
        // may by then belong to another file.
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int error) {
    throw Error("Cannot write file \"" + path.string() + "\". " + std::strerror(error));
}

// The error number comes in by value, taken before unlink can overwrite errno.
[[noreturn]] void discardAndThrow(const std::filesystem::path& temporary,
                                  const std::filesystem::path& path, int error) {
    ::unlink(temporary.c_str());
    throwWriteError(path, error);
}

} // namespace

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path, std::size_t maxSize) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for good.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        throw Error("Cannot open file \"" + path.string() + "\". " + std::strerror(errno));
    const auto failure = [&path](const std::string& reason) {
        return Error("Cannot read file \"" + path.string() + "\". " + reason);
    };
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw failure("Not a regular file");
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    // Refuses by the reported size before reserving memory; the loop below checks again against
    // what really arrives.
    if (size > maxSize)
        throw failure(std::to_string(size) + " bytes, more than " + std::to_string(maxSize));

    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            throw failure(std::strerror(errno));
        }
        // A file that grows while it is read, or one that reports no size (/proc).
        if (data.size() + static_cast<std::size_t>(n) > maxSize)
            throw failure("More than " + std::to_string(maxSize) + " bytes");
        data.insert(data.end(), chunk, chunk + n);
    }
    return data;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path destination = path;
    std::error_code ec;
    // Renaming over a link would replace the link itself, so the file it leads to becomes the
    // destination.
    if (std::filesystem::is_symlink(path, ec)) {
        const auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) destination = resolved;
    }

    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Beside the destination because rename cannot cross file systems.
        temporary = destination;
        temporary += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        // O_EXCL refuses a name that already exists, so no other file is overwritten; the next
        // attempt takes the next number.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) throwWriteError(path, errno);
    }
    if (fd < 0) throwWriteError(path, EEXIST);
    FileDescriptor file(fd);

    struct stat old {};
    // Set explicitly because the mode given to open is cut by the umask.
    if (::stat(destination.c_str(), &old) == 0) ::fchmod(file.get(), old.st_mode & 07777);

    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discardAndThrow(temporary, path, errno);
        }
        // A write may take only part of the content; the loop goes on from there.
        written += static_cast<std::size_t>(n);
    }
    // Must precede the rename, or after a crash the path could name a file whose content never
    // reached the disk.
    if (::fsync(file.get()) != 0) discardAndThrow(temporary, path, errno);
    if (file.close() != 0) discardAndThrow(temporary, path, errno);
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        discardAndThrow(temporary, path, errno);

    // Makes the rename itself durable; when this fails the new content is still in place.
    auto directory = destination.parent_path();
    // A bare file name has no parent path; its directory is the current one.
    if (directory.empty()) directory = ".";
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

} // namespace brivan
