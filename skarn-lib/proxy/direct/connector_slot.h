#pragma once

#include <mutex>

#include "skarn-lib/proxy/direct/direct_connector.h"

namespace skarn::proxy::direct {

// The connector a protocol outbound reaches its server through: the one a
// dialer proxy registered (the latest wins), else DIRECT's shared one.
// Safe from any thread; the lock is held for the pointer copy only.
class ConnectorSlot {
 public:
  void set(RemoteConnectorPtr connector) {
    std::lock_guard lock(mutex_);
    connector_ = std::move(connector);
  }
  // The registered connector, or null.
  RemoteConnectorPtr registered() const {
    std::lock_guard lock(mutex_);
    return connector_;
  }
  RemoteConnectorPtr get() const {
    auto connector = registered();
    if (connector) return connector;
    return DirectConnector::shared();
  }

 private:
  mutable std::mutex mutex_;
  RemoteConnectorPtr connector_;
};

}  // namespace skarn::proxy::direct
