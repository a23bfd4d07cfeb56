/*
 * Carries TCP and UDP sessions over an in-process network stack whose packets travel through the
 * tunnel. A session holds a stream or datagram object, the device holds the stack's socket, and a
 * pipe of two channels and some atomics joins them. open_tcp and open_udp queue a pipe and wake
 * run(), whose next pass creates the socket. Each pass moves data between pipes and sockets and
 * polls the stack, which takes the packets given to input() and hands its own to emit_. Stack,
 * sockets and entry lists have no lock, so run() and input() belong on one strand.
 */
#include "skarn-lib/proxy/wireguard/wireguard_device.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel_close.h"
#include "skarn-netstack/endpoint.h"
#include "skarn-netstack/tcp/interface.h"
#include "skarn-netstack/tcp/socket_set.h"
#include "skarn-netstack/tcp/udp_endpoint.h"
#include "skarn-netstack/tcp_listener.h"

namespace skarn::proxy::wireguard {
namespace {

namespace asio = boost::asio;
namespace tcp = netstack::tcp;
using ErrorCodeArg = boost::system::error_code;

constexpr const char* kDeviceLog = "skarn::proxy::wireguard::device";
// Counted in queue items, not bytes: TCP chunks towards a session, and UDP datagrams each way. TCP
// has the byte limit kStreamBytesAhead besides, since chunks differ in size.
constexpr size_t kSocketChannelSize = 1024;
// Chunks a session may write ahead of its socket's send buffer. A write
// completes once its chunk is queued, so this is the session's only
// back-pressure: with room for a whole upload the writer (a relay, and the
// client behind it) took every byte at once and then waited for the answer
// while the stack was still sending, which a client reads as a stalled
// transfer. A chunk is at most one relay buffer.
constexpr size_t kStreamChunksAhead = 4;
constexpr size_t kUdpSlots = 10;
constexpr size_t kUdpBytes = 65536;

template <typename T>
using PipeChannel = asio::experimental::concurrent_channel<void(ErrorCodeArg, T)>;

}  // namespace

// What one TCP socket and its session share. An empty chunk towards the
// stream is the end of stream.
struct TcpPipe {
  explicit TcpPipe(asio::any_io_executor ex) : to_stream(ex, kSocketChannelSize), from_stream(ex, kStreamChunksAhead) {}
  PipeChannel<std::vector<uint8_t>> to_stream;
  PipeChannel<std::vector<uint8_t>> from_stream;
  std::atomic<bool> stream_closed{false};   // the session shut down or dropped its stream
  std::atomic<bool> failed{false};          // reset, refused, or the device stopped
  std::atomic<bool> reader_wanted{false};   // the device waits for room towards the stream
  std::atomic<size_t> queued_to_stream{0};  // bytes in `to_stream`, not yet taken by a read
  std::string failure;                      // set before `failed`
};

struct UdpOutgoing {
  std::vector<uint8_t> data;
  NetSocketAddr destination;
};
struct UdpIncoming {
  std::vector<uint8_t> data;
  NetSocketAddr source;
};

// What one UDP socket and its session share. Either side may set `closed`; the device's pass then
// removes the endpoint, closes both channels and frees the port.
struct UdpPipe {
  explicit UdpPipe(asio::any_io_executor ex) : to_session(ex, kSocketChannelSize), from_session(ex, kSocketChannelSize) {}
  PipeChannel<UdpIncoming> to_session;
  PipeChannel<UdpOutgoing> from_session;
  std::atomic<bool> closed{false};
};

namespace {

asio::ip::address to_address(const IpAddr& ip) { return netstack::to_asio(ip); }

// The session's side of a device TCP socket.
class VirtualTcpStream final : public ProxyStream {
 public:
  VirtualTcpStream(std::shared_ptr<TcpPipe> pipe, std::weak_ptr<WireguardDevice> device)
      : pipe_(std::move(pipe)), device_(std::move(device)) {}
  // Dropping the stream closes the connection in order: the FIN follows
  // the bytes written; what arrives afterwards is discarded.
  ~VirtualTcpStream() override {
    pipe_->to_stream.close();
    close_write();
  }

