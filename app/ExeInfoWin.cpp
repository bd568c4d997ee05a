/*
 * Reads the FileVersion text from a program's version resource: it loads the resource into memory,
 * takes the first listed translation, builds the query from it and converts the text found to
 * UTF-8. A step that finds nothing ends in an empty string.
 */
#include "app/ExeInfo.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace brivan {

// The function-level try also covers the buffers and strings, so running out of memory gives an
// empty text too.
std::string fileVersionText(const std::filesystem::path& program) try {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return {};

    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    // The pointers returned by the queries lead into block, which must live as long as they are
    // used.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation))
        return {};
    wchar_t query[64];
    // Language 0x0409 with code page 0x04B0 becomes "040904b0".
    std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[0].language,
                  translations[0].codePage);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&text), &length) || length == 0)
        return {};
    // The length counts the closing zero when there is one; the text ends at the first zero.
    std::wstring wide(text, length);
    wide.resize(wide.find(L'\0') == std::wstring::npos ? wide.size() : wide.find(L'\0'));
    // The first call only measures; the second fills the string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
} catch (const std::bad_alloc&) {
    return {};
}

} // namespace brivan
