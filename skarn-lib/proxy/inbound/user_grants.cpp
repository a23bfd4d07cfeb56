#include "skarn-lib/proxy/inbound/user_grants.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace skarn::proxy::inbound {

namespace {

struct Grant {
  ListenerKey listener;
  GrantedUser user;
  std::function<void()> close;
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Grant> grants;
  std::uint64_t next = 1;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives every connection, even at exit
  return *r;
}

}  // namespace

UserGrant::UserGrant(UserGrant&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

UserGrant& UserGrant::operator=(UserGrant&& other) noexcept {
  if (this != &other) {
    UserGrant ended(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

UserGrant::~UserGrant() {
  if (id_ == 0) return;
  auto& r = registry();
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(r.mutex);
  auto it = r.grants.find(id_);
  if (it == r.grants.end()) return;
  dropped = std::move(it->second.close);
  r.grants.erase(it);
}

UserGrant grant_user(const ListenerKey& listener, GrantedUser user, std::function<void()> close) {
  Grant grant{listener, std::move(user), std::move(close)};
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t id = r.next++;
  r.grants.emplace(id, std::move(grant));
  return UserGrant(id);
}

std::size_t revoke_users(const ListenerKey& listener, const std::function<bool(const GrantedUser&)>& admits) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t closed = 0;
  for (auto& [id, grant] : r.grants) {
    if (!grant.close || grant.listener != listener || admits(grant.user)) continue;
    auto close = std::exchange(grant.close, nullptr);
    close();
    ++closed;
  }
  return closed;
}

std::size_t revoke_users_not_in(const ListenerKey& listener, const std::vector<InboundUser>& users) {
  std::vector<GrantedUser> admitted;
  admitted.reserve(users.size());
  for (const auto& u : users) admitted.push_back(GrantedUser::of(u.name, u.password));
  return revoke_users(listener, [&](const GrantedUser& user) {
    return std::any_of(admitted.begin(), admitted.end(), [&](const GrantedUser& a) {
      return a.name == user.name && a.credential == user.credential;
    });
  });
}

}  // namespace skarn::proxy::inbound
