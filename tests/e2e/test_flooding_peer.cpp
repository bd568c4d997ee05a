// brivan-flash against a board that never stops sending, over a pseudo-terminal and over a
// network port: the run must end with an error and hold no more than a bounded amount of what
// it received, however much arrives.

#include "tests/support/LoopbackListener.h"
#include "tests/support/Process.h"
#include "tests/support/UploaderBench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

enum class Transport { Pty, Rfc2217 };

struct FloodCase {
    const char* name;
    std::vector<std::uint8_t> (*unit)(); // sent again and again
};

std::vector<std::uint8_t> endMarkers() {
    return std::vector<std::uint8_t>(4096, 0xC0);
}
std::vector<std::uint8_t> randomBytes() {
    std::mt19937 random(20);
    std::vector<std::uint8_t> unit(256 * 1024);
    for (auto& b : unit)
        b = static_cast<std::uint8_t>(random());
    return unit;
}
// Frames of 70 KB that start as an answer to SYNC: longer than any answer can be.
std::vector<std::uint8_t> seventyKilobyteFrames() {
    std::vector<std::uint8_t> unit{0xC0, 0x01, 0x08, 0x04, 0x00};
    unit.resize(70'000, 0x55);
    unit.push_back(0xC0);
    return unit;
}

const FloodCase kFloods[] = {
    {"EndMarkers", endMarkers},
    {"RandomBytes", randomBytes},
    {"SeventyKilobyteFrames", seventyKilobyteFrames},
};

// Sends `unit` over and over to whatever end the uploader opens, as fast as it is taken, and
// discards what the uploader sends; from a thread of its own until destroyed.
class FloodingPeer {
public:
    FloodingPeer(Transport transport, std::vector<std::uint8_t> unit) {
        if (transport == Transport::Rfc2217) {
            // Telnet doubles 0xFF in data.
            for (const std::uint8_t b : unit) {
                m_unit.push_back(b);
                if (b == 0xFF) m_unit.push_back(0xFF);
            }
            listenOnLoopback();
        } else {
            m_unit = std::move(unit);
            openPty();
        }
        m_thread = std::thread([this, transport] {
            if (transport == Transport::Rfc2217) {
                pollfd p{m_listen, POLLIN, 0};
                while (!m_stop && ::poll(&p, 1, 50) <= 0) {
                }
                if (m_stop) return;
                m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK);
            }
            flood();
        });
    }
    ~FloodingPeer() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    FloodingPeer(const FloodingPeer&) = delete;
    FloodingPeer& operator=(const FloodingPeer&) = delete;

    const std::string& portName() const { return m_name; }
    long long bytesSent() const { return m_sent; }

private:
    void listenOnLoopback() {
        const auto listener = brivan::test::listenOnLoopback();
        m_listen = listener.socket;
        m_name = "rfc2217://127.0.0.1:" + std::to_string(listener.port);
    }
    void openPty() {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0 || ::grantpt(m_fd) != 0 || ::unlockpt(m_fd) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        m_name = ::ptsname(m_fd);
    }
    void flood() {
        std::size_t at = 0;
        char sink[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (p.revents & POLLIN) {
                if (::read(m_fd, sink, sizeof sink) == 0) break; // the uploader went
            }
            if (p.revents & POLLOUT) {
                const ssize_t n =
                    m_listen >= 0 ? ::send(m_fd, m_unit.data() + at, m_unit.size() - at, MSG_NOSIGNAL)
                                  : ::write(m_fd, m_unit.data() + at, m_unit.size() - at);
                if (n > 0) {
                    m_sent += n;
                    at = (at + static_cast<std::size_t>(n)) % m_unit.size();
                }
            }
            // A pty whose other end is closed keeps reporting a hang-up: wait for the next
            // opener without spinning.
            if (p.revents & POLLHUP) std::this_thread::sleep_for(10ms);
        }
    }

    std::vector<std::uint8_t> m_unit;
    std::string m_name;
    int m_listen = -1;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    std::thread m_thread;
};

struct FloodRun {
    Transport transport;
    FloodCase flood;
};

std::string floodRunName(const testing::TestParamInfo<FloodRun>& info) {
    return std::string(info.param.transport == Transport::Pty ? "Pty_" : "Rfc2217_") +
           info.param.flood.name;
}

class FloodedRun : public testing::TestWithParam<FloodRun> {};

// The uploader took 85 to 172 MB facing these floods (18 MB at rest): what it buffers while it
// waits for a frame is bounded, and no flood may hold it.
TEST_P(FloodedRun, EndsInAnErrorWithBoundedMemory) {
    TempDir dir;
    ScenarioFiles files;
    std::filesystem::create_directory(dir / "fw");
    dir.write("fw/brivan_generic_esp32.factory.bin", files.factory);
    FloodingPeer peer(GetParam().transport, GetParam().flood.unit());

    const auto start = std::chrono::steady_clock::now();
    const auto r =
        runProcess({BRIVAN_FLASH_EXE, "--port", peer.portName(), "--dir", "fw"}, dir.path().string());
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
    EXPECT_LT(took, 60s);
    // Several times what the uploader may hold went by, or the memory figure proves nothing.
    EXPECT_GT(peer.bytesSent(), 256 * 1024) << "the flood was too thin to matter";
    EXPECT_LT(r.maxRssKiB, 48 * 1024) << "peak resident memory in KiB";
    RecordProperty("maxRssKiB", std::to_string(r.maxRssKiB));
    RecordProperty("bytesSent", std::to_string(peer.bytesSent()));
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodedRun, testing::ValuesIn([] {
                             std::vector<FloodRun> runs;
                             for (const auto transport : {Transport::Pty, Transport::Rfc2217})
                                 for (const auto& flood : kFloods)
                                     runs.push_back({transport, flood});
                             return runs;
                         }()),
                         floodRunName);

} // namespace
