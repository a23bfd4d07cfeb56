#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/tcp/assembler.h"
#include "skarn-netstack/tcp/byte_ring.h"
#include "skarn-netstack/tcp/send_store.h"
#include "skarn-netstack/tcp/congestion.h"
#include "skarn-netstack/tcp/rtt_estimator.h"
#include "skarn-netstack/tcp/time.h"

namespace skarn::netstack::tcp {

using packet::SocketAddr;
using packet::TcpSegment;

enum class TcpState {
  Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing,
  LastAck, TimeWait,
};
std::string_view state_name(TcpState state);

struct TcpSettings {
  size_t rx_buffer = 262144;
  size_t tx_buffer = 262144;
  std::optional<Micros> keep_alive;  // idle time before a probe, then between probes
  std::optional<Micros> timeout;     // abort after this long without a segment from the peer
  Micros ack_delay = 10 * kMillis;   // 0 acknowledges every segment at once
  CongestionKind congestion = CongestionKind::Cubic;
  Micros time_wait = 2 * kSeconds;   // short: the peers are local applications
  bool window_scale = true;
  bool sack = true;
  bool timestamps = true;
};

// Where a socket's segments go: the interface builds the IP packet.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual bool can_emit() = 0;
  virtual bool emit(const SocketAddr& local, const SocketAddr& remote, const TcpSegment& seg) = 0;
  // The largest IP packet the link below takes as one segmentation-offloaded
  // packet (cut by the kernel into MSS-sized segments), or 0 when every
  // packet must fit the MTU.
  virtual size_t offload_limit() const { return 0; }
};

// One TCP connection's protocol machine. Not thread-safe; driven by its
// interface's poll with the caller's clock.
class TcpSocket {
 public:
  explicit TcpSocket(const TcpSettings& settings = {});

  // Passive open on `local`; with `remote` only that peer's SYN is taken.
  // Fails for port 0 or a socket that is not Closed or TimeWait.
  Result<void> listen(const SocketAddr& local, std::optional<SocketAddr> remote = {});
  // Active open; the SYN leaves on the next poll. `mss_limit` is from the MTU.
  Result<void> connect(const SocketAddr& remote, const SocketAddr& local, uint32_t iss);
  // Sends FIN once the data already queued has gone.
  void close();
  // Sends RST and closes at once.
  void abort();

  TcpState state() const { return state_; }
  const SocketAddr& local_endpoint() const { return local_; }
  const SocketAddr& remote_endpoint() const { return remote_; }
  std::optional<SocketAddr> remote_filter() const { return remote_filter_; }
  bool is_active() const;
  bool may_send() const { return state_ == TcpState::Established || state_ == TcpState::CloseWait; }
  bool may_recv() const;
  bool can_send() const { return may_send() && tx_len() < settings_.tx_buffer; }
  bool can_recv() const { return !rx_.empty(); }
  bool reset() const { return reset_; }

  size_t send_slice(std::span<const uint8_t> data);
  size_t send_free() const { return settings_.tx_buffer - tx_len(); }
  size_t send_queued() const { return tx_len(); }
  // Where the bytes to send live instead of the socket's own buffer: a
  // store the writer fills itself (see SendStore). Set before any byte is
  // queued; from then on `send_take` queues bytes, `send_slice` none.
  void set_send_store(std::shared_ptr<SendStore> store) { store_ = std::move(store); }
  // Queues the next `n` bytes the writer put in the store, as far as the
  // send buffer's size allows; returns the count.
  size_t send_take(size_t n);
  std::span<const uint8_t> recv_front() const { return rx_.front(); }
  void recv_consume(size_t n);
  size_t recv_slice(std::span<uint8_t> out);
  size_t recv_queued() const { return rx_.len(); }
  // Where in-order data goes first while the receive buffer is empty: the
  // reader's own buffer, which takes what fits and returns the count; the
  // rest waits in the receive buffer as usual. One copy per byte instead of
  // two; what the reader holds counts against the window only through
  // set_receive_room.
  // `carrier`, when given, is the packet the bytes lie in: a receiver that
  // takes them all may move it out and keep it, the bytes staying where
  // they are, instead of copying them.
  using DirectReceiver = std::function<size_t(std::span<const uint8_t>, Packet* carrier)>;
  void set_direct_receiver(DirectReceiver receiver) { direct_receiver_ = std::move(receiver); }
  // The room the reader's buffer has left for in-order bytes, this socket's
  // included: the window then offers only what reader and socket can still
  // hold together, not a whole receive buffer more behind a full reader.
  using ReceiveRoom = std::function<size_t()>;
  void set_receive_room(ReceiveRoom room) { receive_room_ = std::move(room); }
  // Asks for an ACK when the window has opened far enough since it was last
  // advertised (receiver side silly-window avoidance, RFC 1122 4.2.3.3):
  // after the socket's own buffer was read, or the reader's.
  void note_window_opened();

