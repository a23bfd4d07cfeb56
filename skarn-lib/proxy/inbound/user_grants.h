#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"
#include "skarn-lib/session/socks_addr.h"

// The connections each listener let in as one of its users, by listen
// address: a listener that keeps serving an address across a reload, or
// whose provider delivers a new user list, closes the connections of the
// users it no longer admits. A user whose password changed counts as
// removed. Process-wide; every function may be called from any thread.
namespace skarn::proxy::inbound {

// Which listener: its address and the family of listeners it belongs to
// ("proxy" for the HTTP, SOCKS5 and mixed ones, which share the login
// table; else the kind word), so a TCP and a UDP listener on the same port
// number stay apart.
struct ListenerKey {
  std::string family;
  session::SocketAddr address;
  bool operator==(const ListenerKey&) const = default;
};

// Whom a connection was let in as: the user's name and the SHA-256 digest
// of the credential it presented (a password, a key); the credential
// itself is never kept.
struct GrantedUser {
  std::string name;
  utils::Sha256Digest credential;
  // From the credential's bytes (a text, a key).
  static GrantedUser of(std::string name, std::string_view credential) {
    return {std::move(name), utils::sha256(credential)};
  }
  static GrantedUser of(std::string name, std::span<const std::uint8_t> credential) {
    return {std::move(name), utils::sha256(credential)};
  }
};

// A live connection's registration, for as long as it lives (move-only).
class UserGrant {
 public:
  UserGrant() = default;
  UserGrant(UserGrant&& other) noexcept;
  UserGrant& operator=(UserGrant&& other) noexcept;
  UserGrant(const UserGrant&) = delete;
  UserGrant& operator=(const UserGrant&) = delete;
  ~UserGrant();

 private:
  friend UserGrant grant_user(const ListenerKey&, GrantedUser, std::function<void()>);
  explicit UserGrant(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;  // 0: none
};

// Registers a connection the listener `listener` let in as `user`.
// `close` ends the connection; it
// is called at most once, while the grant lives, under the registry's
// lock, so it only starts the close on the connection's own executor.
[[nodiscard]] UserGrant grant_user(const ListenerKey& listener, GrantedUser user, std::function<void()> close);

// The listener `listener` now admits whom `admits` accepts: closes the
// connections granted there that it refuses and answers how many.
std::size_t revoke_users(const ListenerKey& listener, const std::function<bool(const GrantedUser&)>& admits);

// The same for a listener whose users are the list `users`: a connection
// stays when a user of that name has the password it presented.
std::size_t revoke_users_not_in(const ListenerKey& listener, const std::vector<InboundUser>& users);

}  // namespace skarn::proxy::inbound
