/*
 * Connects the serial port, stub and log to one front end and lends them to a fresh UpdateRun on
 * every call of run(). Port events, waits and USB errors reach the host through lambdas that
 * capture this object, so it must outlive them and stay at its address.
 */
#include "app/Uploader.h"

#include <stdexcept>

namespace brivan {

namespace {

// Rethrowing gives access to the text inside an exception_ptr; e must not be null.
std::string errorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

Uploader::Uploader(std::unique_ptr<SerialPort> port, Clock& clock, LogSink* logSink, RunHost& host,
                   std::filesystem::path stubOverrideDir, std::unique_ptr<UsbEventSource> usbSource)
    : m_host(host), m_comIo(std::move(port), clock), m_stub(m_debug, std::move(stubOverrideDir)) {
    m_debug.addSink(logSink);
    m_comIo.cPortAfterOpen = [this] { m_host.setPortLamp(true); };
    m_comIo.cPortAfterClose = [this] { m_host.setPortLamp(false); };
    m_comIo.setWhileWaiting([this] { m_host.whileWaiting(); });
    // After the sink, so that a watch that cannot start is heard.
    if (usbSource)
        m_comIo.watchUsb(UsbWatchLinks{.source = std::move(usbSource),
                                       .debug = m_debug,
                                       .selectedPort = [this] { return m_host.portName(); },
                                       .reportError = [this](std::exception_ptr e) { m_host.showError(errorText(e)); }});
}

bool Uploader::run(const RunSettings& settings) {
    // Thrown before Done exists, so a refused nested call leaves the flag set for the outer run.
    if (m_running) throw std::logic_error("an update run is already in progress");
    m_running = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{m_running};
    UpdateRun job(link(), m_stub, m_host);
    // Destroyed first, while job still lives and before m_running clears; this copies the record
    // even when run() throws.
    struct KeepRecord {
        const UpdateRun& job;
        RunRecord& record;
        ~KeepRecord() { record = job.record(); }
    } keep{job, m_record};
    return job.run(settings);
}

} // namespace brivan
