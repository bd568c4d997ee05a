#pragma once
// The program in a real X server: an Xvfb of its own, xdotool for the mouse and keyboard, and
// pictures of windows to tell what the window shows. Every wait polls a condition with a
// generous limit, so a loaded machine makes the tests slower, not red.

#include "tests/support/Process.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace brivan::test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 90s;

// A program's full path from PATH, or empty.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// xdotool with the given arguments; its standard output.
inline std::string xdotool(std::vector<std::string> args) {
    static const std::string exe = findProgram("xdotool");
    args.insert(args.begin(), exe);
    return runProcess(args).out;
}

// Ids of the visible windows whose name matches the regular expression.
inline std::vector<std::string> visibleWindows(const std::string& nameRegex) {
    std::stringstream out(xdotool({"search", "--onlyvisible", "--name", nameRegex}));
    std::vector<std::string> ids;
    for (std::string id; std::getline(out, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

inline std::string waitForWindow(const std::string& nameRegex) {
    std::string id;
    waitUntil([&] {
        const auto ids = visibleWindows(nameRegex);
        if (!ids.empty()) id = ids.front();
        return !id.empty();
    });
    return id;
}

inline QImage grab(const std::string& windowId) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(static_cast<WId>(std::stoull(windowId)))
        .toImage();
}

// Pixels inside area whose colour passes the test.
inline int countPixels(const QImage& image, QRect area, const std::function<bool(QColor)>& test) {
    int n = 0;
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (test(image.pixelColor(x, y))) ++n;
    return n;
}

inline void click(const std::string& windowId, QPoint at, const std::string& modifier = {}) {
    std::vector<std::string> args;
    if (!modifier.empty()) args = {"keydown", modifier};
    for (const char* a : {"mousemove", "--window"})
        args.emplace_back(a);
    args.push_back(windowId);
    args.push_back(std::to_string(at.x()));
    args.push_back(std::to_string(at.y()));
    args.emplace_back("click");
    args.emplace_back("1");
    if (!modifier.empty()) {
        args.emplace_back("keyup");
        args.push_back(modifier);
    }
    xdotool(args);
}

inline void pressKey(const std::string& windowId, const std::string& key) {
    xdotool({"windowfocus", "--sync", windowId});
    xdotool({"key", key});
}

// A window property as xprop prints it ("NAME(TYPE) = value"), or empty.
inline std::string windowProperty(const std::string& windowId, const std::string& property) {
    static const std::string exe = findProgram("xprop");
    return runProcess({exe, "-id", windowId, property}).out;
}

// The outer frame of a window as the window manager drew it: the client area's place on the
// screen widened by the frame extents the window manager announces (none without one).
inline QRect frameRect(const std::string& windowId) {
    // xwininfo, not xdotool: the latter counts the frame's offset twice for a framed window.
    static const std::string exe = findProgram("xwininfo");
    std::stringstream info(runProcess({exe, "-id", windowId}).out);
    int x = 0, y = 0, width = 0, height = 0;
    for (std::string line; std::getline(info, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const int value = std::atoi(line.c_str() + colon + 1);
        if (line.find("Absolute upper-left X") != std::string::npos) x = value;
        if (line.find("Absolute upper-left Y") != std::string::npos) y = value;
        if (line.find("  Width") == 0) width = value;
        if (line.find("  Height") == 0) height = value;
    }
    int left = 0, right = 0, top = 0, bottom = 0;
    const std::string extents = windowProperty(windowId, "_NET_FRAME_EXTENTS");
    if (const auto eq = extents.find(" = "); eq != std::string::npos)
        std::sscanf(extents.c_str() + eq + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom);
    return QRect(x - left, y - top, width + left + right, height + top + bottom);
}

// openbox on the test's X server for as long as this object lives: title bars with their
// buttons, frames, placement and Alt+F4, as on a technician's desktop.
class WindowManager {
public:
    explicit WindowManager(const std::filesystem::path& folder) {
        const auto ready = folder / "openbox.ready";
        m_pid = detail::spawn({findProgram("openbox"), "--startup", "touch " + ready.string()}, -1,
                              -1);
        m_ready = waitUntil([&] { return std::filesystem::exists(ready); }, 30s);
    }
    ~WindowManager() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A program running in the X server until it ends or is stopped.
class GuiProcess {
public:
    GuiProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& logFile) {
        const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_pid = detail::spawn(argv, fd, fd, cwd);
        if (fd >= 0) ::close(fd);
    }
    ~GuiProcess() { stop(); }
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    // The exit status once the program has ended by itself within the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = kPatience) {
        waitUntil(
            [&] {
                int status = 0;
                if (m_pid <= 0) return true;
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        if (m_pid > 0) return std::nullopt;
        return m_status;
    }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace brivan::test
