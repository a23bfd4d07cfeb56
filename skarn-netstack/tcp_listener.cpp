#include "skarn-netstack/tcp_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <random>
#include <unordered_map>

#include "skarn-lib/common/log.h"
#include "skarn-netstack/channels.h"
#include "skarn-netstack/device.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/syn_table.h"
#include "skarn-netstack/tcp/interface.h"

namespace skarn::netstack {

namespace asio = boost::asio;
using tcp::Micros;
using tcp::TcpState;

namespace {
constexpr std::string_view kTcpListenerLog = "dovrin_netstack::tcp_listener";
constexpr size_t kBatch = 32;

struct HandleHash {
  size_t operator()(const tcp::SocketHandle& h) const { return h.index * 31u + h.generation; }
};

std::string format_delay(Micros us) { return fmt::format("{}.{:06}s", us / 1000000, us % 1000000); }

// The bytes the writer put in the stream's ring that its socket has not
// taken yet (what the socket took stays there until acknowledged).
size_t untaken_bytes(const tcp::TcpSocket& s, const StreamState& st) {
  return st.send_ring.available() - s.send_queued();
}

// The room acknowledged bytes must have made in a full send ring before its
// writer, which waits only on a full ring, is woken: an eighth of the ring.
// A wake per ACK cost a cross-thread wake and a short read of the far
// socket for each few segments the client acknowledged; the seven eighths
// still in the ring keep the socket sending meanwhile.
size_t writer_wake_room(const RingBuffer& ring) { return std::max<size_t>(ring.capacity() / 8, 1); }
}  // namespace

TcpStreamHandle::~TcpStreamHandle() {
  if (socket) log::trace(kTcpListenerLog, "TcpStreamHandle dropped");
}

tcp::TcpSettings TcpListener::socket_settings() {
  tcp::TcpSettings s;
  // Windows for a 10 Gbit/s path with the round trips of a busy machine
  // (a millisecond holds 1.25 MB there); the buffers grow to them only
  // while a connection keeps that much in flight.
  s.rx_buffer = 4 << 20;
  // The socket sends from its stream's ring (4 MB): taking at most 3 MB of
  // it leaves the writer room ahead, and a socket that holds that much is
  // driven by its ACKs, not by each write.
  s.tx_buffer = 3 << 20;
  s.keep_alive = 28 * tcp::kSeconds;
  s.timeout = 60 * tcp::kSeconds;
  s.ack_delay = 10 * tcp::kMillis;
  s.congestion = tcp::CongestionKind::Cubic;
  return s;
}

// The background task: packet intake and socket polling over one interface.
class PollTask {
 public:
  explicit PollTask(std::shared_ptr<StackChannels> ch)
      : ch_(std::move(ch)),
        device_(*ch_),
        iface_(make_config(*ch_)),
        last_prune_(ch_->now()) {}

  static tcp::InterfaceConfig make_config(const StackChannels& ch) {
    tcp::InterfaceConfig c;
    packet::IpAddr v4, v6;
    packet::IpAddr::parse("10.0.0.1", v4);
    packet::IpAddr::parse("0:fac::1", v6);
    c.addresses = {{v4, 24}, {v6, 64}};
    c.any_destination = true;
    c.segmentation_offload = ch.options.segmentation_offload;
    c.verify_tcp_checksum = !ch.options.checksums_verified;
    c.random_seed = ch.options.random_seed ? *ch.options.random_seed : std::random_device()() *
                                                                           0x100000001ull;
    return c;
  }

  asio::awaitable<void> run();
  void abort() {
    aborted_ = true;
    ch_->poll_wake.notify();
  }
  bool running() const { return running_; }

 private:
  asio::awaitable<Result<void>> poll_loop();
  Result<void> intake();
  Result<void> take_packet(Packet&& pkt);
  void handle_event(IfaceEvent&& ev, bool log_it);
  void add_stream(std::unique_ptr<TcpStreamHandle> handle);
  void poll_cycle();
  void move_received(tcp::TcpSocket& s, StreamState& st);
  void move_sent(tcp::TcpSocket& s, StreamState& st);
  // A stream's reader has news (bytes arrived); it is woken once the
  // cycle's packets have gone out.
  void wake_reader_later(StreamState& st);
  void wake_due_streams();
  void finish();

