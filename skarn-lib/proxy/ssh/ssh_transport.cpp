/*
 * Speaks the client side of SSH 2 over one TCP socket and hands out a forwarded connection as a
 * ProxyStream; the order of calls is connect(), authenticate(), open_direct_tcpip(). Incoming
 * bytes go through fill() into the input buffer, next_packet() decrypts them in place, and
 * dispatch() acts on a message, queues it for next_message() or passes channel data to the reader.
 * Outgoing messages are encrypted by put_packet() into out_, which flush() sends. Whichever
 * coroutine needs something from the server runs receive(), one at a time, while the others wait
 * on wake_ and then look at the state again. The shared state has no locks, so everything has to
 * run on one thread or strand.
 */
#include "skarn-lib/proxy/ssh/ssh_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/ssh/ssh_wire.h"

namespace skarn::proxy::ssh {

namespace {

namespace w = wire;

constexpr const char* kTransportLog = "skarn::proxy::ssh";
// Kept without the line ending, because the exchange hash covers the version string without CR LF;
// exchange_versions() adds the ending for the wire only.
constexpr std::string_view kClientVersion = "SSH-2.0-skarn";
constexpr std::string_view kHostKeyDefault = "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
// Offered because a KEXINIT has these fields, but on_kexinit() does not read the server's answer
// to them: protected packets carry the cipher's own tag of kTagSize bytes.
constexpr std::string_view kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256";
// Refused beyond this: RFC 4253 asks for 35000 at least, OpenSSH takes 256 KiB.
constexpr std::uint32_t kMaxPacket = 256 * 1024;
// Fixed for the life of the connection, since extend() is called on the output buffer alone. 1 MiB
// has room for three packets of the largest accepted size.
constexpr std::size_t kInputSize = 1024 * 1024;
// The channel's window and the largest data packet we take: ssh's window
// is 2 MiB; a larger one keeps a fast server from waiting for adjustments.
constexpr std::uint32_t kWindow = 4 * 1024 * 1024;
// Told to the server as our maximum packet when the channel opens, enforced in dispatch(), and
// also the upper limit for the packets we send.
constexpr std::uint32_t kMaxData = 128 * 1024;
// Limits one write_some() or one lent write, so that a huge buffer is not encrypted in one go; the
// caller sees a short count and comes back with the rest.
constexpr std::size_t kMaxChannelWrite = 256 * 1024;
constexpr std::size_t kMaxVersionBytes = 16 * 1024;

// Numbers 20 to 49 belong to the key exchange, 50 to 79 to the user authentication and 80 upwards
// to the connection. Code below compares ranges of them, so the values matter and not just the
// names.
enum Msg : std::uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kEcdhInit = 30,
  kEcdhReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthInfoRequest = 60,
  kUserauthInfoResponse = 61,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

// Messages that may be sent between our KEXINIT and our NEWKEYS: 20 to 49 for the exchange itself,
// and 1 to 4 for disconnect, ignore, unimplemented and debug. Channel data (94), for example, is
// held back by send_message() in that time.
bool is_kex_message(std::uint8_t type) { return (type >= 20 && type <= 49) || type <= 4; }

SkarnError transport_error(std::string text) { return io_error(IoKind::Other, std::move(text)); }

// Called both for the offer in start_kex() and for the choice in on_kexinit(); the two must see
// the same list, or the client could settle on an algorithm it never offered. An empty list in the
// settings counts as none and gives the default.
std::string host_key_offer(const ConnectionSettings& settings) {
  if (settings.host_key_algorithms && !settings.host_key_algorithms->empty()) {
    return host_key_algorithm_list(*settings.host_key_algorithms);
  }
  return std::string(kHostKeyDefault);
}

}  // namespace

// A byte buffer that grows without zeroing what it hands out.
class SshTransport::Buffer {
 public:
  // The unread bytes lie between begin_ and end_, with begin_ <= end_ <= capacity_. The fresh
  // memory is uninitialised, so nothing beyond end_ may be read before it is written and
  // committed.
  explicit Buffer(std::size_t capacity) : data_(new std::uint8_t[capacity]), capacity_(capacity) {}
  // Cleans the whole capacity and not just the unread part: consumed bytes stay in memory and may
  // hold decrypted data.
  ~Buffer() { OPENSSL_cleanse(data_.get(), capacity_); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t room() const { return capacity_ - end_; }
  std::uint8_t* front() { return data_.get() + begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_ && !pinned_) begin_ = end_ = 0;
  }
  // While pinned, bytes stay where they are (lent payloads point into
  // them): no compaction, no reuse of what was consumed.
  void pin() { pinned_ = true; }
  void unpin() {
    pinned_ = false;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Counts bytes the caller has already written at end(), such as those from recv(). It does not
  // check the room, so n must not exceed it.
  void commit(std::size_t n) { end_ += n; }
  void clear() { begin_ = end_ = 0; }
  // Moves the unread bytes to the start.
  void compact() {
    if (begin_ == 0 || pinned_) return;
    std::memmove(data_.get(), data_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  // `n` more bytes at the end, growing when needed.
  std::uint8_t* extend(std::size_t n) {
    // Closing the gap at the front is tried first, as it needs no allocation. The pointer returned
    // stays good only until the next extend() or compact().
    if (room() < n) {
      compact();
      if (room() < n) {
        // With a capacity of 64 KiB, 60 KiB in use and 10 KiB asked for, twice the old capacity
        // wins and gives 128 KiB. A request larger than the doubling gets exactly what it needs.
        const auto capacity = std::max(capacity_ * 2, end_ + n);
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
        // Copies from offset 0 and not from begin_, so the offsets mean the same in the new block.
        std::memcpy(bigger.get(), data_.get(), end_);
        // Freeing does not erase, so the old block is cleaned before it is let go.
        OPENSSL_cleanse(data_.get(), capacity_);
        data_ = std::move(bigger);
        capacity_ = capacity;
      }
    }
    auto* at = data_.get() + end_;
    end_ += n;
    return at;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool pinned_ = false;
};

// What one key exchange has to remember, from the sending of our KEXINIT until the server's
// NEWKEYS. A non-null kex_ therefore means that an exchange is running, and sent_newkeys splits
// it: before, ordinary messages are deferred; after, they go out under the new cipher while input
// still uses the old one.
struct SshTransport::Kex {
  Bytes our_init;
  Bytes their_init;
  std::optional<crypto::Curve25519> ephemeral;
  std::string host_key_algorithm;
  std::string cipher_out;
  std::string cipher_in;
  Bytes secret;
  Bytes hash;
  bool sent_newkeys = false;

  // One direction's cipher from the derived IV and key (RFC 4253 7.2).
  Result<std::unique_ptr<crypto::PacketCipher>> cipher(const std::string& name, char iv_letter, char key_letter,
                                                       std::span<const std::uint8_t> session_id) const {
    // The letters select the direction: A and C are the IV and key from client to server, B and D
    // those from server to client. The secret is hashed in its mpint encoding, as on_ecdh_reply()
    // stored it.
    auto iv = crypto::derive_key(secret, hash, iv_letter, session_id, crypto::PacketCipher::iv_size(name));
    auto key = crypto::derive_key(secret, hash, key_letter, session_id, crypto::PacketCipher::key_size(name));
    auto made = crypto::PacketCipher::create(name, key, iv);
    crypto::wipe(iv);
    crypto::wipe(key);
    return made;
  }
  ~Kex() {
    crypto::wipe(secret);
    crypto::wipe(hash);
  }
};

SshTransport::SshTransport(asio::ip::tcp::socket socket, ConnectionSettings settings)
    : socket_(std::move(socket)),
      settings_(std::move(settings)),
      rekey_bytes_(settings_.rekey_bytes),
      in_(std::make_unique<Buffer>(kInputSize)),
      out_(std::make_unique<Buffer>(64 * 1024)),
      sending_(std::make_unique<Buffer>(64 * 1024)),
      wake_(socket_.get_executor()),
      keepalive_timer_(socket_.get_executor()) {
  // Sockets are read and written by hand with recv() and send(), and Asio is used just to wait for
  // readiness, so a failure to set this mode is not treated as fatal; the calls pass MSG_DONTWAIT
  // anyway.
  ErrorCode ignored;
  socket_.non_blocking(true, ignored);
  // A read of two full segments or more is acknowledged by the kernel as
  // it is taken (more than a segment came since the last acknowledgement);
  // below that it may wait for the delayed-ACK timer. Unknown: every read.
  int segment = 0;
  socklen_t size = sizeof segment;
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, &size) == 0 && segment > 0) {
    quick_ack_below_ = 2 * static_cast<std::size_t>(segment);
  }
  // Stays at "never": cancel() wakes every waiter and leaves it so.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

// close() may run from here, when no shared_ptr owns the object any more. It must therefore not
// reach shared_from_this(), which rules out send_message() and kick_flush() in it.
SshTransport::~SshTransport() { close(); }

asio::awaitable<Result<std::shared_ptr<SshTransport>>> SshTransport::connect(ConnectionSettings settings,
                                                                             bool& unsupported) {
  unsupported = false;
  auto socket = co_await dial_server(settings);
  if (!socket.ok()) co_return std::move(socket).error();
  // Owned by a shared_ptr before anything else happens, because kick_flush() calls
  // shared_from_this().
  std::shared_ptr<SshTransport> conn(new SshTransport(std::move(socket).value(), std::move(settings)));
  auto versions = co_await conn->exchange_versions();
  if (!versions.ok()) co_return std::move(versions).error();
  conn->start_kex();
  conn->kick_flush();
  // Nothing reads in the background, so the handshake moves on only while this loop calls
  // receive(). One call may take in no more than a part of the exchange, hence the test of
  // kex_done_ after each.
  while (conn->kex_done_ == 0 && !conn->failure_) {
    co_await conn->receive();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return cancelled();
  }
  if (conn->failure_) {
    // Set when the first exchange found no common algorithm. The caller can tell by it that the
    // server was reached but cannot be used by this client, as opposed to a network or protocol
    // error.
    unsupported = conn->unsupported_;
    co_return *conn->failure_;
  }
  co_return conn;
}

asio::awaitable<Result<void>> SshTransport::exchange_versions() {
  client_version_ = std::string(kClientVersion);
  const std::string line = client_version_ + "\r\n";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SkarnError::io(ec, "ssh version exchange");
  // Lines before the version are allowed (RFC 4253 4.2); bytes after it
  // are the first packet and stay in the buffer.
  for (;;) {
    auto* start = in_->front();
    auto* nl = static_cast<std::uint8_t*>(std::memchr(start, '\n', in_->size()));
    if (nl) {
      std::string got(reinterpret_cast<char*>(start), nl - start);
      // The string goes into the exchange hash without its line ending. A server that ends lines
      // with a bare LF is accepted too.
      if (!got.empty() && got.back() == '\r') got.pop_back();
      in_->consume(nl - start + 1);
      if (got.starts_with("SSH-")) {
        // 1.99 is how a server says that it speaks both the old protocol and version 2, so it is
        // as good as 2.0 here.
        if (!got.starts_with("SSH-2.0-") && !got.starts_with("SSH-1.99-")) {
          co_return transport_error(fmt::format("ssh server speaks an unsupported protocol version: {}", got));
        }
        server_version_ = std::move(got);
        co_return Result<void>();
      }
      continue;
    }
    // Reached only when the buffer holds no complete line, so it stops a server that keeps sending
    // without ever ending one.
    if (in_->end() > kMaxVersionBytes) co_return transport_error("ssh server sent no version line");
    const int got = fill();
    if (got < 0) co_return *failure_;
    if (got == 0) {
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return SkarnError::io(wec, "ssh version exchange");
    }
  }
}

// ---- packets ---------------------------------------------------------------

int SshTransport::fill() {
  if (failure_) return -1;
  // Makes space for a packet of the largest size with its length field and tag. Otherwise a packet
  // that starts near the end of the buffer could never become whole.
  if (in_->room() < kMaxPacket + 64) in_->compact();
  int total = 0;
  while (in_->room() > 0) {
    const auto n = ::recv(socket_.native_handle(), in_->data() + in_->end(), in_->room(), MSG_DONTWAIT);
    if (n > 0) {
      in_->commit(static_cast<std::size_t>(n));
      in_bytes_ += static_cast<std::uint64_t>(n);
      total += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (total > 0) break;  // the end or the error comes with the next fill
    if (n == 0) fail(transport_error("ssh server closed the connection"));
    else fail(SkarnError::io_errno(errno, "ssh receive"));
    return -1;
  }
  if (total > 0 && static_cast<std::size_t>(total) < quick_ack_below_) ack_at_once();
  return total;
}

void SshTransport::ack_at_once() {
  // sshd leaves Nagle on for a session without a terminal, so what it
  // sends while its previous segment waits for our acknowledgement waits
  // too: in the handshake, the channel confirmation behind the host keys
  // it announces after the authentication (our delayed ACK, 40 ms of every
  // connection); in bulk, each packet short of a full segment behind the
  // one before, until the reader takes that one. The kernel drops
  // quick-ack mode by itself, so it is asked for again after each read
  // short of two segments. A longer read is acknowledged as it is taken,
  // and quick-ack there would acknowledge every segment (which sshd takes
  // in, in its own loop) for a call per read.
  const int one = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Returns the payload of the next complete packet, or nothing when more bytes are needed or the
// connection has failed. The span points into the input buffer, so it has to be used or copied
// before the buffer is filled again.
std::optional<std::span<std::uint8_t>> SshTransport::next_packet() {
  if (failure_ || in_->size() < 4) return std::nullopt;
  const std::size_t block = in_cipher_ ? in_cipher_->block_size() : 8;
  const std::size_t tag = in_cipher_ ? crypto::kTagSize : 0;
  // Remembered across calls: a large packet arrives in several reads, and its length field is
  // decoded and checked just once, before the body is there.
  if (!in_length_) {
    const auto length = in_cipher_ ? in_cipher_->length(in_->front(), in_seq_) : w::load_u32(in_->front());
    // Plain packets count the length field in the block rule; protected
    // ones do not.
    const std::size_t ruled = in_cipher_ ? length : length + 4;
    // 5 is the smallest possible length: the padding count and four bytes of padding. Before
    // encryption starts a length of 12 passes, as 12 + 4 is a multiple of 8, while 16 fails, as 16
    // + 4 is not.
    if (length < 5 || length > kMaxPacket || ruled % block != 0) {
      fail(transport_error(fmt::format("ssh server sent a packet of invalid length {}", length)));
      return std::nullopt;
    }
    in_length_ = length;
  }
  // The length field does not count itself or the tag.
  const std::size_t whole = 4 + *in_length_ + tag;
  if (in_->size() < whole) return std::nullopt;
  auto* packet = in_->front();
  if (in_cipher_ && !in_cipher_->open(packet, 4 + *in_length_, in_seq_)) {
    fail(transport_error("ssh packet authentication failed (corrupt or forged data from the server)"));
    return std::nullopt;
  }
  const std::uint8_t padding = packet[4];
  // At least one payload byte must remain, or the subtraction below could give an empty or wrapped
  // size. With a length of 12, a padding of 10 leaves one byte and 11 is refused.
  if (padding < 4 || padding + 1u >= *in_length_) {
    fail(transport_error(fmt::format("ssh server sent a packet with invalid padding {}", padding)));
    return std::nullopt;
  }
  std::span<std::uint8_t> payload(packet + 5, *in_length_ - 1 - padding);
  in_->consume(whole);
  in_length_.reset();
  // The sequence number counts packets, not bytes, and goes into the decryption of the next one.
  // It has to advance before the payload is dispatched, because on_newkeys() may set it back to 0.
  ++in_seq_;
  bytes_since_kex_ += whole;
  return payload;
}

// Handles complete packets until the buffer has none left or the reader's space is full, and
// returns how many it took. A packet that dispatch() refuses is counted too, and its error becomes
// the connection's failure.
int SshTransport::dispatch_all() {
  int count = 0;
  // A reader's full buffer leaves the rest where it is, still encrypted:
  // no copy into the pending bytes.
  while (!(target_.size() > 0 && target_filled_ == target_.size()) && !(lending_ && lent_.size() >= lend_cap_)) {
    auto payload = next_packet();
    if (!payload) break;
    ++count;
    auto handled = dispatch(*payload);
    if (!handled.ok()) {
      fail(std::move(handled).error());
      break;
    }
  }
  return count;
}

// The one place where packets are framed and encrypted. It does not send: the caller follows with
// flush() or kick_flush(). Packets must be put in the order they go on the wire, since each is
// sealed under the next sequence number. The two parts let channel data go straight from the
// caller's memory behind its header.
void SshTransport::put_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t payload = head.size() + body.size();
  const std::size_t block = out_cipher_ ? out_cipher_->block_size() : 8;
  const std::size_t ruled = out_cipher_ ? 1 + payload : 5 + payload;
  // Always adds 1 to a full block, then one more block if that is under the minimum of 4. A plain
  // payload of 17 bytes gives 22, so 2 bytes would do for a block of 8, and 10 are used: the
  // length is 28, and with its own four bytes 32. Under a cipher with 16-byte blocks the same
  // payload gives 18, a padding of 14 and a length of 32.
  std::size_t padding = block - ruled % block;
  if (padding < 4) padding += block;
  const std::size_t length = 1 + payload + padding;
  const std::size_t tag = out_cipher_ ? crypto::kTagSize : 0;
  auto* p = out_->extend(4 + length + tag);
  w::store_u32(p, static_cast<std::uint32_t>(length));
  p[4] = static_cast<std::uint8_t>(padding);
  std::memcpy(p + 5, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
  RAND_bytes(p + 5 + payload, static_cast<int>(padding));
  // Seals in place; the tag goes into the space that extend() reserved behind the padding.
  if (out_cipher_) out_cipher_->seal(p, 4 + length, out_seq_);
  ++out_seq_;
  bytes_since_kex_ += 4 + length + tag;
}

// Splits the data into packets the server accepts: 100000 bytes with a server maximum of 32768
// become three full packets and one of 1696. The caller must have kept the size within
// remote_window_, because the subtraction at the end does not check it, and must flush afterwards.
void SshTransport::put_channel_data(std::span<const std::uint8_t> data) {
  // A key exchange that began since the caller waited for one to end (a
  // commit after a read) holds the data back until it is done.
  const bool deferred = kex_ && !kex_->sent_newkeys;
  for (std::size_t at = 0; at < data.size();) {
    const auto chunk = std::min<std::size_t>(data.size() - at, remote_max_packet_);
    std::uint8_t head[9] = {kChannelData};
    w::store_u32(head + 1, remote_channel_);
    w::store_u32(head + 5, static_cast<std::uint32_t>(chunk));
    if (deferred) {
      Bytes m(head, head + sizeof head);
      m.insert(m.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + chunk));
      deferred_.push_back(std::move(m));
    } else {
      put_packet(head, data.subspan(at, chunk));
    }
    at += chunk;
  }
  remote_window_ -= data.size();
  // Comes after the data, so that a KEXINIT it triggers goes out behind these packets and does not
  // defer them.
  maybe_rekey();
}

void SshTransport::maybe_rekey() {
  // The bytes counted are those of both directions. The first exchange is started by connect(), so
  // nothing is done before it has finished.
  if (kex_done_ > 0 && !kex_ && !failure_ && !closed_ && bytes_since_kex_ > rekey_bytes_) start_kex();
}

void SshTransport::send_message(Bytes payload) {
  // Looks at the first byte, so the payload must not be empty. Deferred messages keep their order
  // and go out in on_ecdh_reply(), right behind our NEWKEYS.
  if (kex_ && !kex_->sent_newkeys && !is_kex_message(payload[0])) {
    deferred_.push_back(std::move(payload));
    return;
  }
  put_packet(payload);
  // It may have held a password or a one-time code.
  crypto::wipe(payload);
  kick_flush();
}

// Sends what put_packet() has collected. One coroutine at a time does it, as two would mix their
// bytes on the wire; the others wait until it is done. Errors are not returned but left in
// failure_, which callers check afterwards.
asio::awaitable<void> SshTransport::flush() {
  if (!flushing_ && out_->empty()) co_return;
  while (flushing_) {
    if (failure_ || closed_) co_return;
    co_await wait_notified();
  }
  flushing_ = true;
  while (!out_->empty() && !failure_ && !closed_) {
    // Packets put during a wait below land in the other buffer, so the bytes being sent are
    // neither moved nor reallocated. The outer loop then picks those packets up as well.
    std::swap(out_, sending_);
    // Sent by hand, not with async_write: a cancelled wait for room (see
    // cancel_waits) only means another try.
    for (std::size_t at = 0; at < sending_->size() && !failure_ && !closed_;) {
      const auto n = ::send(socket_.native_handle(), sending_->front() + at, sending_->size() - at,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fail(SkarnError::io_errno(errno, "ssh send"));
      }
    }
    sending_->clear();
  }
  flushing_ = false;
  notify();
}

void SshTransport::kick_flush() {
  // A running flush() goes on until out_ is empty, so it takes the new packets along and no second
  // one is needed. Otherwise the spawned one holds a reference that keeps the transport alive
  // while it sends.
  if (flushing_ || out_->empty()) return;
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()]() { return self->flush(); }, asio::detached);
}

// ---- receiving --------------------------------------------------------------

asio::awaitable<void> SshTransport::receive() {
  if (failure_ || closed_) co_return;
  const auto epoch = cancel_epoch_;
  if (receiving_) {
    co_await wait_notified();
    co_return;
  }
  receiving_ = true;
  for (;;) {
    // Goes before the socket is touched: an earlier read may have left complete packets in the
    // buffer, and waiting for the socket would not report those.
    if (dispatch_all() > 0 || failure_) break;
    const int got = fill();
    if (got < 0) break;
    if (got > 0) continue;
    if (in_->room() == 0) {
      // Full of payloads lent to the reader: room comes with their release.
      co_await wait_notified();
      if (cancel_epoch_ != epoch || closed_ || timed_out_) break;
      continue;
    }
    // cancel_waits() cancels this wait (and the writer's) on the socket.
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (cancel_epoch_ != epoch || closed_ || timed_out_) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  receiving_ = false;
  maybe_rekey();
  // Wakes the tasks that found receiving_ set. One of them may become the next receiver.
  notify();
}

void SshTransport::receive_now() {
  // When a receiver is active it takes in the bytes itself, and two of them would contend for the
  // same buffer. Unlike receive(), this never waits, so data for a reader that is not here goes to
  // the pending chunks.
  if (receiving_ || failure_ || closed_) return;
  receiving_ = true;
  while (dispatch_all() > 0 || fill() > 0) {
  }
  receiving_ = false;
  notify();
}

// Delivers the messages that dispatch() has no handling for, in order of arrival: the answers to
// authentication and to the channel open. They are never empty, so callers may look at the first
// byte at once.
asio::awaitable<Result<SshTransport::Bytes>> SshTransport::next_message() {
  for (;;) {
    // Queued messages come before the failure, so an answer that arrived just ahead of a
    // disconnect still reaches its caller.
    if (!messages_.empty()) {
      auto m = std::move(messages_.front());
      messages_.pop_front();
      co_return m;
    }
    if (failure_) co_return *failure_;
    if (closed_) co_return cancelled();
    const auto epoch = cancel_epoch_;
    co_await receive();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none || cancel_epoch_ != epoch) co_return cancelled();
  }
}

// Routes one message. An error returned from here ends the connection, since dispatch_all() passes
// it to fail(). The payload lies in the input buffer, so what has to last is copied.
Result<void> SshTransport::dispatch(std::span<std::uint8_t> payload) {
  if (payload.empty()) return transport_error("ssh server sent an empty message");
  const std::uint8_t type = payload[0];
  w::Reader r(payload.subspan(1));
  if (is_kex_message(type) && type >= 20) return on_kex_message(type, payload);
  // The first key exchange in strict mode allows nothing else (the
  // prefix-truncation defence); neither does ours without it but for the
  // harmless ones.
  if (kex_done_ == 0 && (strict_kex_ || type > kDebug)) {
    return transport_error(fmt::format("ssh server sent message {} during the key exchange", type));
  }
  switch (type) {
    case kDisconnect: {
      r.u32();
      const auto reason = r.string();
      return transport_error(fmt::format("ssh server disconnected: {}", reason));
    }
    case kIgnore:
    case kDebug:
    case kUnimplemented:
    case kExtInfo:
    case kRequestSuccess:
    case kRequestFailure:  // keep-alive replies: their bytes are what counts
    case kChannelSuccess:
    case kChannelFailure:
      return Result<void>();
    case kGlobalRequest: {
      r.string();
      if (r.boolean()) send_message({kRequestFailure});
      return Result<void>();
    }
    case kChannelWindowAdjust: {
      // The channel number is skipped here and in the cases below: this transport opens a single
      // channel, so there is nothing to select.
      r.u32();
      const auto add = r.u32();
      // A field that runs past the end leaves the reader not ok; leaving the switch leads to the
      // malformed-message error at the bottom.
      if (!r.ok()) break;
      remote_window_ = std::min<std::uint64_t>(remote_window_ + add, 0xffffffffu);
      return Result<void>();
    }
    case kChannelData: {
      r.u32();
      const auto data = r.bytes();
      if (!r.ok()) break;
      if (!channel_open_ || data.size() > local_window_ || data.size() > kMaxData) {
        return transport_error("ssh server sent channel data beyond the window");
      }
      local_window_ -= static_cast<std::uint32_t>(data.size());
      on_channel_data(data);
      return Result<void>();
    }
    case kChannelExtendedData: {
      r.u32();
      r.u32();
      const auto data = r.bytes();
      if (!r.ok()) break;
      if (data.size() > local_window_) return transport_error("ssh server sent channel data beyond the window");
      local_window_ -= static_cast<std::uint32_t>(data.size());
      // The error stream has no reader and is thrown away. Its bytes still used up window, so they
      // are credited at once; otherwise they would slowly choke the channel's real data.
      consumed(data.size());
      return Result<void>();
    }
    case kChannelEof:
      remote_eof_ = true;
      return Result<void>();
    case kChannelClose:
      remote_eof_ = remote_closed_ = true;
      // Each side sends one close. A second one from the server finds the flag set and is not
      // answered.
      if (!close_sent_) {
        close_sent_ = true;
        Bytes m{kChannelClose};
        w::put_u32(m, remote_channel_);
        send_message(std::move(m));
      }
      return Result<void>();
    case kChannelRequest: {
      r.u32();
      r.string();
      if (r.boolean()) {
        Bytes m{kChannelFailure};
        w::put_u32(m, remote_channel_);
        send_message(std::move(m));
      }
      return Result<void>();
    }
    default:
      messages_.emplace_back(payload.begin(), payload.end());
      return Result<void>();
  }
  return transport_error(fmt::format("ssh server sent a malformed message {}", type));
}

void SshTransport::on_channel_data(std::span<const std::uint8_t> data) {
  // Once chunks are pending, later data must queue behind them. Writing it straight to a reader
  // would overtake the older bytes.
  if (pending_.empty()) {
    // A reader that borrows gets the payload where it was decrypted.
    if (lending_ && lent_.size() < lend_cap_) {
      in_->pin();
      lent_.push_back({data, false});
      return;
    }
    // A reader waiting in receive() gets the bytes straight into its buffer.
    if (target_.size() > target_filled_) {
      const auto n = std::min(data.size(), target_.size() - target_filled_);
      std::memcpy(static_cast<std::uint8_t*>(target_.data()) + target_filled_, data.data(), n);
      target_filled_ += n;
      data = data.subspan(n);
    }
  }
  // Copied, because the input buffer is reused. The amount is bounded by the window: its credit
  // returns only when a reader takes the bytes, so no more than kWindow of channel data can pile
  // up.
  if (!data.empty()) pending_.emplace_back(data.begin(), data.end());
}

// Called when nothing is lent. Only the first chunk can be partly read, so only that one starts at
// pending_at_. The chunks stay in pending_ until release_lent() has used them up.
void SshTransport::lend_pending(std::size_t cap) {
  for (std::size_t i = 0; i < pending_.size() && lent_.size() < cap; ++i) {
    lent_.push_back({std::span<const std::uint8_t>(pending_[i]).subspan(i == 0 ? pending_at_ : 0), true});
  }
}

void SshTransport::pop_pending() {
  crypto::wipe(pending_.front());
  pending_.pop_front();
  pending_at_ = 0;
}

// A release may end in the middle of a run. With runs of 1000 and 500 bytes lent, releasing 1200
// drops the first and leaves the last 300 of the second, which the next read_lent() hands out
// again.
void SshTransport::release_lent(std::size_t n) {
  consumed(n);
  while (n > 0 && !lent_.empty()) {
    auto& front = lent_.front();
    const auto k = std::min(n, front.bytes.size());
    front.bytes = front.bytes.subspan(k);
    n -= k;
    if (front.pending) pending_at_ += k;
    if (!front.bytes.empty()) break;
    if (front.pending) pop_pending();
    lent_.pop_front();
  }
  if (lent_.empty()) {
    in_->unpin();
    notify();
  }
}

// Every byte taken from the window has to pass through here exactly once. local_window_,
// unacknowledged_ and the bytes not yet read together stay at kWindow. With 4 MiB that means an
// adjustment each time 2 MiB have been read, and not one per packet.
void SshTransport::consumed(std::size_t n) {
  unacknowledged_ += static_cast<std::uint32_t>(n);
  // Like ssh: once half the window is used up, give it back.
  if (unacknowledged_ < kWindow / 2 || remote_closed_ || failure_) return;
  Bytes m{kChannelWindowAdjust};
  w::put_u32(m, remote_channel_);
  w::put_u32(m, unacknowledged_);
  local_window_ += unacknowledged_;
  unacknowledged_ = 0;
  send_message(std::move(m));
}

// ---- key exchange -------------------------------------------------------------

void SshTransport::start_kex() {
  if (kex_) return;
  kex_ = std::make_unique<Kex>();
  // Built in place, as the exact bytes sent are part of the exchange hash later.
  Bytes& m = kex_->our_init;
  m.push_back(kKexInit);
  std::uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  m.insert(m.end(), cookie, cookie + sizeof cookie);
  // The strict-mode marker belongs to the first exchange only.
  std::string kex(crypto::kKexAlgorithms);
  if (kex_done_ == 0) kex += ",kex-strict-c-v00@openssh.com";
  w::put_string(m, kex);
  w::put_string(m, host_key_offer(settings_));
  w::put_string(m, crypto::kCiphers);
  w::put_string(m, crypto::kCiphers);
  w::put_string(m, kMacs);
  w::put_string(m, kMacs);
  w::put_string(m, "none");
  w::put_string(m, "none");
  w::put_string(m, "");
  w::put_string(m, "");
  w::put_bool(m, false);
  w::put_u32(m, 0);
  // Put directly and not through send_message(). From this point until our NEWKEYS, that function
  // defers ordinary messages because kex_ is set.
  put_packet(m);
  bytes_since_kex_ = 0;
  kick_flush();
}

Result<void> SshTransport::on_kex_message(std::uint8_t type, std::span<const std::uint8_t> payload) {
  switch (type) {
    case kKexInit: return on_kexinit(payload);
    case kEcdhReply: return on_ecdh_reply(payload);
    case kNewKeys: return on_newkeys();
    default: return transport_error(fmt::format("ssh server sent unexpected key exchange message {}", type));
  }
}

Result<void> SshTransport::on_kexinit(std::span<const std::uint8_t> payload) {
  // An exchange we started has an empty their_init, so the server's first KEXINIT passes whether
  // it is an answer or comes on its own.
  if (kex_ && !kex_->their_init.empty()) return transport_error("ssh server sent a second KEXINIT");
  if (payload.size() < 17) return transport_error("ssh server sent a malformed KEXINIT");
  start_kex();
  // A copy, since the hash needs these bytes when the reply arrives and the input buffer will have
  // been reused by then.
  kex_->their_init.assign(payload.begin(), payload.end());
  // Skips the type byte and the 16-byte cookie.
  w::Reader r(payload.subspan(17));
  const auto kex = r.string();
  const auto host_keys = r.string();
  const auto enc_out = r.string();
  const auto enc_in = r.string();
  if (!r.ok()) return transport_error("ssh server sent a malformed KEXINIT");
  // Decided once and kept for the whole connection; from then on both sequence numbers restart
  // with every key change.
  if (kex_done_ == 0) strict_kex_ = !!w::first_common("kex-strict-s-v00@openssh.com", kex);
  auto chosen_kex = w::first_common(crypto::kKexAlgorithms, kex);
  auto chosen_host_key = w::first_common(host_key_offer(settings_), host_keys);
  auto chosen_out = w::first_common(crypto::kCiphers, enc_out);
  auto chosen_in = w::first_common(crypto::kCiphers, enc_in);
  if (!chosen_kex || !chosen_host_key || !chosen_out || !chosen_in) {
    unsupported_ = kex_done_ == 0;
    return transport_error(fmt::format("ssh server offers no algorithm this client speaks (kex: {}, host key: {}, "
                                       "ciphers: {})", kex, host_keys, enc_in));
  }
  kex_->host_key_algorithm = *chosen_host_key;
  kex_->cipher_out = *chosen_out;
  kex_->cipher_in = *chosen_in;
  auto ephemeral = crypto::Curve25519::generate();
  if (!ephemeral.ok()) return std::move(ephemeral).error();
  kex_->ephemeral = std::move(ephemeral).value();
  Bytes init{kEcdhInit};
  w::put_bytes(init, kex_->ephemeral->public_key());
  put_packet(init);
  kick_flush();
  return Result<void>();
}

Result<void> SshTransport::on_ecdh_reply(std::span<const std::uint8_t> payload) {
  // A reply is valid once per exchange: after our KEXINIT and key were sent, and before our
  // NEWKEYS.
  if (!kex_ || !kex_->ephemeral || kex_->sent_newkeys) return transport_error("ssh server sent an unexpected key exchange reply");
  w::Reader r(payload.subspan(1));
  const auto host_key = r.bytes();
  const auto server_public = r.bytes();
  const auto signature = r.bytes();
  if (!r.ok()) return transport_error("ssh server sent a malformed key exchange reply");
  auto secret = kex_->ephemeral->shared_secret(server_public);
  if (!secret.ok()) return std::move(secret).error();
  w::put_mpint(kex_->secret, *secret);
  crypto::wipe(*secret);
  // Both sides hash the same fields in the same order, or the signature check fails: the two
  // versions, the two KEXINITs, the host key, the two public keys and the secret. The secret is
  // appended raw because it already is an encoded mpint.
  Bytes h;
  w::put_string(h, client_version_);
  w::put_string(h, server_version_);
  w::put_bytes(h, kex_->our_init);
  w::put_bytes(h, kex_->their_init);
  w::put_bytes(h, host_key);
  w::put_bytes(h, kex_->ephemeral->public_key());
  w::put_bytes(h, server_public);
  h.insert(h.end(), kex_->secret.begin(), kex_->secret.end());
  kex_->hash = crypto::sha256(h);
  crypto::wipe(h);
  // Goes before the session id is set or any key is derived, so a bad signature leaves neither
  // behind.
  auto verified = crypto::verify_host_signature(kex_->host_key_algorithm, host_key, signature, kex_->hash);
  if (!verified.ok()) return verified;
  if (kex_done_ == 0) {
    host_key_algorithm_ = kex_->host_key_algorithm;
    host_key_.assign(host_key.begin(), host_key.end());
    // The first exchange's hash names the connection for good. Later exchanges derive keys with
    // the same id, although their own hash differs.
    session_id_ = kex_->hash;
  } else if (!std::equal(host_key.begin(), host_key.end(), host_key_.begin(), host_key_.end())) {
    return transport_error("ssh server changed its host key in a key exchange");
  }
  // Must be put before the cipher is replaced: NEWKEYS is the last packet under the old keys, or
  // in plain text the first time.
  put_packet(Bytes{kNewKeys});
  auto cipher = kex_->cipher(kex_->cipher_out, 'A', 'C', session_id_);
  if (!cipher.ok()) return std::move(cipher).error();
  out_cipher_ = std::move(cipher).value();
  if (strict_kex_) out_seq_ = 0;
  kex_->sent_newkeys = true;
  // The held-back messages are encrypted with the new keys and go out ahead of anything sent
  // later, which keeps channel data and an EOF behind it in order.
  for (auto& m : deferred_) {
    put_packet(m);
    crypto::wipe(m);
  }
  deferred_.clear();
  kick_flush();
  notify();
  return Result<void>();
}

Result<void> SshTransport::on_newkeys() {
  // The server's keys come from the secret, which exists once on_ecdh_reply() has run. The next
  // packet in the buffer is already encrypted with the new keys, so the switch happens here,
  // before dispatch_all() looks at it.
  if (!kex_ || !kex_->sent_newkeys) return transport_error("ssh server sent NEWKEYS before the key exchange ended");
  auto cipher = kex_->cipher(kex_->cipher_in, 'B', 'D', session_id_);
  if (!cipher.ok()) return std::move(cipher).error();
  in_cipher_ = std::move(cipher).value();
  if (strict_kex_) in_seq_ = 0;
  log::debug(kTransportLog, "ssh key exchange {} done: {} host key, ciphers {} / {}", kex_done_ + 1, kex_->host_key_algorithm,
             kex_->cipher_out, kex_->cipher_in);
  kex_.reset();
  // The first step from 0 ends the loop in connect() and lets dispatch() accept ordinary messages.
  ++kex_done_;
  bytes_since_kex_ = 0;
  return Result<void>();
}

// ---- state -------------------------------------------------------------------

void SshTransport::fail(SkarnError error) {
  // The first error stays. Those that follow are usually its consequences and would hide the
  // cause.
  if (!failure_) failure_ = std::move(error);
  cancel_waits();
}

// The timer never expires by itself, so cancelling it serves as a broadcast to all waiters.
// Nothing is remembered when nobody waits, so a waiter has to check the state before it waits.
void SshTransport::notify() { wake_.cancel(); }

asio::awaitable<void> SshTransport::wait_notified() {
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void SshTransport::cancel_waits() {
  // A waiter saves the number before it waits and compares it afterwards. That way it notices a
  // cancel even if it is resumed much later, and no flag has to be reset.
  ++cancel_epoch_;
  ErrorCode ignored;
  socket_.cancel(ignored);
  notify();
}

void SshTransport::close() {
  // Runs from the stream's destructor and again from the transport's; the second call does
  // nothing. The flag is set before the waits are cancelled, so that the woken tasks see a closed
  // connection.
  if (closed_) return;
  closed_ = true;
  // A goodbye the server may log instead of a reset, when it goes out at
  // once; nothing waits for it.
  if (out_cipher_ && !failure_ && !flushing_ && !(kex_ && !kex_->sent_newkeys)) {
    Bytes bye{kDisconnect};
    w::put_u32(bye, 11);  // SSH_DISCONNECT_BY_APPLICATION
    w::put_string(bye, "");
    w::put_string(bye, "");
    put_packet(bye);
    [[maybe_unused]] auto sent = ::send(socket_.native_handle(), out_->front(), out_->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    out_->clear();
  }
  keepalive_timer_.cancel();
  cancel_waits();
  ErrorCode ignored;
  socket_.close(ignored);
  in_cipher_.reset();
  out_cipher_.reset();
  kex_.reset();
  crypto::wipe(session_id_);
  for (auto& chunk : pending_) crypto::wipe(chunk);
}

// Holds a shared_ptr to the transport, so the transport cannot be destroyed while this runs. It
// ends on failure, time-out or close(), which cancels its timer.
asio::awaitable<void> SshTransport::keepalive_loop(std::shared_ptr<SshTransport> self) {
  auto last_in = self->in_bytes_;
  int unanswered = 0;
  for (;;) {
    self->keepalive_timer_.expires_after(self->settings_.keepalive_interval);
    co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->closed_ || self->failure_) co_return;
    // Takes in what arrived meanwhile, so a reply counts while nobody reads.
    self->receive_now();
    // An input buffer full of payloads the reader has not released yet
    // holds what the server sent: a client that reads slowly, not a
    // silent server.
    if (self->in_bytes_ != last_in || self->in_->room() == 0) {
      last_in = self->in_bytes_;
      unanswered = 0;
      continue;
    }
    // With a limit of 3 and a silent server, the first three intervals each end with a request and
    // the fourth ends the connection. Any byte received resets the count, not only a reply to the
    // request.
    if (unanswered >= self->settings_.keepalive_max_unanswered) {
      log::debug(kTransportLog, "ssh server answered none of {} keep-alives: the connection ends", unanswered);
      // Set before the cancel, so that the woken reads and writes report a time-out and not an
      // abort.
      self->timed_out_ = true;
      self->cancel_waits();
      co_return;
    }
    Bytes m{kGlobalRequest};
    w::put_string(m, "keepalive@openssh.com");
    w::put_bool(m, true);
    self->send_message(std::move(m));
    ++unanswered;
  }
}

// ---- authentication ---------------------------------------------------------------

namespace {

using Method = AuthMethod;

// The fields that every method's request begins with; attempt() appends those of the method.
crypto::Bytes userauth_request(const std::string& user, Method method) {
  crypto::Bytes m{kUserauthRequest};
  w::put_string(m, user);
  w::put_string(m, "ssh-connection");
  w::put_string(m, auth_method_name(method));
  return m;
}

// What the server answered an attempt: success, or the methods it still takes.
struct AuthAnswer {
  bool success = false;
  // The method was accepted, but the server wants a further one from the list.
  bool partial = false;
  std::string methods;
  // keyboard-interactive: the prompts of an information request.
  std::optional<std::vector<std::string>> prompts;
};

std::string describe(const AuthAnswer& a) {
  if (a.success) return "success";
  if (a.prompts) return "information request";
  std::string list;
  for (auto m : {Method::PublicKey, Method::Password, Method::KeyboardInteractive}) {
    // Names just the methods this client knows, so others on the server's list do not show up in
    // the log or the error.
    if (!w::first_common(auth_method_name(m), a.methods)) continue;
    if (!list.empty()) list += ',';
    list += auth_method_name(m);
  }
  return fmt::format("{}, the server accepts [{}]", a.partial ? "partial success" : "denied", list);
}

}  // namespace

asio::awaitable<Result<void>> SshTransport::authenticate(const Credentials& credentials,
                                                         std::shared_ptr<crypto::UserKeySigner> signer) {
  Bytes service{kServiceRequest};
  w::put_string(service, "ssh-userauth");
  send_message(std::move(service));
  for (;;) {
    auto m = co_await next_message();
    if (!m.ok()) co_return std::move(m).error();
    if ((*m)[0] == kServiceAccept) break;
    co_return transport_error(fmt::format("ssh server refused the user authentication service (message {})", (*m)[0]));
  }
  // One answer to the request just sent; banners are skipped.
  auto answer = [this]() -> asio::awaitable<Result<AuthAnswer>> {
    for (;;) {
      auto m = co_await next_message();
      if (!m.ok()) co_return std::move(m).error();
      w::Reader r(std::span<const std::uint8_t>(*m).subspan(1));
      AuthAnswer a;
      switch ((*m)[0]) {
        case kUserauthBanner: continue;
        case kUserauthSuccess: a.success = true; co_return a;
        case kUserauthFailure:
          a.methods = r.string();
          a.partial = r.boolean();
          break;
        case kUserauthInfoRequest: {
          r.string();
          r.string();
          r.string();
          const auto count = r.u32();
          // Checked before the prompts are read, so a large number from the server does not decide
          // how many strings are stored.
          if (count > 64) co_return transport_error("ssh server asked too many questions");
          // Set even for a count of 0: a request without prompts still expects a response, and an
          // empty optional would read as a plain refusal.
          a.prompts.emplace();
          for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
            a.prompts->push_back(r.string());
            r.boolean();
          }
          break;
        }
        default:
          co_return transport_error(fmt::format("ssh server sent message {} during authentication", (*m)[0]));
      }
      if (!r.ok()) co_return transport_error("ssh server sent a malformed authentication answer");
      co_return a;
    }
  };
  auto attempt = [&](Method method) -> asio::awaitable<Result<AuthAnswer>> {
    auto m = userauth_request(settings_.username, method);
    switch (method) {
      case Method::None: break;
      case Method::Password:
        w::put_bool(m, false);
        // Needs a password to be present. The method is offered only in that case, as public key
        // is only with a signer.
        w::put_string(m, *credentials.password);
        break;
      case Method::PublicKey: {
        w::put_bool(m, true);
        w::put_string(m, signer->algorithm());
        w::put_bytes(m, signer->public_blob());
        Bytes signed_data;
        // The signature covers the session id followed by the request up to the public key, so it
        // is good for this connection alone. It must be made before the signature field itself is
        // appended.
        w::put_bytes(signed_data, session_id_);
        signed_data.insert(signed_data.end(), m.begin(), m.end());
        auto signature = signer->sign(signed_data);
        if (!signature.ok()) co_return std::move(signature).error();
        w::put_bytes(m, *signature);
        break;
      }
      case Method::KeyboardInteractive:
        w::put_string(m, "");
        w::put_string(m, "");
        break;
    }
    send_message(std::move(m));
    auto a = co_await answer();
    // One attempt can take several rounds, for example a password and then a one-time code, each
    // request answered by one response. It ends when the server reports success or failure.
    for (int rounds = 0; method == Method::KeyboardInteractive && a.ok() && a->prompts; ++rounds) {
      if (rounds == kMaxKeyboardInteractiveRounds) {
        co_return io_error(IoKind::Other, "keyboard-interactive authentication gave up after 5 rounds");
      }
      // Read afresh in each round, because a one-time code depends on the current time and earlier
      // rounds may have taken a while.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      const auto answers = keyboard_interactive_answers(*a->prompts, credentials.password, credentials.totp,
                                                        static_cast<std::uint64_t>(now));
      Bytes reply{kUserauthInfoResponse};
      w::put_u32(reply, static_cast<std::uint32_t>(answers.size()));
      for (const auto& s : answers) w::put_string(reply, s);
      send_message(std::move(reply));
      a = co_await answer();
    }
    co_return a;
  };

  std::set<Method> offered = {Method::KeyboardInteractive};
  if (credentials.password) offered.insert(Method::Password);
  if (signer) offered.insert(Method::PublicKey);
  std::set<Method> tried;
  // Asking with "none" first makes the server list the methods it takes, unless it lets the user
  // in at once.
  Method method = Method::None;
  for (;;) {
    auto a = co_await attempt(method);
    log::trace(kTransportLog, "trying method: {}, ssh auth result: {}", auth_method_name(method),
               a.ok() ? describe(*a) : a.error().display());
    if (!a.ok()) co_return std::move(a).error();
    if (a->success) co_return Result<void>();
    tried.insert(method);
    const auto& methods = a->methods;
    // Takes account of three sets: what the server listed in its latest answer, what we have
    // credentials for and what was tried before. The server's list is read anew each time, as a
    // partial success can change it.
    auto next = next_auth_method([&](Method m) { return !!w::first_common(auth_method_name(m), methods); }, offered, tried);
    if (!next) co_return io_error(IoKind::Other, fmt::format("{} {}", auth_method_name(method), describe(*a)));
    method = *next;
  }
}

// ---- the channel -----------------------------------------------------------------

class TransportChannelStream final : public ProxyStream {
 public:
  explicit TransportChannelStream(std::shared_ptr<SshTransport> conn) : conn_(std::move(conn)) {}
  // Closing here is what ends the connection. The keep-alive loop holds its own reference, so
  // dropping conn_ alone would leave the transport running.
  ~TransportChannelStream() override { conn_->close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    auto& c = *conn_;
    const auto epoch = c.cancel_epoch_;
    for (;;) {
      // Looked at before the end states, so that data received ahead of an EOF or a failure is
      // still delivered.
      if (!c.pending_.empty()) {
        const auto& front = c.pending_.front();
        const auto n = std::min(buffer.size(), front.size() - c.pending_at_);
        std::memcpy(buffer.data(), front.data() + c.pending_at_, n);
        c.pending_at_ += n;
        if (c.pending_at_ == front.size()) c.pop_pending();
        c.consumed(n);
        co_return IoResult{{}, n};
      }
      if (auto ended = read_end()) co_return IoResult{*ended, 0};
      // The buffer is offered only when this call will be the receiver. Behind another one the
      // data goes to the pending chunks, and the next turn copies it from there.
      if (!c.receiving_) {
        c.target_ = buffer;
        c.target_filled_ = 0;
      }
      co_await c.receive();
      const auto n = c.target_filled_;
      // The buffer belongs to the caller, so the transport must forget it before this returns.
      c.target_ = {};
      c.target_filled_ = 0;
      // Comes before the test for a cancel: these bytes have left the stream's queue and would be
      // lost if an abort were reported in their place.
      if (n > 0) {
        c.consumed(n);
        co_return IoResult{{}, n};
      }
      const bool was_aborted = co_await aborted(epoch);
      if (was_aborted) co_return IoResult{asio::error::operation_aborted, 0};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    auto& c = *conn_;
    if (shut_) co_return IoResult{asio::error::broken_pipe, 0};
    if (auto ec = co_await wait_writable(); ec) co_return IoResult{ec, 0};
    // A short write is normal. With 1 MiB to write and a window of 100000 bytes, it takes 100000
    // and the next call waits for the server's adjustment.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), c.remote_window_, kMaxChannelWrite}));
    c.put_channel_data({static_cast<const std::uint8_t*>(buffer.data()), n});
    co_await c.flush();
    if (c.failure_) co_return failed_write();
    co_return IoResult{{}, n};
  }

  asio::awaitable<ErrorCode> shutdown() override {
    if (shut_) co_return ErrorCode{};
    // Closes our direction only; reads go on until the server ends its own. The flag is set before
    // anything can wait, so a second call returns at once and later writes fail.
    shut_ = true;
    auto& c = *conn_;
    if (c.closed_) co_return asio::error::operation_aborted;
    if (c.remote_closed_) co_return ErrorCode{};
    crypto::Bytes m{kChannelEof};
    w::put_u32(m, c.remote_channel_);
    c.send_message(std::move(m));
    co_await c.flush();
    if (c.failure_) co_return failed_write().ec;
    co_return ErrorCode{};
  }

  void cancel() override { conn_->cancel_waits(); }

  // Pushes out what commit_write put; fails when a commit could not go out.
  asio::awaitable<ErrorCode> flush() override {
    // commit_write() cannot return an error, so it leaves one here, and this is where the caller
    // learns that the bytes did not go.
    if (dropped_) co_return dropped_;
    co_await conn_->flush();
    co_return conn_->failure_ ? failed_write().ec : ErrorCode{};
  }

  // Payloads are lent where they were decrypted in the input buffer (or,
  // dispatched while another task received, from their pending chunks), so
  // a relay sends them on from there. Writes are lent room of our own that
  // the commit encrypts from, as write_some does from the caller's buffer.
  bool lends_memory() const override { return true; }

  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override {
    if (runs.empty()) co_return LentRuns{asio::error::invalid_argument, 0};
    auto& c = *conn_;
    const auto epoch = c.cancel_epoch_;
    for (;;) {
      // Runs that were lent and not released yet are handed out again before new ones are added,
      // which keeps the stream in order.
      if (c.lent_.empty()) c.lend_pending(runs.size());
      if (!c.lent_.empty()) co_return lent_runs(runs);
      if (auto ended = read_end()) co_return LentRuns{*ended, 0};
      // While another task receives, what it dispatches lands in the
      // pending chunks, lent on the next turn.
      c.lend_cap_ = runs.size();
      c.lending_ = !c.receiving_;
      co_await c.receive();
      c.lending_ = false;
      if (!c.lent_.empty()) co_return lent_runs(runs);
      const bool was_aborted = co_await aborted(epoch);
      if (was_aborted) co_return LentRuns{asio::error::operation_aborted, 0};
    }
  }

  void release_read(std::size_t n) override { conn_->release_lent(n); }

  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override {
    if (shut_) co_return LentBytes<std::uint8_t>{asio::error::broken_pipe, {}};
    if (auto ec = co_await wait_writable(); ec) co_return LentBytes<std::uint8_t>{ec, {}};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(conn_->remote_window_, kMaxChannelWrite));
    // Sized for the largest write the first time more room is needed, so it is never resized
    // again, and the memory is reused by each write.
    if (lend_out_.size() < n) lend_out_.resize(kMaxChannelWrite);
    co_return LentBytes<std::uint8_t>{{}, std::span<std::uint8_t>(lend_out_.data(), n)};
  }

