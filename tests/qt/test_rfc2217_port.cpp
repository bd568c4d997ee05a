// The network port: the Telnet decoder on its own, the client against a scripted server that
// records every byte, and the client against ser2net driving a pseudo-terminal.

#include "PtyPair.h"
#include "TelnetServer.h"
#include "platform/Error.h"
#include "ports/Rfc2217Port.h"
#include "tests/support/Bytes.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/Printing.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <deque>
#include <numeric>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brivan {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::toHex;

// ---------------------------------------------------------------------------------------------
// Decoder

std::string describe(const TelnetDecoder::Event& e) {
    const char* verbs[] = {"WILL", "WONT", "DO", "DONT"};
    if (e.verb >= 251 && e.verb <= 254)
        return std::string(verbs[e.verb - 251]) + " " + std::to_string(e.option);
    return "SB " + std::to_string(e.option) + ": " + toHex(e.payload);
}

struct DecodeCase {
    const char* name;
    std::string input;
    std::string data;
    std::vector<std::string> events;
};

std::string repeated(const std::string& byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += byte + " ";
    return s;
}

const DecodeCase kDecodeCases[] = {
    {"doubled 0xFF is one data byte", "41 FF FF 42 FF FF", "41 FF 42 FF", {}},
    {"SLIP bytes pass unchanged", "C0 DB DC C0 DB DD", "C0 DB DC C0 DB DD", {}},
    {"negotiations between data",
     "41 FF FD 2C 42 FF FB 00 FF FE 18 FF FC 01",
     "41 42",
     {"DO 44", "WILL 0", "DONT 24", "WONT 1"}},
    {"commands without an option carry nothing",
     "FF F1 45 FF F9 46 FF F0 FF F2 47",
     "45 46 47",
     {}},
    {"rate answer with doubled 0xFF",
     "FF FA 2C 65 00 00 FF FF FF FF FF F0 47",
     "47",
     {"SB 44: 65 00 00 FF FF"}},
    {"subnegotiation without SE ends at the next command",
     "FF FA 2C 6B 30 FF FB 03 48",
     "48",
     {"SB 44: 6B 30", "WILL 3"}},
    {"subnegotiation without SE before doubled 0xFF data is still a subnegotiation",
     "FF FA 2C 69 FF FF 0A FF F0 49",
     "49",
     {"SB 44: 69 FF 0A"}},
    {"over-long subnegotiation is cut, data after it kept",
     "FF FA 2C " + repeated("01", 100) + "FF F0 4A",
     "4A",
     {"SB 44: " + toHex(std::vector<std::uint8_t>(TelnetDecoder::kMaxPayload, 1))}},
    {"other options' subnegotiations are reported as such",
     "FF FA 18 01 FF F0 4B",
     "4B",
     {"SB 24: 01"}},
};

using test::PrintTo;

class TelnetDecoderTest : public testing::TestWithParam<DecodeCase> {};

