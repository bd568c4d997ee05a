// The port handed to TComIo: backend chosen by name at open, settings remembered before it.

#include "PtyPair.h"
#include "TelnetServer.h"
#include "platform/Error.h"
#include "ports/PortFactory.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace brivan {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::toHex;

// Returns the error for the caller to examine. ADD_FAILURE does not end the test, so an open that
// succeeds still needs a value to return, and the Read error stands in for it.
PortError openError(SerialPort& port) {
    try {
        port.open();
    } catch (const PortError& e) {
        return e;
    }
    ADD_FAILURE() << port.name() << " opened";
    return PortError(PortOp::Read, 0);
}

TEST(PortFactory, DevicePathOpensTheNativePortWithTheRememberedRate) {
    test::PtyPair pty;
    auto port = makePort();
    port->setName(pty.slavePath());
    // No device is open yet, so the rate can only be stored; the speed read from the slave after
    // open() shows that it was applied.
    port->setBaudRate(921600);
    EXPECT_FALSE(port->isOpen());
    port->open();
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(test::terminalSpeed(pty.slaveFd()), 921600u);
    port->setBaudRate(2000000);
    EXPECT_EQ(test::terminalSpeed(pty.slaveFd()), 2000000u);
    port->write(hex("C0 FF"), 1s);
    EXPECT_EQ(toHex(pty.read(2, 10s)), "C0 FF");
    pty.write(hex("7E"));
    EXPECT_EQ(port->readByte(10s), 0x7E);
    port->close();
    EXPECT_FALSE(port->isOpen());
}

TEST(PortFactory, NetworkNameOpensTheRfc2217PortWithTheRememberedRate) {
    test::TelnetServer server;
    auto port = makePort();
    // The scheme is matched in any case.
    port->setName("RFC2217://127.0.0.1:" + std::to_string(server.port()));
    port->setBaudRate(921600);
    port->open();
    // The system completes the connection from the listen queue, so open() can return on this same
    // thread before accept() runs.
    server.accept();
    // 5A marks the end of the negotiation: TCP keeps the order, so all bytes the port sent before
    // this write precede it at the server.
    port->write(hex("5A"), 1s);
    const auto sent = server.receiveUntil(0x5A);
    EXPECT_TRUE(test::containsRun(sent, hex("FF FB 2C"))) << toHex(sent);
    // The rate travels as four bytes, highest first: 921600 is 0x000E1000, hence 00 0E 10 00
    // between the COM-PORT-OPTION header FF FA 2C 01 and the closing FF F0.
    EXPECT_TRUE(test::containsRun(sent, hex("FF FA 2C 01 00 0E 10 00 FF F0"))) << toHex(sent);
}

TEST(PortFactory, ReopenFollowsANewName) {
    test::PtyPair pty;
    test::TelnetServer server;
    auto port = makePort();
    port->setName(pty.slavePath());
    port->setBaudRate(115200);
    port->open();
    port->close();
    // The same object moves from a terminal to a network address, so the backend must be chosen
    // afresh at each open and not kept from the first one.
    port->setName(server.url());
    port->open();
    server.accept();
    port->setDtr(true);
    port->write(hex("5A"), 1s);
    // Command 05 with value 08 is the RFC 2217 request to raise DTR. Finding it proves that the
    // call reached the network backend.
    EXPECT_TRUE(test::containsRun(server.receiveUntil(0x5A), hex("FF FA 2C 05 08 FF F0")));
}

TEST(PortFactory, OpenFailuresCarryTheOpenTextAndTheCause) {
    quint16 closedPort = 0;
    {
        // The server lives just long enough to be given a free port number. Its listener closes at
        // the end of the block, so a later connection there is refused.
        test::TelnetServer gone;
        closedPort = gone.port();
    }
    // The first two names are well formed and fail in the system, with its own error number. The
    // others cannot be parsed into a host and port and give EINVAL; 65536, for example, is one
    // above the highest TCP port.
    const struct {
        std::string name;
        int systemError;
    } cases[] = {
        {"/dev/brivan-no-such-port", ENOENT},
        {"rfc2217://127.0.0.1:" + std::to_string(closedPort), ECONNREFUSED},
        {"rfc2217://127.0.0.1", EINVAL},
        {"rfc2217://127.0.0.1:", EINVAL},
        {"rfc2217://127.0.0.1:0", EINVAL},
        {"rfc2217://127.0.0.1:65536", EINVAL},
        {"rfc2217://127.0.0.1:12ab", EINVAL},
        {"rfc2217://:4000", EINVAL},
        {"rfc2217://[::1:4000", EINVAL},
    };
    for (const auto& c : cases) {
        auto port = makePort();
        port->setName(c.name);
        const PortError e = openError(*port);
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open com port (Error: " + std::to_string(c.systemError) + ")")
            << c.name;
        EXPECT_FALSE(port->isOpen()) << c.name;
    }
}

TEST(PortFactory, PortNeverOpenedFailsLikeAClosedOne) {
    auto port = makePort();
    EXPECT_NO_THROW(port->close());
    EXPECT_NO_THROW(port->purge());
    // Each call must throw with the operation it belongs to, though no backend has been created.
    // Rate 0 is refused even here, where a valid rate would just be remembered.
    const struct {
        std::function<void()> call;
        PortOp op;
    } cases[] = {
        {[&] { port->setDtr(false); }, PortOp::EscapeCommFunction},
        {[&] { port->setRts(false); }, PortOp::EscapeCommFunction},
        {[&] { port->write(hex("01"), 1s); }, PortOp::Write},
        {[&] { port->readByte(0ms); }, PortOp::Read},
        {[&] { port->setBaudRate(0); }, PortOp::SetCommState},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const PortError& e) {
            EXPECT_EQ(e.op(), c.op);
        }
    }
}

} // namespace
} // namespace brivan
