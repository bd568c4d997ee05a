/*
 * Receives Windows device broadcasts in a hidden window and reads a device's port name from the
 * registry. start() creates the window, ties it to the object through the window's user data and
 * then registers for notifications. From there usbWindowProc hands WM_DEVICECHANGE to
 * deviceChange(), which copies the record into a UsbNotice and delivers it. portName() is
 * independent of the window and queries the registry afresh on each call.
 */
#ifdef _WIN32

#include "link/UsbWin.h"

// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <stdexcept>
#include <string>

namespace brivan {

namespace {

constexpr wchar_t kClassName[] = L"BrivanUsbWatch";
// The USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Three 4-byte fields, a 16-byte GUID and one 2-byte name character make 30 bytes, padded to 32.
// start() passes this size on in dbcc_size.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the filter is 32 bytes");

// Call it straight after the failing function: another system call may overwrite the last error.
std::runtime_error systemError(const char* what) {
    return std::runtime_error(std::string(what) + " (Error: " + std::to_string(GetLastError()) + ")");
}

// The length -1 makes the count include the closing zero: "COM3" gives n = 5, and the resize drops
// the zero to leave 4. A count of 0 is a failure and 1 an empty text; both return "".
std::string toUtf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

// A string_view need not end with a zero, so its length is passed and n counts no terminator.
// Empty input returns early because the system call rejects a length of 0.
std::wstring toWide(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

LRESULT CALLBACK usbWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_DEVICECHANGE) return DefWindowProcW(window, msg, wParam, lParam);
    // The user data is still null for messages that arrive while the window is being created.
    if (auto* self = reinterpret_cast<WinUsbSource*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        self->deviceChange(wParam, lParam);
    return 0;
}

} // namespace

// The registration refers to the window, so it goes first. Windows lets only the creating thread
// destroy a window, so the object must be destroyed on the thread that called start().
WinUsbSource::~WinUsbSource() {
    if (m_notification != nullptr) UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(m_notification));
    if (m_window != nullptr) DestroyWindow(static_cast<HWND>(m_window));
}

void WinUsbSource::start(Deliver deliver) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = usbWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    // The class outlives the window, so a later start in the same process finds it registered and
    // goes on with it.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw systemError("window class refused");
    // A top-level tool window of no size that is never shown: it only receives broadcasts.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) throw systemError("hidden window refused");
    // Stored before the registration below, so that the destructor removes the window even if that
    // step throws.
    m_window = window;
    m_deliver = std::move(deliver);
    // The window now holds a raw pointer to this object, which therefore must stay at its address.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterface;
    m_notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (m_notification == nullptr) throw systemError("device notification refused");
}

// An exception must not pass through the system's window dispatch, hence the catch. Codes without
// a record are still delivered, with device type 0 and an empty path.
void WinUsbSource::deviceChange(std::uintptr_t wParam, std::intptr_t lParam) noexcept {
    try {
        UsbNotice m;
        m.wParam = static_cast<std::uint32_t>(wParam);
        // Only arrivals and removals carry a broadcast record; other codes may carry anything.
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && lParam != 0) {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            m.deviceType = header->dbch_devicetype;
            // The record's layout depends on its type; dbcc_name exists only in this one.
            if (m.deviceType == DBT_DEVTYP_DEVICEINTERFACE)
                m.devicePath = toUtf8(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_name);
        }
        if (m_deliver) m_deliver(m);
    } catch (...) {
        // Out of memory copying the path: the notice is lost, the window procedure returns.
    }
}

std::string WinUsbSource::portName(std::string_view devicePath) {
    std::string key = usbRegistryKey(devicePath);
    // The registry wants a key relative to the root, without the outer backslashes.
    while (!key.empty() && key.front() == '\\') key.erase(key.begin());
    while (!key.empty() && key.back() == '\\') key.pop_back();

    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, toWide(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return {};
    // Closes the key on each return below.
    struct Close {
        HKEY h;
        ~Close() { RegCloseKey(h); }
    } close{handle};

    // The first query fetches only type and size in bytes. "COM3" stored with its zero takes 10
    // bytes, so the buffer gets 10 / 2 + 1 = 6 characters.
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(handle, L"PortName", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // One more character than stored: the value need not end with a zero.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    // size still holds the stored byte count, so the extra character stays zero and ends the text.
    // A value that has grown since the first query fails here and gives "".
    if (RegQueryValueExW(handle, L"PortName", nullptr, nullptr, reinterpret_cast<LPBYTE>(value.data()),
                         &size) != ERROR_SUCCESS)
        return {};
    return toUtf8(value.c_str());
}

} // namespace brivan

#endif