// Every case decoded in one piece, cut into two pieces at every position, and byte by byte: a
// sequence split across TCP segments must decode the same.
TEST_P(TelnetDecoderTest, DecodesTheSameHoweverTheStreamIsCut) {
    const DecodeCase& c = GetParam();
    const auto input = hex(c.input);
    auto decode = [&](const std::vector<std::size_t>& cuts) {
        TelnetDecoder decoder;
        std::deque<std::uint8_t> data;
        std::vector<TelnetDecoder::Event> events;
        std::size_t from = 0;
        for (std::size_t to : cuts) {
            decoder.feed(std::span(input).subspan(from, to - from), data, events);
            from = to;
        }
        std::vector<std::string> described;
        for (const auto& e : events)
            described.push_back(describe(e));
        return std::make_pair(toHex({data.begin(), data.end()}), described);
    };
    std::vector<std::vector<std::size_t>> splits{{input.size()}};
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        splits.push_back({cut, input.size()});
    std::vector<std::size_t> each(input.size());
    std::iota(each.begin(), each.end(), 1);
    splits.push_back(each);
    for (const auto& cuts : splits) {
        const auto [data, events] = decode(cuts);
        EXPECT_EQ(data, toHex(hex(c.data))) << c.name << ", first cut at " << cuts.front();
        EXPECT_EQ(events, c.events) << c.name << ", first cut at " << cuts.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, TelnetDecoderTest, testing::ValuesIn(kDecodeCases));

// ---------------------------------------------------------------------------------------------
// Client against a scripted server

constexpr std::uint8_t kMarker = 0x5A;

class Rfc2217ClientTest : public testing::Test {
protected:
    void SetUp() override {
        port.setName(server.url());
        port.setBaudRate(115200);
        port.open();
        server.accept();
        sendMarker();
        hello = server.receiveUntil(kMarker);
    }
    void sendMarker() {
        const std::uint8_t m = kMarker;
        port.write({&m, 1}, 1s);
    }
    // What the client sent since the last marker.
    std::vector<std::uint8_t> sentSinceLastCheck() {
        sendMarker();
        return server.receiveUntil(kMarker);
    }

    test::TelnetServer server;
    Rfc2217Port port;
    std::vector<std::uint8_t> hello;
};

TEST_F(Rfc2217ClientTest, OpenOffersOptionsAndSetsTheLine) {
    const char* expected[] = {
        "FF FB 2C", // WILL COM-PORT-OPTION
        "FF FB 00",
        "FF FD 00", // BINARY both ways
        "FF FB 03",
        "FF FD 03",                      // SUPPRESS-GO-AHEAD both ways
        "FF FA 2C 01 00 01 C2 00 FF F0", // SET-BAUDRATE 115200
        "FF FA 2C 02 08 FF F0",          // SET-DATASIZE 8
        "FF FA 2C 03 01 FF F0",          // SET-PARITY none
        "FF FA 2C 04 01 FF F0",          // SET-STOPSIZE 1
        "FF FA 2C 05 01 FF F0",          // SET-CONTROL no flow control
        "FF FA 2C 05 09 FF F0",          // DTR off
        "FF FA 2C 05 0C FF F0",          // RTS off
    };
    std::size_t total = 0;
    for (const char* seq : expected) {
        EXPECT_TRUE(test::containsRun(hello, hex(seq))) << seq << " missing in " << toHex(hello);
        total += hex(seq).size();
    }
    EXPECT_EQ(hello.size(), total) << "unexpected extra bytes: " << toHex(hello);
    // WILL COM-PORT-OPTION has to come before the first COM-PORT subnegotiation.
    EXPECT_EQ(toHex({hello.begin(), hello.begin() + 3}), "FF FB 2C");
}

TEST_F(Rfc2217ClientTest, BaudRateIsSentBigEndianWithDoubled0xFF) {
    const struct {
        std::uint32_t baud;
        const char* value;
    } cases[] = {
        {921600, "00 0E 10 00"},      {2000000, "00 1E 84 80"},          {74880, "00 01 24 80"},
        {65535, "00 00 FF FF FF FF"}, {0xFF0000FF, "FF FF 00 00 FF FF"},
    };
    for (const auto& c : cases) {
        port.setBaudRate(c.baud);
        EXPECT_EQ(toHex(sentSinceLastCheck()),
                  toHex(hex(std::string("FF FA 2C 01 ") + c.value + " FF F0")))
            << c.baud;
        EXPECT_EQ(port.baudRate(), c.baud);
    }
    EXPECT_THROW(port.setBaudRate(0), PortError);
    EXPECT_EQ(port.baudRate(), 0xFF0000FFu);
}

TEST_F(Rfc2217ClientTest, ModemLinesAreSentAtOnceWithoutWaitingForAnAnswer) {
    const struct {
        void (Rfc2217Port::*set)(bool);
        bool on;
        const char* sent;
    } cases[] = {
        {&Rfc2217Port::setDtr, true, "FF FA 2C 05 08 FF F0"},
        {&Rfc2217Port::setDtr, false, "FF FA 2C 05 09 FF F0"},
        {&Rfc2217Port::setRts, true, "FF FA 2C 05 0B FF F0"},
        {&Rfc2217Port::setRts, false, "FF FA 2C 05 0C FF F0"},
    };
    // The server never answers; a client that waited for the acknowledgement would stall here.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases)
        (port.*c.set)(c.on);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Rfc2217Port::kConnectTimeout);
    std::string all;
    for (const auto& c : cases)
        all += std::string(c.sent) + " ";
    EXPECT_EQ(toHex(sentSinceLastCheck()), toHex(hex(all)));
}

