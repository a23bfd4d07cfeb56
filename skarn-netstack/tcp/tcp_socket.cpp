#include "skarn-netstack/tcp/tcp_socket.h"

#include <algorithm>
#include <utility>

#include "skarn-netstack/tcp/seq.h"

namespace skarn::netstack::tcp {

using packet::tcp_flag::kAck;
using packet::tcp_flag::kFin;
using packet::tcp_flag::kPsh;
using packet::tcp_flag::kRst;
using packet::tcp_flag::kSyn;

namespace {
constexpr int kMaxSynRetries = 6;
constexpr size_t kTcpIpv4Overhead = 40;
constexpr size_t kTcpIpv6Overhead = 60;
}  // namespace

std::string_view state_name(TcpState s) {
  switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  return "?";
}

TcpSocket::TcpSocket(const TcpSettings& settings)
    : settings_(settings),
      rx_(settings.rx_buffer),
      tx_(settings.tx_buffer),
      cc_(make_congestion_controller(settings.congestion, 1460)) {
  // Our window-scale shift: the smallest that lets the whole buffer show.
  while (rcv_wscale_ < 14 && (size_t(65535) << rcv_wscale_) < settings.rx_buffer) ++rcv_wscale_;
}

bool TcpSocket::is_active() const {
  return state_ != TcpState::Closed && state_ != TcpState::Listen && state_ != TcpState::TimeWait;
}

bool TcpSocket::may_recv() const {
  return state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
         state_ == TcpState::FinWait2;
}

Result<void> TcpSocket::listen(const SocketAddr& local, std::optional<SocketAddr> remote) {
  if (local.port == 0) return SkarnError::other("unspecified local endpoint");
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) {
    return SkarnError::other("socket is not closed");
  }
  if (used_) *this = TcpSocket(settings_);
  used_ = true;
  local_ = local;
  remote_filter_ = remote;
  if (remote) remote_ = *remote;
  state_ = TcpState::Listen;
  index_dirty = true;
  return ok();
}

Result<void> TcpSocket::connect(const SocketAddr& remote, const SocketAddr& local, uint32_t iss) {
  if (local.port == 0 || remote.port == 0) return SkarnError::other("unspecified endpoint");
  if (remote.ip.v6 != local.ip.v6) return SkarnError::other("address families differ");
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) {
    return SkarnError::other("socket is not closed");
  }
  if (used_) *this = TcpSocket(settings_);
  used_ = true;
  local_ = local;
  remote_ = remote;
  remote_filter_ = remote;
  iss_ = iss;
  snd_una_ = snd_nxt_ = snd_max_ = iss;
  ts_offset_ = iss * 2654435761u;
  state_ = TcpState::SynSent;
  syn_pending_ = true;
  index_dirty = true;
  return ok();
}

void TcpSocket::close() {
  switch (state_) {
    case TcpState::Listen:
    case TcpState::SynSent:
      set_closed();
      break;
    case TcpState::SynReceived:
      fin_queued_ = true;  // FIN-WAIT-1 once our SYN is acknowledged
      break;
    case TcpState::Established:
      fin_queued_ = true;
      state_ = TcpState::FinWait1;
      break;
    case TcpState::CloseWait:
      fin_queued_ = true;
      state_ = TcpState::LastAck;
      break;
    default:
      break;
  }
}

void TcpSocket::abort() {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen || state_ == TcpState::TimeWait) {
    set_closed();
    return;
  }
  rst_pending_ = true;
}

void TcpSocket::set_closed() {
  state_ = TcpState::Closed;
  rto_deadline_.reset();
  persist_deadline_.reset();
  ack_deadline_.reset();
  keepalive_deadline_.reset();
  time_wait_deadline_.reset();
  tlp_deadline_.reset();
  ack_now_ = false;
  syn_pending_ = false;
  index_dirty = true;
}

size_t TcpSocket::send_slice(std::span<const uint8_t> data) {
  if (!may_send() || store_) return 0;
  return tx_.append(data);
}

