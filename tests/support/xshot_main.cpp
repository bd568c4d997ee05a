// Writes a PNG of an X window (or of the whole screen) for the screenshots and the X tests.
// Usage: brivan-xshot FILE.png [WINDOW-ID]

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: brivan-xshot FILE.png [WINDOW-ID]\n";
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::cerr << "no screen\n";
        return 1;
    }
    const WId window = argc == 3 ? static_cast<WId>(std::stoull(argv[2], nullptr, 0)) : 0;
    const QPixmap shot = screen->grabWindow(window);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