  std::shared_ptr<StackChannels> ch_;
  ChannelDevice device_;
  tcp::Interface iface_;
  tcp::SocketSet sockets_;
  std::unordered_map<tcp::SocketHandle, std::shared_ptr<StreamState>, HandleHash> streams_;
  std::vector<std::shared_ptr<StreamState>> due_wakes_;
  std::optional<Micros> next_poll_;
  bool wait_for_space_ = false;  // the outbound queue is full: wait for the host to drain it
  bool force_cycle_ = false;     // a packet arrived while no socket exists (ICMP, stray TCP)
  SynTable syn_table_;
  Micros last_prune_;
  bool aborted_ = false;
  bool running_ = true;
};

Result<void> PollTask::take_packet(Packet&& pkt) {
  auto ip = packet::check_ip_packet(pkt);
  if (!ip) {
    log::warn(kTcpListenerLog, "Invalid packet: {}", ip.error().display());
    ch_->pool.put(std::move(pkt));
    return ok();
  }
  if (ip->protocol == packet::ip_protocol::kIcmp || ip->protocol == packet::ip_protocol::kIcmpv6) {
    if (ch_->device_inbound.try_push(std::move(pkt)) != AsyncQueue<Packet>::Push::Ok) {
      log::warn(kTcpListenerLog, "Failed to send packet to device: {}", "channel closed");
      return ok();
    }
    if (ch_->events.try_push({IfaceEvent::Tag::IcmpPacket, nullptr}) !=
        AsyncQueue<IfaceEvent>::Push::Ok) {
      log::warn(kTcpListenerLog, "Failed to send ICMP event: {}", "channel closed");
    }
    return ok();
  }
  auto seg = packet::parse_tcp(ip->payload, ip->src, ip->dst, false);
  if (!seg) {
    log::error(kTcpListenerLog, "invalid TCP err: {}, src_ip: {}, dst_ip: {}, payload: {}",
               seg.error().display(), ip->src.to_string(), ip->dst.to_string(),
               fmt::format("{:02x}", fmt::join(ip->payload, "")));
    ch_->pool.put(std::move(pkt));
    return ok();
  }
  SocketAddr src{ip->src, seg->src_port};
  SocketAddr dst{ip->dst, seg->dst_port};
  SynTable::Key key{src, dst};
  Micros now = ch_->now();
  bool is_syn = seg->has(packet::tcp_flag::kSyn) && !seg->has(packet::tcp_flag::kAck);
  if (is_syn) {
    auto seen = syn_table_.get(key);
    if (seen && now - *seen < SynTable::kLifetime) {
      syn_table_.put(key, now);
      if (ch_->device_inbound.try_push(std::move(pkt)) != AsyncQueue<Packet>::Push::Ok) {
        log::error(kTcpListenerLog, "Failed to inject retransmitted SYN packet: {}", "channel closed");
        return SkarnError::other("Failed to inject retransmitted SYN packet");
      }
      return ok();
    }
    if (syn_table_.size() >= SynTable::kMaxEntries) {
      ch_->pool.put(std::move(pkt));
      return ok();
    }
    auto socket = std::make_unique<tcp::TcpSocket>(TcpListener::socket_settings());
    // Bound to the exact pair: two clients of one server never share it.
    auto listened = socket->listen(dst, src);
    if (!listened) {
      log::error(kTcpListenerLog, "listen error: {}", listened.error().display());
      ch_->pool.put(std::move(pkt));
      return ok();
    }
    syn_table_.put(key, now);
    if (log::enabled(log::Level::Trace, kTcpListenerLog)) {
      log::trace(kTcpListenerLog, "created TCP connection for {} <-> {}", src.to_string(), dst.to_string());
    }
    auto state = std::make_shared<StreamState>(ch_->executor, src, dst);
    if (ch_->accept->try_push(TcpStream(state, ch_)) != AsyncQueue<TcpStream>::Push::Ok) {
      log::error(kTcpListenerLog, "Failed to send TCP stream: {}", "channel closed");
      return SkarnError::other("Failed to send TCP stream");
    }
    auto handle = std::make_unique<TcpStreamHandle>(std::move(socket), std::move(state));
    if (ch_->events.try_push({IfaceEvent::Tag::NewStream, std::move(handle)}) !=
        AsyncQueue<IfaceEvent>::Push::Ok) {
      log::error(kTcpListenerLog, "Failed to send TCP stream event: {}", "channel closed");
      return SkarnError::other("Failed to send TCP stream event");
    }
  } else {
    syn_table_.erase(key);
  }
  if (ch_->device_inbound.try_push(std::move(pkt)) != AsyncQueue<Packet>::Push::Ok) {
    log::error(kTcpListenerLog, "Failed to send packet to device: {}", "channel closed");
    return SkarnError::other("Failed to inject packet to device");
  }
  return ok();
}

Result<void> PollTask::intake() {
  Micros now = ch_->now();
  if (now - last_prune_ > SynTable::kLifetime) {
    syn_table_.prune(now);
    last_prune_ = now;
  }
  size_t n = std::min(kBatch, ch_->listener_inbound.size());
  log::trace(kTcpListenerLog, "Received {} packets from inbound channel", n);
  for (size_t i = 0; i < n; ++i) {
    auto pkt = ch_->listener_inbound.try_pop();
    SKARN_TRY_VOID(take_packet(std::move(*pkt)));
  }
  if (ch_->events.try_push({IfaceEvent::Tag::DeviceReady, nullptr}) !=
      AsyncQueue<IfaceEvent>::Push::Ok) {
    log::error(kTcpListenerLog, "Failed to send device ready event: {}", "channel closed");
    return SkarnError::other("Failed to send device ready event");
  }
  return ok();
}

void PollTask::add_stream(std::unique_ptr<TcpStreamHandle> handle) {
  auto state = handle->state;
  // In-order data goes straight on to the stream's receive queue while the
  // socket holds none, in the packet it came in where it can.
  handle->socket->set_direct_receiver([this, st = state.get()](std::span<const uint8_t> data, Packet* carrier) {
    // The packet itself goes to the reader where it can: no copy at all.
    size_t n = carrier && st->recv_queue.adopt(*carrier, data) ? data.size() : st->recv_queue.enqueue(data);
    if (n > 0) {
      log::trace(kTcpListenerLog, "Received {} bytes from TCP socket", n);
      wake_reader_later(*st);
    }
    return n;
  });
  // The window is what the stream's queue and the socket can still hold
  // together: a reader that falls behind closes it, instead of the socket
  // taking a whole buffer more that the stack then copies twice.
  handle->socket->set_receive_room([st = state.get()] { return st->recv_queue.room(); });
  // Bytes to send stay in the stream's ring until acknowledged: one copy
  // less per byte sent.
  handle->socket->set_send_store(std::shared_ptr<tcp::SendStore>(state, &state->send_store));
  auto h = sockets_.add(std::move(handle->socket));
  streams_[h] = std::move(state);
  log::trace(kTcpListenerLog, "Added new TCP socket: {}", h.index);
}

void PollTask::handle_event(IfaceEvent&& ev, bool log_it) {
  switch (ev.tag) {
    case IfaceEvent::Tag::NewStream:
      add_stream(std::move(ev.handle));
      break;
    case IfaceEvent::Tag::SocketReady:
      if (log_it) log::trace(kTcpListenerLog, "TCP socket is ready to read/write");
      break;
    case IfaceEvent::Tag::SocketClosed:
      if (log_it) log::trace(kTcpListenerLog, "TCP socket closed by application");
      break;
    case IfaceEvent::Tag::DeviceReady:
      if (log_it) log::trace(kTcpListenerLog, "Device generated some packets, will poll sockets");
      force_cycle_ = true;
      break;
    case IfaceEvent::Tag::IcmpPacket:
      if (log_it) log::trace(kTcpListenerLog, "ICMP packet received, will poll sockets");
      force_cycle_ = true;
      break;
  }
}

void PollTask::move_received(tcp::TcpSocket& s, StreamState& st) {
  bool moved = false;
  for (;;) {
    while (s.can_recv() && !st.recv_queue.is_full()) {
      size_t n = st.recv_queue.enqueue(s.recv_front());
      if (n == 0) break;
      s.recv_consume(n);
      log::trace(kTcpListenerLog, "Received {} bytes from TCP socket", n);
      moved = true;
    }
    if (!s.can_recv()) break;
    // Bytes stay behind a full queue: the reader's next read asks for a
    // cycle. The flag goes up first and the queue is looked at again, so a
    // read that made room meanwhile is never missed.
    st.poll_wants_room.exchange(true, std::memory_order_acq_rel);
    if (st.recv_queue.is_full()) break;
  }
  if (moved) wake_reader_later(st);
  // While the queue holds over half of what it takes the window is short,
  // and the reader's next read asks for a cycle to tell the peer that it
  // reopened. The flag goes up before the window is looked at, so a read
  // in between is either seen here or brings the cycle.
  if (st.recv_queue.room() < st.recv_queue.capacity() / 2) st.poll_wants_room.exchange(true);
  s.note_window_opened();
}

void PollTask::move_sent(tcp::TcpSocket& s, StreamState& st) {
  for (;;) {
    // The socket sends from the ring itself: taking bytes only counts them.
    size_t n = s.send_take(untaken_bytes(s, st));
    if (n > 0) log::trace(kTcpListenerLog, "Sent {} bytes to TCP socket", n);
    if (untaken_bytes(s, st) > 0) break;  // the socket is full: its ACKs bring the next cycle
    // All taken: the writer's next bytes ask for a cycle. The flag goes up
    // first and the ring is looked at again, so bytes written meanwhile
    // are never missed.
    st.poll_wants_bytes.exchange(true, std::memory_order_acq_rel);
    if (untaken_bytes(s, st) == 0 || !s.can_send()) break;
  }
  // The writer is woken when acknowledged bytes made room for a run of its
  // bytes: in a download the relay's next bytes are what the socket waits
  // for. Less room leaves the flag set, so a later release that makes
  // enough wakes it.
  if (st.send_ring.free_space() >= writer_wake_room(st.send_ring) && st.send_store.take_released()) {
    st.write_waker.notify();
  }
}

void PollTask::wake_reader_later(StreamState& st) {
  if (st.read_wake_due) return;
  st.read_wake_due = true;
  due_wakes_.push_back(st.shared_from_this());
}

void PollTask::wake_due_streams() {
  for (auto& st : due_wakes_) {
    st->read_wake_due = false;
    st->read_waker.notify();
  }
  due_wakes_.clear();
}

void PollTask::poll_cycle() {
  log::trace(kTcpListenerLog, "Woke up to poll sockets");
  while (auto ev = ch_->events.try_pop()) handle_event(std::move(*ev), false);
  force_cycle_ = false;
  device_.reset_starved();
  Micros now = ch_->now();
  // What arrived goes on to the rings before the sockets answer, so that
  // one ACK both acknowledges it and reopens the window.
  iface_.poll(now, device_, sockets_, nullptr, [this] {
    for (auto& [h, st] : streams_) {
      if (tcp::TcpSocket* s = sockets_.get(h)) move_received(*s, *st);
    }
  });

  // First pass: move bytes between sockets and rings, publish closings.
  for (auto& [h, st] : streams_) {
    tcp::TcpSocket* s = sockets_.get(h);
    if (!s) continue;
    log::trace(kTcpListenerLog, "Polling TCP socket: {}, can_recv: {}, can_send: {}", h.index,
               s->can_recv(), s->can_send());
    move_received(*s, *st);
    move_sent(*s, *st);
    TcpState state = s->state();
    bool recv_done = state == TcpState::Closed || state == TcpState::CloseWait ||
                     state == TcpState::Closing || state == TcpState::LastAck ||
                     state == TcpState::TimeWait;
    if (recv_done && !s->can_recv() && !st->recv_closed) {
      st->recv_closed = true;
      st->read_waker.notify();
    }
    if (st->shutdown_requested && untaken_bytes(*s, *st) == 0 &&
        (state == TcpState::Established || state == TcpState::CloseWait)) {
      log::trace(kTcpListenerLog, "Closing TCP socket send half after buffer drained");
      s->close();
    }
    state = s->state();
    bool send_done = state == TcpState::Closed || state == TcpState::FinWait1 ||
                     state == TcpState::FinWait2 || state == TcpState::Closing ||
                     state == TcpState::LastAck || state == TcpState::TimeWait;
    if (send_done && !st->send_closed) {
      st->send_closed = true;
      st->write_waker.notify();
    }
  }

  // Second pass: sockets the application dropped, and sockets that are done.
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto h = it->first;
    auto& st = it->second;
    tcp::TcpSocket* s = sockets_.get(h);
    if (!s) {
      it = streams_.erase(it);
      continue;
    }
    if (st->closed_by_application) {
      size_t n = s->send_take(untaken_bytes(*s, *st));
      if (n > 0) log::trace(kTcpListenerLog, "Flushing {} bytes to closing TCP socket", n);
      if (untaken_bytes(*s, *st) == 0) s->close();
      // Bytes nobody will read (left at the drop, or sent after it) are
      // lost: once the peer has what was written, a reset tells it so, as
      // a kernel socket closed with data unread does. A FIN alone left a
      // sending peer waiting on a window that never opened again.
      if ((s->can_recv() || !st->recv_queue.is_empty()) && untaken_bytes(*s, *st) == 0 && s->send_queued() == 0) {
        log::trace(kTcpListenerLog, "Resetting closed TCP socket that still receives");
        s->abort();
      }
    }
    TcpState state = s->state();
    bool inactive = state == TcpState::Closed || state == TcpState::TimeWait ||
                    (state == TcpState::Listen && ch_->device_inbound.empty());
    if (inactive) {
      log::trace(kTcpListenerLog, "Removing inactive TCP socket");
      // A listener that never took its SYN frees the pair for the
      // client's next attempt.
      if (state == TcpState::Listen) syn_table_.erase({st->client, st->destination});
      sockets_.remove(h);
      st->removed = true;
      st->send_closed = true;
      st->read_waker.notify();
      st->write_waker.notify();
      it = streams_.erase(it);
      continue;
    }
    ++it;
  }
  // Transmissions made by the passes above leave in the next cycle.
  if (device_.starved()) wait_for_space_ = true;