size_t TcpSocket::send_take(size_t n) {
  if (!may_send() || !store_) return 0;
  n = std::min(n, settings_.tx_buffer - store_len_);
  store_len_ += n;
  return n;
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> TcpSocket::tx_peek(size_t offset,
                                                                                 size_t n) const {
  if (!store_) return tx_.peek(offset, n);
  if (offset >= store_len_) return {};
  return store_->peek(offset, std::min(n, store_len_ - offset));
}

void TcpSocket::tx_release(size_t n) {
  if (n == 0) return;
  if (!store_) {
    tx_.consume(n);
    return;
  }
  store_len_ -= n;
  store_->release(n);
}

size_t TcpSocket::recv_slice(std::span<uint8_t> out) {
  size_t total = 0;
  while (total < out.size() && !rx_.empty()) {
    auto run = rx_.front();
    size_t n = std::min(run.size(), out.size() - total);
    std::copy_n(run.data(), n, out.data() + total);
    recv_consume(n);
    total += n;
  }
  return total;
}

void TcpSocket::recv_consume(size_t n) {
  rx_.consume(n);
  note_window_opened();
}

void TcpSocket::note_window_opened() {
  // Before the handshake completes and after the peer's FIN a window
  // update tells the peer nothing it can use.
  if (!may_recv()) return;
  uint32_t right = rcv_nxt_ + uint32_t(rcv_window());
  size_t threshold = std::min(rx_.capacity() / 2, 2 * effective_mss());
  if (seq_gt(right, rcv_adv_) && size_t(right - rcv_adv_) >= threshold) ack_now_ = true;
}

size_t TcpSocket::effective_mss() const {
  size_t overhead = local_.ip.v6 ? kTcpIpv6Overhead : kTcpIpv4Overhead;
  size_t mss = std::min<size_t>(remote_mss_, mtu_ > overhead ? mtu_ - overhead : 536);
  if (ts_ok_) mss -= 12;
  return std::max<size_t>(mss, 64);
}

size_t TcpSocket::rcv_window() const {
  // Out-of-order data sits beyond the committed bytes; it does not shrink
  // the window offered from rcv_nxt.
  size_t free = rx_.free();
  if (receive_room_) {
    // In-order bytes still in the socket's buffer are on their way to the
    // reader: they take room there too.
    const size_t room = receive_room_();
    free = std::min(free, room > rx_.len() ? room - rx_.len() : 0);
  }
  size_t max = size_t(65535) << (wscale_ok_ ? rcv_wscale_ : 0);
  return std::min(free, max);
}

bool TcpSocket::fin_sent() const {
  return fin_queued_ && seq_gt(snd_max_, snd_una_ + uint32_t(tx_len()));
}

// ---------------------------------------------------------------------------
// Input

void TcpSocket::take_options(const TcpSegment& syn) {
  if (syn.mss && *syn.mss > 0) remote_mss_ = *syn.mss;
  wscale_ok_ = settings_.window_scale && syn.window_scale.has_value();
  snd_wscale_ = wscale_ok_ ? *syn.window_scale : 0;
  if (!wscale_ok_) rcv_wscale_ = 0;
  sack_ok_ = settings_.sack && syn.sack_permitted;
  ts_ok_ = settings_.timestamps && syn.timestamp.has_value();
  if (ts_ok_) ts_recent_ = syn.timestamp->first;
  cc_->set_mss(effective_mss());
}

void TcpSocket::send_rst_reply(const TcpSegment& seg, const SocketAddr& src,
                               const SocketAddr& dst, SegmentSink& out) {
  if (seg.has(kRst) || !out.can_emit()) return;
  TcpSegment r;
  r.src_port = dst.port;
  r.dst_port = src.port;
  if (seg.has(kAck)) {
    r.seq = seg.ack;
    r.flags = kRst;
  } else {
    r.seq = 0;
    r.ack = seg.seq + seg.seq_len();
    r.flags = kRst | kAck;
  }
  out.emit(dst, src, r);
}

void TcpSocket::process(Micros now, const TcpSegment& seg, const SocketAddr& src,
                        const SocketAddr& dst, uint32_t iss, SegmentSink& out, Packet* carrier) {
  carrier_ = carrier;
  struct Forget {
    Packet*& carrier;
    ~Forget() { carrier = nullptr; }
  } forget{carrier_};
  switch (state_) {
    case TcpState::Closed:
      send_rst_reply(seg, src, dst, out);
      return;
    case TcpState::Listen: {
      if (seg.has(kRst)) return;
      if (seg.has(kAck)) {
        send_rst_reply(seg, src, dst, out);
        return;
      }
      if (!seg.has(kSyn)) return;
      if (remote_filter_ && !(*remote_filter_ == src)) return;
      remote_ = src;
      local_ = dst;
      irs_ = seg.seq;
      rcv_nxt_ = seg.seq + 1;
      iss_ = iss;
      snd_una_ = snd_nxt_ = snd_max_ = iss;
      ts_offset_ = iss * 2654435761u;
      take_options(seg);
      snd_wnd_ = seg.window;  // never scaled in a SYN
      max_snd_wnd_ = snd_wnd_;
      snd_wl1_ = seg.seq;
      snd_wl2_ = iss;
      state_ = TcpState::SynReceived;
      syn_pending_ = true;
      last_recv_ = now;
      index_dirty = true;
      return;
    }
    case TcpState::SynSent: {
      if (seg.has(kAck) && (seq_le(seg.ack, iss_) || seq_gt(seg.ack, snd_max_))) {
        send_rst_reply(seg, src, dst, out);
        return;
      }
      if (seg.has(kRst)) {
        if (seg.has(kAck)) {
          reset_ = true;
          set_closed();
        }
        return;
      }
      if (!seg.has(kSyn)) return;
      irs_ = seg.seq;
      rcv_nxt_ = seg.seq + 1;
      // Our SYN advertised its window before the peer's sequence numbers
      // were known; its edge means nothing here. Left at it, the edge could
      // lie half the sequence space ahead, and no window update would leave
      // after the reader made room: the peer would wait for its probes.
      rcv_adv_ = rcv_nxt_;
      take_options(seg);
      snd_wnd_ = seg.window;
      max_snd_wnd_ = snd_wnd_;
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
      last_recv_ = now;
      if (seg.has(kAck)) {
        if (ts_ok_ && seg.timestamp && seg.timestamp->second != 0) {
          rtt_sample_ts(now, seg.timestamp->second);
        }
        rtt_.reset_backoff();
        snd_una_ = seg.ack;
        if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
        rto_deadline_.reset();
        state_ = TcpState::Established;
        syn_pending_ = false;
        ack_now_ = true;
      } else {
        state_ = TcpState::SynReceived;  // simultaneous open
        syn_pending_ = true;
      }
      return;
    }
    default:
      break;
  }

  // Synchronized states (and SYN-RECEIVED). Any segment of the pair shows
  // the peer is alive, even one that is out of window (a keep-alive probe).
  if (!seg.has(kRst)) last_recv_ = now;
  uint32_t seg_len = seg.seq_len();
  size_t wnd = rcv_window();
  bool acceptable;
  if (seg_len == 0) {
    acceptable = seg.seq == rcv_nxt_ ||
                 (seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + uint32_t(wnd)));
  } else {
    uint32_t end = seg.seq + seg_len - 1;
    acceptable = wnd != 0 && ((seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + uint32_t(wnd))) ||
                              (seq_le(rcv_nxt_, end) && seq_lt(end, rcv_nxt_ + uint32_t(wnd))) ||
                              (seq_lt(seg.seq, rcv_nxt_) && seq_gt(end, rcv_nxt_ + uint32_t(wnd))));
  }
  if (!acceptable && wnd == 0 && seg.seq == rcv_nxt_ && seg.has(kAck) &&
      !seg.has(kRst) && !seg.has(kSyn) && state_ != TcpState::SynReceived) {
    // Our window is closed: the data cannot be taken but its ACK still counts.
    last_recv_ = now;
    process_ack(now, seg);
    ack_now_ = true;
    return;
  }
  if (!acceptable) {
    if (seg.has(kRst)) return;
    if (state_ == TcpState::SynReceived && seg.has(kSyn) && seg.seq == irs_) {
      syn_pending_ = true;  // our SYN-ACK was lost; the client asks again
      return;
    }
    // Duplicate or out-of-window: re-acknowledge (also answers keep-alives).
    ack_now_ = true;
    if (state_ == TcpState::TimeWait && seg.has(kFin)) time_wait_deadline_ = now + settings_.time_wait;
    return;
  }
  last_recv_ = now;
  if (settings_.keep_alive) keepalive_deadline_ = now + *settings_.keep_alive;

  if (seg.has(kRst)) {
    // RFC 5961 3.2: only an exact match resets; others get a challenge ACK.
    if (seg.seq == rcv_nxt_) {
      reset_ = true;
      set_closed();
    } else {
      ack_now_ = true;
    }
    return;
  }
  if (seg.has(kSyn)) {
    if (state_ == TcpState::SynReceived && seg.seq == irs_) {
      syn_pending_ = true;
    } else {
      ack_now_ = true;  // RFC 5961 4.2 challenge ACK
    }
    return;
  }
  if (!seg.has(kAck)) return;

  // RFC 7323 4.3: echo the segment that the next ACK acknowledges; a late
  // duplicate must not overwrite it (spurious-retransmission detection at
  // the peer relies on that).
  if (ts_ok_ && seg.timestamp && seq_le(seg.seq, rcv_nxt_) &&
      (seg_len == 0 ? seg.seq == rcv_nxt_ : seq_lt(rcv_nxt_, seg.seq + seg_len))) {
    ts_recent_ = seg.timestamp->first;
  }

  if (state_ == TcpState::SynReceived) {
    if (seq_le(seg.ack, snd_una_) || seq_gt(seg.ack, snd_max_)) {
      send_rst_reply(seg, src, dst, out);
      return;
    }
    state_ = fin_queued_ ? TcpState::FinWait1 : TcpState::Established;
    syn_pending_ = false;
    syn_retries_ = 0;
    if (ts_ok_ && seg.timestamp && seg.timestamp->second != 0) {
      rtt_sample_ts(now, seg.timestamp->second);
    }
    snd_una_ = iss_ + 1;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (snd_una_ == snd_max_) rto_deadline_.reset();
    rtt_.reset_backoff();
    snd_wnd_ = size_t(seg.window) << snd_wscale_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
  }
  process_ack(now, seg);
  if (state_ == TcpState::Closed) return;
  process_data(now, seg, out);
}