  // Engine side, called by the interface.
  void set_mtu(size_t mtu) { mtu_ = mtu; }
  // `carrier`: the packet `seg` was parsed from, which the direct receiver
  // may keep (nothing reads `seg`'s payload after that).
  void process(Micros now, const TcpSegment& seg, const SocketAddr& src, const SocketAddr& dst,
               uint32_t iss, SegmentSink& out, Packet* carrier = nullptr);
  void dispatch(Micros now, SegmentSink& out);
  // When the socket next needs a dispatch: now when it has something to
  // send, else its earliest timer; nothing when it waits only for input.
  std::optional<Micros> poll_at(Micros now) const;

  // Introspection for tests and statistics.
  size_t cwnd() const { return cc_->window(); }
  size_t effective_mss() const;
  const RttEstimator& rtt() const { return rtt_; }
  uint64_t retransmits() const { return retransmits_; }
  uint64_t timeouts() const { return timeouts_; }
  uint64_t recoveries() const { return recoveries_; }
  uint64_t undos() const { return undos_; }
  int reordering() const { return dupthresh_; }

  // The pair this socket is found by, and whether it must be re-indexed.
  bool index_dirty = true;

 private:
  struct Plan {
    uint32_t seq = 0;
    size_t len = 0;
    bool fin = false;
    bool retransmit = false;
  };
  uint32_t data_end() const { return snd_una_ + uint32_t(tx_len()) + (syn_unacked() ? 1 : 0); }
  // The queued bytes, in the socket's own buffer or in the writer's store.
  size_t tx_len() const { return store_ ? store_len_ : tx_.len(); }
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> tx_peek(size_t offset, size_t n) const;
  void tx_release(size_t n);
  bool syn_unacked() const {
    return state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  }
  bool fin_sent() const;
  size_t rcv_window() const;
  size_t pipe() const;
  // `max_new` bounds a segment of new data (several MSS when the link
  // offloads segmentation); retransmissions stay within one MSS.
  bool next_segment(Micros now, Plan& plan, size_t max_new) const;
  // How much new data one segment may carry on `out`.
  size_t new_data_limit(const SegmentSink& out) const;
  bool find_hole(uint32_t from, uint32_t& start, size_t& len) const;
  void send_segment(Micros now, SegmentSink& out, uint32_t seq, size_t len, uint8_t flags);
  void send_rst_reply(const TcpSegment& seg, const SocketAddr& src, const SocketAddr& dst,
                      SegmentSink& out);
  void send_ack(Micros now, SegmentSink& out);
  void take_options(const TcpSegment& syn);
  void process_ack(Micros now, const TcpSegment& seg);
  void process_data(Micros now, const TcpSegment& seg, SegmentSink& out);
  void on_fin_reached(Micros now);
  void add_sack_blocks(const TcpSegment& seg);
  void rtt_sample_ts(Micros now, uint32_t echoed);
  void enter_time_wait(Micros now);
  void set_closed();
  void arm_tlp(Micros now);
  void enter_recovery(Micros now);
  // While probing a closed window the interval stays well below the
  // inactivity time-out, so that the probes keep both sides alive.
  void arm_rto(Micros now) {
    rto_deadline_ = now + (snd_wnd_ == 0 ? std::min(rtt_.rto(), 10 * kSeconds) : rtt_.rto());
  }
  // The time until the next zero-window probe: the RTO, doubled for every
  // unanswered probe, but never beyond the RTO's own maximum, nor beyond a
  // quarter of the inactivity time-out, so that a window that opened
  // without a word from the peer (its update lost) is found out soon and
  // the answers to the probes keep the connection alive.
  Micros persist_interval() const {
    Micros cap = RttEstimator::kMaxRto;
    if (settings_.timeout) cap = std::min(cap, *settings_.timeout / 4);
    return std::min(rtt_.rto() << persist_backoff_, cap);
  }

