// A stream of packets from the tunnel into a fresh stack: each record is a
// two-byte big-endian length and that many bytes. The stack runs between
// packets, its output is drained, connections and datagrams are taken, and
// the clock moves on so that the timers fire too. The random seed is fixed,
// so the stack's initial sequence numbers are the same on every run and a
// handshake can complete.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_log.h"
#include "skarn-netstack/stack.h"
#include "skarn-netstack/tcp_listener.h"
#include "skarn-netstack/udp_socket.h"

namespace sn = skarn::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  boost::asio::io_context io;
  auto now = std::make_shared<sn::tcp::Micros>(1000 * sn::tcp::kSeconds);
  {
    auto parts = sn::NetStack::create(io.get_executor(),
                                      sn::StackOptions{[now] { return *now; }, 7});
    std::vector<sn::TcpStream> streams;
    auto run = [&] {
      io.restart();
      io.poll();
      while (auto p = parts.stack->try_next()) parts.stack->recycle(std::move(*p));
      while (auto s = parts.listener->try_accept()) streams.push_back(std::move(*s));
      // The application side: reads what arrived, answers, and closes its
      // half at the peer's end of stream.
      for (auto& stream : streams) {
        uint8_t buffer[2048];
        while (auto got = stream.try_read(buffer)) {
          if (!*got || **got == 0) {
            (void)stream.shutdown();
            break;
          }
          static const uint8_t kReply[] = "reply";
          (void)stream.try_write(kReply);
        }
        (void)stream.flush();
      }
      while (parts.udp->try_recv()) {
      }
    };
    size_t at = 0;
    int records = 0;
    while (at + 2 <= size && records < 64) {
      size_t len = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
      if (len > size - at) len = size - at;
      sn::Packet packet = parts.stack->buffer(len);
      packet.assign(data + at, data + at + len);
      at += len;
      ++records;
      (void)parts.stack->send(std::move(packet));
      run();
      *now += 200 * sn::tcp::kMillis;
    }
    *now += 120 * sn::tcp::kSeconds;
    run();
    streams.clear();
    run();
    (void)parts.stack->close();
    run();
  }
  io.restart();
  io.poll();
  return 0;
}
