#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy {

// Outbound name -> handler, shared between the start-up and the handlers
// that refer to others by name. Lookups take the read lock only for the
// lookup itself.
class OutboundRegistry {
 public:
  AnyOutboundHandler get(const std::string& name) const;
  void insert(const std::string& name, AnyOutboundHandler handler);
  void erase(const std::string& name);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, AnyOutboundHandler> handlers_;
};

using OutboundRegistryPtr = std::shared_ptr<OutboundRegistry>;

}  // namespace skarn::proxy