  // Serves bytes from cache_ and takes a new chunk only when that is used up. A 1500-byte chunk
  // read into a 1000-byte buffer gives 1000 bytes, then 500 without touching the channel. Once
  // eof_ is set, reads answer at once: a reset if the pipe failed, otherwise end of file.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (cache_pos_ == cache_.size() && !eof_) {
      auto [ec, chunk] = co_await pipe_->to_stream.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::experimental::error::channel_cancelled) co_return IoResult{asio::error::operation_aborted, 0};
      // This comes before the look at reader_wanted, while deliver_tcp sets reader_wanted and then
      // looks at the count again. At least one side therefore sees the other's change, and a
      // stalled socket is not left waiting for a wake-up.
      if (!ec) pipe_->queued_to_stream.fetch_sub(chunk.size());
      if (pipe_->reader_wanted.exchange(false)) wake();
      if (ec || chunk.empty()) {
        eof_ = true;
      } else {
        cache_ = std::move(chunk);
        cache_pos_ = 0;
      }
    }
    if (cache_pos_ == cache_.size()) {
      if (pipe_->failed.load()) co_return IoResult{asio::error::connection_reset, 0};
      co_return IoResult{asio::error::eof, 0};
    }
    const size_t n = std::min(buffer.size(), cache_.size() - cache_pos_);
    std::memcpy(buffer.data(), cache_.data() + cache_pos_, n);
    cache_pos_ += n;
    co_return IoResult{{}, n};
  }

  // Copies the caller's bytes, because the device takes the chunk in a later pass, when the caller
  // may have reused its buffer. A write takes the whole buffer or nothing, and success means
  // queued, not sent.
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (pipe_->stream_closed.load() || pipe_->failed.load()) co_return IoResult{asio::error::broken_pipe, 0};
    // Nothing is queued for an empty write: serve_tcp treats an empty chunk as no chunk and would
    // end its loop early.
    if (buffer.size() == 0) co_return IoResult{};
    const auto* p = static_cast<const uint8_t*>(buffer.data());
    std::vector<uint8_t> chunk(p, p + buffer.size());
    auto [ec] = co_await pipe_->from_stream.async_send(ErrorCodeArg{}, std::move(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
    // A cancel is the session's own, unless the device closed the socket
    // (which wakes a write waiting for room that way).
    if (ec == asio::experimental::error::channel_cancelled && pipe_->from_stream.is_open())
      co_return IoResult{asio::error::operation_aborted, 0};
    if (ec) co_return IoResult{asio::error::broken_pipe, 0};
    wake();
    co_return IoResult{{}, buffer.size()};
  }

  // The FIN follows every byte written before.
  asio::awaitable<ErrorCode> shutdown() override {
    close_write();
    co_return ErrorCode{};
  }

  // Ends waiting reads and writes with operation_aborted but leaves the channels open, so the
  // stream can go on being used.
  void cancel() override {
    pipe_->to_stream.cancel();
    pipe_->from_stream.cancel();
  }

 private:
  // The weak pointer lets a stream outlive the device; once the device is gone there is nothing to
  // wake.
  void wake() {
    if (auto d = device_.lock()) d->notify();
  }
  // The exchange lets only the first call wake the device, so a shutdown followed by the
  // destructor does so once. Closing the socket is left to serve_tcp, on the device's strand.
  void close_write() {
    if (!pipe_->stream_closed.exchange(true)) wake();
  }

  std::shared_ptr<TcpPipe> pipe_;
  std::weak_ptr<WireguardDevice> device_;
  std::vector<uint8_t> cache_;
  size_t cache_pos_ = 0;
  bool eof_ = false;
};

// The session's side of a device UDP socket.
class VirtualUdpSocket final : public ProxyDatagram {
 public:
  VirtualUdpSocket(std::shared_ptr<UdpPipe> pipe, std::weak_ptr<WireguardDevice> device, bool has_ipv6,
                   WireguardDevice::Lookup lookup)
      : pipe_(std::move(pipe)), device_(std::move(device)), has_ipv6_(has_ipv6), lookup_(std::move(lookup)) {}
  ~VirtualUdpSocket() override { close_socket(); }

