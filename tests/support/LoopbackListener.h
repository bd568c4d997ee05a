#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for peers that tests play.

#include <cstdint>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brivan::test {

struct LoopbackListener {
    int socket = -1;
    std::uint16_t port = 0;
};

// receiveBuffer > 0 shrinks the receive buffer that accepted connections inherit.
inline LoopbackListener listenOnLoopback(int receiveBuffer = 0) {
    LoopbackListener l;
    l.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        ::setsockopt(l.socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (l.socket < 0 || ::bind(l.socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(l.socket, 1) != 0 ||
        ::getsockname(l.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    l.port = ntohs(address.sin_port);
    return l;
}

} // namespace brivan::test
