#include "window/MainRun.h"

#include "app/RunConfig.h"
#include "window/uMain.h"
#include "diag/uDebug.h"

#include <algorithm>
#include <climits>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>

namespace brivan {

MainRun::MainRun(TMain& window, TDebug& log, std::unique_ptr<SerialPort> port, Clock& clock,
                 const std::filesystem::path& stubDir, std::unique_ptr<UsbEventSource> usbSource)
    : m_window(window), m_log(log),
      m_uploader(std::move(port), clock, this, *this, stubDir, std::move(usbSource)) {}

void MainRun::appendLine(std::string_view line) {
    m_log.S(line);
}

void MainRun::clear() {
    m_log.C();
}

bool MainRun::start(bool eraseFirst, bool skipFirmware) {
    if (m_uploader.running()) return false;
    m_erase = eraseFirst;
    m_skipFirmware = skipFirmware;
    RunSettings settings;
    try {
        // The same settings brivan-flash would take; a value it refuses stops START here,
        // before the port is opened.
        settings = makeRunSettings(m_window.settings(), {}, m_window.m_found);
    } catch (const std::exception& e) {
        setStatusText("ERROR");
        showError(e.what());
        return false;
    }
    try {
        return m_uploader.run(settings);
    } catch (const std::exception& e) {
        // Loading the stub image failed before the run touched anything; the window reports it
        // as any unhandled error and stays as it was.
        showError(e.what());
        return false;
    }
}

void MainRun::DisConnect() {
    m_uploader.comIo().DisConnect();
}

std::string MainRun::portName() const {
    return m_window.selectedPort();
}

void MainRun::setStatusText(const std::string& text) {
    m_window.setStatusLine(QString::fromStdString(text));
}

std::string MainRun::statusText() const {
    return m_window.statusLine().toStdString();
}

void MainRun::processMessages() {
    QCoreApplication::processEvents();
}

void MainRun::whileWaiting() {
    // A long wait for the device: the window keeps painting and answering; START is disabled
    // and a close is refused until the run ends.
    QCoreApplication::processEvents();
}

void MainRun::setProgressMax(std::uint32_t max) {
    // The bar counts in int; a 2 GiB image is not an ESP32 firmware.
    m_window.pBar->setMaximum(static_cast<int>(std::min<std::uint32_t>(max, INT32_MAX)));
}

void MainRun::setProgressPosition(std::uint32_t position) {
    m_window.pBar->setValue(static_cast<int>(std::min<std::uint32_t>(position, INT32_MAX)));
}

void MainRun::setProgressVisible(bool visible) {
    m_window.pBar->setVisible(visible);
}

void MainRun::setStartEnabled(bool enabled) {
    m_window.butStart->setEnabled(enabled);
}

void MainRun::setPortLamp(bool on) {
    m_window.LED1->setLit(on);
}

void MainRun::showError(const std::string& text) {
    m_window.showError(text);
}

int MainRun::selectedUpdateIndex() const {
    return m_window.cbUpdate->currentIndex();
}

std::string MainRun::selectedUpdateText() const {
    return m_window.cbUpdate->currentText().toStdString();
}

} // namespace brivan