  // One call takes one datagram, and bytes beyond the buffer are lost: 1500 bytes into a 1000-byte
  // buffer give 1000, and the next call starts with the next datagram. A closed channel reads as
  // end of file once its queue is empty.
  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    auto [ec, d] = co_await pipe_->to_session.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled) co_return IoResult{asio::error::operation_aborted, 0};
    if (ec) co_return IoResult{asio::error::eof, 0};
    const size_t n = std::min(buffer.size(), d.data.size());
    std::memcpy(buffer.data(), d.data.data(), n);
    from = session::SocksAddr(session::SocketAddr(to_address(d.source.ip), d.source.port));
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    if (pipe_->closed.load()) co_return IoResult{asio::error::broken_pipe, 0};
    std::optional<asio::ip::address> ip = to.try_to_ip();
    if (!ip) {
      std::string host = to.host();
      std::optional<asio::ip::address> found = co_await lookup_(host);
      if (!found) co_return IoResult{{}, payload.size()};  // dropped; the socket stays usable
      ip = found;
    }
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    if (ip->is_v6() && !has_ipv6_) co_return IoResult{asio::error::address_family_not_supported, 0};
    const auto* p = static_cast<const uint8_t*>(payload.data());
    UdpOutgoing out{std::vector<uint8_t>(p, p + payload.size()), {netstack::from_asio(*ip), to.port()}};
    auto [ec] = co_await pipe_->from_session.async_send(ErrorCodeArg{}, std::move(out),
                                                        asio::as_tuple(asio::use_awaitable));
    // A cancel with the channel still open is the session's own; with the channel closed it came
    // from the device and means a broken pipe.
    if (ec == asio::experimental::error::channel_cancelled && pipe_->from_session.is_open())
      co_return IoResult{asio::error::operation_aborted, 0};
    if (ec) co_return IoResult{asio::error::broken_pipe, 0};
    if (auto d = device_.lock()) d->notify();
    co_return IoResult{{}, payload.size()};
  }

  asio::awaitable<ErrorCode> close() override {
    close_socket();
    co_return ErrorCode{};
  }

  void cancel() override {
    pipe_->to_session.cancel();
    pipe_->from_session.cancel();
  }

 private:
  // Shared by close() and the destructor, so the exchange keeps the second call from waking the
  // device again. The endpoint itself is removed in the device's pass, because the stack may only
  // be touched there.
  void close_socket() {
    if (!pipe_->closed.exchange(true)) {
      if (auto d = device_.lock()) d->notify();
    }
  }

  std::shared_ptr<UdpPipe> pipe_;
  std::weak_ptr<WireguardDevice> device_;
  bool has_ipv6_;
  WireguardDevice::Lookup lookup_;
};

}  // namespace

// Puts each port from kFirst to kLast in the pool once, in random order, so that a new device does
// not use its local ports in a fixed sequence. The counter is 32 bits wide because a 16-bit one
// would wrap and never end the loop if kLast were 65535.
VirtualPortPool::VirtualPortPool() {
  std::vector<uint16_t> ports;
  ports.reserve(kLast - kFirst + 1);
  for (uint32_t p = kFirst; p <= kLast; ++p) ports.push_back(uint16_t(p));
  std::shuffle(ports.begin(), ports.end(), std::mt19937_64(std::random_device{}()));
  ports_.assign(ports.begin(), ports.end());
}

// A port stays out of the pool while it is in use, which keeps two live sockets from sharing one.
// Whoever takes it has to give it back, also when setting up the socket fails.
Result<uint16_t> VirtualPortPool::take() {
  if (ports_.empty()) return io_error(IoKind::Other, "virtual port pool is exhausted");
  const uint16_t p = ports_.front();
  ports_.pop_front();
  return p;
}

