#include "app/Uploader.h"

#include <stdexcept>

namespace brivan {

Uploader::Uploader(std::unique_ptr<SerialPort> port, Clock& clock, LogSink* logSink, RunHost& host,
                   std::filesystem::path stubOverrideDir)
    : m_host(host), m_comIo(std::move(port), clock), m_stub(m_debug, std::move(stubOverrideDir)) {
    m_debug.addSink(logSink);
    m_comIo.cPortAfterOpen = [this] { m_host.setPortLamp(true); };
    m_comIo.cPortAfterClose = [this] { m_host.setPortLamp(false); };
}

bool Uploader::run(const RunSettings& settings) {
    if (m_running) throw std::logic_error("an update run is already in progress");
    m_running = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{m_running};
    UpdateRun job(link(), m_stub, m_host);
    return job.run(settings);
}

} // namespace brivan
