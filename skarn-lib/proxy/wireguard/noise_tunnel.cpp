/*
 * Runs the WireGuard protocol for one peer as a state machine without I/O: a call takes bytes or a
 * timer tick and yields at most one message, written into the caller's buffer. A packet with no
 * usable session is queued and starts a handshake. The peer's answer turns pending_ into current_,
 * while a session made by answering the peer waits in next_ until its first data message arrives.
 * Sending and receiving set the flags and times from which update_timers picks keepalives and
 * rekeys. Queued packets leave one per call, so the owner drains them with empty datagrams or
 * timer calls.
 */
#include "skarn-lib/proxy/wireguard/noise_tunnel.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "skarn-lib/proxy/wireguard/noise_messages.h"

namespace skarn::proxy::wireguard {
namespace {

// These texts are hashed into the starting chain and hash of a handshake, so a change of one byte
// here makes the handshake fail with any peer that keeps the standard values.
constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kNoiseIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// Fixed here rather than in NoiseTimers, so shortening the timers in a test does not change how
// often the cookie secret is replaced.
constexpr NoiseMicros kCookieSecretLifetime = 120 * kNoiseSecond;

// The size of a string_view leaves out the terminating NUL, so "mac1----" contributes exactly 8
// bytes to a hash.
Bytes text_bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Unequal lengths are refused before the compare reads anything. CRYPTO_memcmp takes the same time
// wherever the bytes differ, which a plain memcmp would not promise for MACs.
bool same_bytes(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Counters seen on one receiving key: the greatest and a 2048-bit window
// below it.
class NoiseReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;

  // Tells whether a counter is new without recording it. With greatest_ at 3000, counter 952 is
  // 2048 behind and refused, while 953 is 2047 behind and passes if its bit is clear.
  bool may_accept(uint64_t c) const {
    if (!any_ || c > greatest_) return true;
    if (greatest_ - c >= kBits) return false;
    return !test(c);
  }
  // Records a counter; call it after the message has authenticated, since it can move the window
  // forward and so shut out older counters.
  bool mark(uint64_t c) {
    if (!may_accept(c)) return false;
    if (!any_ || c > greatest_) {
      // Slots between the old greatest and c still hold bits of counters 2048 lower and must be
      // cleared before reuse. Going from 10 to 13 clears 11 and 12, then sets 13. For a first
      // counter of 5 the range starts at 0, so a late 3 is still accepted.
      const uint64_t from = any_ ? greatest_ + 1 : 0;
      // A jump this long passes over the whole ring, so it is emptied at once; this also bounds
      // the loop below to fewer than 2048 steps.
      if (c - from >= kBits) {
        bits_.fill(0);
      } else {
        for (uint64_t x = from; x < c; ++x) clear(x);
      }
      greatest_ = c;
      any_ = true;
    }
    set(c);
    return true;
  }

 private:
  // The bits form a ring indexed by the counter modulo 2048. Counter 2100 lands on slot 52, which
  // is word 0, bit 52; c % 64 gives the same bit because 2048 is a multiple of 64.
  bool test(uint64_t c) const { return bits_[(c % kBits) / 64] >> (c % 64) & 1; }
  void set(uint64_t c) { bits_[(c % kBits) / 64] |= uint64_t(1) << (c % 64); }
  void clear(uint64_t c) { bits_[(c % kBits) / 64] &= ~(uint64_t(1) << (c % 64)); }

  std::array<uint64_t, kBits / 64> bits_{};
  uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace

// One set of transport keys. local_index is our choice and is what the peer writes into its data
// messages; remote_index is the peer's choice and goes into ours. The age since created limits
// both sending and receiving.
struct NoiseTunnel::Session {
  Session(uint32_t local, uint32_t remote, const Key32& send_key, const Key32& recv_key, NoiseMicros at,
          bool by_us)
      : local_index(local), remote_index(remote), send(send_key), recv(recv_key), created(at), initiator(by_us) {}
  uint32_t local_index;
  uint32_t remote_index;
  TransportCipher send;
  TransportCipher recv;
  // The next nonce for send. It must not repeat under one key, so seal_packet raises it before
  // sealing and current_usable stops offering the session at reject_after_messages.
  uint64_t send_counter = 0;
  NoiseReplayWindow window;
  NoiseMicros created;
  bool initiator;
};

// What the initiator must remember between its initiation and the response: the chain and hash so
// far and the ephemeral private key. The destructor wipes the secrets, so dropping pending_ on
// success, expiry or replacement needs no extra step.
struct NoiseTunnel::PendingHandshake {
  uint32_t local_index = 0;
  Key32 chain{};
  Key32 hash{};
  Key32 ephemeral_private{};
  ~PendingHandshake() {
    wipe(chain);
    wipe(ephemeral_private);
  }
};

std::string_view noise_error_name(NoiseError error) {
  switch (error) {
    case NoiseError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case NoiseError::IncorrectPacketLength: return "IncorrectPacketLength";
    case NoiseError::UnexpectedPacket: return "UnexpectedPacket";
    case NoiseError::WrongPacketType: return "WrongPacketType";
    case NoiseError::WrongIndex: return "WrongIndex";
    case NoiseError::WrongKey: return "WrongKey";
    case NoiseError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case NoiseError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case NoiseError::InvalidMac: return "InvalidMac";
    case NoiseError::InvalidAeadTag: return "InvalidAeadTag";
    case NoiseError::InvalidCounter: return "InvalidCounter";
    case NoiseError::DuplicateCounter: return "DuplicateCounter";
    case NoiseError::InvalidPacket: return "InvalidPacket";
    case NoiseError::NoCurrentSession: return "NoCurrentSession";
    case NoiseError::ConnectionExpired: return "ConnectionExpired";
    case NoiseError::UnderLoad: return "UnderLoad";
  }
  // Reached for a value outside the enumerators. Leaving out a default case lets the compiler warn
  // when a new error has no name.
  return "Unknown";
}

// Writes 8 bytes of seconds and 4 of nanoseconds, both big-endian, so that memcmp orders two
// stamps by time, as on_initiation relies on. One second after 1970 gives a label ending in 0x0b.
std::array<uint8_t, 12> tai64n_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const uint64_t label = 0x400000000000000aULL + uint64_t(secs.count());
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(uint32_t(nanos) >> (24 - 8 * i));
  return out;
}

// Fills in the sources that the config leaves empty, then computes once the values that depend on
// the static keys alone, so a handshake need not repeat them.
NoiseTunnel::NoiseTunnel(NoiseConfig config) : cfg_(std::move(config)) {
  if (!cfg_.clock) {
    cfg_.clock = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!cfg_.ephemeral_key) cfg_.ephemeral_key = &random_private_key;
  if (!cfg_.random_bytes) {
    cfg_.random_bytes = [](std::span<uint8_t> b) { RAND_bytes(b.data(), int(b.size())); };
  }
  if (!cfg_.random_index) {
    // Capturing this is sound because the tunnel cannot be copied. Going through cfg_.random_bytes
    // means an injected random source also drives the indices.
    cfg_.random_index = [this] {
      uint8_t b[4];
      cfg_.random_bytes(b);
      return load_le32(b);
    };
  }
  if (!cfg_.timestamp) cfg_.timestamp = &tai64n_now;

  public_key_ = x25519_public_key(cfg_.private_key);
  // A low-order peer key leaves the shared secret zero; its handshakes then
  // fail to authenticate.
  (void)x25519(cfg_.private_key, cfg_.peer_public_key, static_shared_);
  if (cfg_.preshared_key) psk_ = *cfg_.preshared_key;
  // MACs and cookies are keyed by the public key of the message's receiver, hence a peer and a
  // self version of each key.
  mac1_key_peer_ = blake2s_hash({text_bytes(kLabelMac1), cfg_.peer_public_key});
  mac1_key_self_ = blake2s_hash({text_bytes(kLabelMac1), public_key_});
  cookie_key_peer_ = blake2s_hash({text_bytes(kLabelCookie), cfg_.peer_public_key});
  cookie_key_self_ = blake2s_hash({text_bytes(kLabelCookie), public_key_});
  initial_chain_ = blake2s_hash({text_bytes(kNoiseConstruction)});
  const Key32 h = blake2s_hash({initial_chain_, text_bytes(kNoiseIdentifier)});
  // The transcript hash starts with the responder's static key: the peer's when we initiate, our
  // own when we answer. Swapping the two makes the first AEAD field fail to open.
  initial_hash_peer_ = blake2s_hash({h, cfg_.peer_public_key});
  initial_hash_self_ = blake2s_hash({h, public_key_});
}

NoiseTunnel::~NoiseTunnel() {
  wipe(cfg_.private_key);
  wipe(static_shared_);
  wipe(psk_);
  wipe(cookie_secret_);
}

NoiseMicros NoiseTunnel::now() const { return cfg_.clock(); }

// True even when the session is too old to send with, until clear_sessions runs. A session waiting
// in next_ does not count.
bool NoiseTunnel::has_session() const { return current_ != nullptr; }

// The session to send with, or null when there is none, its age has reached reject_after_time or
// its counter is used up. An unusable session stays in current_, so callers must go through here
// before sealing.
NoiseTunnel::Session* NoiseTunnel::current_usable(NoiseMicros at) {
  if (!current_) return nullptr;
  if (at - current_->created >= cfg_.timers.reject_after_time) return nullptr;
  if (current_->send_counter >= cfg_.timers.reject_after_messages) return nullptr;
  return current_.get();
}

// Must run after all other fields are written: mac1 covers everything before mac1_offset, and mac2
// covers that plus mac1. The mac1 is also kept, because a cookie reply is sealed with it as
// associated data.
void NoiseTunnel::write_macs(std::span<uint8_t> message, size_t mac1_offset) {
  const Mac16 mac1 = blake2s_mac(mac1_key_peer_, message.first(mac1_offset));
  std::memcpy(message.data() + mac1_offset, mac1.data(), mac1.size());
  last_sent_mac1_ = mac1;
  uint8_t* mac2 = message.data() + mac1_offset + 16;
  if (cookie_ && now() - cookie_time_ < cfg_.timers.cookie_lifetime) {
    const Mac16 m = blake2s_mac(*cookie_, message.first(mac1_offset + 16));
    std::memcpy(mac2, m.data(), m.size());
  } else {
    std::memset(mac2, 0, 16);
  }
}

// Builds an initiation: type and index in the first 8 bytes, the ephemeral key at 8, our sealed
// static key at 40, the sealed timestamp at 88 and the MACs from 116. new_attempt is false for a
// resend, which leaves the deadline of the attempt where it was.
NoiseResult NoiseTunnel::start_handshake(std::span<uint8_t> out, NoiseMicros at, bool new_attempt) {
  if (out.size() < kHandshakeInitiationSize) return NoiseResult::err(NoiseError::DestinationBufferTooSmall);
  auto hs = std::make_unique<PendingHandshake>();
  hs->local_index = cfg_.random_index();
  hs->ephemeral_private = cfg_.ephemeral_key();
  const Key32 ephemeral = x25519_public_key(hs->ephemeral_private);
  uint8_t* m = out.data();
  std::memset(m, 0, kHandshakeInitiationSize);
  m[0] = kHandshakeInitiationType;
  store_le32(m + 4, hs->local_index);
  std::memcpy(m + 8, ephemeral.data(), 32);

  // The chain c takes in each shared secret and yields the sealing keys; the hash h takes in the
  // message fields and is the associated data of each seal. The responder repeats these steps in
  // the same order, so none can be moved.
  Key32 c = initial_chain_, h = initial_hash_peer_, k, dh;
  noise_kdf(c, ephemeral, &c);
  h = blake2s_hash({h, ephemeral});
  if (!x25519(hs->ephemeral_private, cfg_.peer_public_key, dh)) return NoiseResult::err(NoiseError::WrongKey);
  noise_kdf(c, dh, &c, &k);
  // Nonce 0 is fine here because k is derived anew before each seal and used once.
  aead_seal(k, 0, public_key_, h, m + 40);
  h = blake2s_hash({h, Bytes(m + 40, 48)});
  noise_kdf(c, static_shared_, &c, &k);
  const auto stamp = cfg_.timestamp();
  aead_seal(k, 0, stamp, h, m + 88);
  h = blake2s_hash({h, Bytes(m + 88, 28)});
  wipe(k);
  wipe(dh);
  hs->chain = c;
  hs->hash = h;
  write_macs(out.first(kHandshakeInitiationSize), kInitiationMac1Offset);

  // pending_ is replaced only once the message is complete, so a failure above keeps the earlier
  // handshake. After the replacement, a response to the older initiation no longer matches the
  // index.
  pending_ = std::move(hs);
  if (new_attempt) handshake_started_ = at;
  handshake_last_sent_ = at;
  last_sent_ = at;
  return NoiseResult::network(out.first(kHandshakeInitiationSize));
}

NoiseResult NoiseTunnel::format_handshake_initiation(std::span<uint8_t> out, bool force) {
  if (pending_ && !force) return NoiseResult::done();
  // Forcing while a handshake is in flight replaces its keys but does not extend the attempt.
  return start_handshake(out, now(), !pending_);
}

NoiseResult NoiseTunnel::seal_packet(Session& s, std::span<const uint8_t> packet, std::span<uint8_t> out,
                                     NoiseMicros at) {
  // Rounds up to 16 unless that passes the MTU. 33 bytes become 48; with an MTU of 1420, 1415
  // bytes become 1420 rather than 1424. A packet already above the MTU goes out at its own size,
  // never cut.
  size_t padded = (packet.size() + 15) & ~size_t(15);
  if (padded > cfg_.mtu) padded = std::max(packet.size(), cfg_.mtu);
  const size_t total = kTransportHeaderSize + padded + kAeadTagSize;
  if (out.size() < total) return NoiseResult::err(NoiseError::DestinationBufferTooSmall);
  uint8_t* m = out.data();
  m[0] = kTransportDataType;
  m[1] = m[2] = m[3] = 0;
  store_le32(m + 4, s.remote_index);
  // Taken after the size check, so a buffer that is too small does not use up a counter.
  const uint64_t counter = s.send_counter++;
  store_le64(m + 8, counter);
  // memmove lets the packet overlap the output buffer, and a packet already in its final place is
  // not moved at all. Sealing then happens in place.
  if (!packet.empty() && packet.data() != m + kTransportHeaderSize) {
    std::memmove(m + kTransportHeaderSize, packet.data(), packet.size());
  }
  std::memset(m + kTransportHeaderSize + packet.size(), 0, padded - packet.size());
  s.send.seal(counter, Bytes(m + kTransportHeaderSize, padded), m + kTransportHeaderSize);
  last_sent_ = at;
  // Any sealed message, data or empty, settles the keepalive we owe.
  owe_keepalive_ = false;
  if (!packet.empty()) {
    last_data_sent_ = at;
    // expect_since_ stays at the first unanswered packet; moving it with each send would let
    // steady traffic put off the rekey for a silent peer.
    if (!expecting_reply_) {
      expecting_reply_ = true;
      expect_since_ = at;
    }
  }
  return NoiseResult::network(out.first(total));
}

NoiseResult NoiseTunnel::encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  const NoiseMicros at = now();
  if (Session* s = current_usable(at)) return seal_packet(*s, packet, out, at);
  // A full queue loses its oldest packet in favour of the new one.
  if (queue_.size() >= cfg_.queue_limit) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  if (pending_) return NoiseResult::done();
  return start_handshake(out, at, true);
}

// A session we initiated becomes current at once, since the response proved that the peer has the
// keys. As responder we have no such proof yet, so the session waits in next_. The old current_ is
// kept in previous_ to read data still on its way.
void NoiseTunnel::install_session(std::unique_ptr<Session> s, bool as_next) {
  ++sessions_made_;
  if (as_next) {
    next_ = std::move(s);
    return;
  }
  previous_ = std::move(current_);
  current_ = std::move(s);
  next_.reset();
}

// Leaves the peer's last timestamp in place, so an old initiation is still refused after the
// sessions are gone.
void NoiseTunnel::clear_sessions() {
  current_.reset();
  previous_.reset();
  next_.reset();
  pending_.reset();
  queue_.clear();
  expecting_reply_ = false;
  owe_keepalive_ = false;
}

// Counts initiations in windows of one second, and must be called once per initiation because it
// counts as it asks. With a limit of 100, the 101st in a window is the first to report load.
bool NoiseTunnel::under_load(NoiseMicros at) {
  if (at - rate_window_ >= kNoiseSecond) {
    rate_window_ = at;
    rate_count_ = 0;
  }
  ++rate_count_;
  return rate_count_ > cfg_.handshakes_per_second;
}

// The cookie is a MAC of the source under a secret that changes every 120 seconds, so it can be
// recomputed on demand instead of stored for each source.
Mac16 NoiseTunnel::cookie_for(std::span<const uint8_t> source, NoiseMicros at) {
  if (!cookie_secret_set_ || at - cookie_secret_time_ >= kCookieSecretLifetime) {
    cfg_.random_bytes(cookie_secret_);
    cookie_secret_time_ = at;
    cookie_secret_set_ = true;
  }
  return blake2s_mac(cookie_secret_, source);
}

// Answers with a random nonce at 8 and the sealed cookie at 32. The initiation's mac1 is the
// associated data, which ties the reply to that one message.
NoiseResult NoiseTunnel::cookie_reply(std::span<const uint8_t> source, std::span<const uint8_t> d,
                                      std::span<uint8_t> out) {
  if (out.size() < kCookieReplySize) return NoiseResult::err(NoiseError::DestinationBufferTooSmall);
  uint8_t* m = out.data();
  std::memset(m, 0, kCookieReplySize);
  m[0] = kCookieReplyType;
  std::memcpy(m + 4, d.data() + 4, 4);
  cfg_.random_bytes(std::span<uint8_t>(m + 8, 24));
  const Mac16 cookie = cookie_for(source, now());
  xaead_seal(cookie_key_self_, std::span<const uint8_t, 24>(m + 8, 24), cookie,
             d.subspan(kInitiationMac1Offset, 16), m + 32);
  return NoiseResult::network(out.first(kCookieReplySize));
}

NoiseResult NoiseTunnel::on_initiation(std::span<const uint8_t> source, std::span<const uint8_t> d,
                                       std::span<uint8_t> out) {
  const NoiseMicros at = now();
  // The cheap mac1 check comes before the load count and the key exchange, so a message that fails
  // it costs one hash and does not count towards the limit.
  const Mac16 mac1 = blake2s_mac(mac1_key_self_, d.first(kInitiationMac1Offset));
  if (!same_bytes(mac1, d.subspan(kInitiationMac1Offset, 16))) return NoiseResult::err(NoiseError::InvalidMac);
  if (under_load(at)) {
    const Mac16 mac2 = blake2s_mac(cookie_for(source, at), d.first(kInitiationMac1Offset + 16));
    if (!same_bytes(mac2, d.subspan(kInitiationMac1Offset + 16, 16))) return cookie_reply(source, d, out);
  }
  // Checked before the timestamp is stored, so the same initiation can be tried again with a
  // larger buffer.
  if (out.size() < kHandshakeResponseSize) return NoiseResult::err(NoiseError::DestinationBufferTooSmall);
  const Bytes ei = d.subspan(8, 32);
  Key32 ephemeral_in;
  std::memcpy(ephemeral_in.data(), ei.data(), 32);

  Key32 c = initial_chain_, h = initial_hash_self_, k, dh;
  noise_kdf(c, ei, &c);
  h = blake2s_hash({h, ei});
  if (!x25519(cfg_.private_key, ephemeral_in, dh)) return NoiseResult::err(NoiseError::WrongKey);
  noise_kdf(c, dh, &c, &k);
  Key32 peer_static;
  if (!aead_open(k, 0, d.subspan(40, 48), h, peer_static.data())) return NoiseResult::err(NoiseError::InvalidAeadTag);
  if (!same_bytes(peer_static, cfg_.peer_public_key)) return NoiseResult::err(NoiseError::WrongKey);
  h = blake2s_hash({h, d.subspan(40, 48)});
  noise_kdf(c, static_shared_, &c, &k);
  std::array<uint8_t, 12> stamp;
  if (!aead_open(k, 0, d.subspan(88, 28), h, stamp.data())) return NoiseResult::err(NoiseError::InvalidAeadTag);
  // Equal stamps are refused too, which stops a repeated initiation. The stamp is stored only
  // after it has been opened and found newer, so a message that fails earlier cannot push it
  // forward.
  if (std::memcmp(stamp.data(), last_peer_timestamp_.data(), stamp.size()) <= 0) {
    return NoiseResult::err(NoiseError::WrongTai64nTimestamp);
  }
  h = blake2s_hash({h, d.subspan(88, 28)});
  last_peer_timestamp_ = stamp;

  // The response.
  uint8_t* m = out.data();
  // The datagram is still read below for the sender index, so it must not overlap out.
  std::memset(m, 0, kHandshakeResponseSize);
  const uint32_t local_index = cfg_.random_index();
  Key32 eph_private = cfg_.ephemeral_key();
  const Key32 eph_public = x25519_public_key(eph_private);
  m[0] = kHandshakeResponseType;
  store_le32(m + 4, local_index);
  std::memcpy(m + 8, d.data() + 4, 4);
  std::memcpy(m + 12, eph_public.data(), 32);
  noise_kdf(c, eph_public, &c);
  h = blake2s_hash({h, eph_public});
  (void)x25519(eph_private, ephemeral_in, dh);
  noise_kdf(c, dh, &c);
  (void)x25519(eph_private, cfg_.peer_public_key, dh);
  noise_kdf(c, dh, &c);
  Key32 tau;
  noise_kdf(c, psk_, &c, &tau, &k);
  h = blake2s_hash({h, tau});
  aead_seal(k, 0, {}, h, m + 44);
  h = blake2s_hash({h, Bytes(m + 44, 16)});
  write_macs(out.first(kHandshakeResponseSize), kResponseMac1Offset);
  Key32 recv_key, send_key;
  // The initiator's sending key comes first, so it is our receiving key; on_response takes the two
  // in the opposite order.
  noise_kdf(c, {}, &recv_key, &send_key);
  install_session(std::make_unique<Session>(local_index, load_le32(d.data() + 4), send_key, recv_key, at, false),
                  true);
  wipe(eph_private);
  wipe(c);
  wipe(k);
  wipe(dh);
  wipe(recv_key);
  wipe(send_key);
  last_received_ = at;
  last_sent_ = at;
  return NoiseResult::network(out.first(kHandshakeResponseSize));
}

NoiseResult NoiseTunnel::on_response(std::span<const uint8_t> d, std::span<uint8_t> out) {
  const NoiseMicros at = now();
  if (!pending_ || load_le32(d.data() + 8) != pending_->local_index) return NoiseResult::err(NoiseError::WrongIndex);
  const Mac16 mac1 = blake2s_mac(mac1_key_self_, d.first(kResponseMac1Offset));
  if (!same_bytes(mac1, d.subspan(kResponseMac1Offset, 16))) return NoiseResult::err(NoiseError::InvalidMac);
  const Bytes er = d.subspan(12, 32);
  Key32 ephemeral_in;
  std::memcpy(ephemeral_in.data(), er.data(), 32);
  // Working on copies leaves pending_ untouched when a check fails, so the genuine response can
  // still complete the handshake.
  Key32 c = pending_->chain, h = pending_->hash, k, dh, tau;
  noise_kdf(c, er, &c);
  h = blake2s_hash({h, er});
  if (!x25519(pending_->ephemeral_private, ephemeral_in, dh)) return NoiseResult::err(NoiseError::WrongKey);
  noise_kdf(c, dh, &c);
  if (!x25519(cfg_.private_key, ephemeral_in, dh)) return NoiseResult::err(NoiseError::WrongKey);
  noise_kdf(c, dh, &c);
  noise_kdf(c, psk_, &c, &tau, &k);
  h = blake2s_hash({h, tau});
  // The sealed field is a bare 16-byte tag over no plaintext. Opening it shows that the peer
  // reached the same chain and hash, preshared key included.
  uint8_t nothing[1];
  if (!aead_open(k, 0, d.subspan(44, 16), h, nothing)) return NoiseResult::err(NoiseError::InvalidAeadTag);
  Key32 send_key, recv_key;
  noise_kdf(c, {}, &send_key, &recv_key);
  install_session(
      std::make_unique<Session>(pending_->local_index, load_le32(d.data() + 4), send_key, recv_key, at, true),
      false);
  pending_.reset();
  wipe(c);
  wipe(k);
  wipe(dh);
  wipe(send_key);
  wipe(recv_key);
  last_received_ = at;
  expecting_reply_ = false;
  // Confirms the keys to the responder: a queued packet, or a keepalive.
  if (!queue_.empty()) {
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return seal_packet(*current_, packet, out, at);
  }
  return seal_packet(*current_, {}, out, at);
}

// Stores the cookie and sends nothing; the next initiation from start_handshake carries it as
// mac2. The reply opens only against the mac1 sent last.
NoiseResult NoiseTunnel::on_cookie_reply(std::span<const uint8_t> d) {
  if (!pending_ || load_le32(d.data() + 4) != pending_->local_index) return NoiseResult::err(NoiseError::WrongIndex);
  if (!last_sent_mac1_) return NoiseResult::err(NoiseError::UnexpectedPacket);
  Mac16 cookie;
  if (!xaead_open(cookie_key_peer_, std::span<const uint8_t, 24>(d.data() + 8, 24), d.subspan(32, 32),
                  *last_sent_mac1_, cookie.data())) {
    return NoiseResult::err(NoiseError::InvalidAeadTag);
  }
  cookie_ = cookie;
  cookie_time_ = now();
  return NoiseResult::done();
}

NoiseResult NoiseTunnel::on_transport(std::span<const uint8_t> d, std::span<uint8_t> out) {
  const NoiseMicros at = now();
  const uint32_t index = load_le32(d.data() + 4);
  const uint64_t counter = load_le64(d.data() + 8);
  std::unique_ptr<Session>* slot = nullptr;
  // All three slots can receive: next_ for a session not yet confirmed, previous_ for data sealed
  // before a rekey.
  for (auto* candidate : {&current_, &next_, &previous_}) {
    if (*candidate && (*candidate)->local_index == index) slot = candidate;
  }
  if (!slot) return NoiseResult::err(NoiseError::WrongIndex);
  Session& s = **slot;
  if (at - s.created >= cfg_.timers.reject_after_time) return NoiseResult::err(NoiseError::NoCurrentSession);
  // A quick refusal before decryption. The counter is recorded further down, after the tag has
  // been checked, so a forged large counter cannot move the window.
  if (counter >= cfg_.timers.reject_after_messages || !s.window.may_accept(counter)) {
    return NoiseResult::err(NoiseError::DuplicateCounter);
  }
  const Bytes sealed = d.subspan(kTransportHeaderSize);
  const size_t len = sealed.size() - kAeadTagSize;
  if (out.size() < len) return NoiseResult::err(NoiseError::DestinationBufferTooSmall);
  if (!s.recv.open(counter, sealed, out.data())) return NoiseResult::err(NoiseError::InvalidAeadTag);
  if (!s.window.mark(counter)) return NoiseResult::err(NoiseError::DuplicateCounter);
  // The first authentic message on next_ proves that the peer has the keys, so we may now send
  // with them.
  if (slot == &next_) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  last_received_ = at;
  expecting_reply_ = false;
  if (len == 0) return NoiseResult::done();  // a keepalive
  // Set for data but not for keepalives, which returned above; otherwise two idle peers would
  // answer each other's keepalives without end.
  if (!owe_keepalive_) {
    owe_keepalive_ = true;
    owe_since_ = at;
  }
  last_data_received_ = at;

  NoiseResult r;
  const uint8_t* p = out.data();
  if (len >= 20 && p[0] >> 4 == 4) {
    // The length in the IP header cuts off the padding: a 33-byte packet arrives as 48 bytes and
    // is handed on as 33. A length beyond the decrypted bytes is refused.
    const size_t total = size_t(p[2]) << 8 | p[3];
    if (total < 20 || total > len) return NoiseResult::err(NoiseError::InvalidPacket);
    r.kind = NoiseResult::Kind::WriteToTunnelV4;
    r.packet = out.first(total);
    std::memcpy(r.source.data(), p + 12, 4);
    return r;
  }
  if (len >= 40 && p[0] >> 4 == 6) {
    const size_t total = 40 + (size_t(p[4]) << 8 | p[5]);
    if (total > len) return NoiseResult::err(NoiseError::InvalidPacket);
    r.kind = NoiseResult::Kind::WriteToTunnelV6;
    r.packet = out.first(total);
    std::memcpy(r.source.data(), p + 8, 16);
    return r;
  }
  return NoiseResult::err(NoiseError::InvalidPacket);
}

NoiseResult NoiseTunnel::decapsulate(std::span<const uint8_t> source, std::span<const uint8_t> datagram,
                                     std::span<uint8_t> out) {
  if (datagram.empty()) {
    const NoiseMicros at = now();
    Session* s = current_usable(at);
    if (!s || queue_.empty()) return NoiseResult::done();
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return seal_packet(*s, packet, out, at);
  }
  // Has to come first, since the handlers read fixed offsets without checking the length. The case
  // numbers follow the order of the alternatives in Message.
  const Message message = decode_message(datagram);
  switch (message.index()) {
    case 0: return on_initiation(source, datagram, out);
    case 1: return on_response(datagram, out);
    case 2: return on_cookie_reply(datagram);
    case 3: return on_transport(datagram, out);
    default:
      return NoiseResult::err(std::get<MessageError>(message) == MessageError::WrongType
                                  ? NoiseError::WrongPacketType
                                  : NoiseError::IncorrectPacketLength);
  }
}

// Performs at most one action per call, in order of urgency: the handshake in flight, expiry, a
// queued packet, a new handshake, then keepalives.
NoiseResult NoiseTunnel::update_timers(std::span<uint8_t> out) {
  const NoiseMicros at = now();
  const NoiseTimers& t = cfg_.timers;
  if (pending_) {
    // Tested before the resend, so the attempt ends on time. By default an initiation is repeated
    // about every 5 seconds with fresh keys and given up after 90, along with the queued packets.
    if (at - handshake_started_ >= t.rekey_attempt_time) {
      pending_.reset();
      queue_.clear();
      return NoiseResult::err(NoiseError::ConnectionExpired);
    }
    if (at - handshake_last_sent_ >= t.rekey_timeout) return start_handshake(out, at, false);
  }
  // Sending and receiving stop at reject_after_time, 180 seconds by default; the state itself is
  // dropped at three times that, 540 seconds.
  if (current_ && at - current_->created >= t.reject_after_time * 3) {
    clear_sessions();
    return NoiseResult::err(NoiseError::ConnectionExpired);
  }
  Session* s = current_usable(at);
  if (s && !queue_.empty()) {
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return seal_packet(*s, packet, out, at);
  }
  if (!pending_) {
    bool rekey = false;
    // The age rule is for the initiator alone, or both sides would start a handshake at the same
    // moment.
    if (s && s->initiator && (at - s->created >= t.rekey_after_time || s->send_counter >= t.rekey_after_messages)) {
      rekey = true;
    }
    // Data went out and nothing came back: the peer may have lost our keys.
    if (expecting_reply_ && at - expect_since_ >= t.keepalive_timeout + t.rekey_timeout) {
      // Cleared so that one silence, 15 seconds by default, leads to one new handshake.
      expecting_reply_ = false;
      rekey = true;
    }
    if (!s && (cfg_.persistent_keepalive || !queue_.empty())) rekey = true;
    if (rekey) return start_handshake(out, at, true);
  }
  if (s) {
    if (owe_keepalive_ && at - owe_since_ >= t.keepalive_timeout) return seal_packet(*s, {}, out, at);
    if (cfg_.persistent_keepalive && *cfg_.persistent_keepalive > 0 &&
        at - last_sent_ >= NoiseMicros(*cfg_.persistent_keepalive) * kNoiseSecond) {
      return seal_packet(*s, {}, out, at);
    }
  }
  return NoiseResult::done();
}

}  // namespace skarn::proxy::wireguard
