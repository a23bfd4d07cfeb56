#include "skarn-lib/proxy/inbound/current_record.h"

#include <fmt/format.h>

#include <map>
#include <string>

namespace skarn::proxy::inbound {

namespace {

struct Slots {
  std::mutex mutex;
  // By "<family> <address>"; a slot lives as long as a listener or one of
  // its connections holds it.
  std::map<std::string, std::weak_ptr<CurrentRecord>> by_listener;
};

Slots& slots() {
  static auto* s = new Slots;  // outlives every connection, even at exit
  return *s;
}

}  // namespace

CurrentRecordPtr publish_record(const ListenerKey& listener, std::shared_ptr<const InboundRecord> record) {
  if (listener.address.port == 0) return std::make_shared<CurrentRecord>(std::move(record));
  auto& s = slots();
  CurrentRecordPtr slot;
  {
    std::lock_guard lock(s.mutex);
    std::erase_if(s.by_listener, [](const auto& entry) { return entry.second.expired(); });
    auto& entry = s.by_listener[fmt::format("{} {}", listener.family, listener.address)];
    slot = entry.lock();
    if (!slot) {
      slot = std::make_shared<CurrentRecord>(record);
      entry = slot;
      return slot;
    }
  }
  slot->set(std::move(record));
  return slot;
}

}  // namespace skarn::proxy::inbound