void TcpSocket::rtt_sample_ts(Micros now, uint32_t echoed) {
  uint32_t sample = uint32_t(now) + ts_offset_ - echoed;
  if (sample < uint32_t(RttEstimator::kMaxRto)) rtt_.sample(Micros(sample));
}

void TcpSocket::add_sack_blocks(const TcpSegment& seg) {
  for (size_t b = 0; b < seg.sack_count; ++b) {
    packet::SackBlock blk = seg.sack[b];
    if (!seq_lt(blk.left, blk.right)) continue;
    if (seq_le(blk.right, snd_una_) || seq_gt(blk.right, snd_max_)) continue;  // D-SACK or bogus
    if (seq_lt(blk.left, snd_una_)) blk.left = snd_una_;
    // Insert and merge into the sorted scoreboard.
    size_t n = sacked_count_;
    std::array<packet::SackBlock, 7> tmp;
    size_t m = 0;
    bool placed = false;
    for (size_t i = 0; i < n; ++i) {
      const auto& cur = sacked_[i];
      if (!placed && seq_lt(blk.left, cur.left)) {
        tmp[m++] = blk;
        placed = true;
      }
      tmp[m++] = cur;
    }
    if (!placed) tmp[m++] = blk;
    // Merge overlaps.
    size_t k = 0;
    for (size_t i = 0; i < m; ++i) {
      if (k > 0 && seq_le(tmp[i].left, tmp[k - 1].right)) {
        tmp[k - 1].right = seq_max(tmp[k - 1].right, tmp[i].right);
      } else {
        tmp[k++] = tmp[i];
      }
    }
    // Keep the highest blocks when over capacity: they drive loss detection.
    size_t first = k > sacked_.size() ? k - sacked_.size() : 0;
    sacked_count_ = k - first;
    for (size_t i = 0; i < sacked_count_; ++i) sacked_[i] = tmp[first + i];
  }
}

