#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace skarn::proxy::shadowquic {

struct BrutalSettings {
  uint64_t bandwidth = 10000000;  // bits per second
  uint64_t min_window = 16384;
  double cwnd_gain = 1.1;
  double min_ack_rate = 0.8;
  uint64_t min_sample_count = 50;
  bool ack_compensate = false;

  bool operator==(const BrutalSettings&) const = default;
};

struct Bbr {
  bool operator==(const Bbr&) const = default;
};
struct Cubic {
  bool operator==(const Cubic&) const = default;
};
struct NewReno {
  bool operator==(const NewReno&) const = default;
};
struct Bbr3 {
  bool operator==(const Bbr3&) const = default;
};
// In the order of the profile's names: bbr, cubic, new-reno, brutal, bbr3.
using CongestionControl = std::variant<Bbr, Cubic, NewReno, BrutalSettings, Bbr3>;

struct ShadowQuicOptions {
  std::string name;
  std::string addr;  // "host:port", an IPv6 literal in brackets
  std::string password;
  std::string username;
  std::string server_name;
  std::vector<std::string> alpn;
  uint16_t initial_mtu = 1300;
  uint16_t min_mtu = 1290;
  uint32_t keep_alive_interval = 0;
  std::optional<CongestionControl> congestion_control;  // none: the handler's default
  bool zero_rtt = true;
  bool over_stream = false;
  bool gso = true;
  bool mtu_discovery = true;
};

}  // namespace skarn::proxy::shadowquic