  // Encrypts what the caller put into the lent room, with n no larger than the span from
  // write_lent(). Nothing is sent until flush().
  void commit_write(std::size_t n) override {
    auto& c = *conn_;
    if (n == 0) return;
    // The read that filled the room may have outlasted the connection or
    // the channel: the bytes cannot go, and the flush says so.
    if (c.closed_ || c.failure_ || c.remote_closed_) {
      dropped_ = c.closed_ ? ErrorCode(asio::error::operation_aborted) : failed_write().ec;
      return;
    }
    c.put_channel_data({lend_out_.data(), n});
  }

 private:
  // What a read reports when no bytes can come any more.
  std::optional<ErrorCode> read_end() {
    auto& c = *conn_;
    // The order matters: a time-out is reported as such even after a close, and an EOF from the
    // server counts as a normal end even if the connection failed after it.
    if (c.timed_out_) return asio::error::timed_out;
    if (c.closed_) return asio::error::operation_aborted;
    if (c.remote_eof_) return asio::error::eof;
    if (c.failure_) {
      log::debug(kTransportLog, "ssh channel read failed: {}", c.failure_->display());
      return asio::error::connection_reset;
    }
    return std::nullopt;
  }

  LentRuns lent_runs(std::span<std::span<const std::uint8_t>> runs) {
    const auto count = std::min(runs.size(), conn_->lent_.size());
    for (std::size_t i = 0; i < count; ++i) runs[i] = conn_->lent_[i].bytes;
    return LentRuns{{}, count};
  }