void TcpSocket::process_ack(Micros now, const TcpSegment& seg) {
  uint32_t ack = seg.ack;
  if (seq_gt(ack, snd_max_)) {
    ack_now_ = true;  // acknowledges something never sent
    return;
  }
  size_t new_wnd = size_t(seg.window) << snd_wscale_;
  // Against the last window heard, whether or not this segment may update
  // it: a reordered ACK with another window is no duplicate either.
  const bool window_changed = new_wnd != snd_wnd_;
  // RFC 793 window update rule (SND.WL1/WL2).
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, ack))) {
    if (snd_wnd_ == 0 && new_wnd > 0) {
      // The window opened: probing is over and its back-off with it.
      persist_deadline_.reset();
      persist_backoff_ = 0;
    }
    snd_wnd_ = new_wnd;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = ack;
  }
  if (sack_ok_ && seg.sack_count) add_sack_blocks(seg);

  if (seq_gt(ack, snd_una_)) {
    size_t acked = ack - snd_una_;
    size_t data_acked = std::min(acked, tx_len());
    tx_release(data_acked);
    if (fin_queued_ && acked > data_acked) fin_acked_ = true;
    snd_una_ = ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (seq_lt(rtx_next_, snd_una_)) rtx_next_ = snd_una_;
    // Prune the scoreboard below the new cumulative ACK.
    size_t k = 0;
    for (size_t i = 0; i < sacked_count_; ++i) {
      if (seq_le(sacked_[i].right, snd_una_)) continue;
      sacked_[k] = sacked_[i];
      if (seq_lt(sacked_[k].left, snd_una_)) sacked_[k].left = snd_una_;
      ++k;
    }
    sacked_count_ = k;

    // RTT: timestamps echo our clock; otherwise Karn's single timed segment.
    if (ts_ok_ && seg.timestamp && seg.timestamp->second != 0) {
      rtt_sample_ts(now, seg.timestamp->second);
    } else if (rtt_seq_ && seq_ge(ack, *rtt_seq_)) {
      rtt_.sample(now - rtt_sent_);
      rtt_seq_.reset();
    }
    rtt_.reset_backoff();
    hole_sent_time_ = now;
    tlp_in_flight_ = false;

    if (recovery_tsval_ && ts_ok_ && seg.timestamp && seg.timestamp->second != 0) {
      // The first ACK for the retransmitted data echoes a time from before
      // the retransmission: the original got there, the loss was reordering.
      if (seq_lt(seg.timestamp->second, *recovery_tsval_)) {
        cc_->undo();
        ++undos_;
        dupthresh_ = std::min(dupthresh_ * 2, 32);
        in_recovery_ = false;
        fast_rtx_pending_ = false;
        dupacks_ = 0;
      }
      recovery_tsval_.reset();
    }
    if (in_recovery_) {
      if (seq_ge(ack, recover_)) {
        in_recovery_ = false;
        dupacks_ = 0;
      } else if (!sack_ok_) {
        // NewReno partial ACK: the next hole is at snd_una.
        fast_rtx_pending_ = true;
        fast_rtx_seq_ = snd_una_;
      }
    } else {
      dupacks_ = 0;
      cc_->on_ack(now, acked, rtt_.srtt());
    }
    persist_deadline_.reset();
    persist_backoff_ = 0;
    if (snd_una_ == snd_max_) {
      rto_deadline_.reset();
      tlp_deadline_.reset();
    } else {
      arm_rto(now);
      arm_tlp(now);
    }
  } else if (ack == snd_una_ && seg.payload.empty() && !seg.has(kFin) && !window_changed &&
             new_wnd != 0 && snd_una_ != snd_max_) {
    // A duplicate ACK (RFC 5681): data outstanding, none carried, no FIN,
    // the same cumulative ACK and the same window. An ACK of a closed
    // window answers a zero-window probe, whose byte is all that is out:
    // it tells of flow control, not of a lost segment.
    ++dupacks_;
  }

  // Loss detection: three duplicate ACKs, SACKed data beyond a hole, or
  // later data SACKed while the first hole has been out for longer than a
  // round trip plus a reordering allowance (which also catches a lost
  // retransmission).
  if (snd_una_ != snd_max_) {
    size_t sacked_bytes = 0;
    for (size_t i = 0; i < sacked_count_; ++i) sacked_bytes += sacked_[i].right - sacked_[i].left;
    Micros srtt = rtt_.srtt();
    bool overdue = sack_ok_ && sacked_count_ > 0 && rtt_.has_sample() &&
                   now - hole_sent_time_ > srtt + srtt * dupthresh_ / 12 + kMillis;
    if (!in_recovery_) {
      if (dupacks_ >= dupthresh_ || (sack_ok_ && sacked_bytes >= size_t(dupthresh_) * effective_mss()) ||
          overdue) {
        enter_recovery(now);
      }
    } else if (overdue && !fast_rtx_pending_) {
      fast_rtx_pending_ = true;
      fast_rtx_seq_ = snd_una_;
      hole_sent_time_ = now;
    }
  }

  if (fin_acked_) {
    switch (state_) {
      case TcpState::FinWait1: state_ = TcpState::FinWait2; break;
      case TcpState::Closing: enter_time_wait(now); break;
      case TcpState::LastAck: set_closed(); break;
      default: break;
    }
  }
}