// The stack's link: packets from the tunnel in, packets for the tunnel out.
struct WireguardDevice::PacketDevice final : public tcp::Device {
  PacketDevice(WireguardDevice& d) : device(d) {}
  size_t mtu() const override { return device.config_.mtu; }
  bool receive(netstack::Packet& out) override {
    if (device.inbound_.empty()) return false;
    out = std::move(device.inbound_.front());
    device.inbound_.pop_front();
    return true;
  }
  bool can_transmit() override { return true; }
  netstack::Packet buffer(size_t len) override { return device.pool_.get(len); }
  // The buffer goes back to the pool whether or not emit_ accepts the packet, so emit_ must be
  // done with it when it returns. A refused packet is lost here; TCP recovers by retransmission, a
  // UDP datagram does not.
  void transmit(netstack::Packet&& packet) override {
    if (!device.emit_(packet)) log::error(kDeviceLog, "failed to send packet: channel full");
    device.pool_.put(std::move(packet));
  }
  void release(netstack::Packet&& packet) override { device.pool_.put(std::move(packet)); }
  WireguardDevice& device;
};

// The device's side of one TCP connection. The entry can outlive its stack socket: it stays until
// the reader's end of stream is delivered. While `pending` is set, pending_pos is the offset of
// its first byte not yet in the send buffer.
struct WireguardDevice::TcpEntry {
  std::shared_ptr<TcpPipe> pipe;
  tcp::SocketHandle handle;
  std::string identity;
  std::optional<std::vector<uint8_t>> pending;  // a chunk the send buffer did not take whole
  size_t pending_pos = 0;
  bool eof_delivered = false;
  bool fin_queued = false;
  bool removed = false;
};

struct WireguardDevice::UdpEntry {
  std::shared_ptr<UdpPipe> pipe;
  size_t handle = 0;
  // Empty until the first outgoing datagram, whose destination decides which local address the
  // endpoint is bound to.
  std::optional<uint16_t> bound_port;
  std::string identity;
};

WireguardDevice::WireguardDevice(asio::strand<asio::any_io_executor> strand, DeviceConfig config, Emit emit)
    : strand_(std::move(strand)), config_(std::move(config)), emit_(std::move(emit)), timer_(strand_) {
  tcp::InterfaceConfig ic;
  ic.addresses.push_back({config_.ipv4, 32});
  if (config_.ipv6) ic.addresses.push_back({*config_.ipv6, 128});
  // The shift binds tighter than the |, so the first draw fills the lower 32 bits and the second
  // the upper 32.
  ic.random_seed = std::random_device{}() | uint64_t(std::random_device{}()) << 32;
  // The tunnel's authentication already vouches for every byte it hands in.
  ic.verify_tcp_checksum = false;
  iface_ = std::make_unique<tcp::Interface>(ic);
  sockets_ = std::make_unique<tcp::SocketSet>();
  udp_ = std::make_unique<tcp::UdpSet>();
  link_ = std::make_unique<PacketDevice>(*this);
}

// Ends the sessions still attached, since they may outlive the device. from_stream and
// from_session go through runtime::close because a write may be waiting there for room. Pipes
// still pending have no socket yet, but their readers may already be waiting too.
WireguardDevice::~WireguardDevice() {
  for (auto& e : tcp_) {
    e->pipe->failure = "wireguard device stopped";
    e->pipe->failed = true;
    e->pipe->to_stream.close();
    runtime::close(e->pipe->from_stream);
  }
  for (auto& e : udp_entries_) {
    e->pipe->to_session.close();
    runtime::close(e->pipe->from_session);
  }
  std::lock_guard lock(pending_mutex_);
  for (auto& [pipe, dst] : pending_tcp_) {
    pipe->failed = true;
    pipe->to_stream.close();
  }
  for (auto& pipe : pending_udp_) pipe->to_session.close();
}