  auto delay = iface_.poll_delay(ch_->now(), sockets_);
  if (delay) {
    if (log::enabled(log::Level::Trace, kTcpListenerLog)) {
      log::trace(kTcpListenerLog, "device poll delay: {}", format_delay(*delay));
    }
    next_poll_ = *delay;
  } else {
    next_poll_.reset();
  }
}

asio::awaitable<Result<void>> PollTask::poll_loop() {
  for (;;) {
    if (aborted_) co_return ok();
    // Packet intake is always looked at first.
    if (!ch_->listener_inbound.empty()) {
      auto taken = intake();
      if (!taken) co_return std::move(taken).error();
    } else if (ch_->listener_inbound.ended()) {
      co_return ok();
    }

    const bool tracing = log::enabled(log::Level::Trace, kTcpListenerLog);
    if (tracing) {
      log::trace(kTcpListenerLog, "Polling TCP sockets, next_poll: {}, num of sockets: {}",
                 next_poll_ ? format_delay(*next_poll_) : std::string("None"), streams_.size());
    }
    bool cycle = false;
    if (wait_for_space_ && !ch_->device_outbound.full()) wait_for_space_ = false;
    // A delay of zero is due now: a cycle right away, not a timer that
    // expires at once (each arming is a system call, and a busy transfer
    // ends nearly every cycle with a segment due now).
    if (next_poll_ && *next_poll_ == 0 && !wait_for_space_) next_poll_.reset();
    if (!wait_for_space_ && !next_poll_ && (sockets_.size() > 0 || force_cycle_)) {
      log::trace(kTcpListenerLog, "Polling sockets with no delay");
      cycle = true;
    } else if (!ch_->events.empty() && !wait_for_space_) {
      log::trace(kTcpListenerLog, "Received iface event, will poll sockets");
      handle_event(std::move(*ch_->events.try_pop()), true);
      next_poll_.reset();
      continue;
    } else if (!ch_->listener_inbound.empty()) {
      continue;
    } else {
      std::optional<std::chrono::microseconds> timeout;
      if (wait_for_space_) {
        log::trace(kTcpListenerLog, "Output queue full, waiting for space");
      } else if (next_poll_) {
        if (tracing) log::trace(kTcpListenerLog, "Polling sockets with delay: {}", format_delay(*next_poll_));
        timeout = std::chrono::microseconds(*next_poll_);
      } else {
        log::trace(kTcpListenerLog, "No sockets to poll, waiting indefinitely");
      }
      bool notified = co_await ch_->poll_wake.wait(timeout);
      if (!notified) {
        log::trace(kTcpListenerLog, "Woke up to poll sockets after delay");
        next_poll_.reset();
        force_cycle_ = true;
      }
      continue;
    }
    if (cycle) {
      poll_cycle();
      // A cycle with nobody to wake, no packet waiting and nothing due now
      // is followed by a wait, which lets the others run: a yield on top of
      // it would be one more round of the loop's scheduler, and each round
      // polls the reactor (a system call) - about one per packet.
      if (due_wakes_.empty() && ch_->listener_inbound.empty() && next_poll_ && *next_poll_ > 0) continue;
      // Let streams and other tasks run between cycles.
      co_await asio::post(ch_->executor, asio::use_awaitable);
      // The cycle's packets (its ACKs above all) have left by now: waking
      // a stream relayed on another loop costs a system call and that
      // loop's thread a wake-up, and the sender's next data waits for
      // the ACK, not for the relay.
      wake_due_streams();
    }
  }
}

