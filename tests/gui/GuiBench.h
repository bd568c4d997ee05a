#pragma once
// A whole BrivanUploader on the offscreen platform: its three windows, a folder of firmware
// files as the current directory, the executable's folder for the settings file, a port list
// the test controls, and a simulated board on an in-memory port in virtual time.

#include "window/MainRun.h"
#include "window/uMain.h"
#include "diag/uDebug.h"
#include "window/uDebugWindow.h"
#include "window/uMessageBox.h"
#include "platform/MemoryPort.h"
#include "sim/InProcessSim.h"
#include "tools/SampleFirmware.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <atomic>
#include <semaphore>
#include <thread>
#include <unistd.h>

namespace brivan::test {
using sample::makeConfigImage;
using sample::makeFactoryImage;

// The uploader's end of the pair, holding the run at its first write at the fast rate (the
// stub or the ROM loader being talked to) until the test lets it go.
class HoldingPort final : public BorrowedPort {
public:
    using BorrowedPort::BorrowedPort;
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        if (!m_passed && baudRate() > 115200) {
            m_passed = true;
            writer = std::this_thread::get_id();
            held = true;
            // A test that never lets go fails; it does not hang.
            letGo.try_acquire_for(std::chrono::seconds(30));
            held = false;
        }
        BorrowedPort::write(data, timeout);
    }
    std::atomic<bool> held{false};
    std::binary_semaphore letGo{0};
    std::thread::id writer; // the thread the run wrote from

private:
    bool m_passed = false;
};

// Which firmware files the work folder holds.
struct BenchFiles {
    bool factory = true;
    bool config = true;
};

struct GuiBench {
    explicit GuiBench(std::vector<std::string> arguments = {}, BenchFiles files = BenchFiles{},
                      std::vector<sim::Fault> faults = {}) {
        std::filesystem::create_directories(bin.path());
        exe = bin / "BrivanUploader";
        std::ofstream(exe) << "the program";
        if (files.factory) work.write(kFactory, makeFactoryImage());
        if (files.config) work.write(kConfig, makeConfigImage());
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(work.path());

        sim::SimOptions options;
        options.faults = std::move(faults);
        board = std::make_unique<sim::InProcessSim>(pair.device(), options);

        env.arguments = std::move(arguments);
        env.executable = exe;
        env.fileVersion = "1.6.3.0";
        env.systemPorts = [this] { return systemPorts; };
        env.makePort = [this] { return std::make_unique<BorrowedPort>(pair.host()); };
        env.clock = &clock;
        env.endProgram = [this](int code) { endedWith.push_back(code); };
        log.addSink(&lines);
    }
    ~GuiBench() {
        msgBox.reset();
        debug.reset();
        main.reset();
        board.reset();
        std::error_code ec;
        std::filesystem::current_path(previousDir, ec);
    }

    // Creates the windows in the program's order; shows Main unless told not to.
    void start(bool show = true) {
        main = std::make_unique<TMain>(log, env);
        debug = std::make_unique<TDebugWindow>(log);
        msgBox = std::make_unique<TMsgBox>(main.get());
        msgBox->beep = [] {};
        msgBox->onShown = [this](TMsgBox& box) {
            boxTexts.push_back(box.InfoLabel->text().toStdString());
            boxCaptions.push_back(box.windowTitle().toStdString());
            if (answerBoxes) box.But.front()->click();
        };
        main->setWindows(debug.get(), msgBox.get());
        if (show) main->show();
    }
    // Lets the 100 ms timer run the discovery; true when it has.
    bool discover() {
        return QTest::qWaitFor([this] { return !main->Timer1.isActive() && discovered(); }, 5000);
    }
    bool discovered() const { return main->labFwFile->text() != "---" || !boxTexts.empty(); }
    // The run started by START runs on its own thread; true once the window has seen its end.
    bool runEnds() const {
        return QTest::qWaitFor([this] { return !main->running(); }, 20000);
    }
    // Runs hold at their first write at the fast rate until the test lets them go.
    HoldingPort& holdRuns() {
        auto port = std::make_unique<HoldingPort>(pair.host());
        holding = port.get();
        env.makePort = [this, p = std::make_shared<std::unique_ptr<HoldingPort>>(std::move(port))] {
            return std::move(*p);
        };
        return *holding;
    }
    void writeSettings(const std::string& text) const {
        std::ofstream(bin / "BrivanUploader.ini") << text;
    }
    std::string settingsFile() const { return bin.read("BrivanUploader.ini"); }

    static constexpr const char* kFactory = "brivan_generic_esp32.factory.bin";
    static constexpr const char* kConfig = "Brivan_Default.bin";

    TempDir work;
    TempDir bin;
    std::filesystem::path exe;
    std::filesystem::path previousDir;
    std::vector<std::string> systemPorts{"SIM"};
    VirtualClock clock;
    MemoryPortPair pair{clock};
    std::unique_ptr<sim::InProcessSim> board;
    HoldingPort* holding = nullptr;
    MainEnvironment env;
    MemoryLogSink lines;
    TDebug log;
    std::unique_ptr<TMain> main;
    std::unique_ptr<TDebugWindow> debug;
    std::unique_ptr<TMsgBox> msgBox;
    bool answerBoxes = true;
    std::vector<int> endedWith; // exit codes the program ended with
    std::vector<std::string> boxTexts;
    std::vector<std::string> boxCaptions;
};

} // namespace brivan::test
