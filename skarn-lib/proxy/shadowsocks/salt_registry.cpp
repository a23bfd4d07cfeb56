/*
 * Draws random salts and remembers them twice, in a set for lookup and a queue for age, which must
 * change together under the mutex.
 */
#include "skarn-lib/proxy/shadowsocks/salt_registry.h"

#include "skarn-lib/proxy/shadowsocks/cipher.h"

namespace skarn::proxy::shadowsocks {

std::vector<std::uint8_t> SaltRegistry::fresh(std::size_t size) {
  std::vector<std::uint8_t> salt(size);
  std::lock_guard lock(mutex_);
  do {
    random_fill(salt);
  } while (!insert_locked(salt));
  return salt;
}

bool SaltRegistry::insert(const std::vector<std::uint8_t>& salt) {
  std::lock_guard lock(mutex_);
  return insert_locked(salt);
}

// The caller holds mutex_, which is not recursive, so fresh() calls this and not insert().
bool SaltRegistry::insert_locked(const std::vector<std::uint8_t>& salt) {
  std::string key(salt.begin(), salt.end());
  if (!seen_.insert(key).second) return false;
  order_.push_back(std::move(key));
  // Forgets the oldest salt, which may then be recorded again.
  if (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace skarn::proxy::shadowsocks
