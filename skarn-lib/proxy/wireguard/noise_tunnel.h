#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/proxy/wireguard/noise_crypto.h"

// The WireGuard protocol for one peer (Noise_IKpsk2 handshake, transport
// keys, replay window, rekey and keepalive timers, cookies under load).
// Not thread-safe: the owner serialises calls. It never reads a clock or a
// random source of its own except through NoiseConfig, so a test can run
// it deterministically.
namespace skarn::proxy::wireguard {

// Microseconds of a monotonic clock.
using NoiseMicros = int64_t;
inline constexpr NoiseMicros kNoiseSecond = 1000000;

enum class NoiseError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
};
std::string_view noise_error_name(NoiseError error);

// What a call asks of its caller. `packet` points into the caller's buffer.
struct NoiseResult {
  enum class Kind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
  Kind kind = Kind::Done;
  std::span<uint8_t> packet;
  NoiseError error = NoiseError::UnexpectedPacket;
  // The decrypted packet's source address (4 or 16 bytes used).
  std::array<uint8_t, 16> source{};

  static NoiseResult done() { return {}; }
  static NoiseResult err(NoiseError e) { return {Kind::Err, {}, e, {}}; }
  static NoiseResult network(std::span<uint8_t> p) { return {Kind::WriteToNetwork, p, {}, {}}; }
};

// The protocol's timing constants; tests shorten them.
struct NoiseTimers {
  NoiseMicros rekey_after_time = 120 * kNoiseSecond;
  NoiseMicros reject_after_time = 180 * kNoiseSecond;
  NoiseMicros rekey_attempt_time = 90 * kNoiseSecond;
  NoiseMicros rekey_timeout = 5 * kNoiseSecond;
  NoiseMicros keepalive_timeout = 10 * kNoiseSecond;
  NoiseMicros cookie_lifetime = 120 * kNoiseSecond;
  uint64_t rekey_after_messages = uint64_t(1) << 60;
  uint64_t reject_after_messages = UINT64_MAX - (uint64_t(1) << 13) - 1;
};

struct NoiseConfig {
  Key32 private_key{};
  Key32 peer_public_key{};
  std::optional<Key32> preshared_key;
  // Seconds between keepalives while nothing else is sent; none disables.
  std::optional<uint16_t> persistent_keepalive;
  NoiseTimers timers;
  // Initiations accepted per second before the peer must prove its address
  // with a cookie.
  uint32_t handshakes_per_second = 100;
  // Plain packets are padded to a multiple of 16 but never beyond this.
  size_t mtu = 65535;
  size_t queue_limit = 256;

  // Sources; the defaults are the steady clock, fresh random keys and
  // indices, and the wall clock's TAI64N time.
  std::function<NoiseMicros()> clock;
  std::function<Key32()> ephemeral_key;
  std::function<uint32_t()> random_index;
  std::function<std::array<uint8_t, 12>()> timestamp;
  std::function<void(std::span<uint8_t>)> random_bytes;
};

class NoiseTunnel {
 public:
  explicit NoiseTunnel(NoiseConfig config);
  ~NoiseTunnel();
  NoiseTunnel(const NoiseTunnel&) = delete;
  NoiseTunnel& operator=(const NoiseTunnel&) = delete;

  // Seals one IP packet for the peer, or queues it and returns a handshake
  // initiation (or nothing while one is in flight).
  NoiseResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out);
  // Handles one datagram from the peer at `source` (its address bytes, for
  // cookies). An empty datagram hands out the next queued packet once a
  // session exists.
  NoiseResult decapsulate(std::span<const uint8_t> source, std::span<const uint8_t> datagram,
                          std::span<uint8_t> out);
  // Retransmissions, rekeys, keepalives and expiry; call about ten times a
  // second.
  NoiseResult update_timers(std::span<uint8_t> out);
  // A new initiation, unless one is in flight and `force` is false.
  NoiseResult format_handshake_initiation(std::span<uint8_t> out, bool force);

  bool has_queued_packets() const { return !queue_.empty(); }
  bool has_session() const;
  // How many sessions were made (a rekey counts one more).
  uint64_t sessions_established() const { return sessions_made_; }
  Key32 public_key() const { return public_key_; }

 private:
  struct Session;
  struct PendingHandshake;

  NoiseMicros now() const;
  NoiseResult start_handshake(std::span<uint8_t> out, NoiseMicros now, bool new_attempt);
  NoiseResult seal_packet(Session& s, std::span<const uint8_t> packet, std::span<uint8_t> out, NoiseMicros now);
  NoiseResult on_initiation(std::span<const uint8_t> source, std::span<const uint8_t> d, std::span<uint8_t> out);
  NoiseResult on_response(std::span<const uint8_t> d, std::span<uint8_t> out);
  NoiseResult on_cookie_reply(std::span<const uint8_t> d);
  NoiseResult on_transport(std::span<const uint8_t> d, std::span<uint8_t> out);
  NoiseResult cookie_reply(std::span<const uint8_t> source, std::span<const uint8_t> d, std::span<uint8_t> out);
  bool under_load(NoiseMicros now);
  Mac16 cookie_for(std::span<const uint8_t> source, NoiseMicros now);
  void write_macs(std::span<uint8_t> message, size_t mac1_offset);
  void install_session(std::unique_ptr<Session> s, bool as_next);
  void clear_sessions();
  Session* current_usable(NoiseMicros now);

  NoiseConfig cfg_;
  Key32 public_key_{};
  Key32 static_shared_{};      // DH(our static, peer static)
  Key32 psk_{};
  Key32 mac1_key_peer_{};      // mac1 of what we send
  Key32 mac1_key_self_{};      // mac1 of what we receive
  Key32 cookie_key_peer_{};    // opens cookie replies from the peer
  Key32 cookie_key_self_{};    // seals our cookie replies
  Key32 initial_chain_{};
  Key32 initial_hash_peer_{};  // as initiator
  Key32 initial_hash_self_{};  // as responder

  std::unique_ptr<PendingHandshake> pending_;
  std::unique_ptr<Session> current_, previous_, next_;
  std::array<uint8_t, 12> last_peer_timestamp_{};
  std::optional<Mac16> last_sent_mac1_;
  std::optional<Mac16> cookie_;
  NoiseMicros cookie_time_ = 0;
  Key32 cookie_secret_{};
  NoiseMicros cookie_secret_time_ = 0;
  bool cookie_secret_set_ = false;
  NoiseMicros rate_window_ = 0;
  uint32_t rate_count_ = 0;

  std::deque<std::vector<uint8_t>> queue_;
  NoiseMicros handshake_started_ = 0;     // this attempt's first initiation
  NoiseMicros handshake_last_sent_ = 0;
  NoiseMicros last_sent_ = 0;             // any message
  NoiseMicros last_received_ = 0;         // any authenticated message
  NoiseMicros last_data_sent_ = 0;        // a non-empty packet
  NoiseMicros last_data_received_ = 0;
  bool expecting_reply_ = false;          // data sent, nothing heard since
  NoiseMicros expect_since_ = 0;
  bool owe_keepalive_ = false;            // data received, nothing sent since
  NoiseMicros owe_since_ = 0;
  uint64_t sessions_made_ = 0;
};

// TAI64N of the wall clock (seconds since 1970 plus 2^62 + 10, nanoseconds).
std::array<uint8_t, 12> tai64n_now();

}  // namespace skarn::proxy::wireguard