// A steady clock keeps the stack's timers unaffected when the system time is changed.
uint64_t WireguardDevice::now_us() const {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Returns the stream before the connection exists: the next pass connects, and a failure there
// reaches the session as a connection reset on read and a broken pipe on write. The mutex lets
// callers run on other threads than the device. After stop() the pipe starts out failed, because
// no later pass would pick it up.
ProxyStreamPtr WireguardDevice::open_tcp(const NetSocketAddr& destination) {
  auto pipe = std::make_shared<TcpPipe>(strand_);
  {
    std::lock_guard lock(pending_mutex_);
    if (stopped_.load()) {
      pipe->failed = true;
      pipe->to_stream.close();
    } else {
      pending_tcp_.emplace_back(pipe, destination);
    }
  }
  notify();
  return std::make_unique<VirtualTcpStream>(pipe, weak_from_this());
}

// Works like open_tcp, but no handshake follows and no port is taken yet. After stop() the socket
// starts out closed: sends fail with a broken pipe and reads give end of file.
ProxyDatagramPtr WireguardDevice::open_udp(Lookup lookup) {
  auto pipe = std::make_shared<UdpPipe>(strand_);
  {
    std::lock_guard lock(pending_mutex_);
    if (stopped_.load()) {
      pipe->closed = true;
      pipe->to_session.close();
    } else {
      pending_udp_.push_back(pipe);
    }
  }
  notify();
  return std::make_unique<VirtualUdpSocket>(pipe, weak_from_this(), config_.ipv6.has_value(), std::move(lookup));
}

// Must run on the device's strand, since neither inbound_ nor the timer is locked. woken_ covers a
// packet that comes in during a pass, when there is no wait for the cancel to end.
void WireguardDevice::input(std::vector<uint8_t>&& packet) {
  inbound_.push_back(std::move(packet));
  woken_ = true;
  timer_.cancel();
}

// Calls made before the posted handler runs share that one handler, so a burst of writes costs one
// wake-up. The handler clears the flag first, and a later call posts again. It holds a weak
// pointer, so a queued wake-up does not keep the device alive.
void WireguardDevice::notify() {
  if (notify_posted_.exchange(true)) return;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->notify_posted_ = false;
      self->woken_ = true;
      self->timer_.cancel();
    }
  });
}

// Asks run() to return and does no more: a pass under way finishes first, and sessions still
// attached are ended by the destructor.
void WireguardDevice::stop() {
  stopped_ = true;
  notify();
}

// Swaps the lists out under the lock and works through them without it, so that open_tcp and
// open_udp do not wait while sockets are being set up.
void WireguardDevice::register_pending() {
  std::vector<std::pair<std::shared_ptr<TcpPipe>, NetSocketAddr>> tcp_new;
  std::vector<std::shared_ptr<UdpPipe>> udp_new;
  {
    std::lock_guard lock(pending_mutex_);
    tcp_new.swap(pending_tcp_);
    udp_new.swap(pending_udp_);
  }
  for (auto& [pipe, dst] : tcp_new) {
    log::trace(kDeviceLog, "got new socket, notifying to poll sockets");
    auto fail = [&pipe = pipe](std::string why) {
      log::warn(kDeviceLog, "tcp socket failed: {}", why);
      pipe->failure = std::move(why);
      // Set before the close: the reader that the close wakes looks at `failed`, and would
      // otherwise report a plain end of stream.
      pipe->failed = true;
      pipe->to_stream.close();
    };
    if (dst.ip.v6 && !config_.ipv6) {
      fail("no IPv6 address on the WireGuard device for " + dst.to_string());
      continue;
    }
    auto port = tcp_ports_.take();
    if (!port.ok()) {
      fail(port.error().display());
      continue;
    }
    NetSocketAddr local{dst.ip.v6 ? *config_.ipv6 : config_.ipv4, *port};
    tcp::TcpSettings settings = netstack::TcpListener::socket_settings();
    settings.rx_buffer = kSocketBuffer;
    settings.tx_buffer = kSocketBuffer;
    auto socket = std::make_unique<tcp::TcpSocket>(settings);
    socket->set_mtu(config_.mtu);
    auto connected = socket->connect(dst, local, iface_->random32());
    if (!connected.ok()) {
      // No entry records the port yet, so without this it would be lost to the pool.
      tcp_ports_.give_back(*port);
      fail(connected.error().display());
      continue;
    }
    auto e = std::make_unique<TcpEntry>();
    e->pipe = pipe;
    e->handle = sockets_->add(std::move(socket));
    e->identity = local.to_string() + " -> " + dst.to_string();
    tcp_.push_back(std::move(e));
  }
  for (auto& pipe : udp_new) {
    auto e = std::make_unique<UdpEntry>();
    e->pipe = pipe;
    e->handle = udp_->add(std::make_unique<tcp::UdpEndpoint>(kUdpSlots, kUdpBytes));
    e->identity = "udp#" + std::to_string(e->handle);
    udp_entries_.push_back(std::move(e));
  }
  socket_count_ = tcp_.size() + udp_entries_.size();
}

