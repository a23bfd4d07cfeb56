#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace skarn::netstack::tcp {

// Memory a socket sends from that its writer fills itself: the socket is
// told how many bytes the writer put there (`TcpSocket::send_take`), reads
// them at any offset from the oldest unacknowledged byte (the first send
// and every retransmission), and lets go of the front once it is
// acknowledged. A byte written there is copied once more, into its packet,
// instead of first into the socket's own buffer.
class SendStore {
 public:
  virtual ~SendStore() = default;
  // Up to `n` bytes at `offset` from the oldest unacknowledged one, as one
  // or two runs; the socket asks only for bytes it took.
  virtual std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset,
                                                                           size_t n) const = 0;
  // The oldest `n` bytes are acknowledged: their memory is the writer's again.
  virtual void release(size_t n) = 0;
};

}  // namespace skarn::netstack::tcp
