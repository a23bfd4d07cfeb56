#pragma once

// Blocking loopback sockets for benchmarks: a listener, a client and a
// server that streams a fixed number of bytes per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace skarn::app::dispatcher::testing {

inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 1024);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A connected client with TCP_NODELAY; -1 when the connect fails.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Per connection: 'T' asks for `stream_bytes`, any other byte for one
// byte ("k"); then the server closes.
struct StreamServer {
  explicit StreamServer(std::size_t stream_bytes) : bytes(stream_bytes) {}
  ~StreamServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }

  std::size_t bytes;
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  std::thread thread{[this] {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c, total = bytes] {
        char mode = 0;
        if (::read(c, &mode, 1) == 1) {
          if (mode == 'T') {
            std::vector<char> buf(1 << 16, 'x');
            std::size_t left = total;
            while (left > 0) {
              const auto n = ::write(c, buf.data(), std::min(left, buf.size()));
              if (n <= 0) break;
              left -= static_cast<std::size_t>(n);
            }
          } else {
            (void)::write(c, "k", 1);
          }
        }
        ::close(c);
      }).detach();
    }
  }};
};

}  // namespace skarn::app::dispatcher::testing