// Moves received bytes, then the end of stream, from the socket to the session. It runs both
// inside the stack's poll and from serve_tcp, so it has to bear repetition: what does not fit
// stays in the socket, and eof_delivered keeps the end from being sent twice.
void WireguardDevice::deliver_tcp(TcpEntry& e) {
  TcpPipe& pipe = *e.pipe;
  tcp::TcpSocket* s = sockets_->get(e.handle);
  if (!s) {
    // The socket is gone; the reader still gets its end of stream.
    if (!e.eof_delivered && (!pipe.to_stream.is_open() || pipe.to_stream.try_send(ErrorCodeArg{}, std::vector<uint8_t>{}))) {
      e.eof_delivered = true;
    }
    return;
  }
  // Received bytes towards the session, as long as fewer than
  // kStreamBytesAhead wait for its reads and its channel has room;
  // otherwise they stay in the socket and its window closes. A session
  // that dropped its stream gets nothing more: the bytes are discarded so
  // that the close can finish in order.
  auto offer = [&pipe](std::span<const uint8_t> front) {
    // Tests what was queued before this chunk, so the total can pass the limit by one chunk less a
    // byte. With one byte left below the limit, 1000 received bytes are still taken whole and the
    // count ends 999 above it.
    if (pipe.queued_to_stream.load() >= kStreamBytesAhead) return false;
    // Counted before it is queued: the reader may take it at once.
    pipe.queued_to_stream.fetch_add(front.size());
    std::vector<uint8_t> chunk(front.begin(), front.end());
    if (pipe.to_stream.try_send(ErrorCodeArg{}, std::move(chunk))) return true;
    pipe.queued_to_stream.fetch_sub(front.size());
    return false;
  };
  while (s->recv_queued() > 0) {
    auto front = s->recv_front();
    const size_t n = front.size();
    if (!pipe.to_stream.is_open()) {
      s->recv_consume(n);
      continue;
    }
    if (offer(front)) {
      s->recv_consume(n);
      continue;
    }
    // The reader may have emptied the channel after the first offer and before this flag was set,
    // and then it wakes nobody. The second offer finds that room; if it fails too, the reader's
    // next read sees the flag and wakes the device.
    pipe.reader_wanted = true;
    if (offer(front)) {  // the reader made room meanwhile
      s->recv_consume(n);
      continue;
    }
    break;
  }
  // The handshake states are left out because a socket that cannot receive yet is not one whose
  // peer has finished. The empty queue keeps the end of stream behind the last received byte.
  const bool peer_done = !s->may_recv() && s->state() != tcp::TcpState::SynSent &&
                         s->state() != tcp::TcpState::SynReceived && s->recv_queued() == 0;
  if (peer_done && !e.eof_delivered) {
    if (s->reset()) {
      pipe.failure = "connection reset by the destination";
      pipe.failed = true;
    }
    // With a full channel eof_delivered stays false, and a later call tries again.
    if (!pipe.to_stream.is_open() || pipe.to_stream.try_send(ErrorCodeArg{}, std::vector<uint8_t>{})) {
      e.eof_delivered = true;
    }
  }
}