  // Until the window has room and no key exchange holds data back.
  asio::awaitable<ErrorCode> wait_writable() {
    auto& c = *conn_;
    const auto epoch = c.cancel_epoch_;
    for (;;) {
      if (c.timed_out_) co_return asio::error::timed_out;
      if (c.closed_) co_return asio::error::operation_aborted;
      if (c.failure_) co_return failed_write().ec;
      if (c.remote_closed_) co_return asio::error::broken_pipe;
      const bool kex_blocks = c.kex_ && !c.kex_->sent_newkeys;
      if (!kex_blocks && c.remote_window_ > 0) co_return ErrorCode{};
      // The key exchange or the window adjustment comes in from the server.
      co_await c.receive();
      const bool was_aborted = co_await aborted(epoch);
      if (was_aborted) co_return asio::error::operation_aborted;
    }
  }

  // cancel() since `epoch` (not a failure or time-out, which report
  // themselves), or the calling task's own cancellation.
  asio::awaitable<bool> aborted(std::uint64_t epoch) {
    if (conn_->cancel_epoch_ != epoch && !conn_->failure_ && !conn_->timed_out_) co_return true;
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  IoResult failed_write() {
    if (conn_->timed_out_) return IoResult{asio::error::timed_out, 0};
    // Also used when the server closed the channel without any failure, so failure_ may be empty.
    log::debug(kTransportLog, "ssh channel write failed: {}", conn_->failure_ ? conn_->failure_->display() : "closed");
    return IoResult{asio::error::broken_pipe, 0};
  }

  std::shared_ptr<SshTransport> conn_;
  bool shut_ = false;
  crypto::Bytes lend_out_;
  ErrorCode dropped_;  // why a commit could not go out
};

asio::awaitable<Result<ProxyStreamPtr>> SshTransport::open_direct_tcpip(std::string host, std::uint16_t port) {
  Bytes m{kChannelOpen};
  w::put_string(m, "direct-tcpip");
  w::put_u32(m, 0);
  // Our receive window; the next field is the largest data packet we take. local_window_ below
  // must start from the same number, as the server counts its sending against it.
  w::put_u32(m, kWindow);
  w::put_u32(m, kMaxData);
  w::put_string(m, host);
  w::put_u32(m, port);
  w::put_string(m, "0.0.0.0");
  w::put_u32(m, 0);
  local_window_ = kWindow;
  // Set before the request goes out: the server may send data right behind its confirmation, and
  // both can be dispatched before this coroutine goes on.
  channel_open_ = true;
  send_message(std::move(m));
  auto reply = co_await next_message();
  if (!reply.ok()) co_return std::move(reply).error();
  w::Reader r(std::span<const std::uint8_t>(*reply).subspan(1));
  if ((*reply)[0] == kChannelOpenFailure) {
    r.u32();
    const auto reason = r.u32();
    const auto text = r.string();
    co_return transport_error(fmt::format("ssh channel to {}:{} refused: {} ({})", host, port, text, reason));
  }
  if ((*reply)[0] != kChannelOpenConfirmation) {
    co_return transport_error(fmt::format("ssh server answered the channel open with message {}", (*reply)[0]));
  }
  r.u32();
  remote_channel_ = r.u32();
  remote_window_ = r.u32();
  remote_max_packet_ = std::min<std::uint32_t>(r.u32(), kMaxData);
  // Reading past the end of the message shows up here, for all the fields above at once. The lower
  // bound on the packet size also rules out 0, with which put_channel_data() would never finish.
  if (!r.ok() || remote_max_packet_ < 64) co_return transport_error("ssh server sent a malformed channel confirmation");
  // Started once the channel stands. The stream returned below is what stops it, through close()
  // in its destructor.
  asio::co_spawn(socket_.get_executor(), keepalive_loop(shared_from_this()), asio::detached);
  co_return std::make_unique<TransportChannelStream>(shared_from_this());
}

}  // namespace skarn::proxy::ssh
