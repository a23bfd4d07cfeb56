#include "skarn-lib/proxy/inbound/listener_handover.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <variant>

namespace skarn::proxy::inbound {

namespace ip = boost::asio::ip;

namespace {

struct Held {
  std::uint64_t hold = 0;
  int fd = -1;  // parked listening socket; -1: none yet
};

// A TCP address, or the path of a Unix-domain socket.
using Key = std::variant<ip::tcp::endpoint, std::string>;

struct Table {
  std::mutex mutex;
  std::map<Key, Held> held;
};

Table& table() {
  static Table* t = new Table;  // outlives every listener, even at exit
  return *t;
}

std::atomic<std::uint64_t> next_hold{1};

void close_parked(Held& entry) {
  if (entry.fd >= 0) ::close(entry.fd);
  entry.fd = -1;
}

template <typename Acceptor>
bool park(Acceptor& acceptor, const Key& key) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(key);
  if (it == t.held.end() || it->second.fd >= 0 || !acceptor.is_open()) return false;
  boost::system::error_code ec;
  const int fd = acceptor.release(ec);
  if (ec) return false;
  it->second.fd = fd;
  return true;
}

std::optional<int> take(const Key& key) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(key);
  if (it == t.held.end()) return std::nullopt;
  const int fd = it->second.fd;
  t.held.erase(it);
  if (fd < 0) return std::nullopt;
  return fd;
}

}  // namespace

ListenerHold::ListenerHold(const std::vector<ip::tcp::endpoint>& addresses,
                           const std::vector<std::string>& socket_paths)
    : id_(next_hold++) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const auto& address : addresses) {
    if (address.port() == 0) continue;
    t.held[address].hold = id_;
  }
  for (const auto& path : socket_paths) t.held[path].hold = id_;
}

ListenerHold& ListenerHold::operator=(ListenerHold&& other) noexcept {
  if (this != &other) {
    ListenerHold ended(std::move(*this));
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

ListenerHold::~ListenerHold() {
  if (id_ == 0) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (auto it = t.held.begin(); it != t.held.end();) {
    if (it->second.hold != id_) {
      ++it;
      continue;
    }
    close_parked(it->second);
    it = t.held.erase(it);
  }
}

void release_held_listener(const ip::tcp::endpoint& address) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(address);
  if (it == t.held.end()) return;
  close_parked(it->second);
  t.held.erase(it);
}

void bind_ahead(const ip::tcp::endpoint& address, int backlog) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(address);
  if (it == t.held.end() || it->second.fd >= 0) return;
  const int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  const bool listening = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                         ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) == 0 &&
                         ::listen(fd, backlog) == 0;
  if (!listening) {
    ::close(fd);
    return;
  }
  it->second.fd = fd;
}

bool park_listener(ip::tcp::acceptor& acceptor, const ip::tcp::endpoint& address) { return park(acceptor, address); }

bool park_listener(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path) {
  return park(acceptor, path);
}

std::optional<int> take_parked_listener(const ip::tcp::endpoint& address) { return take(address); }

std::optional<int> take_parked_listener(const std::string& path) { return take(path); }

}  // namespace skarn::proxy::inbound
