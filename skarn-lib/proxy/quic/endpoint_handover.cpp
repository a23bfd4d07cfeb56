#include "skarn-lib/proxy/quic/endpoint_handover.h"

#include <atomic>
#include <map>
#include <mutex>

namespace skarn::proxy::quic {

namespace {

struct Held {
  std::uint64_t hold = 0;
  std::shared_ptr<ParkedEndpoint> endpoint;  // none parked yet
};

struct Table {
  std::mutex mutex;
  std::map<Udp::endpoint, Held> held;
};

Table& table() {
  static Table* t = new Table;  // outlives every listener, even at exit
  return *t;
}

std::atomic<std::uint64_t> next_hold{1};

// Closed outside the table's lock: a close may park or take in turn.
void close_all(std::vector<std::shared_ptr<ParkedEndpoint>> endpoints) {
  for (auto& e : endpoints) e->close();
}

}  // namespace

EndpointHold::EndpointHold(const std::vector<Udp::endpoint>& addresses) : id_(next_hold++) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& address : addresses) {
    if (address.port() == 0) continue;
    t.held[address].hold = id_;
  }
}

EndpointHold& EndpointHold::operator=(EndpointHold&& other) noexcept {
  if (this != &other) {
    EndpointHold ended(std::move(*this));
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

EndpointHold::~EndpointHold() {
  if (id_ == 0) return;
  std::vector<std::shared_ptr<ParkedEndpoint>> unclaimed;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (auto it = t.held.begin(); it != t.held.end();) {
      if (it->second.hold != id_) {
        ++it;
        continue;
      }
      if (it->second.endpoint) unclaimed.push_back(std::move(it->second.endpoint));
      it = t.held.erase(it);
    }
  }
  close_all(std::move(unclaimed));
}

bool park_endpoint(const Udp::endpoint& address, std::shared_ptr<ParkedEndpoint> endpoint) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(address);
  if (it == t.held.end() || it->second.endpoint || !endpoint) return false;
  it->second.endpoint = std::move(endpoint);
  return true;
}

std::shared_ptr<ParkedEndpoint> take_parked_endpoint(const Udp::endpoint& address) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(address);
  if (it == t.held.end()) return nullptr;
  auto endpoint = std::move(it->second.endpoint);
  t.held.erase(it);
  return endpoint;
}

}  // namespace skarn::proxy::quic
