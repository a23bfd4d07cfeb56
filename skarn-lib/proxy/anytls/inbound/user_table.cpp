/*
 * Turns a user list into a table of password hashes and looks up the hash a client presents. build
 * fills the table once and returns it as const, so threads can call find on it without locking.
 */
#include "skarn-lib/proxy/anytls/inbound/user_table.h"

#include <openssl/crypto.h>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::anytls {

namespace {
constexpr std::string_view kAnytlsUserTableLog = "skarn::proxy::anytls";
}  // namespace

std::shared_ptr<const AnytlsUserTable> AnytlsUserTable::build(const std::vector<inbound::InboundUser>& users,
                                                              std::string_view password) {
  auto table = std::make_shared<AnytlsUserTable>();
  // The shared password counts only while there are no users; with one or more in the list it is
  // not entered and admits nobody by itself.
  if (users.empty()) {
    table->entries_.emplace_back(anytls_password_hash(password), std::string());
    return table;
  }
  for (const auto& user : users) {
    const auto hash = anytls_password_hash(user.password);
    // Points into entries_, so it must not be used after the emplace_back below, which may move
    // the entries.
    const std::string* existing = nullptr;
    for (const auto& [known, name] : table->entries_)
      if (known == hash) existing = &name;
    if (existing) {
      log::warn(kAnytlsUserTableLog,
                "anytls inbound: duplicate password hash for users '{}' and '{}'; keeping first", *existing,
                user.name);
      continue;
    }
    table->entries_.emplace_back(hash, user.name);
  }
  return table;
}

std::optional<std::string> AnytlsUserTable::find(std::span<const std::uint8_t> hash) const {
  // The comparison reads a full hash length from both sides, so a shorter span would be read past
  // its end.
  if (hash.size() != PasswordHash{}.size()) return std::nullopt;
  const std::string* found = nullptr;
  for (const auto& [known, name] : entries_) {
    // No early exit: every entry costs the same whether it matches or not.
    const bool same = CRYPTO_memcmp(known.data(), hash.data(), known.size()) == 0;
    if (same && !found) found = &name;
  }
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace skarn::proxy::anytls