  TcpSettings settings_;
  TcpState state_ = TcpState::Closed;
  SocketAddr local_;
  SocketAddr remote_;
  std::optional<SocketAddr> remote_filter_;
  size_t mtu_ = 1500;
  ByteRing rx_;
  DirectReceiver direct_receiver_;
  ReceiveRoom receive_room_;
  Packet* carrier_ = nullptr;  // the packet of the segment being processed
  ByteRing tx_;
  std::shared_ptr<SendStore> store_;
  size_t store_len_ = 0;  // the store's bytes taken and not yet acknowledged
  Assembler assembler_;
  RttEstimator rtt_;
  std::unique_ptr<CongestionController> cc_;

  // Send side.
  uint32_t iss_ = 0;
  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t snd_max_ = 0;
  uint32_t snd_wl1_ = 0;
  uint32_t snd_wl2_ = 0;
  size_t snd_wnd_ = 0;
  size_t max_snd_wnd_ = 0;
  // new_data_limit of the last send cycle.
  size_t large_new_ = 0;
  uint8_t snd_wscale_ = 0;
  uint16_t remote_mss_ = 536;
  bool fin_queued_ = false;
  bool fin_acked_ = false;
  bool syn_pending_ = false;

  // Receive side.
  uint32_t irs_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t rcv_adv_ = 0;  // right edge last advertised
  uint8_t rcv_wscale_ = 0;
  bool wscale_ok_ = false;
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  uint32_t ts_recent_ = 0;
  uint32_t ts_offset_ = 0;
  std::optional<uint32_t> fin_seq_;  // the peer's FIN, once seen (possibly out of order)
  bool fin_received_ = false;
  bool reset_ = false;

  // Acknowledgement scheduling.
  bool ack_now_ = false;
  std::optional<Micros> ack_deadline_;
  size_t unacked_bytes_ = 0;

  // Loss recovery.
  std::optional<Micros> rto_deadline_;
  std::optional<Micros> persist_deadline_;
  int persist_backoff_ = 0;  // probes sent since the window closed or an ACK moved
  int dupacks_ = 0;
  bool in_recovery_ = false;
  uint32_t recover_ = 0;
  uint32_t rtx_next_ = 0;
  bool fast_rtx_pending_ = false;
  uint32_t fast_rtx_seq_ = 0;
  std::array<packet::SackBlock, 6> sacked_{};
  size_t sacked_count_ = 0;
  std::optional<uint32_t> rtt_seq_;  // timed segment when no timestamps
  Micros rtt_sent_ = 0;
  bool rst_pending_ = false;
  bool used_ = false;
  // Time-based loss detection (a simplified RACK) and tail loss probes.
  Micros hole_sent_time_ = 0;  // when the segment at snd_una was last sent (upper estimate)
  std::optional<Micros> tlp_deadline_;
  bool tlp_in_flight_ = false;
  // Spurious-retransmission detection by timestamps (Eifel, RFC 3522) and
  // the reordering tolerance it teaches.
  std::optional<uint32_t> recovery_tsval_;
  int dupthresh_ = 3;
  uint64_t undos_ = 0;
  int syn_retries_ = 0;

  // Idle handling.
  Micros last_recv_ = 0;
  std::optional<Micros> keepalive_deadline_;
  std::optional<Micros> time_wait_deadline_;
  uint64_t retransmits_ = 0;
  uint64_t timeouts_ = 0;
  uint64_t recoveries_ = 0;
};

}  // namespace skarn::netstack::tcp
