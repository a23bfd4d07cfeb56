#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"

namespace skarn::netstack {

struct StreamState;
struct StackChannels;
using packet::SocketAddr;

// One accepted TCP connection as a byte stream on the engine loop, or on
// another loop after use_on_other_loop(). Reads and writes go through
// 256 KiB rings that the poll task moves to and from the protocol engine.
// Dropping the stream closes the connection after the data already written
// has gone.
class TcpStream {
 public:
  TcpStream(std::shared_ptr<StreamState> state, std::shared_ptr<StackChannels> channels);
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Source of the connection's first SYN.
  const SocketAddr& client() const;
  // The address the client dialled (the socket's local endpoint).
  const SocketAddr& destination() const;

  // Reads what is there (at least one byte) or waits; 0 at end of stream.
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer);
  // Takes what fits (at least one byte) or waits; fails with "TCP stream
  // write half closed" after shutdown or once the socket cannot send.
  boost::asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data);
  // Writes the first non-empty buffer only, like write().
  boost::asio::awaitable<Result<size_t>> write_vectored(
      std::span<const std::span<const uint8_t>> buffers);
  // Loops write() until everything is taken.
  boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data);

  // Non-waiting forms for adapters: nullopt means "would block"; the wait
  // forms below then complete when trying again may succeed.
  std::optional<Result<size_t>> try_read(std::span<uint8_t> buffer);
  std::optional<Result<size_t>> try_write(std::span<const uint8_t> data);
  // In-place forms of the two for a relay that moves bytes straight
  // between the rings and a socket. try_read_lent lends the received bytes
  // in up to runs.size() runs (one at least), as they arrived, and says how
  // many it filled (0 at end of stream); consume(n) releases the first n bytes;
  // try_write_lent lends free room and commit(n) sends the first n bytes
  // written into it.
  std::optional<Result<size_t>> try_read_lent(std::span<std::span<const uint8_t>> runs);
  void consume(size_t n);
  std::optional<Result<std::span<uint8_t>>> try_write_lent();
  void commit(size_t n);
  boost::asio::awaitable<void> wait_readable();
  boost::asio::awaitable<void> wait_writable();

  // Ends the waits of wait_readable and wait_writable at once (for an
  // adapter's cancel); they return as if the stream had become ready.
  void wake_waiters();

  Result<void> flush();
  // Bytes written that the client has not acknowledged yet (the send ring
  // frees them on its ACKs).
  size_t send_queued() const;
  // Closes the write half; the FIN follows the data already written.
  Result<void> shutdown();

  // From now on the stream is used on another thread than the stack's (a
  // connection loop of the host): its signals to the poll task are posted
  // to the stack's executor instead of pushed straight onto its queue.
  // Called on the stack's loop before the stream moves.
  void use_on_other_loop() { other_loop_ = true; }

 private:
  void notify_ready();
  void release();

  std::shared_ptr<StreamState> state_;
  std::shared_ptr<StackChannels> channels_;
  bool other_loop_ = false;
};

}  // namespace skarn::netstack
