#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "skarn-netstack/tcp/tcp_socket.h"

namespace skarn::netstack::tcp {

struct SocketHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  bool operator==(const SocketHandle&) const = default;
};

// The sockets of one interface, found by their (local, remote) pair or, for
// a listener without a peer filter, by the local endpoint.
class SocketSet {
 public:
  SocketHandle add(std::unique_ptr<TcpSocket> socket);
  // Null for a stale handle.
  TcpSocket* get(SocketHandle h);
  void remove(SocketHandle h);
  size_t size() const { return live_; }

  template <typename F>
  void for_each(F&& f) {
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].socket) f(SocketHandle{i, slots_[i].generation}, *slots_[i].socket);
    }
  }

  // Refreshes the lookup tables for sockets whose endpoints changed.
  void reindex();
  TcpSocket* find(const SocketAddr& local, const SocketAddr& remote);

 private:
  struct Slot {
    std::unique_ptr<TcpSocket> socket;
    uint32_t generation = 0;
    bool exact = false;     // indexed by pair
    bool wildcard = false;  // indexed by local endpoint
    SocketAddr key_local;
    SocketAddr key_remote;
  };
  struct PairKey {
    SocketAddr local;
    SocketAddr remote;
    bool operator==(const PairKey&) const = default;
  };
  struct PairHash {
    size_t operator()(const PairKey& k) const {
      packet::SocketAddrHash h;
      return h(k.local) * 1000003u ^ h(k.remote);
    }
  };
  void unindex(uint32_t index);

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t live_ = 0;
  std::unordered_map<PairKey, uint32_t, PairHash> by_pair_;
  std::unordered_map<SocketAddr, uint32_t, packet::SocketAddrHash> by_local_;
};

}  // namespace skarn::netstack::tcp
