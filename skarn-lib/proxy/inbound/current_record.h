#pragma once

#include <memory>
#include <mutex>

#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/inbound/user_grants.h"

namespace skarn::proxy::inbound {

// The record of the listener that serves an address now. A connection that
// serves requests in turn (the HTTP proxy's kept-alive one) outlives the
// listener that accepted it when a reload or a provider refresh keeps the
// address: each request goes to the dispatcher and the login table of the
// listener serving there now, never to those of a set that has stopped.
// Read from any thread.
class CurrentRecord {
 public:
  explicit CurrentRecord(std::shared_ptr<const InboundRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<const InboundRecord> get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set(std::shared_ptr<const InboundRecord> record) {
    std::lock_guard lock(mutex_);
    record_.swap(record);  // the old record goes outside the lock
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const InboundRecord> record_;
};

using CurrentRecordPtr = std::shared_ptr<CurrentRecord>;

// For a listener that starts serving `listener` with `record`: the slot
// its connections read. Connections an earlier listener there accepted
// hold the same slot, which gives `record` from now on. A listener on
// port 0 gets a slot of its own (its next one binds another port).
// Process-wide; may be called from any thread.
CurrentRecordPtr publish_record(const ListenerKey& listener, std::shared_ptr<const InboundRecord> record);

}  // namespace skarn::proxy::inbound