void PollTask::finish() {
  running_ = false;
  wake_due_streams();
  // Streams learn that their socket is gone instead of waiting forever.
  for (auto& [h, st] : streams_) {
    st->removed = true;
    st->send_closed = true;
    st->read_waker.notify();
    st->write_waker.notify();
  }
  streams_.clear();
  sockets_ = tcp::SocketSet();
  ch_->events.close_receiver();
  ch_->listener_inbound.close_receiver();
  ch_->device_inbound.close_receiver();
  ch_->device_outbound.set_space_listener(nullptr);
  ch_->device_outbound.close_sender();
  ch_->accept->close_sender();
}

asio::awaitable<void> PollTask::run() {
  auto result = co_await poll_loop();
  if (!result) log::error(kTcpListenerLog, "Error in TCP listener: {}", result.error().display());
  finish();
}

TcpListener::TcpListener(std::shared_ptr<StackChannels> channels)
    : channels_(std::move(channels)), task_(std::make_shared<PollTask>(channels_)) {}

std::unique_ptr<TcpListener> TcpListener::create(std::shared_ptr<StackChannels> channels) {
  std::unique_ptr<TcpListener> l(new TcpListener(std::move(channels)));
  auto task = l->task_;
  l->channels_->listener_inbound.set_consumer(&l->channels_->poll_wake);
  l->channels_->events.set_consumer(&l->channels_->poll_wake);
  l->channels_->device_outbound.set_space_listener(&l->channels_->poll_wake);
  l->channels_->accept->set_consumer(&l->channels_->accept_wake);
  asio::co_spawn(
      l->channels_->executor, [task]() -> asio::awaitable<void> { co_await task->run(); },
      asio::detached);
  return l;
}

TcpListener::~TcpListener() {
  log::trace(kTcpListenerLog, "TcpListener dropped");
  task_->abort();
  channels_->accept->close_receiver();
  channels_->accept_wake.notify();  // an accept() still waiting ends
}

bool TcpListener::running() const { return task_->running(); }

std::optional<TcpStream> TcpListener::try_accept() { return channels_->accept->try_pop(); }

asio::awaitable<std::optional<TcpStream>> TcpListener::accept() {
  auto ch = channels_;
  for (;;) {
    if (auto s = ch->accept->try_pop()) co_return std::move(*s);
    if (ch->accept->ended() || ch->accept->receiver_closed()) co_return std::nullopt;
    co_await ch->accept_wake.wait();
  }
}

}  // namespace skarn::netstack