void TcpSocket::enter_recovery(Micros now) {
  in_recovery_ = true;
  ++recoveries_;
  recover_ = snd_max_;
  cc_->on_loss(now);
  fast_rtx_pending_ = true;
  fast_rtx_seq_ = snd_una_;
  rtx_next_ = snd_una_;
  rtt_seq_.reset();
  tlp_deadline_.reset();
  if (ts_ok_) recovery_tsval_ = uint32_t(now) + ts_offset_;
}

void TcpSocket::arm_tlp(Micros now) {
  // Tail loss probe (RFC 8985 section 7): two round trips without an ACK
  // probably means the tail of the flight was lost; probing gets SACK
  // feedback long before the retransmission timer.
  if (in_recovery_ || tlp_in_flight_ || !rtt_.has_sample() || snd_una_ == snd_max_) return;
  Micros pto = 2 * rtt_.srtt();
  if (snd_max_ - snd_una_ <= effective_mss()) pto += 40 * kMillis;  // a delayed ACK may be due
  pto = std::max(pto, 10 * kMillis);
  if (rto_deadline_ && now + pto >= *rto_deadline_) return;
  tlp_deadline_ = now + pto;
}

void TcpSocket::process_data(Micros now, const TcpSegment& seg, SegmentSink& out) {
  bool had_holes = !assembler_.empty();
  if (seg.has(kFin)) {
    uint32_t fin = seg.seq + uint32_t(seg.payload.size());
    if (!fin_seq_) fin_seq_ = fin;
  }
  size_t len = seg.payload.size();
  if (len > 0) {
    if (!may_recv()) {
      ack_now_ = true;  // data after the peer's FIN: ignore it
      return;
    }
    int64_t off = int32_t(seg.seq - rcv_nxt_);
    std::span<const uint8_t> data = seg.payload;
    if (off < 0) {
      if (size_t(-off) >= len) {
        ack_now_ = true;  // a duplicate
        data = {};
      } else {
        data = data.subspan(size_t(-off));
        off = 0;
      }
    }
    // Up to the window's right edge as last advertised (a promise is kept
    // even where the window offered now is shorter), within the buffer.
    const size_t promised = seq_gt(rcv_adv_, rcv_nxt_) ? size_t(rcv_adv_ - rcv_nxt_) : 0;
    size_t room = std::min(rx_.free(), std::max(rcv_window(), promised));
    if (!data.empty() && size_t(off) < room) {
      size_t n = std::min(data.size(), room - size_t(off));
      data = data.first(n);
      size_t direct = 0;
      if (off == 0 && direct_receiver_ && rx_.empty() && !had_holes) direct = direct_receiver_(data, std::exchange(carrier_, nullptr));
      rx_.write_at(rx_.len() + size_t(off), data.subspan(direct));
      if (off == 0) {
        rx_.commit(n - direct);
        size_t extra = assembler_.advance(n);
        rx_.commit(extra);
        rcv_nxt_ += uint32_t(n + extra);
        unacked_bytes_ += n;
        if (had_holes && out.can_emit()) {
          // A filled hole is acknowledged at once, before the rest of the
          // batch: the echoed timestamp then tells the sender whether its
          // retransmission or the late original got here.
          send_ack(now, out);
        } else if (had_holes || unacked_bytes_ >= 2 * effective_mss() || settings_.ack_delay == 0) {
          ack_now_ = true;
        } else if (!ack_deadline_) {
          ack_deadline_ = now + settings_.ack_delay;
        }
      } else {
        assembler_.add(size_t(off), n);
        ack_now_ = true;  // out of order: duplicate ACK with SACK at once
      }
    } else if (!data.empty()) {
      ack_now_ = true;  // beyond the window
    }
  }
  if (fin_seq_ && !fin_received_ && *fin_seq_ == rcv_nxt_) on_fin_reached(now);
}

void TcpSocket::on_fin_reached(Micros now) {
  fin_received_ = true;
  rcv_nxt_ += 1;
  ack_now_ = true;
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established: state_ = TcpState::CloseWait; break;
    case TcpState::FinWait1:
      if (fin_acked_) {
        enter_time_wait(now);
      } else {
        state_ = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2: enter_time_wait(now); break;
    default: break;
  }
}

void TcpSocket::enter_time_wait(Micros now) {
  state_ = TcpState::TimeWait;
  rto_deadline_.reset();
  persist_deadline_.reset();
  keepalive_deadline_.reset();
  time_wait_deadline_ = now + settings_.time_wait;
}

// ---------------------------------------------------------------------------
// Output

