#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/ssh/ssh_auth.h"
#include "skarn-lib/proxy/ssh/ssh_connection.h"
#include "skarn-lib/proxy/ssh/ssh_crypto.h"

// An SSH client connection of our own (RFC 4253, 4252, 4254) for the data
// path: curve25519-sha256, ed25519/ECDSA host keys, chacha20-poly1305 and
// AES-GCM, one "direct-tcpip" channel. It reads what the socket has in
// large chunks, decrypts packets in place and copies channel data once,
// straight into the reader's buffer; outgoing packets are encrypted into
// one buffer that goes out in one write.
//
// Whatever it does not speak (no common algorithm, a user key it cannot
// sign with) is left to the libssh connection: connect() then fails with
// `unsupported` set, before any authentication went out.
//
// All calls run on the connection's executor; the channel's reader, its
// writer and the keep-alive task may wait at once. One of them at a time
// reads the socket and hands every packet to where it belongs (the
// reader's buffer, the window, the key exchange, the message queue).
namespace skarn::proxy::ssh {

class SshTransport : public std::enable_shared_from_this<SshTransport> {
 public:
  using Bytes = crypto::Bytes;

  // TCP, version exchange and the first key exchange, the server's
  // signature checked. `unsupported` is set when the server offers nothing
  // this transport speaks.
  static asio::awaitable<Result<std::shared_ptr<SshTransport>>> connect(ConnectionSettings settings,
                                                                        bool& unsupported);

  SshTransport(const SshTransport&) = delete;
  SshTransport& operator=(const SshTransport&) = delete;
  ~SshTransport();

  // The server's host key of the first key exchange: its algorithm name
  // and wire blob.
  const std::string& host_key_algorithm() const { return host_key_algorithm_; }
  const Bytes& host_key() const { return host_key_; }

  // The user authentication methods, in the order the libssh path uses.
  asio::awaitable<Result<void>> authenticate(const Credentials& credentials,
                                             std::shared_ptr<crypto::UserKeySigner> signer);

  // Opens the "direct-tcpip" channel and returns it as a stream that owns
  // this connection; starts the keep-alives.
  asio::awaitable<Result<ProxyStreamPtr>> open_direct_tcpip(std::string host, std::uint16_t port);

 private:
  friend class TransportChannelStream;
  class Buffer;
  struct Kex;

  SshTransport(asio::ip::tcp::socket socket, ConnectionSettings settings);

  asio::awaitable<Result<void>> exchange_versions();
  // Starts a key exchange of ours (our KEXINIT), unless one runs.
  void start_kex();
  // Our own key exchange once enough bytes went through one set of keys.
  void maybe_rekey();
  Result<void> on_kex_message(std::uint8_t type, std::span<const std::uint8_t> payload);
  Result<void> on_kexinit(std::span<const std::uint8_t> payload);
  Result<void> on_ecdh_reply(std::span<const std::uint8_t> payload);
  Result<void> on_newkeys();

  // Takes in what the socket has and dispatches every complete packet;
  // waits for the socket when nothing came. When another task is already
  // receiving, waits for it to dispatch something instead. cancel_waits()
  // cuts the wait short. Failures land in `failure_`.
  asio::awaitable<void> receive();
  // One pass without waiting: what the socket has now.
  void receive_now();
  // Reads what the socket has into the input buffer; 0 when nothing is
  // there, -1 when the connection ended or failed (failure_ set).
  int fill();
  // Acknowledges what arrived at once instead of after the delayed-ACK
  // time; fill() asks for it after reads shorter than quick_ack_below_.
  void ack_at_once();
  // Dispatches the complete packets in the input buffer; how many.
  int dispatch_all();
  std::optional<std::span<std::uint8_t>> next_packet();
  Result<void> dispatch(std::span<std::uint8_t> payload);
  void on_channel_data(std::span<const std::uint8_t> data);
  // Lends the pending chunks, up to `cap` runs; only while nothing is lent.
  void lend_pending(std::size_t cap);
  // The reader is done with the first `n` lent bytes.
  void release_lent(std::size_t n);
  // Drops the first pending chunk, wiped.
  void pop_pending();

  // Encrypts one packet of `head` then `body` into the output buffer.
  void put_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});
  // Channel data within the server's window, in packets it takes.
  void put_channel_data(std::span<const std::uint8_t> data);
  // Sends a message now, or after the key exchange when one blocks it.
  void send_message(Bytes payload);
  // Writes the output buffer out (or waits for the task writing it).
  asio::awaitable<void> flush();
  void kick_flush();

  // The next message for the handshake's sequential steps (service,
  // authentication, channel open).
  asio::awaitable<Result<Bytes>> next_message();

  void fail(SkarnError error);
  void notify();
  asio::awaitable<void> wait_notified();
  void cancel_waits();
  void close();
  void consumed(std::size_t n);
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<SshTransport> self);

  asio::ip::tcp::socket socket_;
  ConnectionSettings settings_;
  std::uint64_t rekey_bytes_;
  std::unique_ptr<Buffer> in_;
  std::unique_ptr<Buffer> out_;
  std::unique_ptr<Buffer> sending_;
  std::unique_ptr<crypto::PacketCipher> in_cipher_;
  std::unique_ptr<crypto::PacketCipher> out_cipher_;
  std::uint32_t in_seq_ = 0;
  std::uint32_t out_seq_ = 0;
  // The decoded length of the packet at the input's front, once known.
  std::optional<std::uint32_t> in_length_;
  // Two of the connection's segments (see the constructor).
  std::size_t quick_ack_below_ = SIZE_MAX;
  std::string client_version_;
  std::string server_version_;
  std::unique_ptr<Kex> kex_;
  Bytes session_id_;
  std::string host_key_algorithm_;
  Bytes host_key_;
  int kex_done_ = 0;
  bool strict_kex_ = false;
  bool unsupported_ = false;
  // Between our KEXINIT and our NEWKEYS only key-exchange messages go out.
  std::vector<Bytes> deferred_;
  std::uint64_t bytes_since_kex_ = 0;

  std::deque<Bytes> messages_;
  asio::steady_timer wake_;
  asio::steady_timer keepalive_timer_;
  bool receiving_ = false;
  bool flushing_ = false;
  std::optional<SkarnError> failure_;
  std::uint64_t cancel_epoch_ = 0;
  std::uint64_t in_bytes_ = 0;
  bool closed_ = false;
  bool timed_out_ = false;

  // The channel.
  std::uint32_t remote_channel_ = 0;
  std::uint64_t remote_window_ = 0;
  std::uint32_t remote_max_packet_ = 0;
  std::uint32_t local_window_ = 0;
  std::uint32_t unacknowledged_ = 0;
  bool channel_open_ = false;
  bool remote_eof_ = false;
  bool remote_closed_ = false;
  bool close_sent_ = false;
  // Channel data the reader has not taken yet (dispatched while it was not
  // receiving), in chunks that stay put while lent, and where a receiving
  // reader wants the data.
  std::deque<Bytes> pending_;
  std::size_t pending_at_ = 0;
  // A reader that borrows: the payloads lent to it, in stream order (in the
  // input buffer, which stays pinned meanwhile, or pending chunks).
  struct Lent {
    std::span<const std::uint8_t> bytes;
    bool pending = false;
  };
  bool lending_ = false;
  std::size_t lend_cap_ = 0;
  std::deque<Lent> lent_;
  asio::mutable_buffer target_;
  std::size_t target_filled_ = 0;
};

}  // namespace skarn::proxy::ssh
