#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn-lib/proxy/anytls/anytls_frame.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::proxy::anytls {

// The password hashes an AnyTLS listener accepts, each with its user name.
// Immutable: a new user list builds a new table, and connections keep the
// table they started with.
class AnytlsUserTable {
 public:
  // One entry per user, in order; a user whose password hash is already
  // taken is skipped with the warning "anytls inbound: duplicate password
  // hash for users '<first>' and '<second>'; keeping first". With no users,
  // `password` alone, for the empty user name.
  static std::shared_ptr<const AnytlsUserTable> build(const std::vector<inbound::InboundUser>& users,
                                                      std::string_view password);

  // The user whose hash equals `hash`. Every entry is compared in full, in
  // constant time, so the time taken tells nothing of the hashes held.
  std::optional<std::string> find(std::span<const std::uint8_t> hash) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<PasswordHash, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<PasswordHash, std::string>> entries_;
};

}  // namespace skarn::proxy::anytls