// Serves the reader first, then moves the session's chunks into the send buffer, and closes the
// sending side once the session is done and nothing is left to send.
void WireguardDevice::serve_tcp(TcpEntry& e) {
  deliver_tcp(e);
  TcpPipe& pipe = *e.pipe;
  tcp::TcpSocket* s = sockets_->get(e.handle);
  if (!s) return;
  // The session's bytes into the send buffer.
  if (s->may_send()) {
    while (true) {
      if (!e.pending) {
        std::vector<uint8_t> next;
        bool got = pipe.from_stream.try_receive([&](ErrorCodeArg ec, std::vector<uint8_t> v) {
          if (!ec) next = std::move(v);
        });
        if (!got || next.empty()) break;
        e.pending = std::move(next);
        e.pending_pos = 0;
      }
      const size_t want = e.pending->size() - e.pending_pos;
      // May take only part. If 16000 bytes are pending and 10000 fit, pending_pos becomes 10000
      // and a later pass goes on from there. No new chunk is taken before that, which keeps the
      // bytes in order and lets from_stream fill up and hold the writer back.
      const size_t n = s->send_slice({e.pending->data() + e.pending_pos, want});
      e.pending_pos += n;
      if (e.pending_pos == e.pending->size()) e.pending.reset();
      if (n < want) break;
    }
    // Shut down or dropped: the FIN goes after every byte written.
    if (!e.pending && pipe.stream_closed.load() && !e.fin_queued && !pipe.from_stream.ready()) {
      log::trace(kDeviceLog, "socket {} closed from local, sending FIN after buffered data", e.identity);
      s->close();
      e.fin_queued = true;
    }
  } else if (pipe.stream_closed.load() && !e.fin_queued && s->state() == tcp::TcpState::SynSent) {
    // Nothing was ever sent; the handshake can go.
    s->abort();
    e.fin_queued = true;
  }
}

// Passes received datagrams to the session, then sends the session's own, binding the endpoint
// when the first of them comes.
void WireguardDevice::serve_udp(UdpEntry& e) {
  tcp::UdpEndpoint* u = udp_->get(e.handle);
  if (!u) return;
  UdpPipe& pipe = *e.pipe;
  while (u->can_recv()) {
    auto d = u->recv_from();
    UdpIncoming in{std::move(d->data), d->peer};
    // Fails for two reasons. If the channel is closed, the socket is marked closed and the same
    // pass removes it. If it is full, this datagram is lost and those behind it stay in the
    // endpoint for a later pass.
    if (!pipe.to_session.try_send(ErrorCodeArg{}, std::move(in))) {
      if (!pipe.to_session.is_open()) {
        log::trace(kDeviceLog, "socket {} closed from remote(?), aboring connection", e.identity);
        pipe.closed = true;
        return;
      }
      break;  // a full queue drops the datagram
    }
  }
  // An unbound endpoint is let through because a datagram is needed to choose its local address.
  // Once bound, room is tested before a datagram leaves the channel, so what does not fit stays
  // queued and holds the sender back.
  while (!pipe.closed.load() && (!e.bound_port || u->can_send())) {
    UdpOutgoing out;
    bool got = pipe.from_session.try_receive([&](ErrorCodeArg ec, UdpOutgoing v) {
      if (!ec) out = std::move(v);
    });
    if (!got) break;
    if (!e.bound_port) {
      auto port = udp_ports_.take();
      if (!port.ok()) {
        log::warn(kDeviceLog, "socket {}: {}", e.identity, port.error().display());
        // The datagram already taken is lost. The next one in the channel tries for a port again.
        continue;
      }
      const IpAddr local = out.destination.ip.v6 && config_.ipv6 ? *config_.ipv6 : config_.ipv4;
      auto bound = u->bind({local, *port});
      if (!bound.ok()) {
        udp_ports_.give_back(*port);
        log::error(kDeviceLog, "Failed to send slice via virtual client socket: {}", bound.error().display());
        continue;
      }
      e.bound_port = *port;
    }
    auto sent = u->send_to(out.data, out.destination);
    if (!sent.ok()) log::error(kDeviceLog, "Failed to send slice via virtual client socket: {}", sent.error().display());
  }
}