size_t TcpSocket::pipe() const {
  size_t outstanding = snd_nxt_ - snd_una_;
  size_t sacked = 0;
  for (size_t i = 0; i < sacked_count_; ++i) {
    if (seq_le(sacked_[i].right, snd_nxt_)) sacked += sacked_[i].right - sacked_[i].left;
  }
  size_t pipe = outstanding > sacked ? outstanding - sacked : 0;
  if (in_recovery_) {
    if (sack_ok_ && sacked_count_) {
      // Holes between the retransmission point and the highest SACK are
      // taken as lost (RFC 6675): they are not in the network.
      uint32_t high = sacked_[sacked_count_ - 1].right;
      uint32_t pos = seq_max(rtx_next_, snd_una_);
      size_t lost = 0;
      for (size_t i = 0; i < sacked_count_ && seq_lt(pos, high); ++i) {
        if (seq_lt(pos, sacked_[i].left)) lost += sacked_[i].left - pos;
        pos = seq_max(pos, sacked_[i].right);
      }
      pipe = pipe > lost ? pipe - lost : 0;
    } else {
      size_t infl = size_t(dupacks_) * effective_mss();
      pipe = pipe > infl ? pipe - infl : 0;
    }
  }
  return pipe;
}

bool TcpSocket::find_hole(uint32_t from, uint32_t& start, size_t& len) const {
  if (!sacked_count_) return false;
  uint32_t high = sacked_[sacked_count_ - 1].right;
  uint32_t pos = seq_max(from, snd_una_);
  for (size_t i = 0; i < sacked_count_; ++i) {
    if (seq_lt(pos, sacked_[i].left)) {
      start = pos;
      len = std::min<size_t>(sacked_[i].left - pos, effective_mss());
      return true;
    }
    pos = seq_max(pos, sacked_[i].right);
  }
  (void)high;
  return false;
}

size_t TcpSocket::new_data_limit(const SegmentSink& out) const {
  size_t mss = effective_mss();
  size_t limit = out.offload_limit();
  size_t overhead = local_.ip.v6 ? kTcpIpv6Overhead : kTcpIpv4Overhead;
  // Only IPv4 says "longer than the length field" (a length of 0); an IPv6
  // packet keeps to what its payload length says.
  if (local_.ip.v6) limit = std::min<size_t>(limit, 65535);
  // The link cuts an offloaded packet into segments of what its headers
  // leave of the MTU, so it is only used when that is exactly our MSS: the
  // peer takes full-MTU segments and no SACK blocks lengthen the header.
  if (limit <= mtu_ || remote_mss_ + overhead < mtu_ || !assembler_.empty()) return mss;
  size_t header = overhead + (ts_ok_ ? 12 : 0);
  if (limit <= header + mss) return mss;
  return (limit - header) / mss * mss;
}

bool TcpSocket::next_segment(Micros now, Plan& plan, size_t max_new) const {
  if (!(state_ == TcpState::Established || state_ == TcpState::CloseWait ||
        state_ == TcpState::FinWait1 || state_ == TcpState::Closing ||
        state_ == TcpState::LastAck)) {
    return false;
  }
  uint32_t end = snd_una_ + uint32_t(tx_len());  // after the last data byte
  size_t mss = effective_mss();
  size_t cwnd = cc_->window();
  size_t p = pipe();
  auto retransmit_at = [&](uint32_t seq, size_t max_len) {
    plan.seq = seq;
    plan.len = seq_lt(seq, end) ? std::min<size_t>(max_len, end - seq) : 0;
    plan.fin = fin_queued_ && seq + uint32_t(plan.len) == end && fin_sent();
    plan.retransmit = true;
    return plan.len > 0 || plan.fin;
  };
  if (fast_rtx_pending_ && seq_lt(fast_rtx_seq_, snd_max_)) {
    if (retransmit_at(fast_rtx_seq_, mss)) return true;
  }
  if (in_recovery_ && sack_ok_ && p < cwnd) {
    uint32_t hole;
    size_t hole_len;
    if (find_hole(rtx_next_, hole, hole_len) && seq_lt(hole, snd_nxt_)) {
      if (retransmit_at(hole, hole_len)) return true;
    }
  }
  // New data (or go-back-N after a time-out, where snd_nxt fell back).
  size_t unsent = seq_lt(snd_nxt_, end) ? size_t(end - snd_nxt_) : 0;
  uint32_t right = snd_una_ + uint32_t(snd_wnd_);
  size_t by_window = seq_gt(right, snd_nxt_) ? size_t(right - snd_nxt_) : 0;
  size_t by_cwnd = cwnd > p ? cwnd - p : 0;
  size_t usable = std::min(by_window, by_cwnd);
  size_t len = std::min({unsent, std::max(mss, max_new), usable});
  bool fin = fin_queued_ && !fin_acked_ && seq_le(snd_nxt_, end) && snd_nxt_ + uint32_t(len) == end;
  if (len == 0 && !fin) return false;
  // The stream's last bytes so far, short of a large offloaded packet, wait
  // while half of one is in flight: its ACK comes within a round trip and
  // brings the next cycle, by which the writer has added more. A bulk
  // stream then goes in fewer, fuller packets (each a device write, a wake
  // of the receiver and an ACK back); one with less in flight (a request,
  // an answer) is never held.
  if (max_new > 2 * mss && len == unsent && len < max_new && !fin && snd_nxt_ == snd_max_ &&
      size_t(snd_nxt_ - snd_una_) >= max_new / 2) {
    return false;
  }
  // Sender silly-window avoidance: no runt segments while more data waits,
  // unless the window will not get any bigger.
  if (len < mss && len < unsent && usable < max_snd_wnd_ / 2 && snd_nxt_ != snd_una_) return false;
  plan.seq = snd_nxt_;
  plan.len = len;
  plan.fin = fin;
  plan.retransmit = seq_lt(snd_nxt_, snd_max_);
  (void)now;
  return true;
}