TEST_F(Rfc2217ClientTest, DataIsEscapedBothWaysAndNegotiationsAreAnswered) {
    const auto payload = hex("01 FF 02 FF FF C0 DB");
    port.write(payload, 1s);
    EXPECT_EQ(toHex(sentSinceLastCheck()), "01 FF FF 02 FF FF FF FF C0 DB");

    // The server agrees to what the client asked (no answer owed), reports the rate, answers
    // SET-CONTROL with a value of its own, asks for options the client does not do, and mixes
    // data in between, the last 0xFF cut between two segments.
    server.send("FF FD 2C FF FB 00 FF FD 00 FF FB 03 FF FD 03");
    server.send("FF FA 2C 65 00 01 C2 00 FF F0 41 FF FF FF FA 2C 69 04 FF F0");
    server.send("FF FD 18 FF FB 01 C0 FF");
    server.send("FF 42");
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(static_cast<std::uint8_t>(port.readByte(5s)));
    EXPECT_EQ(toHex(got), "41 FF C0 FF");
    EXPECT_EQ(port.readByte(5s), 0x42);
    EXPECT_EQ(port.readByte(50ms), -1);
    EXPECT_EQ(port.reportedBaudRate(), std::optional<std::uint32_t>(115200));
    // Only the refusals: WONT TERMINAL-TYPE, DONT ECHO.
    EXPECT_EQ(toHex(sentSinceLastCheck()), "FF FC 18 FF FE 01");

    // An option the client agreed to and the server withdraws is acknowledged once.
    server.send("FF FC 00 FF FC 00 43");
    EXPECT_EQ(port.readByte(5s), 0x43);
    EXPECT_EQ(toHex(sentSinceLastCheck()), "FF FE 00");
}

TEST_F(Rfc2217ClientTest, PurgeAsksTheServerAndDropsWhatArrivedAlready) {
    server.send("41 42");
    ASSERT_EQ(port.readByte(5s), 0x41);
    server.send("43 FF FD 18 44");
    server.waitUntilDelivered(); // the bytes now sit unread at the client
    port.purge();
    EXPECT_EQ(port.readByte(100ms), -1);
    // The negotiation that arrived with the dropped bytes was still answered.
    EXPECT_EQ(toHex(sentSinceLastCheck()), "FF FA 2C 0C 03 FF F0 FF FC 18");
    server.send("45");
    EXPECT_EQ(port.readByte(5s), 0x45);
}

TEST_F(Rfc2217ClientTest, ClosedConnectionRaisesReadThenWriteError) {
    server.send("46");
    server.hangUp();
    EXPECT_EQ(port.readByte(5s), 0x46) << "data sent before the close is still delivered";
    try {
        port.readByte(5s);
        FAIL() << "a closed connection read as silence";
    } catch (const PortError& e) {
        EXPECT_EQ(e.op(), PortOp::Read);
        EXPECT_NE(e.systemError(), 0);
    }
    const std::uint8_t b = 0x47;
    try {
        port.write({&b, 1}, 1s);
        FAIL() << "write to a closed connection succeeded";
    } catch (const PortError& e) {
        EXPECT_EQ(e.op(), PortOp::Write);
    }
    EXPECT_TRUE(port.isOpen()) << "the port stays open until closed";
    port.close();
    EXPECT_FALSE(port.isOpen());
}

// A server that floods the connection with Telnet control sequences and never sends data, from
// a thread of its own, for at most `limit` or until the client goes.
class FloodingServer {
public:
    FloodingServer(std::vector<std::uint8_t> unit, std::chrono::milliseconds limit) {
        const auto listener = test::listenOnLoopback();
        m_listen = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this, unit = std::move(unit), limit] {
            const int conn = ::accept(m_listen, nullptr, nullptr);
            if (conn < 0) return;
            std::vector<std::uint8_t> chunk;
            while (chunk.size() < 4096)
                chunk.insert(chunk.end(), unit.begin(), unit.end());
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end &&
                   ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(conn);
        });
    }
    ~FloodingServer() {
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listen = -1;
    unsigned m_port = 0;
    std::thread m_thread;
};

// A stream of control sequences is no data: a read must still end at its time-out.
TEST(Rfc2217Flood, ControlSequencesDoNotStretchTheReadTimeOut) {
    const struct {
        const char* name;
        std::string unit;
    } cases[] = {
        {"no-operation commands", "FF F1"},
        // A flood of option requests ends sooner, in an error (OptionRequestsEndInAnErrorSoon).
        {"subnegotiations", "FF FA 2C 69 04 FF F0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodingServer server(hex(c.unit), 5s);
        Rfc2217Port port;
        port.setName(server.url());
        port.setBaudRate(115200);
        port.open();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.readByte(200ms), -1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 200ms);
        EXPECT_LT(elapsed, 1500ms);
        port.close();
    }
}

