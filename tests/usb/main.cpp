// The USB watch against a device tree mocked by umockdev: run under umockdev-wrapper, which
// preloads the library that lets libudev see the tree and receive its events.

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        std::fprintf(stderr, "run this under umockdev-wrapper; it must not watch the real devices\n");
        return 1;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // The tests create and destroy whole programs; none of them ends this one.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