void TcpSocket::send_segment(Micros now, SegmentSink& out, uint32_t seq, size_t len,
                             uint8_t flags) {
  TcpSegment s;
  s.src_port = local_.port;
  s.dst_port = remote_.port;
  s.seq = seq;
  s.flags = flags;
  if (!(flags & kSyn) || state_ == TcpState::SynReceived) {
    s.flags |= kAck;
    s.ack = rcv_nxt_;
  }
  size_t wnd = rcv_window();
  if (flags & kSyn) {
    s.window = uint16_t(std::min<size_t>(wnd, 65535));
    size_t overhead = local_.ip.v6 ? kTcpIpv6Overhead : kTcpIpv4Overhead;
    s.mss = uint16_t(mtu_ > overhead ? mtu_ - overhead : 536);
    bool offer = state_ == TcpState::SynSent;
    if (offer ? settings_.window_scale : wscale_ok_) s.window_scale = rcv_wscale_;
    s.sack_permitted = offer ? settings_.sack : sack_ok_;
    if (offer ? settings_.timestamps : ts_ok_) {
      s.timestamp = std::make_pair(uint32_t(now) + ts_offset_, ts_recent_);
    }
    rcv_adv_ = rcv_nxt_ + uint32_t(std::min<size_t>(wnd, 65535));
  } else {
    size_t shifted = std::min<size_t>(wnd >> rcv_wscale_, 65535);
    s.window = uint16_t(shifted);
    uint32_t right = rcv_nxt_ + uint32_t(shifted << rcv_wscale_);
    if (seq_gt(right, rcv_adv_)) rcv_adv_ = right;
    if (ts_ok_) s.timestamp = std::make_pair(uint32_t(now) + ts_offset_, ts_recent_);
    if (sack_ok_ && !assembler_.empty()) {
      size_t max_blocks = ts_ok_ ? 3 : 4;
      for (size_t i = 0; i < assembler_.count() && s.sack_count < max_blocks; ++i) {
        const auto& r = assembler_.range(i);
        s.sack[s.sack_count++] = {rcv_nxt_ + uint32_t(r.start), rcv_nxt_ + uint32_t(r.end)};
      }
    }
  }
  if (len > 0) {
    size_t offset = seq - snd_una_;
    auto [a, b] = tx_peek(offset, len);
    s.payload = a;
    s.payload_tail = b;
    s.flags |= kPsh;
  }
  if (out.emit(local_, remote_, s)) {
    ack_now_ = false;
    ack_deadline_.reset();
    unacked_bytes_ = 0;
  }
}

void TcpSocket::send_ack(Micros now, SegmentSink& out) {
  uint32_t seq = snd_nxt_;
  send_segment(now, out, seq, 0, 0);
}