// A server that keeps asking for options must neither hold the connection (each request
// answered with a write of its own) nor fill the memory: the client answers an option once and
// gives up with an error that names the loop.
TEST(Rfc2217Flood, OptionRequestsEndInAnErrorSoon) {
    std::string everyVerb;
    for (int option = 0; option < 256; ++option)
        for (const char* verb : {"FB", "FD", "FC", "FE"})
            everyVerb += std::string(" FF ") + verb + " " + toHex({static_cast<std::uint8_t>(option)});
    const struct {
        const char* name;
        std::string unit;
    } cases[] = {
        {"WILL ECHO again and again", "FF FB 01"},
        {"every verb on every option", everyVerb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodingServer server(hex(c.unit), 20s);
        Rfc2217Port port;
        port.setName(server.url());
        port.setBaudRate(115200);
        port.open();
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        while (error.empty() && std::chrono::steady_clock::now() - start < 15s) {
            const auto before = std::chrono::steady_clock::now();
            port.purge();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "a purge held the run";
            try {
                const std::uint8_t b = 0x55;
                port.write({&b, 1}, 1s);
                port.readByte(20ms);
            } catch (const Error& e) {
                EXPECT_EQ(e.cause(), ErrorCause::LinkBroken);
                error = e.what();
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(error, "The network port keeps negotiating Telnet options (over 1000 requests): "
                         "the server or a device between is stuck in a loop");
        port.close();
    }
}

// A server that greets every connection as a real one does, with a handful of option
// requests and then one data byte, and takes the next connection once the client has gone.
class GreetingServer {
public:
    GreetingServer(std::vector<std::uint8_t> greeting) {
        const auto listener = test::listenOnLoopback();
        m_listen = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this, greeting = std::move(greeting)] {
            for (;;) {
                const int conn = ::accept(m_listen, nullptr, nullptr);
                if (conn < 0 || m_stop) {
                    if (conn >= 0) ::close(conn);
                    return;
                }
                ::send(conn, greeting.data(), greeting.size(), MSG_NOSIGNAL);
                char sink[256];
                while (::recv(conn, sink, sizeof sink, 0) > 0) {
                }
                ::close(conn);
            }
        });
    }
    ~GreetingServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listen = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The option requests counted against a flood are those of one connection: a port opened again
// and again (a production line runs for hours) must not add them up until it gives up.
TEST(Rfc2217Reopen, APortOpenedAgainAndAgainKeepsWorking) {
    // WILL and DO COM-PORT, BINARY and SUPPRESS-GO-AHEAD, five requests, then the data byte.
    const std::string greeting = "FF FB 2C FF FD 00 FF FB 00 FF FD 03 FF FB 03 5A";
    constexpr int kRequestsPerConnection = 5;
    constexpr int kConnections = Rfc2217Port::kMaxOptionRequests / kRequestsPerConnection + 50;
    GreetingServer server(hex(greeting));
    Rfc2217Port port;
    port.setName(server.url());
    port.setBaudRate(115200);
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        port.open();
        try {
            ASSERT_EQ(port.readByte(5s), 0x5A);
            const std::uint8_t b = 0x55;
            port.write({&b, 1}, 1s);
        } catch (const Error& e) {
            FAIL() << e.what();
        }
        port.close();
    }
}

// A server that accepts and then stops reading (a frozen board behind it), with a small receive
// buffer so that the buffers on the way fill soon. It reads again after `resumeAfter`, so that
// a write without a deadline of its own ends late rather than never.
class StalledServer {
public:
    explicit StalledServer(std::chrono::milliseconds resumeAfter) {
        const auto listener = test::listenOnLoopback(4096);
        m_listen = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this, resumeAfter] {
            const int conn = ::accept(m_listen, nullptr, nullptr);
            if (conn < 0) return;
            const auto resume = std::chrono::steady_clock::now() + resumeAfter;
            while (!m_stop && std::chrono::steady_clock::now() < resume)
                std::this_thread::sleep_for(10ms);
            char sink[65536];
            while (!m_stop && ::recv(conn, sink, sizeof sink, 0) > 0) {
            }
            ::close(conn);
        });
    }
    ~StalledServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listen = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A frame that the network does not take may take its wire time at the port's rate and a
