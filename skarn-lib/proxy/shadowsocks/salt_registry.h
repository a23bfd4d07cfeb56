#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace skarn::proxy::shadowsocks {

// The salts (or IVs) one side has drawn, so that a freshly drawn one that
// was already used is drawn again. Keeps the most recent `capacity`; shared
// by every stream and datagram of a handler and safe across threads.
class SaltRegistry {
 public:
  explicit SaltRegistry(std::size_t capacity = 1 << 16) : capacity_(capacity) {}

  // `size` random bytes this registry has not handed out before.
  std::vector<std::uint8_t> fresh(std::size_t size);
  // Records `salt`; false when it was already recorded (a replay).
  bool insert(const std::vector<std::uint8_t>& salt);

 private:
  bool insert_locked(const std::vector<std::uint8_t>& salt);
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

using SaltRegistryPtr = std::shared_ptr<SaltRegistry>;

}  // namespace skarn::proxy::shadowsocks