void TcpSocket::dispatch(Micros now, SegmentSink& out) {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return;

  if (rst_pending_) {
    if (!out.can_emit()) return;
    TcpSegment r;
    r.src_port = local_.port;
    r.dst_port = remote_.port;
    r.seq = snd_nxt_;
    r.ack = rcv_nxt_;
    r.flags = kRst | kAck;
    out.emit(local_, remote_, r);
    rst_pending_ = false;
    set_closed();
    return;
  }

  if (state_ == TcpState::TimeWait) {
    if (time_wait_deadline_ && now >= *time_wait_deadline_) {
      set_closed();
      return;
    }
    if (ack_now_ && out.can_emit()) send_ack(now, out);
    return;
  }

  // Inactivity: nothing heard from the peer for too long.
  if (settings_.timeout && now - last_recv_ >= *settings_.timeout && state_ != TcpState::SynSent) {
    rst_pending_ = true;
    dispatch(now, out);
    return;
  }

  // Tail loss probe: resend the last segment of the flight.
  if (tlp_deadline_ && now >= *tlp_deadline_) {
    tlp_deadline_.reset();
    if (!in_recovery_ && !tlp_in_flight_ && snd_una_ != snd_max_ && !syn_unacked() &&
        out.can_emit()) {
      // The probe repeats the last segment sent, never data beyond snd_max.
      bool fin = fin_sent();
      uint32_t end = fin ? snd_max_ - 1 : snd_max_;
      size_t len = seq_lt(snd_una_, end) ? std::min<size_t>(effective_mss(), end - snd_una_) : 0;
      uint32_t seq = end - uint32_t(len);
      send_segment(now, out, seq, len, fin ? kFin : 0);
      if (seq == snd_una_) hole_sent_time_ = now;
      tlp_in_flight_ = true;
      ++retransmits_;
      arm_rto(now);
    }
  }

  // Retransmission timer.
  if (rto_deadline_ && now >= *rto_deadline_) {
    rtt_.on_timeout();
    if (syn_unacked()) {
      if (++syn_retries_ > kMaxSynRetries) {
        set_closed();
        return;
      }
      syn_pending_ = true;
    } else {
      ++timeouts_;
      snd_nxt_ = snd_una_;  // go back: resend from the first unacknowledged byte
      in_recovery_ = false;
      fast_rtx_pending_ = false;
      dupacks_ = 0;
      sacked_count_ = 0;
      rtt_seq_.reset();
      tlp_deadline_.reset();
      tlp_in_flight_ = false;
      recovery_tsval_.reset();
      cc_->on_timeout(now);
    }
    arm_rto(now);
  }

  if (syn_pending_) {
    if (!out.can_emit()) return;
    snd_nxt_ = iss_ + 1;
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    syn_pending_ = false;
    send_segment(now, out, iss_, 0, kSyn);
    if (!rto_deadline_) arm_rto(now);
    return;
  }
  if (syn_unacked()) return;

  // Zero-window probe: the peer's window is closed and nothing is in
  // flight that would bring an update; send the byte at the window's edge.
  // The persist timer alone paces the probes: the byte is not counted as
  // sent (snd_nxt stays), so an unanswered probe is no retransmission
  // time-out that would collapse the congestion window, and the probe is
  // simply sent again when the timer expires.
  uint32_t end = snd_una_ + uint32_t(tx_len());
  if (snd_wnd_ == 0 && seq_lt(snd_nxt_, end) && snd_nxt_ == snd_una_) {
    rto_deadline_.reset();
    tlp_deadline_.reset();
    if (!persist_deadline_) {
      persist_deadline_ = now + persist_interval();
    } else if (now >= *persist_deadline_ && out.can_emit()) {
      send_segment(now, out, snd_una_, 1, 0);
      snd_max_ = seq_max(snd_max_, snd_una_ + 1);  // the peer may take the byte and ACK it
      if (persist_backoff_ < 16) ++persist_backoff_;
      persist_deadline_ = now + persist_interval();
    }
  }

  Plan plan;
  size_t max_new = new_data_limit(out);
  large_new_ = max_new;
  while (out.can_emit() && next_segment(now, plan, max_new)) {
    uint8_t flags = plan.fin ? kFin : 0;
    send_segment(now, out, plan.seq, plan.len, flags);
    uint32_t after = plan.seq + uint32_t(plan.len) + (plan.fin ? 1 : 0);
    if (plan.retransmit) ++retransmits_;
    if (plan.seq == snd_una_) hole_sent_time_ = now;
    if (fast_rtx_pending_ && plan.seq == fast_rtx_seq_) {
      fast_rtx_pending_ = false;
      if (seq_gt(after, rtx_next_)) rtx_next_ = after;
    } else if (in_recovery_ && seq_lt(plan.seq, snd_nxt_)) {
      rtx_next_ = after;
    } else {
      if (!ts_ok_ && !rtt_seq_ && !plan.retransmit) {
        rtt_seq_ = after;
        rtt_sent_ = now;
      }
      snd_nxt_ = after;
    }
    snd_max_ = seq_max(snd_max_, after);
    if (!rto_deadline_) arm_rto(now);
    if (!plan.retransmit) arm_tlp(now);
  }

  // Keep-alive: an old sequence number makes the peer acknowledge.
  if (settings_.keep_alive) {
    if (!keepalive_deadline_) keepalive_deadline_ = last_recv_ + *settings_.keep_alive;
    if (now >= *keepalive_deadline_ && out.can_emit()) {
      if (snd_una_ == snd_max_) send_segment(now, out, snd_nxt_ - 1, 0, 0);
      keepalive_deadline_ = now + *settings_.keep_alive;
    }
  }

  if ((ack_now_ || (ack_deadline_ && now >= *ack_deadline_)) && out.can_emit()) send_ack(now, out);
}

std::optional<Micros> TcpSocket::poll_at(Micros now) const {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return std::nullopt;
  if (rst_pending_ || syn_pending_) return now;
  std::optional<Micros> at;
  auto earliest = [&](std::optional<Micros> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  // While our SYN is unacknowledged dispatch only retransmits it (the
  // retransmission carries any ACK owed), probes the tail, or gives up on
  // silence; an owed ACK alone is not due, or the poller would spin until
  // the retransmission timer.
  if (syn_unacked()) {
    earliest(rto_deadline_);
    earliest(tlp_deadline_);
    if (settings_.timeout && state_ != TcpState::SynSent) earliest(last_recv_ + *settings_.timeout);
    return at;
  }
  if (ack_now_) return now;
  if (state_ == TcpState::TimeWait) {
    earliest(time_wait_deadline_);
    return at;
  }
  Plan plan;
  // As the last cycle judged, so that bytes it held back do not ask for a
  // cycle at once.
  if (next_segment(now, plan, std::max(effective_mss(), large_new_))) return now;
  earliest(rto_deadline_);
  earliest(tlp_deadline_);
  earliest(ack_deadline_);
  earliest(keepalive_deadline_);
  uint32_t end = snd_una_ + uint32_t(tx_len());
  if (snd_wnd_ == 0 && seq_lt(snd_nxt_, end) && snd_nxt_ == snd_una_) {
    earliest(persist_deadline_ ? *persist_deadline_ : now);
  }
  if (settings_.timeout && state_ != TcpState::SynSent) earliest(last_recv_ + *settings_.timeout);
  return at;
}

}  // namespace skarn::netstack::tcp
