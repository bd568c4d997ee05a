// What the Wine tests ask of Windows itself, from inside the Wine prefix:
//   version FILE                        the file's version resource, one "Name: text" a line
//   device-change arrive|remove interface PATH | port NAME
//                                       sends the USB watch's hidden window a WM_DEVICECHANGE
//                                       with a device-interface or a port record
//   clipboard                           the clipboard's text
// Exits 1 with a reason on stderr when it cannot do what it is asked.

// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Converts exactly n UTF-16 units to UTF-8. The first call only measures, the second fills a
// string of that size. The count carries no terminator, so none ends up in the result; n = 0
// yields an empty string.
std::string utf8(const wchar_t* w, std::size_t n) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), size, nullptr, nullptr);
    return s;
}

// The length -1 makes the API convert up to and including the terminating null, so n counts it:
// "abc" gives n = 4. The last resize drops that null again; otherwise it would be part of the
// string's size and be counted by callers that use size().
std::wstring wide(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

// Must run directly after the failing call, since any API call in between may replace the thread's
// last error. The returned 1 serves as the exit code.
int fail(const char* what) {
    std::fprintf(stderr, "wine_probe: %s (Error: %lu)\n", what, GetLastError());
    return 1;
}

int version(const char* file) {
    const std::wstring path = wide(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return fail("no version resource");
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return fail("version resource unreadable");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointers that VerQueryValueW hands out lead into block, so block has to outlive them.
    // Each version half packs two numbers: 0x00040005 prints as 4.5. Without this part the run
    // simply goes on.
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
        std::printf("Fixed: %u.%u.%u.%u %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
                    LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                    LOWORD(fixed->dwProductVersionLS));
    }
    WORD* translation = nullptr;
    // One translation is a pair of 16-bit words, language and code page, hence at least 4 bytes.
    // Only the first pair is used.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
        length < 4)
        return fail("no translation");
    std::printf("Translation: %04x %u\n", translation[0], translation[1]);
    for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
                                L"ProductName", L"ProductVersion"}) {
        wchar_t query[96];
        // Both words go into the key as four hex digits: language 0x0409 with code page 1200
        // (0x04B0) gives \StringFileInfo\040904b0\FileVersion. A name the table lacks prints no
        // line and is no failure.
        std::swprintf(query, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], name);
        wchar_t* text = nullptr;
        if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&text), &length)) continue;
        std::printf("%s: %s\n", utf8(name, std::wcslen(name)).c_str(), utf8(text, std::wcslen(text)).c_str());
    }
    return 0;
}

// Builds a variable-length device record and sends it synchronously. Any event other than "arrive"
// counts as a removal, and any kind other than "port" as an interface.
int deviceChange(const char* event, const char* kind, const char* name) {
    const WPARAM code = std::strcmp(event, "arrive") == 0 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    const std::wstring text = wide(name);
    const bool port = std::strcmp(kind, "port") == 0;
    const std::size_t head = port ? offsetof(DEV_BROADCAST_PORT_W, dbcp_name)
                                  : offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // The name starts at head and runs past the struct's declared end, so the size is computed
    // from its offset: port "COM5" takes 12 + 5 * 2 = 22 bytes. The vector zeroes the fields not
    // set below.
    std::vector<unsigned char> record(head + (text.size() + 1) * sizeof(wchar_t));
    auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(record.data());
    header->dbch_size = static_cast<DWORD>(record.size());
    header->dbch_devicetype = port ? DBT_DEVTYP_PORT : DBT_DEVTYP_DEVICEINTERFACE;
    if (!port) {
        // The USB device interface class.
        reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data())->dbcc_classguid = {
            0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    }
    std::memcpy(record.data() + head, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    const HWND window = FindWindowW(L"BrivanUsbWatch", nullptr);
    if (window == nullptr) return fail("no USB watch window");
    DWORD_PTR answer = 1;
    // Waits for the window's answer, at most 10 seconds, so record stays alive while the handler
    // reads it.
    if (!SendMessageTimeoutW(window, WM_DEVICECHANGE, code, reinterpret_cast<LPARAM>(record.data()),
                             SMTO_ABORTIFHUNG, 10000, &answer))
        return fail("WM_DEVICECHANGE not delivered");
    std::printf("answer: %lu\n", static_cast<unsigned long>(answer));
    return 0;
}

int clipboard() {
    if (!OpenClipboard(nullptr)) return fail("clipboard not opened");
    int rc = 0;
    // The clipboard keeps ownership of the handle: it is locked while the text is copied out and
    // never freed here.
    if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
        std::fputs(utf8(text, std::wcslen(text)).c_str(), stdout);
        GlobalUnlock(data);
    } else {
        // Called before CloseClipboard, so that the error number is still that of
        // GetClipboardData. The result goes through rc because an early return would leave the
        // clipboard open.
        rc = fail("no text on the clipboard");
    }
    CloseClipboard();
    return rc;
}

} // namespace

// Each command needs its exact argument count; anything else ends in the usage text and exit code
// 2, distinct from the 1 of a failed request.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "version" && argc == 3) return version(argv[2]);
    if (command == "device-change" && argc == 5) return deviceChange(argv[2], argv[3], argv[4]);
    if (command == "clipboard" && argc == 2) return clipboard();
    std::fprintf(stderr, "usage: wine_probe version FILE | device-change arrive|remove interface|port NAME | clipboard\n");
    return 2;
}
