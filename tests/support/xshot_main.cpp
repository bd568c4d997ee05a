// Writes a PNG of X windows with their window manager frames (or of the whole screen) for the
// screenshots. Usage: brivan-xshot [--until X,Y,RRGGBB] FILE.png [WINDOW-ID...]
// With several windows the picture covers all of them. --until waits (up to a minute) until the
// pixel at X,Y of the first window's client area has about that colour.

#include <QGuiApplication>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <xcb/xcb.h>

#include <QThread>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The window's outermost ancestor below the root (its frame when a window manager runs), in
// root coordinates.
QRect frameOf(xcb_connection_t* c, xcb_window_t w) {
    for (;;) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
        if (!tree) return {};
        if (tree->parent == tree->root || tree->parent == XCB_NONE) {
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
            if (!g) return {};
            return QRect(g->x, g->y, g->width + 2 * g->border_width,
                         g->height + 2 * g->border_width);
        }
        w = tree->parent;
    }
}

} // namespace

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <
           60;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    QPoint untilAt;
    QColor untilColour;
    if (args.size() >= 2 && args[0] == "--until") {
        const QStringList parts = QString::fromStdString(args[1]).split(',');
        if (parts.size() != 3) {
            std::cerr << "--until X,Y,RRGGBB\n";
            return 2;
        }
        untilAt = QPoint(parts[0].toInt(), parts[1].toInt());
        untilColour = QColor("#" + parts[2]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::cerr << "usage: brivan-xshot [--until X,Y,RRGGBB] FILE.png [WINDOW-ID...]\n";
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::cerr << "no screen\n";
        return 1;
    }
    if (untilColour.isValid() && args.size() > 1) {
        const WId first = std::strtoul(args[1].c_str(), nullptr, 0);
        for (int i = 0; i < 600; ++i) {
            if (near(screen->grabWindow(first).toImage().pixelColor(untilAt), untilColour)) break;
            QThread::msleep(100);
        }
    }
    QRect area;
    if (args.size() > 1) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        for (std::size_t i = 1; i < args.size(); ++i)
            area |= frameOf(c, static_cast<xcb_window_t>(std::strtoul(args[i].c_str(), nullptr, 0)));
        xcb_disconnect(c);
        if (area.isEmpty()) {
            std::cerr << "no such window\n";
            return 1;
        }
    } else {
        area = screen->geometry();
    }
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (shot.isNull() || !shot.save(QString::fromStdString(args[0]), "PNG")) {
        std::cerr << "cannot write " << args[0] << "\n";
        return 1;
    }
    return 0;
}