// One round of work: new sockets, a poll for what arrived, the sessions' data into the sockets,
// and a second poll so that this data goes out in the same round. Finished sockets are cleared
// away last, after the stack has had its say on them.
void WireguardDevice::pass() {
  register_pending();
  const auto now = tcp::Micros(now_us());
  // What arrived goes towards the sessions before the stack answers it, so
  // that its acknowledgements carry the reopened window.
  iface_->poll(now, *link_, *sockets_, udp_.get(), [this] {
    for (auto& e : tcp_) deliver_tcp(*e);
  });
  for (auto& e : tcp_) serve_tcp(*e);
  for (auto& e : udp_entries_) serve_udp(*e);
  iface_->poll(now, *link_, *sockets_, udp_.get());

  // Sockets that are done give their ports back, in the order noted.
  std::vector<uint16_t> tcp_freed, udp_freed;
  for (auto& e : tcp_) {
    tcp::TcpSocket* s = sockets_->get(e->handle);
    if (!s || s->is_active()) continue;
    log::trace(kDeviceLog, "socket {} closed, shutting down connection and releasing resources", e->identity);
    // Read before remove() takes the socket out of the set.
    tcp_freed.push_back(s->local_endpoint().port);
    // Concerns only a reader that has not had its end of stream. Set before that end is queued
    // below, it turns the reader's last answer from end of file into a connection reset.
    if (!e->eof_delivered && s->reset()) {
      e->pipe->failure = "connection reset";
      e->pipe->failed = true;
    }
    sockets_->remove(e->handle);
    runtime::close(e->pipe->from_stream);  // a write waiting for room fails now
    // What is still queued for the reader stays readable; the end of
    // stream follows it.
    if (!e->eof_delivered && (!e->pipe->to_stream.is_open() ||
                              e->pipe->to_stream.try_send(ErrorCodeArg{}, std::vector<uint8_t>{}))) {
      e->eof_delivered = true;
    }
  }
  // If the reader's channel had no room for the end of stream, the entry stays without a socket
  // and deliver_tcp tries again in later passes.
  std::erase_if(tcp_, [&](const std::unique_ptr<TcpEntry>& e) { return !sockets_->get(e->handle) && e->eof_delivered; });
  // The predicate also does the clean-up; it runs once for each entry, so an endpoint is removed
  // and its port noted once.
  std::erase_if(udp_entries_, [&](const std::unique_ptr<UdpEntry>& e) {
    if (!e->pipe->closed.load()) return false;
    log::trace(kDeviceLog, "socket {} closed, shutting down connection and releasing resources", e->identity);
    if (e->bound_port) udp_freed.push_back(*e->bound_port);
    udp_->remove(e->handle);
    e->pipe->to_session.close();
    runtime::close(e->pipe->from_session);
    return true;
  });
  // The ports go back only now, when their sockets have left the sets, so that take() cannot hand
  // out one that is still in use.
  for (uint16_t p : tcp_freed) tcp_ports_.give_back(p);
  for (uint16_t p : udp_freed) udp_ports_.give_back(p);
  socket_count_ = tcp_.size() + udp_entries_.size();
}

// Alternates passes and waits until stop(). woken_ is cleared before the pass, not after it, so
// that a wake-up during the pass leads to another pass instead of being lost; one that comes
// during the wait cancels the timer. It has to run on strand_, where the handlers posted by
// notify() touch the same state.
asio::awaitable<void> WireguardDevice::run() {
  while (!stopped_.load()) {
    woken_ = false;
    pass();
    if (woken_) continue;
    auto delay = iface_->poll_delay(tcp::Micros(now_us()), *sockets_, udp_.get());
    // Some work of the stack is already due, so the next pass follows without a wait.
    if (delay && *delay <= 0) continue;
    if (delay) {
      log::trace(kDeviceLog, "device poll delay: {}us", *delay);
      timer_.expires_after(std::chrono::microseconds(*delay));
    } else {
      // With no deadline from the stack the loop waits for a wake-up. The day is only an upper
      // bound, and its expiry costs one idle pass.
      timer_.expires_after(std::chrono::hours(24));
    }
    // Being cancelled is the normal way to wake up; as_tuple returns that as a value instead of
    // throwing it out of the loop.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace skarn::proxy::wireguard
