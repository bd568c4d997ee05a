/*
 * Gives a test its own scratch directory, tied to the lifetime of one object. The constructor
 * either creates the directory or throws, so the other members can rely on m_path naming it. Files
 * go in and come back as raw bytes, and the destructor deletes the whole tree.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it, and
// the reading of whole files.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brivan::test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp there: a name that create_directory takes first is ours alone.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("brivan-" + std::to_string(random()));
            // create_directory returns false when the directory already exists, so a taken name
            // leaves m_path empty and the loop draws another.
            if (std::filesystem::create_directory(candidate)) m_path = candidate;
        }
        if (m_path.empty()) throw std::runtime_error("no temporary directory");
#else
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer; afterwards
        // pattern holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "brivan-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem_error out of the
        // destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    std::filesystem::path write(std::string_view name, std::string_view content) const {
        const auto file = m_path / name;
        // The unnamed stream is closed at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(file, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return file;
    }
    std::filesystem::path write(std::string_view name,
                                const std::vector<std::uint8_t>& content) const {
        return write(
            name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }
    std::string read(std::string_view name) const {
        std::ifstream in(m_path / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Names of everything in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path m_path;
};

// The whole content of a file; empty when it cannot be read.
inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_path))
        names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace brivan::test
