/*
 * Implements a name-to-handler map under a reader-writer lock: lookups and size share it, changes
 * hold it alone.
 */
#include "skarn-lib/proxy/outbound_registry.h"

#include <mutex>

namespace skarn::proxy {

AnyOutboundHandler OutboundRegistry::get(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  // Copied under the lock, so the caller's handler survives a later erase.
  return it == handlers_.end() ? nullptr : it->second;
}

void OutboundRegistry::insert(const std::string& name, AnyOutboundHandler handler) {
  std::unique_lock lock(mutex_);
  // Replaces an existing entry, which map::insert would keep.
  handlers_[name] = std::move(handler);
}

void OutboundRegistry::erase(const std::string& name) {
  std::unique_lock lock(mutex_);
  handlers_.erase(name);
}

std::size_t OutboundRegistry::size() const {
  std::shared_lock lock(mutex_);
  return handlers_.size();
}

}  // namespace skarn::proxy
