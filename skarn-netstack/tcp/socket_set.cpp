/*
 * Stores sockets in reusable slots and maps their endpoints to slot indices. Adding a socket or
 * changing its endpoints only marks it dirty; find sees the change after the next reindex, whereas
 * remove clears the map entries at once.
 */
#include "skarn-netstack/tcp/socket_set.h"

namespace skarn::netstack::tcp {

SocketHandle SocketSet::add(std::unique_ptr<TcpSocket> socket) {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[index];
  s.socket = std::move(socket);
  s.socket->index_dirty = true;
  ++live_;
  return {index, s.generation};
}

TcpSocket* SocketSet::get(SocketHandle h) {
  if (h.index >= slots_.size()) return nullptr;
  Slot& s = slots_[h.index];
  if (!s.socket || s.generation != h.generation) return nullptr;
  return s.socket.get();
}

void SocketSet::unindex(uint32_t index) {
  Slot& s = slots_[index];
  if (s.exact) {
    // Uses the keys saved at indexing time, since the socket's endpoints may have changed since.
    auto it = by_pair_.find({s.key_local, s.key_remote});
    // A newer socket may have taken over this key; its entry must survive.
    if (it != by_pair_.end() && it->second == index) by_pair_.erase(it);
    s.exact = false;
  }
  if (s.wildcard) {
    auto it = by_local_.find(s.key_local);
    if (it != by_local_.end() && it->second == index) by_local_.erase(it);
    s.wildcard = false;
  }
}

void SocketSet::remove(SocketHandle h) {
  if (!get(h)) return;
  unindex(h.index);
  Slot& s = slots_[h.index];
  s.socket.reset();
  // Makes old handles stale: after slot 3 is reused, a handle {3, 0} no longer matches generation
  // 1.
  ++s.generation;
  free_.push_back(h.index);
  --live_;
}

void SocketSet::reindex() {
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.socket || !s.socket->index_dirty) continue;
    s.socket->index_dirty = false;
    // Must precede the key updates below, or the old entries could not be found.
    unindex(i);
    TcpSocket& sock = *s.socket;
    if (sock.state() == TcpState::Closed) continue;
    s.key_local = sock.local_endpoint();
    if (sock.state() == TcpState::Listen && !sock.remote_filter()) {
      by_local_[s.key_local] = i;
      s.wildcard = true;
    } else {
      s.key_remote = sock.remote_endpoint();
      by_pair_[{s.key_local, s.key_remote}] = i;  // the newest socket of a pair wins
      s.exact = true;
    }
  }
}

TcpSocket* SocketSet::find(const SocketAddr& local, const SocketAddr& remote) {
  // The exact pair goes first, so a connection's segments do not reach a listener on the same
  // local endpoint.
  auto it = by_pair_.find({local, remote});
  if (it != by_pair_.end()) return slots_[it->second].socket.get();
  auto jt = by_local_.find(local);
  if (jt != by_local_.end()) return slots_[jt->second].socket.get();
  return nullptr;
}

}  // namespace skarn::netstack::tcp