// margin, no more: at 100 ms per byte a 16 KiB frame held the run for half an hour.
TEST(Rfc2217Write, WriteToAServerThatStoppedReadingEndsAfterItsWireTime) {
    StalledServer server(20s);
    Rfc2217Port port;
    port.setName(server.url());
    port.setBaudRate(115200);
    port.open();
    const std::vector<std::uint8_t> frame(16400, 0x55);
    const auto deadline = 1424ms + 1s; // 1,424 ms on the wire and the link's margin
    const auto start = std::chrono::steady_clock::now();
    std::optional<PortError> error;
    std::chrono::steady_clock::duration took{};
    while (!error && std::chrono::steady_clock::now() - start < 15s) {
        const auto before = std::chrono::steady_clock::now();
        try {
            port.write(frame, deadline);
        } catch (const PortError& e) {
            error = e;
        }
        took = std::chrono::steady_clock::now() - before;
        ASSERT_LT(took, deadline + 1s) << "a write outlived its deadline";
    }
    ASSERT_TRUE(error) << "the buffers never filled: the test proves nothing";
    EXPECT_EQ(error->op(), PortOp::Write);
    EXPECT_EQ(error->systemError(), ETIMEDOUT);
    EXPECT_GE(took, deadline) << "the frame was not given its wire time";
    port.close();
}

// ---------------------------------------------------------------------------------------------
// Client against ser2net, an independent RFC 2217 server, in front of a pseudo-terminal

class Ser2netTest : public testing::Test {
protected:
    void SetUp() override {
        const QString exe = QStandardPaths::findExecutable(
            "ser2net", {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin", "/usr/local/bin"});
        if (exe.isEmpty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
        ASSERT_TRUE(dir.isValid());
        const quint16 tcpPort = freePort();
        const QString config = dir.filePath("ser2net.yaml");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QString("connection: &brivan\n"
                           "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                           "  connector: serialdev,%2,115200n81,local\n"
                           "  options:\n"
                           "    kickolduser: true\n")
                       .arg(tcpPort)
                       .arg(QString::fromStdString(pty.slavePath()))
                       .toUtf8());
        file.close();
        server.setProgram(exe);
        server.setArguments({"-n", "-u", "-c", config});
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted(10000)) << "ser2net did not start";
        url = "rfc2217://127.0.0.1:" + std::to_string(tcpPort);
        ASSERT_TRUE(waitUntilListening(tcpPort)) << server.readAll().toStdString();
    }
    void TearDown() override {
        port.close();
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(10000)) server.kill();
            server.waitForFinished(10000);
        }
    }
    static quint16 freePort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }
    bool waitUntilListening(quint16 tcpPort) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, tcpPort);
            if (probe.waitForConnected(1000)) return true;
            if (server.state() == QProcess::NotRunning) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool waitForSpeed(std::uint32_t baud) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (test::terminalSpeed(pty.slaveFd()) != baud) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    test::PtyPair pty;
    QTemporaryDir dir;
    QProcess server;
    std::string url;
    Rfc2217Port port;
};

TEST_F(Ser2netTest, EveryByteValueTravelsBothWays) {
    port.setName(url);
    port.setBaudRate(115200);
    port.open();
    // A reset pulse first: ser2net cannot drive the lines of a pseudo-terminal and answers as it
    // likes, which must not disturb the data that follows.
    for (const bool on : {true, false}) {
        port.setDtr(!on);
        port.setRts(on);
    }
    std::vector<std::uint8_t> all(256 + 5);
    std::iota(all.begin(), all.begin() + 256, 0);
    const std::uint8_t tail[] = {0xFF, 0xFF, 0xC0, 0xDB, 0xFF};
    std::copy(std::begin(tail), std::end(tail), all.begin() + 256);

    port.write(all, 1s);
    EXPECT_EQ(toHex(pty.read(all.size(), 10s)), toHex(all));

    pty.write(all);
    EXPECT_EQ(toHex(test::readFromPort(port, all.size(), 10s)), toHex(all));
}

TEST_F(Ser2netTest, BaudRateReachesTheTerminal) {
    port.setName(url);
    port.setBaudRate(460800);
    port.open();
    EXPECT_TRUE(waitForSpeed(460800))
        << "rate asked at open: " << test::terminalSpeed(pty.slaveFd());
    for (const std::uint32_t baud : {921600u, 2000000u, 115200u}) {
        port.setBaudRate(baud);
        EXPECT_TRUE(waitForSpeed(baud))
            << baud << " asked, " << test::terminalSpeed(pty.slaveFd()) << " set";
    }
    // Data still flows at the new rate.
    port.write(hex("C0 FF 55"), 1s);
    EXPECT_EQ(toHex(pty.read(3, 10s)), "C0 FF 55");
}

} // namespace
} // namespace brivan
