#pragma once

#include <optional>
#include <unordered_map>

#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/tcp/time.h"

namespace skarn::netstack {

using packet::SocketAddr;

// When a SYN of each (client, destination) pair was last taken, so that a
// retransmitted SYN reaches its existing socket instead of opening a second
// connection. Bounded: it also caps pending handshakes.
class SynTable {
 public:
  static constexpr size_t kMaxEntries = 10000;
  static constexpr tcp::Micros kLifetime = 60 * tcp::kSeconds;

  struct Key {
    SocketAddr client;
    SocketAddr destination;
    bool operator==(const Key&) const = default;
  };

  std::optional<tcp::Micros> get(const Key& key) const;
  void put(const Key& key, tcp::Micros now) { map_[key] = now; }
  void erase(const Key& key) { map_.erase(key); }
  size_t size() const { return map_.size(); }
  // Drops entries `kLifetime` old or older.
  void prune(tcp::Micros now);

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const {
      packet::SocketAddrHash h;
      return h(k.client) * 1000003u ^ h(k.destination);
    }
  };
  std::unordered_map<Key, tcp::Micros, KeyHash> map_;
};

}  // namespace skarn::netstack
